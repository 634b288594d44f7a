#pragma once

// File system requests that a share may never answer. A reader's request
// past its patience is cancelled on its thread (CancelSynchronousIo) and the
// thread left behind; where the cancel does not reach it the thread waits
// on, and nothing of the process waits for it: the process ends without
// joining any thread. A folder's open and listing go to helper threads the
// same way, so the window's thread only waits in its message loop.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/read_ahead.h"

// After the layer's own names, which the system's macros would replace.
// clang-format off
#include "platform/win32/native.h"
// clang-format on

namespace platform::win32native {

// The calls of the requests that may not answer, the real ones by default.
// A test makes one of them wait on a pipe that never answers; it sets them
// while no request runs and puts them back.
struct RequestCalls {
  ::HANDLE (*openRelative)(::HANDLE folder, std::wstring_view name, ::DWORD access, ::DWORD share,
                           ::ULONG options, ::DWORD* error);
  ::BOOL(WINAPI* readFile)(::HANDLE file, ::LPVOID buffer, ::DWORD size, ::LPDWORD done, ::LPOVERLAPPED at);
  ::DWORD(WINAPI* getAttributes)(::LPCWSTR path);
  ::HANDLE(WINAPI* createFile)(::LPCWSTR path, ::DWORD access, ::DWORD share,
                               ::LPSECURITY_ATTRIBUTES security, ::DWORD disposition, ::DWORD flags,
                               ::HANDLE model);
  ::HANDLE(WINAPI* findFirst)(::LPCWSTR pattern, ::LPWIN32_FIND_DATAW data);
  ::BOOL(WINAPI* findNext)(::HANDLE find, ::LPWIN32_FIND_DATAW data);
  // CancelSynchronousIo where the system has it (not on Windows XP): null,
  // and a request given up is only left behind.
  ::BOOL(WINAPI* cancelIo)(::HANDLE thread);
};
RequestCalls& Calls();
RequestCalls RealCalls();

// A thread's hold on its own requests.
class ThreadCancel final : public ReaderCancel {
 public:
  ThreadCancel();  // on the thread itself
  ~ThreadCancel() override;
  ThreadCancel(const ThreadCancel&) = delete;
  ThreadCancel& operator=(const ThreadCancel&) = delete;
  void Cancel() override;
  void Rearm() override { cancelled_.store(false); }
  // Whether the request in hand was given up: its answer, if any, is not
  // the file system's word.
  bool Cancelled() const { return cancelled_.load(); }

 private:
  ::HANDLE thread_ = nullptr;
  std::atomic<bool> cancelled_{false};
};

// A handle a helper opened: closed unless the one who asked took it, since
// a helper given up may still come back with one.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(::HANDLE h) : h_(h) {}
  ~UniqueHandle() { Close(); }
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Close();
      h_ = other.Release();
    }
    return *this;
  }
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  ::HANDLE get() const { return h_; }
  ::HANDLE Release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  void Close() {
    if (Valid()) ::CloseHandle(h_);
  }
  ::HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The calling thread's, made on its first use.
const std::shared_ptr<ThreadCancel>& CancelOfThisThread();

// Runs `request` on a helper thread and waits for it, serving the message
// loop, at most the readers' patience; past it the request is cancelled and
// its helper left behind. True where it ended in time. `request` must own
// what it uses and not throw: it may run on after the wait gave up.
bool AskInTime(std::function<void()> request);

// The same with a result, which the request's thread makes.
template <class T, class F>
std::optional<T> AskInTime(F request) {
  auto out = std::make_shared<std::optional<T>>();
  if (!AskInTime([out, request = std::move(request)]() mutable { *out = request(); })) return std::nullopt;
  return std::move(*out);
}

// Helpers stuck on a file system now (for tests).
std::size_t HelpersLeftBehind();

}  // namespace platform::win32native
