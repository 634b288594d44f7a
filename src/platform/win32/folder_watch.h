#pragma once

// The watch of shown folders' trees on Windows: one ReadDirectoryChangesW
// over the whole tree of each shown folder, issued on the top folder's own
// handle before it is listed, its completions taken at each tick.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/arrivals.h"
#include "platform/win32/native.h"

namespace platform::win32native {

// The walk entered its top folder `key`: watched if a watch is running and
// the walk belongs to a shown folder.
void FolderEntered(const std::wstring& key);

class DirectoryWatch final : public FolderWatch {
 public:
  static constexpr std::size_t kBound = 262144;
  explicit DirectoryWatch(std::size_t bound = kBound);
  ~DirectoryWatch() override;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Takes what the system has reported, without waiting.
  void Poll();
  std::size_t Watches() const { return watches_.size(); }

  void Begin(const std::filesystem::path& shown) override;
  void End() override;
  void Keep(std::span<const std::filesystem::path::string_type> shown) override;
  void Take() override;
  bool Next(Arrival& arrival) override;

  void Entered(const std::wstring& key);

 private:
  struct Watch {
    std::wstring owner, top;
    ::HANDLE dir = INVALID_HANDLE_VALUE;
    ::HANDLE event = nullptr;
    ::OVERLAPPED overlapped{};
    std::vector<::DWORD> buffer;
    bool pending = false;
    std::wstring leaving;  // a renamed name whose new one has not come yet
  };
  struct Waiting {
    std::wstring path, top;
    bool added;         // appeared, rather than only written
    std::wstring from;  // a move from there to `path`, handed out in its place
  };
  struct Queue {
    std::vector<Waiting> items;
    std::vector<std::wstring> walkAgain;
  };

  void Start(Watch& w);
  void Stop(Watch& w);
  void Read(Watch& w, ::DWORD bytes);
  void Push(std::wstring path, const Watch& w, bool added);
  void WalkAgain(const std::wstring& owner);

  std::size_t bound_;
  std::vector<std::unique_ptr<Watch>> watches_;
  Queue waiting_, taken_;
  std::unordered_map<std::wstring, std::size_t> once_;
  std::size_t next_ = 0, nextWalk_ = 0;
  std::wstring scope_;
};

}  // namespace platform::win32native
