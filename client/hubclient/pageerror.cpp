/*
 * Turns a hub failure into a new error whose text is the page code, followed by the hub's message
 * for the codes each wrapper lists. Both wrappers go through shape, which strips the lead-ins and
 * has cutDetail bound the rest.
 */
#include "client/hubclient/pageerror.h"

#include <initializer_list>

#include "client/hubclient/hubclient.h"
#include "pkg/base/unicode.h"

namespace hubclient {

std::string cutDetail(std::string_view s, size_t max) {
  size_t units = 0, i = 0;
  while (i < s.size()) {
    size_t width = 1;
    char32_t r = base::DecodeRune(s, i, &width);
    // A zero width would leave i in place and loop forever.
    if (width == 0) width = 1;
    size_t u = r >= 0x10000 && r <= 0x10FFFF ? 2 : 1;
    if (units + u > max) break;
    units += u;
    i += width;
  }
  return std::string(s.substr(0, i));
}

namespace {

base::Error shape(const base::Error& err, std::string_view code, std::initializer_list<std::string_view> keep,
                  std::initializer_list<std::string_view> leadIns) {
  // Success stays success, whatever code comes with it.
  if (!err) return {};
  std::string text(code);
  const APIError* a = base::As<APIError>(err);
  bool keeps = false;
  for (auto k : keep) keeps = keeps || k == code;
  if (a && keeps && !a->HubMessage.empty()) {
    std::string_view msg = a->HubMessage;
    // List order matters: "неверные данные: достигнут предел: 3" loses both lead-ins in LibError,
    // but the reverse order would lose only the first.
    for (auto lead : leadIns)
      if (msg.starts_with(lead)) msg.remove_prefix(lead.size());
    std::string detail = cutDetail(msg);
    if (!detail.empty()) text += ": " + detail;
  }
  return base::NewError(text);
}

}  // namespace

base::Error LibError(const base::Error& err, std::string_view code) {
  return shape(err, code, {"invalid", "bad_image", "limit_reached", "version_too_large"},
               {"неверные данные: ", "достигнут предел: ", "картинка не подходит: ",
                "сборка больше допустимого размера: "});
}

base::Error NodeError(const base::Error& err, std::string_view code) {
  return shape(err, code, {"invalid", "sole_copies"}, {"неверные данные: "});
}

}  // namespace hubclient
