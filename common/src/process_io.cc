#include "common/process_io.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace vondrel::process_io {

std::expected<std::string, int> readAll(int fd) {
  std::string content;
  std::size_t filled = 0;
  for (;;) {
    if (content.size() - filled < 4096) content.resize(content.size() * 2 + 65536);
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
