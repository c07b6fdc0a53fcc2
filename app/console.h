// The consoles' way to the hub: one hub call under a fresh time limit of its
// own, with the account's session token, its failure turned into the page's
// error text.
//
//   apitypes::Package p;
//   base::Error e = hubCall(*this, 20s, [&](const base::Context& ctx, const std::string& token,
//                                           apitypes::Package* out) {
//     return hub->SetCurrentVersion(ctx, token, versionID, out);
//   }, &p);
//
// The limit runs on a background context: shutting the service down does not
// end a console call, only its limit does. Without a session the call fails
// with "signed_out" at once and no request is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "pkg/base/clock.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/apitypes/projects.h"
#include "pkg/apitypes/stats.h"
#include "pkg/jsonx/record.h"

namespace app {

class AppService;

// How a failure reads on the page: the project screens' shaping, or the one
// of the storage-node, release, audit and backup screens.
enum class errorShape { lib, node };

using hubFunc = std::function<base::Error(const base::Context& ctx, const std::string& token)>;

// The short names the console files write their hub calls with, and the
// time limit of an ordinary console call.
using Ctx = base::Context;
using Tok = std::string;
inline constexpr base::Duration kConsoleLimit = std::chrono::seconds(20);

// One hub call without a result.
base::Error hubDo(AppService& s, base::Duration limit, const hubFunc& fn, errorShape shape = errorShape::lib);

// One hub call whose answer record fn writes; *out gets the record (the empty
// record when fn never ran) on every path.
template <class T, class F>
base::Error hubCall(AppService& s, base::Duration limit, F&& fn, T* out, errorShape shape = errorShape::lib) {
  T rec{};
  base::Error e = hubDo(
      s, limit, [&](const base::Context& ctx, const std::string& token) { return fn(ctx, token, &rec); }, shape);
  if (out) *out = std::move(rec);
  return e;
}

// Sends one usage event (a package id and what it counts).
using statSender = std::function<base::Error(const base::Context& ctx, int64_t packageID, apitypes::StatKind kind)>;

// The answer of PickProjectImage.
struct PickedMedia {
  bool Cancelled = false;  // the dialog was closed without a choice
  apitypes::Media Media;
};
JSONX_RECORD(PickedMedia, JSONX_F(Cancelled, "cancelled"), JSONX_F(Media, "media"));

// The largest picture a project takes.
inline constexpr int64_t kMaxImageBytes = 6 * 1024 * 1024;

// Reads a chosen picture: opened without following a link, checked to be a
// regular file of at most kMaxImageBytes, and read no further than one byte
// past that (a file that grows meanwhile fails too). Fails with "bad_image"
// or "bad_image: файл больше 6 МБ". `opened` (tests) runs between the check
// and the read.
base::Error readImage(const std::string& path, std::string* out, const std::function<void()>& opened = {});

}  // namespace app
