#pragma once

// The socket side of the hold service's messages: a request travels with
// exactly one descriptor in SCM_RIGHTS control data.

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "holdproto/protocol.h"

namespace holdproto {

// Every descriptor in the control data of a received message, in order;
// `foreign` is set for any control message that is not SCM_RIGHTS. The
// caller closes what it does not keep.
inline std::vector<int> CollectDescriptors(const msghdr& msg, bool* foreign) {
  std::vector<int> fds;
  *foreign = false;
  if (msg.msg_control == nullptr || msg.msg_controllen < sizeof(cmsghdr)) return fds;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(c))) {
    // The kernel's lengths are sound; anything else must stay inside the buffer.
    const auto* end = static_cast<const unsigned char*>(msg.msg_control) + msg.msg_controllen;
    if (c->cmsg_len < CMSG_LEN(0) ||
        c->cmsg_len > static_cast<std::size_t>(end - reinterpret_cast<const unsigned char*>(c))) {
      *foreign = true;
      break;
    }
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      *foreign = true;
      continue;
    }
    const std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  return fds;
}

// Sends one request with its descriptor; false when the connection is gone.
inline bool SendRequest(int sock, const Request& r, int fd) {
  const std::string bytes = EncodeRequest(r);
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t n;
  do n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace holdproto
