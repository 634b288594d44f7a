// A share that stops answering, as Wine cannot make one: a request made
// through the backend's calls waits in a real synchronous read of a pipe
// that never answers, which only CancelSynchronousIo (or a byte written)
// ends. The stuck read, name check and listing each fail by themselves
// after their patience, the other files are read, and a close request ends
// the process with its holds released while a read still hangs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/arrivals.h"
#include "platform/codepage.h"
#include "platform/failure.h"
#include "platform/filesystem.h"
#include "platform/read_ahead.h"
#include "platform/runtime.h"
#include "support/read_ahead_fixture.h"
#include "support/tempdir.h"
#include "support/window_plan.h"

// After the layer's own names, which the system's macros would replace.
// clang-format off
#include "platform/win32/folder_watch.h"
#include "platform/win32/requests.h"
#include "platform/win32/ui/native_window.h"
// clang-format on

namespace {

namespace fs = std::filesystem;
namespace w32 = platform::win32native;
using platform::FileRead;
using Outcome = FileRead::Outcome;
using testsupport::Plan;

constexpr ::LONGLONG kStuckLength = 777;  // the one file whose reads hang

// The pipe nobody writes to, and what the stalled calls saw.
struct Stall {
  ::HANDLE never = nullptr;  // its read end
  ::HANDLE writer = nullptr;
  std::atomic<int> waiting{0};    // calls in the pipe's read now
  std::atomic<int> cancelled{0};  // calls the cancel ended
  fs::path marker;                // made as a call begins to wait, where given
};
Stall stall;

// Waits in the pipe's read as a share that does not answer would; false
// with ERROR_OPERATION_ABORTED where the cancel ended it.
bool Hang() {
  if (!stall.marker.empty())
    ::CloseHandle(::CreateFileW(stall.marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  stall.waiting.fetch_add(1);
  char byte = 0;
  ::DWORD n = 0;
  const bool answered = ::ReadFile(stall.never, &byte, 1, &n, nullptr) != 0;
  const ::DWORD error = ::GetLastError();
  stall.waiting.fetch_sub(1);
  if (!answered && error == ERROR_OPERATION_ABORTED) stall.cancelled.fetch_add(1);
  ::SetLastError(answered ? 0 : error);
  return answered;
}

::BOOL WINAPI HangingRead(::HANDLE h, ::LPVOID buffer, ::DWORD size, ::LPDWORD done, ::LPOVERLAPPED at) {
  LARGE_INTEGER length{};
  if (::GetFileSizeEx(h, &length) && length.QuadPart == kStuckLength && !Hang()) return FALSE;
  return w32::RealCalls().readFile(h, buffer, size, done, at);
}

// The attributes-only open of a name check, for the name "stuck".
::HANDLE HangingCheck(::HANDLE folder, std::wstring_view name, ::DWORD access, ::DWORD share, ::ULONG options,
                      ::DWORD* error) {
  if (access == 0 && name == L"stuck" && !Hang()) {
    if (error) *error = ::GetLastError();
    return INVALID_HANDLE_VALUE;
  }
  return w32::RealCalls().openRelative(folder, name, access, share, options, error);
}

// A listing of a folder whose path ends in "stuck".
::HANDLE WINAPI HangingFind(::LPCWSTR pattern, ::LPWIN32_FIND_DATAW data) {
  const std::wstring_view p(pattern);
  if (p.size() >= 7 && p.substr(p.size() - 7) == L"stuck\\*" && !Hang()) return INVALID_HANDLE_VALUE;
  return w32::RealCalls().findFirst(pattern, data);
}

// The open of a top folder whose path ends in "gone".
::DWORD WINAPI HangingAttributes(::LPCWSTR path) {
  const std::wstring_view p(path);
  if (p.size() >= 4 && p.substr(p.size() - 4) == L"gone" && !Hang()) return INVALID_FILE_ATTRIBUTES;
  return w32::RealCalls().getAttributes(path);
}

// The watch's own open of a folder whose path ends in "watched".
::HANDLE WINAPI HangingWatchOpen(::LPCWSTR path, ::DWORD access, ::DWORD share,
                                 ::LPSECURITY_ATTRIBUTES security, ::DWORD disposition, ::DWORD flags,
                                 ::HANDLE model) {
  const std::wstring_view p(path);
  if ((flags & FILE_FLAG_OVERLAPPED) && p.size() >= 7 && p.substr(p.size() - 7) == L"watched" && !Hang())
    return INVALID_HANDLE_VALUE;
  return w32::RealCalls().createFile(path, access, share, security, disposition, flags, model);
}

template <class Done>
bool Within(std::chrono::seconds cap, Done done) {
  const auto until = std::chrono::steady_clock::now() + cap;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class StuckShare : public testsupport::ReadAheadTest {
 protected:
  void SetUp() override {
    ReadAheadTest::SetUp();
    ASSERT_TRUE(::CreatePipe(&stall.never, &stall.writer, nullptr, 0));
    stall.cancelled.store(0);
    stall.marker.clear();
  }
  void TearDown() override {
    // Whatever still hangs is let go, and the readers are back before the
    // next test.
    while (stall.waiting.load() > 0) {
      ::DWORD n = 0;
      ::WriteFile(stall.writer, "x", 1, &n, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(Within(std::chrono::seconds(30),
                       [] { return platform::ReadersLeftBehind() == 0 && w32::HelpersLeftBehind() == 0; }));
    w32::Calls() = w32::RealCalls();
    ::CloseHandle(stall.never);
    ::CloseHandle(stall.writer);
    ReadAheadTest::TearDown();
  }

  // Reads `names` of `folder` in that order.
  std::vector<FileRead> ReadAll(platform::Folder& folder, std::initializer_list<const wchar_t*> names) {
    platform::FileList files(folder.Path().native() + L"\\");
    for (const wchar_t* name : names) files.Add(name);
    const auto ahead = platform::ReadAhead::Start(folder, files, Plan());
    EXPECT_NE(ahead, nullptr);
    std::vector<FileRead> out;
    FileRead read;
    while (ahead && ahead->Next(read)) out.push_back(read);
    return out;
  }

  std::string Where(const fs::path& p) { return platform::PathToLine(p); }
};

// The cancel reaches the stuck read (Wine's CancelSynchronousIo ends the
// pipe's read): the file fails by itself after its patience, the files
// before it are read, its reader comes back, and the next listing of the
// folder is read again.
TEST_F(StuckShare, AReadPastItsPatienceIsCancelledAndCostsOnlyItsFile) {
  Limits(8, 2, 4, 300);
  testsupport::TempDir dir;
  for (const char* name : {"a", "b", "c"}) dir.Write(name, std::string(300, name[0]));
  dir.Write("stuck", std::string(kStuckLength, 's'));
  w32::Calls().readFile = HangingRead;
  testsupport::Lines lines;
  const auto folder = platform::CreateNativeFileSystemObject()->GetFolder(dir.path());

  const std::vector<FileRead> reads = ReadAll(*folder, {L"a", L"b", L"c", L"stuck"});
  ASSERT_EQ(reads.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reads[i].outcome, Outcome::kRead) << i;
  EXPECT_EQ(reads[3].outcome, Outcome::kTimedOut);
  EXPECT_TRUE(Within(std::chrono::seconds(30),
                     [] { return stall.cancelled.load() == 1 && platform::ReadersLeftBehind() == 0; }));

  const std::vector<FileRead> again = ReadAll(*folder, {L"a", L"b"});
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].outcome, Outcome::kRead);
  EXPECT_EQ(again[1].outcome, Outcome::kRead);
  // Said once; a cancel is no answer, so nothing says it answers again.
  EXPECT_EQ(lines.All(), std::vector<std::string>{Where(dir.path()) + " does not answer"});
}

// Where the cancel does not reach it (Windows XP, or a redirector that
// ignores it), the reader is left behind, the folder's file system is
// skipped until it answers, and then it is said.
TEST_F(StuckShare, AReadTheCancelDoesNotReachLeavesItsReaderBehind) {
  Limits(8, 2, 4, 300);
  testsupport::TempDir dir;
  dir.Write("a", std::string(300, 'a'));
  dir.Write("stuck", std::string(kStuckLength, 's'));
  w32::Calls().readFile = HangingRead;
  w32::Calls().cancelIo = nullptr;
  testsupport::Lines lines;
  const auto folder = platform::CreateNativeFileSystemObject()->GetFolder(dir.path());

  const std::vector<FileRead> reads = ReadAll(*folder, {L"stuck", L"a"});
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].outcome, Outcome::kTimedOut);
  EXPECT_EQ(platform::ReadersLeftBehind(), 1u);
  const std::vector<FileRead> meanwhile = ReadAll(*folder, {L"a"});
  ASSERT_EQ(meanwhile.size(), 1u);
  EXPECT_EQ(meanwhile[0].outcome, Outcome::kSkipped);

  // One byte for each of its two windows' reads.
  ::DWORD n = 0;
  ASSERT_TRUE(::WriteFile(stall.writer, "xx", 2, &n, nullptr));
  lines.Await(Where(dir.path()) + " answers again");
  EXPECT_EQ(stall.cancelled.load(), 0);
}

// The name check at a file's turn goes to a reader with the read's
// patience: a name that does not answer fails by itself.
TEST_F(StuckShare, ANameCheckPastItsPatienceFailsByItself) {
  Limits(8, 2, 4, 300);
  testsupport::TempDir dir;
  dir.Write("a", std::string(300, 'a'));
  dir.Write("stuck", std::string(300, 's'));
  w32::Calls().openRelative = HangingCheck;
  testsupport::Lines lines;
  const auto folder = platform::CreateNativeFileSystemObject()->GetFolder(dir.path());
  platform::FileList files(dir.path().native() + L"\\");
  files.Add(L"a");
  files.Add(L"stuck");
  const auto ahead = platform::ReadAhead::Start(*folder, files, Plan());
  ASSERT_NE(ahead, nullptr);
  FileRead read;
  ASSERT_TRUE(ahead->Next(read));
  EXPECT_TRUE(ahead->Current(read));
  ASSERT_TRUE(ahead->Next(read));
  ASSERT_EQ(read.outcome, Outcome::kRead);
  EXPECT_FALSE(ahead->Current(read));
  EXPECT_EQ(read.outcome, Outcome::kTimedOut);
  EXPECT_TRUE(Within(std::chrono::seconds(30), [] { return stall.cancelled.load() == 1; }));
  EXPECT_EQ(lines.All(), std::vector<std::string>{Where(dir.path()) + " does not answer"});
}

// Counts the waits that went through the loop.
class CountingRuntime final : public platform::Runtime {
 public:
  void DoEvents() override {}
  bool WaitForWork(std::chrono::steady_clock::time_point) override {
    ++waits;
    return false;
  }
  std::string CommandLine() override { return "/S"; }
  fs::path ProgramFolder() override { return {}; }
  void MsgBox(const std::string&, const std::string&) override {}
  [[noreturn]] void End(int) override { std::abort(); }
  int waits = 0;
};

// A folder's open and listing are made off the window's thread, which
// serves its loop while it waits: one that does not answer fails after the
// patience, said once however often it is tried, and its sibling is listed.
TEST_F(StuckShare, AFolderThatDoesNotAnswerFailsByItselfAndIsSaidOnce) {
  Limits(8, 2, 4, 300);
  testsupport::TempDir dir;
  dir.Write("stuck/x", "x");
  dir.Write("gone/y", "y");
  dir.Write("fine/z", "z");
  w32::Calls().findFirst = HangingFind;
  w32::Calls().getAttributes = HangingAttributes;
  testsupport::Lines lines;
  CountingRuntime runtime;
  platform::SetRuntime(&runtime);
  const auto fso = platform::CreateNativeFileSystemObject();
  const auto stuck = fso->GetFolder(dir.path() / "stuck");
  for (int i = 0; i < 2; ++i) EXPECT_THROW(stuck->ListFiles(), platform::Failure);
  EXPECT_THROW(fso->GetFolder(dir.path() / "gone"), platform::Failure);
  EXPECT_GT(runtime.waits, 0);
  platform::SetRuntime(nullptr);
  // Each cancelled, its helper back (the count comes as each returns).
  EXPECT_TRUE(Within(std::chrono::seconds(30), [] { return stall.cancelled.load() == 3; }));

  const auto fine = fso->GetFolder(dir.path() / "fine");
  EXPECT_EQ(fine->ListFiles().size(), 1u);
  const auto top = fso->GetFolder(dir.path());
  std::vector<fs::path> subs = top->SubFolders();
  std::sort(subs.begin(), subs.end());
  EXPECT_EQ(subs, (std::vector<fs::path>{dir.path() / "fine", dir.path() / "gone", dir.path() / "stuck"}));
  EXPECT_EQ(lines.All(), (std::vector<std::string>{Where(dir.path() / "stuck") + " does not answer",
                                                   Where(dir.path() / "gone") + " does not answer"}));
}

// The watch of a shown folder is opened off the window's thread too: one
// that does not answer leaves the folder unwatched, and the folder is
// still listed.
TEST_F(StuckShare, AWatchThatDoesNotAnswerLeavesOnlyItsFolderUnwatched) {
  Limits(8, 2, 4, 300);
  testsupport::TempDir dir;
  dir.Write("watched/x", "x");
  dir.Write("other/y", "y");
  w32::Calls().createFile = HangingWatchOpen;
  w32::DirectoryWatch watch;
  platform::SetFolderWatch(&watch);
  const auto fso = platform::CreateNativeFileSystemObject();
  for (const char* name : {"watched", "other"}) {
    watch.Begin(dir.path() / name);
    EXPECT_EQ(fso->GetFolder(dir.path() / name)->ListFiles().size(), 1u) << name;
    watch.End();
  }
  platform::SetFolderWatch(nullptr);
  EXPECT_EQ(watch.Watches(), 1u);
  EXPECT_TRUE(Within(std::chrono::seconds(30), [] { return stall.cancelled.load() == 1; }));
}

// The child of the next test: holds a file, waits for a read that never
// answers and that no cancel reaches, serving the alert window's loop, and
// is closed from outside meanwhile. Run only by that test.
TEST_F(StuckShare, DISABLED_ChildClosedWhileAReadHangs) {
  const char* where = std::getenv("VELMORIX_STUCK_DIR");
  ASSERT_NE(where, nullptr);
  const fs::path dir = fs::u8path(where);
  Limits(8, 1, 4, 600000);
  // Held as the lock table holds: others may write and delete, not read.
  const ::HANDLE held =
      ::CreateFileW((dir / "held").c_str(), GENERIC_READ, FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  struct Events final : platform::FormEvents {
    explicit Events(::HANDLE held) : held(held) {}
    void Form_Load() override {}
    void Form_Unload(int&) override { ::CloseHandle(held); }
    void Form_Resize() override {}
    void Check1_Click() override {}
    void Command1_Click() override {}
    void kvbutton1_Click() override {}
    void Timer1_Timer() override {}
    void Timer_Timer() override {}
    ::HANDLE held;
  } events(held);
  platform::win32ui::NativeRuntime native;
  native.EndInYields();
  platform::SetRuntime(&native);
  const auto window = platform::win32ui::CreateAlertWindow();
  window->SetEvents(&events);
  w32::Calls().readFile = HangingRead;
  w32::Calls().cancelIo = nullptr;
  stall.marker = dir / "waiting";
  const auto folder = platform::CreateNativeFileSystemObject()->GetFolder(dir);
  ReadAll(*folder, {L"stuck"});
  ADD_FAILURE() << "the read's wait returned";
}

TEST_F(StuckShare, ACloseRequestEndsTheProcessWithZeroWhileAReadHangs) {
  testsupport::TempDir dir;
  dir.Write("held", "held by the child");
  dir.Write("stuck", std::string(kStuckLength, 's'));
  std::wstring self(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<::DWORD>(self.size())));
  std::wstring command = L"\"" + self +
                         L"\" --gtest_also_run_disabled_tests"
                         L" --gtest_filter=StuckShare.DISABLED_ChildClosedWhileAReadHangs";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORIX_STUCK_DIR", dir.path().c_str()));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &child));
  ::SetEnvironmentVariableW(L"VELMORIX_STUCK_DIR", nullptr);
  ::CloseHandle(child.hThread);
  const bool waiting = Within(std::chrono::seconds(60), [&] { return fs::exists(dir.path() / "waiting"); });
  EXPECT_TRUE(waiting) << "the child's read never began";
  // Its alert window, as another program finds it.
  struct Find {
    ::DWORD pid;
    ::HWND found = nullptr;
  } find{child.dwProcessId};
  ::EnumWindows(
      [](::HWND h, ::LPARAM lp) -> ::BOOL {
        auto* f = reinterpret_cast<Find*>(lp);
        ::DWORD pid = 0;
        ::GetWindowThreadProcessId(h, &pid);
        wchar_t title[64] = {};
        ::GetWindowTextW(h, title, 64);
        if (pid == f->pid && std::wstring_view(title) == L"Velmorix Antivirus 2013") f->found = h;
        return f->found == nullptr;
      },
      reinterpret_cast<::LPARAM>(&find));
  EXPECT_NE(find.found, nullptr);
  const auto asked = std::chrono::steady_clock::now();
  if (find.found) ::PostMessageW(find.found, WM_CLOSE, 0, 0);
  const bool ended = ::WaitForSingleObject(child.hProcess, 60000) == WAIT_OBJECT_0;
  const auto took = std::chrono::steady_clock::now() - asked;
  if (!ended) ::TerminateProcess(child.hProcess, 99);
  ::DWORD status = 99;
  ::GetExitCodeProcess(child.hProcess, &status);
  ::CloseHandle(child.hProcess);
  ASSERT_TRUE(ended) << "the child did not end";
  EXPECT_EQ(status, 0u);
  std::printf("the child ended %lld ms after the close request\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Its hold is gone: the file reads again.
  const ::HANDLE h = ::CreateFileW((dir.path() / "held").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  ::CloseHandle(h);
}

}  // namespace
