/*
 * Binds a Unix socket and serves it from one background thread, which reads a request to its end,
 * turns it into an answer and closes the connection before it accepts the next. The thread sleeps
 * in poll on two descriptors, the socket and a pipe; the stop function writes to the pipe, joins
 * the thread and only then closes the descriptors. The app is held by reference, so it must live
 * until stop has returned.
 */
#include "platform/shell/testcontrol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "pkg/base/files.h"
#include "pkg/base/format.h"
#include "platform/shell/gtk.h"

namespace platform::shell {

namespace {

std::string answer(App& app, const std::string& in) {
  const size_t nl = in.find('\n');
  // The first newline ends the command and the rest is its argument, further newlines included:
  // "eval\n1+1" gives "eval" and "1+1". Without a newline the argument is empty.
  const std::string cmd = in.substr(0, nl), arg = nl == std::string::npos ? "" : in.substr(nl + 1);
  const WindowID w = FirstWindowOf(app);
  if (cmd == "eval") {
    auto [value, err] = EvaluateScript(app, w, arg);
    return err ? "err\n" + err.Message() : "ok\n" + value;
  }
  if (cmd == "windows") return "ok\n" + WindowListJSON(app);
  if (cmd == "evalin") {
    // "evalin\n<window id>\n<script>": the script in that window's page
    const size_t cut = arg.find('\n');
    const std::string id = arg.substr(0, cut), script = cut == std::string::npos ? "" : arg.substr(cut + 1);
    WindowID target = 0;
    // Builds the number digit by digit: "37" gives 3, then 3 * 10 + 7 = 37. An empty id leaves 0.
    for (char ch : id) target = ch >= '0' && ch <= '9' ? target * 10 + WindowID(ch - '0') : 0;
    auto [value, err] = EvaluateScript(app, target, script);
    return err ? "err\n" + err.Message() : "ok\n" + value;
  }
  if (cmd == "tray") return "ok\n" + TrayStateJSON(app);
  if (cmd == "pick") {
    QueuePickAnswer(app, arg);
    return "ok\nnull";
  }
  if (cmd == "shot") {
    base::Error err = SaveSnapshotPNG(app, w, arg);
    return err ? "err\n" + err.Message() : "ok\nnull";
  }
  return "err\nunknown request";
}

// Runs on the accepting thread, so other clients wait in the backlog meanwhile. The receive
// timeout keeps a silent client from holding the thread for good.
void serve(App& app, int c) {
  timeval tv{10, 0};
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string in;
  char buf[4096];
  // Ends when the client closes its sending side, when 10 seconds pass without data, or once 4 MiB
  // are held; what has arrived by then is answered.
  for (ssize_t n; (n = ::read(c, buf, sizeof(buf))) > 0 && in.size() < (4u << 20);) in.append(buf, size_t(n));
  // The test on the other end sees an answer cut short.
  base::WriteAll(c, answer(app, in));
  ::close(c);
}

}  // namespace

base::Error StartTestControl(App& app, const std::string& path, std::function<void()>* stop) {
  *stop = nullptr;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must fit with its closing zero byte, which the copy below includes.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return base::Errorf("test control: bad path %q", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Nothing is removed to make room: bind fails on anything already there.
  struct stat st;
  // lstat does not follow links, so a dangling link counts as present too.
  if (::lstat(path.c_str(), &st) == 0) return base::PathErr("test control", path, EEXIST);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errno(errno);
  // The mask belongs to the whole process, so it is put back right after bind, whether or not that
  // succeeded.
  const mode_t old = ::umask(0077);  // only this user may connect
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::umask(old);
  if (!bound) {
    // Saved first, as close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return base::PathErr("bind", path, err);
  }
  struct stat made;
  int halt[2] = {-1, -1};
  if (::lstat(path.c_str(), &made) != 0 || ::listen(fd, 4) != 0 || ::pipe2(halt, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fd);
    return base::PathErr("listen", path, err);
  }
  // Shared because std::function needs a callable it can copy, and a std::thread cannot be copied.
  auto th = std::make_shared<std::thread>([&app, fd, rd = halt[0]] {
    while (true) {
      pollfd p[2] = {{fd, POLLIN, 0}, {rd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before accept, so a stop wins over a client that is already waiting.
      if (p[1].revents) return;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) serve(app, c);
    }
  });
  *stop = [th, fd, halt0 = halt[0], halt1 = halt[1], path, dev = made.st_dev, ino = made.st_ino] {
    (void)!::write(halt1, "x", 1);
    // The thread still uses both descriptors until it ends; closing them earlier could let their
    // numbers be reused under it.
    th->join();
    ::close(fd);
    ::close(halt0);
    ::close(halt1);
    // Only the socket made here goes.
    struct stat now;
    if (::lstat(path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == dev && now.st_ino == ino)
      ::unlink(path.c_str());
  };
  return {};
}

}  // namespace platform::shell
