// Base64url text from anywhere: decoding never crashes or reads out of bounds; whatever decodes
// has the length its characters carry and survives a round trip through the encoder; and any
// bytes survive encoding and decoding.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string_view>

#include "common/base64url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vondrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = base64url::decode(text)) {
    std::size_t characters = text.size();
    while (characters > 0 && text[characters - 1] == '=') --characters;
    if (bytes->size() != characters * 3 / 4) std::abort();
    const std::string again = base64url::encode(*bytes);
    if (again.size() != characters) std::abort();
    if (base64url::decode(again) != bytes) std::abort();
  }

  const std::span<const std::uint8_t> raw(data, size);
  const std::string encoded = base64url::encode(raw);
  for (const char c : encoded) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!alphabet) std::abort();
  }
  auto decoded = base64url::decode(encoded);
  if (!decoded || !std::equal(decoded->begin(), decoded->end(), raw.begin(), raw.end())) std::abort();
  return 0;
}
