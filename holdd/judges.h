#pragma once

// Judges clients' requests off the socket thread. A judgement reads the
// client's mount table, whose every line the client can make expensive, so
// each user's requests are judged by a thread of that user's, one at a time
// and in the order they came; what one user's judgements cost delays only
// that user's answers. The socket thread hands requests over (Submit) and
// takes the judged ones back (TakeJudged) once WakeFd is readable.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "holdd/policy.h"
#include "holdproto/protocol.h"
#include "holdproto/unique_fd.h"

namespace holdd {

// A client's pidfd, shared by the client and its requests in flight, so
// that a request judged after its client was dropped never reads a number
// that names another descriptor by then.
class Pidfd {
 public:
  explicit Pidfd(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }

 private:
  holdproto::UniqueFd fd_;
};

struct Judgement {
  std::uint64_t client = 0;
  uid_t user = 0;  // whose thread judges it (the client's real user)
  uid_t uid = 0;   // the client's socket uid, for the policy
  pid_t pid = 0;
  std::shared_ptr<const Pidfd> pidfd;
  holdproto::Request request{};
  int fd = -1;  // the passed descriptor; the socket thread closes it (Closer)
  // Filled in by the judge:
  FileFacts facts;
  Verdict verdict{holdproto::Status::Ok, {}};
};

class Judges {
 public:
  Judges();
  // Leaves a thread that is inside a judgement behind.
  ~Judges();
  Judges(const Judges&) = delete;
  Judges& operator=(const Judges&) = delete;

  void Submit(Judgement j);  // never blocks
  // Judgements of `user` submitted and not yet taken back.
  std::size_t Pending(uid_t user) const;
  // Readable once a judgement is done; read it to clear.
  int WakeFd() const { return state_->wakeFd.get(); }
  // Done judgements, in the order each user's came.
  std::vector<Judgement> TakeJudged();
  // `client`'s judgements that have not started, handed back unjudged (to
  // close their descriptors): its client is gone.
  std::vector<Judgement> Forget(std::uint64_t client);

 private:
  struct Queue {
    std::deque<Judgement> waiting;
    std::size_t pending = 0;  // waiting, being judged or judged and not taken
    bool running = false;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::map<uid_t, Queue> queues;
    std::vector<Judgement> judged;
    bool stop = false;
    holdproto::UniqueFd wakeFd;
  };
  static void Run(std::shared_ptr<State> s, uid_t user);
  static void Judge(Judgement& j);
  std::shared_ptr<State> state_;
};

}  // namespace holdd
