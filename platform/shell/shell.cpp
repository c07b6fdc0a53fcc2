// The small value helpers of the shell interface, shared by every shell.
#include "platform/shell/shell.h"

#include <algorithm>

namespace platform::shell {

namespace {

// Header names compare without regard to ASCII case only: a name with other
// characters is no HTTP token and never equals one of ours.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool OnPageOrigin(std::string_view address) {
  std::string_view o(kOrigin);
  if (address.size() < o.size() || !sameName(address.substr(0, o.size()), o)) return false;
  if (address.size() == o.size()) return true;
  const char next = address[o.size()];
  return next == '/' || next == '?' || next == '#';
}

int Admit(bool bridgeView, std::string_view document, const Request& head, size_t maxBody) {
  if (!bridgeView || !OnPageOrigin(document)) return 403;
  // Unlike the document's address, this compares exactly, case included; a header present but
  // empty is refused too.
  if (head.Has("Origin") && head.Get("Origin") != kOrigin) return 403;
  if (head.Has("Content-Length")) {
    const std::string n = head.Get("Content-Length");
    // Nineteen digits at most stay below the 64-bit limit of 18446744073709551615, so stoull below
    // cannot throw; signs and spaces fail the digit test.
    if (n.empty() || n.size() > 19 || n.find_first_not_of("0123456789") != std::string::npos) return 400;
    // A length equal to maxBody passes.
    if (std::stoull(n) > maxBody) return 413;
  }
  return 0;
}

std::string Request::Get(std::string_view name) const {
  for (const Header& h : headers)
    if (sameName(h.name, name)) return h.value;
  // An absent header and an empty one look alike here; Has tells them apart, which Admit relies
  // on.
  return {};
}

bool Request::Has(std::string_view name) const {
  for (const Header& h : headers)
    if (sameName(h.name, name)) return true;
  return false;
}

Response Response::Text(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.Set("Content-Type", "text/plain; charset=utf-8");
  return r;
}

void Response::Set(std::string name, std::string value) {
  // Drops every header of that name, whatever its case, and must run before the push, which moves
  // name away.
  std::erase_if(headers, [&](const Header& h) { return sameName(h.name, name); });
  headers.push_back(Header{std::move(name), std::move(value)});
}

std::string Response::Get(std::string_view name) const {
  for (const Header& h : headers)
    if (sameName(h.name, name)) return h.value;
  return {};
}

}  // namespace platform::shell
