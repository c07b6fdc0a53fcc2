// A loopback listener for tests of the HTTP layers: every connection gets
// the same fixed bytes after its request head has arrived, and is closed.
// It records the first line of each request, so it also stands in for a
// proxy that must (or must not) be used. Given a function instead, it
// answers each request with what the function makes of its first line.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace testsupport {

class RawServer {
 public:
  using Answerer = std::function<std::string(const std::string& requestLine)>;

  explicit RawServer(std::string answer = "")
      : RawServer(Answerer([answer = std::move(answer)](const std::string&) { return answer; })) {}
  explicit RawServer(Answerer answer) : answer_(std::move(answer)) {
    const LoopbackListener l = ListenLoopback();
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first line of every request received so far.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[1024];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      const std::string line = got.substr(0, got.find("\r\n"));
      {
        std::lock_guard<std::mutex> l(mu_);
        lines_.push_back(line);
      }
      const std::string answer = answer_(line);
      for (size_t off = 0; off < answer.size();) {
        ssize_t n = ::write(c, answer.data() + off, answer.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }

  Answerer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
