#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace vondrel::random {

bool secureBytes(std::span<std::uint8_t> out) {
  // The kernel's generator, blocking only until it has been seeded once after boot; a signal
  // or a large request may give fewer bytes than asked, so the rest is asked for again.
  while (!out.empty()) {
    const ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return true;
}

std::string secureHex(std::size_t byteCount) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<std::uint8_t> bytes(byteCount);
  if (!secureBytes(bytes)) return {};
  std::string text;
  text.reserve(byteCount * 2);
  for (const auto b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 0xf];
  }
  return text;
}

}  // namespace vondrel::random
