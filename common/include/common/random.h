// Bytes from the system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vondrel::random {

// Fills `out` with secure random bytes. False when the source fails; `out` is then unusable.
[[nodiscard]] bool secureBytes(std::span<std::uint8_t> out);

// `byteCount` secure random bytes as lower-case hexadecimal text, or "" when the source fails.
std::string secureHex(std::size_t byteCount);

}  // namespace vondrel::random
