// Hub failures as the page reads them: a code, or "code: detail".
//
// The code is the page code of the failure (the account manager's Code);
// for the few codes whose hub message the page shows beside its own text, the
// message follows after ": " without the fixed lead-in the hub begins it with.
// The page accepts a detail of 1 to 300 characters only, so a message that is
// nothing but a lead-in leaves the code alone, and a longer one is cut to 300
// characters without splitting one (a character beyond the Basic Multilingual
// Plane counts twice, as the page's script counts it).
//
//   libError(err)  == hubclient::LibError(err, account::Code(err))
//   nodeError(err) == hubclient::NodeError(err, account::Code(err))
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace hubclient {

// For the library front, publishing and the project screens: the codes
// "invalid", "bad_image", "limit_reached" and "version_too_large" keep the
// message, after the lead-ins "неверные данные: ", "достигнут предел: ",
// "картинка не подходит: " and "сборка больше допустимого размера: " (each
// removed once, in that order).
base::Error LibError(const base::Error& err, std::string_view code);

// For the storage-node, release, audit and backup screens: the codes
// "invalid" and "sole_copies" keep the message, after "неверные данные: ".
base::Error NodeError(const base::Error& err, std::string_view code);

// The longest detail the page shows.
inline constexpr size_t kMaxDetail = 300;

// `s` cut to at most `max` characters at a character boundary.
std::string cutDetail(std::string_view s, size_t max = kMaxDetail);

}  // namespace hubclient
