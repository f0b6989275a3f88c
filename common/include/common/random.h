// Bytes from the system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vondrel::random {

// Fills `out` with secure random bytes. False when the source fails; `out` is then unusable.
[[nodiscard]] bool secureBytes(std::span<std::uint8_t> out);

// `byteCount` secure random bytes as lower-case hexadecimal text, or "" when the source fails.
std::string secureHex(std::size_t byteCount);

// A random version-4 UUID in upper-case canonical text (8-4-4-4-12 hexadecimal digits), or none
// when the source fails.
std::optional<std::string> uuidV4();

}  // namespace vondrel::random
