/*
 * Judges requests on detached per-user threads and hands the results back to the socket thread.
 * Submit queues a Judgement under the shared mutex and starts a thread for that user only when
 * none runs. Run judges each in order with the mutex released, appends it to the shared judged
 * list and posts the eventfd. TakeJudged drains the eventfd, takes that list and lowers each
 * user's pending count. A queue entry is erased only once its thread has ended and nothing is
 * pending, by whichever of Run and TakeJudged sees that last.
 */
#include "holdd/judges.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace holdd {

namespace {
// An idle user's thread waits this long for more before it ends.
constexpr auto kLinger = std::chrono::seconds(5);

void Wake(int fd) {
  const std::uint64_t one = 1;
  if (::write(fd, &one, sizeof one) < 0) {
  }  // a full eventfd has the wake-up already
}
}  // namespace

Judges::Judges() : state_(std::make_shared<State>()) {
  state_->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

Judges::~Judges() {
  std::lock_guard lock(state_->mutex);
  state_->stop = true;
  state_->wake.notify_all();
}

// Facts are gathered for every request, but only Hold gets a verdict; other ops keep the default
// Ok.
void Judges::Judge(Judgement& j) {
  const int pidfd = j.pidfd ? j.pidfd->fd() : -1;
  j.facts = Inspect(j.fd, j.pid, pidfd, Clock::now() + kJudgementBudget);
  if (j.request.op != holdproto::Op::Hold) return;
  // The holder is known by its pidfd: without one its pid could be taken over.
  j.verdict = pidfd < 0 ? Verdict{holdproto::Status::Failed, "the service cannot watch the client's process"}
                        : holdd::Judge(j.facts, j.uid);
}

void Judges::Submit(Judgement j) {
  const uid_t user = j.user;
  std::unique_lock lock(state_->mutex);
  Queue& q = state_->queues[user];
  ++q.pending;
  if (q.running) {
    q.waiting.push_back(std::move(j));
    lock.unlock();
    state_->wake.notify_all();
    return;
  }
  q.waiting.push_back(std::move(j));
  q.running = true;
  try {
    std::thread([s = state_, user] { Run(s, user); }).detach();
  } catch (...) {
    // No thread to be had: refused, never judged here.
    q.running = false;
    // Pending stays raised: the refusal goes out through judged, and TakeJudged lowers it like any
    // other.
    Judgement refused = std::move(q.waiting.back());
    q.waiting.pop_back();
    refused.verdict = {holdproto::Status::Failed, "the service has no thread to judge it"};
    state_->judged.push_back(std::move(refused));
    Wake(state_->wakeFd.get());
  }
}

std::size_t Judges::Pending(uid_t user) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->queues.find(user);
  return it == state_->queues.end() ? 0 : it->second.pending;
}

std::vector<Judgement> Judges::TakeJudged() {
  // The eventfd is drained before the list is taken. A judgement appended after the drain is
  // either taken now or leaves the eventfd readable, so none waits unseen.
  std::uint64_t n;
  while (::read(state_->wakeFd.get(), &n, sizeof n) > 0) {
  }
  std::lock_guard lock(state_->mutex);
  std::vector<Judgement> out;
  out.swap(state_->judged);
  for (const Judgement& j : out) {
    const auto it = state_->queues.find(j.user);
    if (it == state_->queues.end()) continue;
    --it->second.pending;
    if (it->second.pending == 0 && !it->second.running) state_->queues.erase(it);
  }
  return out;
}

std::vector<Judgement> Judges::Forget(std::uint64_t client) {
  std::vector<Judgement> out;
  std::lock_guard lock(state_->mutex);
  for (auto& [user, q] : state_->queues) {
    for (auto it = q.waiting.begin(); it != q.waiting.end();) {
      if (it->client != client) {
        ++it;
        continue;
      }
      out.push_back(std::move(*it));
      it = q.waiting.erase(it);
      // Only waiting judgements are removed; one being judged or already judged still comes back
      // through TakeJudged.
      --q.pending;
    }
  }
  return out;
}

void Judges::Run(std::shared_ptr<State> s, uid_t user) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    Queue& q = s->queues[user];
    if (q.waiting.empty()) {
      if (s->stop ||
          !s->wake.wait_for(lock, kLinger, [&] { return s->stop || !s->queues[user].waiting.empty(); })) {
        Queue& idle = s->queues[user];
        if (idle.waiting.empty()) {
          idle.running = false;
          // Judged entries not yet taken keep the queue entry alive for TakeJudged to count down.
          if (idle.pending == 0) s->queues.erase(user);
          return;
        }
      }
      continue;
    }
    Judgement j = std::move(q.waiting.front());
    q.waiting.pop_front();
    lock.unlock();
    Judge(j);
    lock.lock();
    s->judged.push_back(std::move(j));
    Wake(s->wakeFd.get());
  }
}

}  // namespace holdd
