// Small text helpers shared across the tree: hexadecimal, percent-encoding,
// separated lists and lexical path cleaning. None of them looks at the file
// system or the locale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Two lower-case hexadecimal digits for each byte.
std::string Hex(std::string_view bytes);
// Appends the two hexadecimal digits of one byte, lower case unless upper.
void AppendHexByte(std::string& out, unsigned char b, bool upper = false);
// Exactly 64 lower-case hexadecimal digits: a SHA-256 digest as Hex writes it.
bool IsHexDigest(std::string_view s);

// How PercentEncode writes a blank.
enum class Blank { Escape, Plus };

// Percent-encodes every byte except letters, digits, "-", "_", ".", "~" and
// those listed in keep, with upper-case digits ("%2F"). With Blank::Plus a
// blank becomes "+" (the form of a query component).
std::string PercentEncode(std::string_view s, std::string_view keep = {}, Blank blank = Blank::Escape);

// The items of a list separated by any of the characters in seps, in order;
// empty items are left out ("a,,b," gives "a", "b").
std::vector<std::string> SplitList(std::string_view s, std::string_view seps);

// A slash-separated path cleaned lexically: doubled slashes and "." steps
// dropped, each ".." takes back the step before it (at the root it is
// dropped; a relative path keeps the ".." it cannot take back), no trailing
// slash. An empty path gives ".".
std::string CleanPath(std::string_view path);

}  // namespace base
