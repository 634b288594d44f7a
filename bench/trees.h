#pragma once

// The benchmark trees, made once on a RAM file system and kept between runs
// (a marker says a tree is complete). Every figure is taken on a cached tree.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

inline fs::path BenchRoot() {
  const fs::path shm = "/dev/shm";
  return (fs::is_directory(shm) ? shm : fs::temp_directory_path()) / "velmorix-bench";
}

// On a disk: dropping the caches empties no tmpfs, so a cold run's tree is
// here.
inline fs::path DiskBenchRoot() { return "/var/tmp/velmorix-bench"; }

// Ten bytes 01..0A and nine bytes 0B after a first byte: fingerprints that
// no generated file can have (their bytes are 10 to 199, so every sum of a
// file longer than one byte is at least 1000 and none is 189 with B 0).
inline const std::string kLastContent = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A";
inline const std::string kMiddleContent = "\x0B\x0B\x0B\x0B\x0B\x0B\x0B\x0B\x0B\x0B";
inline constexpr const char* kLastFingerprint = "BD0079914R102910492019018";
inline constexpr const char* kMiddleFingerprint = "2ECB079914R102910492019018";
inline constexpr int kEntries = 32766;

inline void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Names in the kernel's listing order, as the scanner sees them.
inline std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) throw std::runtime_error("cannot list " + folder.string());
  while (const dirent* e = ::readdir(dir))
    if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
  ::closedir(dir);
  return names;
}

// The full table: 32,764 fingerprints of the right form that no file has,
// then the middle and the last sample.
inline void WriteTable(const fs::path& path) {
  std::string table = "Velmorix signatures\r\n";
  char entry[96];
  for (int i = 1; i <= kEntries - 2; ++i) {
    std::snprintf(entry, sizeof entry, "%X%X79914R102910492019018:Bench.%d|generated\r\n",
                  0x70000000u + static_cast<unsigned>(i), 0x7FFFFFFFu - static_cast<unsigned>(i), i);
    table += entry;
  }
  table += std::string(kMiddleFingerprint) + ":Bench.Middle\r\n";
  table += std::string(kLastFingerprint) + ":Bench.Last\r\n";
  WriteBytes(path, table);
}

// 100,000 files in 100 folders, 80% under 4,520 bytes; the file taken up in
// the middle of the walk and the last one are the two samples.
struct Tree100k {
  fs::path root, table, middle, last;
  static constexpr std::int64_t kFiles = 100000;
};

inline Tree100k Ensure100k(const fs::path& root = BenchRoot()) {
  const fs::path base = root / "tree100k";
  Tree100k t{base / "tree", base / "main.db", {}, {}};
  const fs::path marker = base / "complete";
  if (!fs::exists(marker)) {
    std::fprintf(stderr, "generating 100,000 files under %s\n", base.c_str());
    fs::remove_all(base);
    std::mt19937 random(20130101);
    std::uniform_int_distribution<int> byte(10, 199);
    std::uniform_int_distribution<int> shortLength(0, 4519);
    std::uniform_int_distribution<int> longLength(4520, 64 * 1024);
    std::uniform_int_distribution<int> percent(0, 99);
    std::string bytes;
    for (int d = 0; d < 100; ++d) {
      const fs::path folder = t.root / ("dir" + std::to_string(d));
      fs::create_directories(folder);
      for (int f = 0; f < 1000; ++f) {
        const int length = percent(random) < 80 ? shortLength(random) : longLength(random);
        bytes.resize(static_cast<std::size_t>(length));
        for (char& c : bytes) c = static_cast<char>(byte(random));
        WriteBytes(folder / ("file" + std::to_string(f) + ".bin"), bytes);
      }
    }
    WriteTable(t.table);
    // The walk takes the folders, and each folder's files, in listing order.
    const std::vector<std::string> folders = Listing(t.root);
    const fs::path middleFolder = t.root / folders[folders.size() / 2];
    const fs::path lastFolder = t.root / folders.back();
    WriteBytes(middleFolder / Listing(middleFolder)[500], kMiddleContent);
    WriteBytes(lastFolder / Listing(lastFolder).back(), kLastContent);
    WriteBytes(marker, "");
  }
  const std::vector<std::string> folders = Listing(t.root);
  const fs::path middleFolder = t.root / folders[folders.size() / 2];
  const fs::path lastFolder = t.root / folders.back();
  t.middle = middleFolder / Listing(middleFolder)[500];
  t.last = lastFolder / Listing(lastFolder).back();
  return t;
}

// One folder of `files` empty files, the last listed one the last sample.
inline fs::path EnsureFlat(std::int64_t files) {
  const fs::path folder = BenchRoot() / ("flat" + std::to_string(files));
  const fs::path marker = BenchRoot() / ("flat" + std::to_string(files) + ".complete");
  if (!fs::exists(marker)) {
    std::fprintf(stderr, "generating %lld files in %s\n", static_cast<long long>(files), folder.c_str());
    fs::remove_all(folder);
    fs::create_directories(folder);
    char name[32];
    for (std::int64_t i = 0; i < files; ++i) {
      std::snprintf(name, sizeof name, "/f%07lld", static_cast<long long>(i));
      const int fd = ::open((folder.native() + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("cannot create files in " + folder.string());
      ::close(fd);
    }
    WriteBytes(folder / Listing(folder).back(), kLastContent);
    WriteBytes(marker, "");
  }
  return folder;
}

inline fs::path LastListed(const fs::path& folder) { return folder / Listing(folder).back(); }

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The machine's load average, printed beside each set of figures.
inline void PrintLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3)
    std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

// Resident memory of a process from /proc, in KiB: "VmRSS" or "VmHWM".
inline long StatusKiB(const std::string& pid, const char* field) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

}  // namespace bench
