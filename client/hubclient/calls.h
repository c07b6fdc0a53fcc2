// Shared steps of the endpoint methods (not part of the client's interface).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/hubclient/hubclient.h"
#include "pkg/apitypes/apitypes.h"
#include "pkg/jsonx/codec.h"

namespace hubclient::detail {

using namespace std::chrono_literals;

// "%w: ответ неожиданно большой" around ErrNotHub.
base::Error tooLarge();
// The APIError of a non-2xx answer.
base::Error apiErrorOf(const HTTPResponse& resp, std::string_view body);

inline std::string id(int64_t v) { return std::to_string(v); }

// How every answer is decoded: within kMaxAnswerMemory.
inline jsonx::ReadOptions answerOptions() {
  jsonx::ReadOptions o;
  o.maxMemory = kMaxAnswerMemory;
  return o;
}

template <class T>
std::optional<std::string> body(const T& rec) {
  return jsonx::Encode(rec);
}
inline const std::optional<std::string> none = std::nullopt;

struct noCheck {
  template <class T>
  bool operator()(const T&) const {
    return false;
  }
};

// One JSON call decoded into a T; `bad` is the plausibility check: when it
// refuses the decoded record, the record is still handed out with ErrNotHub.
template <class T, class Bad = noCheck>
base::Error call(Client& c, const base::Context& ctx, Duration limit, const std::string& method,
                 const std::string& path, const std::string& token, const std::optional<std::string>& req, T* out,
                 Bad bad = {}) {
  T rec{};
  base::Error e =
      c.doWithin(ctx, limit, method, path, token, req, [&rec](std::string_view b) { return jsonx::Decode(b, rec, answerOptions()); });
  if (e) return e;
  bool refused = bad(rec);
  if (out) *out = std::move(rec);
  return refused ? ErrNotHub : base::Error{};
}

// One JSON call whose answer is read and dropped.
inline base::Error ignore(Client& c, const base::Context& ctx, Duration limit, const std::string& method,
                          const std::string& path, const std::string& token, const std::optional<std::string>& req) {
  return c.doWithin(ctx, limit, method, path, token, req, nullptr);
}

}  // namespace hubclient::detail
