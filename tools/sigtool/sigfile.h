#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace sigtool {

// The folder of the running velmorix-sigtool executable.
std::filesystem::path SelfFolder();

// Replaces `path` with `bytes` so that a reader sees the old file or the new
// one, never a mixture: a new file beside it, flushed, checked by `verify`
// (given the new file's path), then renamed over it. Fails with a message.
void ReplaceFile(const std::filesystem::path& path, const std::string& bytes,
                 const std::function<void(const std::filesystem::path& written)>& verify);

}  // namespace sigtool
