/*
 * Answers page requests from files built into the executable: pageFile finds the bytes and type,
 * and the handler from pageFiles turns them into a response, checking the method before the path.
 */
#include "app/pagefiles.h"

#include "frontend/embed/pagefiles.h"

namespace app {

bool pageFile(std::string_view path, PageFile* out) {
  if (path == "/") path = "/index.html";
  const pagefiles::File* f = pagefiles::Find(path);
  // On a miss out is left untouched.
  if (!f) return false;
  *out = PageFile{f->data, f->contentType};
  return true;
}

platform::shell::Handler pageFiles() {
  return [](const platform::shell::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") return platform::shell::Response::Text(405, "method not allowed");
    PageFile f;
    if (!pageFile(r.path, &f)) return platform::shell::Response::Text(404, "404 page not found\n");
    platform::shell::Response resp;
    resp.Set("Content-Type", std::string(f.contentType));
    resp.Set("X-Content-Type-Options", "nosniff");
    resp.Set("Cache-Control", "no-cache");
    // Copied, since PageFile only holds views.
    resp.body = std::string(f.body);
    return resp;
  };
}

}  // namespace app
