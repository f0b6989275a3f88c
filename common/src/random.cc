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

std::optional<std::string> uuidV4() {
  std::uint8_t bytes[16];
  if (!secureBytes(bytes)) return std::nullopt;
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace vondrel::random
