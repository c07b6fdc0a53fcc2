// Base64 in its two forms: the standard alphabet with "=" padding (data
// addresses) and the URL-safe alphabet without padding (release tokens and
// keys).
#pragma once

#include <string>
#include <string_view>

namespace base {

enum class Base64 {
  Standard,  // "+" and "/", padded with "=" to a multiple of four
  URL,       // "-" and "_", no padding
};

std::string EncodeBase64(std::string_view data, Base64 form);

// False on a character outside the form's alphabet, padding the form does
// not have or that is not the right amount at the end, a length that no
// encoding has, or bits after the last whole byte that are not zero (so that
// one text stands for one byte string). *out is then unspecified.
bool DecodeBase64(std::string_view text, Base64 form, std::string* out);

}  // namespace base
