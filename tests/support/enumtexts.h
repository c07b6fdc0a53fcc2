// A record's enum field reaches the page as its text and is read back from it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pkg/jsonx/codec.h"

namespace testsupport {

// For each value: the record with only that field set is written with the
// field first, as {"<key>":"<text>",..., and a strict read of it gives the
// value back; a text the enum does not declare is refused.
template <class Record, class Enum>
void ExpectEnumTexts(Enum Record::*field, const std::string& key, const std::vector<std::pair<Enum, const char*>>& cases,
                     const std::string& unknown) {
  ASSERT_GE(cases.size(), 2u);
  for (const auto& [value, text] : cases) {
    Record r;
    r.*field = value;
    const std::string json = jsonx::Encode(r);
    EXPECT_TRUE(json.starts_with("{\"" + key + "\":\"" + text + "\",")) << json;
    Record back;
    back.*field = value == cases[0].first ? cases[1].first : cases[0].first;
    ASSERT_FALSE(jsonx::DecodeStrict(json, back)) << json;
    EXPECT_EQ(back.*field, value) << text;
  }
  Record bad;
  EXPECT_TRUE(base::Is(jsonx::Decode("{\"" + key + "\":\"" + unknown + "\"}", bad), jsonx::ErrDecode)) << unknown;
}

}  // namespace testsupport
