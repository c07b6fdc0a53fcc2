// What answers cost in memory, measured with the heap counter of the test
// support: a decoded answer and an inflated manifest stay within a small
// multiple of their caps, whatever the hub sends.
#include <gtest/gtest.h>

#include "client/hubclient/fakehub_test.h"
#include "pkg/apitypes/apitypes.h"
#include "tests/support/heappeak.h"

namespace hubclient {
namespace {

using devhub::hub::Reply;

constexpr size_t MiB = 1 << 20;

using testing::gzipZeros;

struct Memory : testing::FakeHubTest {};

// An answer within its cap made of empty list elements would decode into
// about 1.4 million records (over 500 MiB); it is refused as not the hub's
// long before.
TEST_F(Memory, AnswerOfEmptyElementsIsRefusedWithinItsBudget) {
  std::string body = "{\"packages\":[{}";
  while (body.size() < kMaxJSONAnswer - 8) body += ",{}";
  body += "]}";
  ASSERT_LE(body.size(), kMaxJSONAnswer);
  hub.Reply("GET", "/*", Reply::JSON(200, std::move(body)));
  const size_t before = testsupport::HeapInUse();
  testsupport::ResetHeapPeak();
  apitypes::ProjectDetails out;
  base::Error e = client->ManagedProject(base::Context::Background(), "tok", 1, &out);
  const size_t peak = testsupport::HeapPeak() - before;
  ASSERT_TRUE(base::Is(e, ErrNotHub)) << e.Message();
  EXPECT_NE(e.Message().find("ответ не разобран"), std::string::npos) << e.Message();
  // The budget, the answer's text and the fake hub's copies of it.
  EXPECT_LE(peak, kMaxAnswerMemory + 4 * kMaxJSONAnswer) << peak / MiB << " MiB";
  RecordProperty("peak_mib", std::to_string(peak / MiB));
}

// A full answer of real records is well inside the budget.
TEST_F(Memory, FullAnswerOfRealRecordsDecodes) {
  std::string body = "{\"project\":{\"id\":1},\"packages\":[";
  size_t n = 0;
  while (body.size() < kMaxJSONAnswer - 400) {
    if (n) body += ",";
    body += "{\"id\":" + std::to_string(++n) +
            ",\"projectId\":1,\"kind\":\"client\",\"title\":\"Клиент сервера\",\"chronicle\":\"Interlude\","
            "\"launchPath\":\"system/l2.exe\",\"keepPatterns\":[\"*.ini\"],\"currentVersionId\":7}";
  }
  body += "]}";
  hub.Reply("GET", "/*", Reply::JSON(200, std::move(body)));
  apitypes::ProjectDetails out;
  base::Error e = client->ManagedProject(base::Context::Background(), "tok", 1, &out);
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(out.Packages.size(), n);
}

// A manifest at the cap is held once while it is inflated, not twice.
TEST_F(Memory, ManifestAtTheCapIsHeldOnce) {
  hub.Reply("GET", "/*", Reply::Bytes(gzipZeros(kMaxManifest)));
  std::string out;
  const size_t before = testsupport::HeapInUse();
  testsupport::ResetHeapPeak();
  base::Error e = client->CatalogManifest(base::Context::Background(), "tok", 1, &out);
  const size_t peak = testsupport::HeapPeak() - before;
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(out.size(), kMaxManifest);
  EXPECT_LE(peak, kMaxManifest + 8 * MiB) << peak / MiB << " MiB";
  RecordProperty("peak_mib", std::to_string(peak / MiB));
}

}  // namespace
}  // namespace hubclient
