/*
 * Makes arbitrary input printable in a diagnostic: valid characters pass through, while control
 * characters and malformed UTF-8 bytes become visible escapes, and long text ends in an ellipsis.
 */
#include "common/diagnostic_text.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace vondrel::diagnostic {
namespace {

void appendEscape(std::string& out, const char* prefix, unsigned value) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += prefix;
  out += digits[(value >> 4) & 0xF];
  out += digits[value & 0xF];
}

}  // namespace

std::string inputText(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(text.size() < 256 ? text.size() : 256);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  std::size_t characters = 0;
  while (at < length) {
    // With limit 3, "abc" is shown whole but "abcd" becomes "ab" and the ellipsis. A limit of 0
    // never matches, so nothing is cut.
    if (characters + 1 == limit) {
      // One more character would reach the limit: show it only when it is the last one.
      std::int32_t next = at;
      UChar32 ignored;
      U8_NEXT(bytes, next, length, ignored);
      (void)ignored;
      if (next < length) {
        out += "\u2026";
        return out;
      }
    }
    const std::int32_t start = at;
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    // Counts input characters, not output length: an escape counts once, as does a malformed
    // sequence of several bytes.
    ++characters;
    if (c < 0) {
      for (std::int32_t i = start; i < at; ++i) appendEscape(out, "\\x", bytes[i]);
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      appendEscape(out, "\\u00", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    }
  }
  return out;
}

}  // namespace vondrel::diagnostic
