// A TCP socket listening on a port of the loopback address that the kernel
// picks. Connections to it complete (the kernel takes them into the backlog)
// whether or not anyone accepts them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

struct LoopbackListener {
  int fd = -1;
  int port = 0;  // 0 when the socket could not be bound or made to listen
};

inline LoopbackListener ListenLoopback() {
  LoopbackListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l.fd, 16) == 0 &&
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    l.port = ntohs(a.sin_port);
  return l;
}

}  // namespace testsupport
