#pragma once

// Closes what clients gave the service, off the socket thread. Closing a
// descriptor runs its file system's flush (and the last close its lock
// release), and a FUSE daemon or a network server can make either wait
// without end; a client's socket, once closed, releases every descriptor
// still queued in it. Each user's descriptors are closed by a thread of
// that user's, so that what one user's file system holds up delays only
// that user's closes.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "holdproto/unique_fd.h"

namespace holdd {

class Closer {
 public:
  // The loop is woken (WakeFd) when a user's backlog falls below `behind`.
  explicit Closer(std::size_t behind);
  // Leaves a thread that is stuck in a close behind: it cannot be joined.
  ~Closer();
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;

  void Close(uid_t uid, int fd);  // takes `fd`; never blocks
  std::size_t Pending(uid_t uid) const;
  // Readable once a user's backlog has fallen below `behind`; read it to clear.
  int WakeFd() const { return state_->wakeFd.get(); }

 private:
  struct Queue {
    std::deque<holdproto::UniqueFd> fds;
    std::size_t pending = 0;  // queued or being closed
    bool running = false;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::map<uid_t, Queue> queues;
    bool stop = false;
    holdproto::UniqueFd wakeFd;  // an eventfd; lives as long as the last thread
    std::size_t behind = 0;
  };
  static void Run(std::shared_ptr<State> s, uid_t uid);
  std::shared_ptr<State> state_;
};

}  // namespace holdd
