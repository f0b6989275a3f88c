#include "common/process_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace vondrel::process_io {

std::expected<std::string, int> readAll(int fd, std::size_t maxBytes) {
  std::string content;
  std::size_t filled = 0;
  for (;;) {
    if (filled > maxBytes) return std::unexpected(EFBIG);
    if (content.size() - filled < 4096) {
      // Growing past one byte over the limit is never needed to see that the input is too long.
      const std::size_t cap = maxBytes == static_cast<std::size_t>(-1) ? maxBytes : maxBytes + 1;
      content.resize(std::min(content.size() * 2 + 65536, std::max(cap, filled + 1)));
    }
    const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  return content;
}

std::expected<void, int> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace vondrel::process_io
