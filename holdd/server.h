#pragma once

// The socket side of the service: one thread, an epoll loop over the
// listening socket, every client's socket and every client's pidfd. It
// never blocks on a client or on a client's file system: a client that does
// not read its answers or sends what the format does not allow loses its
// connection and its holds; what clients pass is judged by its user's judge
// (Judges) and closed by the Closer; each client is read a few requests per
// turn, deaths first, and not read while its user's judgements or closes
// are far behind. Connections and holds count against the client's real
// user (UserNamespaces).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "holdd/closer.h"
#include "holdd/judges.h"
#include "holdd/listener.h"
#include "holdd/policy.h"
#include "holdd/users.h"
#include "holdproto/protocol.h"
#include "holdproto/unique_fd.h"

namespace holdd {

class Server {
 public:
  // Takes a listening SOCK_SEQPACKET socket.
  Server(Listener& listener, int listenFd, std::size_t maxHolds = kMaxHolds);
  ~Server();
  // Until SIGTERM or SIGINT; the exit status.
  int Run();

 private:
  struct Client {
    int sock = -1;
    std::shared_ptr<const Pidfd> pidfd;
    pid_t pid = 0;
    uid_t uid = 0;   // the socket's
    uid_t user = 0;  // whom it counts against (UserNamespaces)
    bool unbounded = false;
    std::set<FileKey> holds;
    bool paused = false;  // not read while its user's judgements or closes are behind
  };
  int PidfdOf(const Client& c) const { return c.pidfd ? c.pidfd->fd() : -1; }
  bool Behind(uid_t user) const;
  void Accept();
  void Resume();
  void Judged();
  void LogMalformed(const Client& c);
  // False when the client is to be dropped.
  bool Serve(std::uint64_t id, Client& c);
  bool Answer(Client& c, const Judgement& j);
  void Drop(std::uint64_t id, const char* why);

  Listener& listener_;
  int listen_;
  holdproto::UniqueFd epoll_, signals_;
  holdproto::UniqueFd spare_;  // given up to accept one client when descriptors run out
  std::uint64_t nextId_ = 2;
  Closer closer_;
  Judges judges_;
  UserNamespaces namespaces_;
  std::map<std::uint64_t, Client> clients_;
  std::size_t maxHolds_;
  std::size_t total_ = 0;
  struct PerUser {
    std::size_t clients = 0, holds = 0;
  };
  std::map<uid_t, PerUser> users_;
  // Malformed input is logged once per user and minute, then counted.
  struct Quiet {
    std::chrono::steady_clock::time_point until;
    std::uint64_t dropped = 0;
  };
  std::map<uid_t, Quiet> quiet_;
  Quiet turnedAway_;
};

// A listening socket at `path`, mode 0666. Refuses to replace anything but
// a stale socket.
int ListenAt(const std::string& path, std::string* why);
// The socket passed by systemd (LISTEN_FDS), or -1.
int PassedSocket(std::string* why);

}  // namespace holdd
