// Base64url text (RFC 4648 section 5, without padding) for byte strings such as WebAuthn's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vondrel::base64url {

// Standard base64 without line breaks, "+" written as "-" and "/" as "_", and no "=" padding.
// Empty input gives "".
std::string encode(std::span<const std::uint8_t> bytes);

// The bytes of base64url or standard base64 text, padded or not: "-" counts as "+" and "_" as
// "/", and missing "=" padding is supplied up to a multiple of four characters. Nothing for any
// other character (whitespace included), padding anywhere but at the end, or a length of 4n+1.
// "" gives no bytes.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace vondrel::base64url
