/*
 * Closes passed descriptors on detached per-user threads. Close queues a descriptor under the
 * shared mutex and starts a thread for that user only when none runs. Run closes the queued
 * descriptors in order, with the mutex released. Each thread holds its own reference to State, so
 * State outlives the Closer.
 */
#include "holdd/closer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace holdd {

namespace {
// An idle user's thread waits this long for more before it ends.
constexpr auto kLinger = std::chrono::seconds(5);
}  // namespace

Closer::Closer(std::size_t behind) : state_(std::make_shared<State>()) {
  state_->wakeFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  state_->behind = behind;
}

Closer::~Closer() {
  std::lock_guard lock(state_->mutex);
  state_->stop = true;
  state_->wake.notify_all();
}

void Closer::Close(uid_t uid, int fd) {
  if (fd < 0) return;
  std::unique_lock lock(state_->mutex);
  Queue& q = state_->queues[uid];
  q.fds.emplace_back(fd);
  ++q.pending;
  if (q.running) {
    lock.unlock();
    state_->wake.notify_all();
    return;
  }
  q.running = true;
  try {
    std::thread([s = state_, uid] { Run(s, uid); }).detach();
  } catch (...) {
    // No thread to be had: this one closes it, as before.
    q.running = false;
    // Moved out and destroyed after the unlock, so this caller closes it without holding the
    // mutex.
    const holdproto::UniqueFd mine = std::move(q.fds.back());
    q.fds.pop_back();
    --q.pending;
    lock.unlock();
  }
}

std::size_t Closer::Pending(uid_t uid) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->queues.find(uid);
  return it == state_->queues.end() ? 0 : it->second.pending;
}

void Closer::Run(std::shared_ptr<State> s, uid_t uid) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    Queue& q = s->queues[uid];
    if (q.fds.empty()) {
      // On stop, or after a linger with nothing queued, the thread ends. Erasing the queue clears
      // running, so the next Close starts a new thread. Descriptors still queued at stop are
      // closed first.
      if (s->stop ||
          !s->wake.wait_for(lock, kLinger, [&] { return s->stop || !s->queues[uid].fds.empty(); })) {
        Queue& idle = s->queues[uid];
        if (idle.fds.empty()) {
          s->queues.erase(uid);
          return;
        }
      }
      continue;
    }
    holdproto::UniqueFd fd = std::move(q.fds.front());
    q.fds.pop_front();
    lock.unlock();
    fd.reset();
    lock.lock();
    // This posts only when the count falls past the threshold. With behind 8, a close taking
    // pending from 8 to 7 writes, and one from 7 to 6 does not.
    if (--s->queues[uid].pending + 1 == s->behind) {
      const std::uint64_t one = 1;
      if (::write(s->wakeFd.get(), &one, sizeof one) < 0) {
      }  // a full eventfd has the wake-up already
    }
  }
}

}  // namespace holdd
