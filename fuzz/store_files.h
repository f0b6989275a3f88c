// What the fuzz targets that read the store's files share.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace vondrel::fuzzing {

// Writes `bytes` to `path` (mode 600) and stretches the file to `size` bytes with a hole, so a
// huge file costs no disk.
inline void put(const std::filesystem::path& path, std::string_view bytes, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  if (size > bytes.size() && ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
  ::close(fd);
}

}  // namespace vondrel::fuzzing
