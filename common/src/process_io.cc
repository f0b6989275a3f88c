/*
 * Wraps POSIX read and write so that callers handle whole contents rather than partial transfers.
 * Both loops retry on EINTR and hand back other failures as errno values.
 */
#include "common/process_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace vondrel::process_io {

std::expected<std::string, int> readAll(int fd, std::size_t maxBytes) {
  std::string content;
  std::size_t filled = 0;
  // One byte beyond the limit is room enough to tell that the input is too large.
  const std::size_t room = maxBytes == static_cast<std::size_t>(-1) ? maxBytes : maxBytes + 1;
  for (;;) {
    // Grows by 65536 bytes first, then to 196608, capped at room, so size never shrinks.
    if (content.size() - filled < 4096) content.resize(std::min(content.size() * 2 + 65536, room));
    // Still full after growing means maxBytes was exceeded: with a limit of 10, the eleventh byte
    // ends here.
    if (filled == content.size()) return std::unexpected(EFBIG);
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

// Process-wide: a write to a closed pipe then fails with EPIPE instead of killing the process.
void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace vondrel::process_io
