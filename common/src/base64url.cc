/*
 * Turns bytes into unpadded base64url text and back with nettle's streaming coder. Encoding uses
 * the URL alphabet directly, while decoding first rewrites its input to the standard alphabet, so
 * it accepts either alphabet, with or without padding.
 */
#include "common/base64url.h"

#include <nettle/base64.h>

#include <algorithm>

namespace vondrel::base64url {
namespace {

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  base64_encode_ctx context;
  base64url_encode_init(&context);
  // Sized for the worst case, then cut to what was written. One byte gives one character from the
  // update and three from the final call, of which two remain once "==" is stripped.
  std::string text(BASE64_ENCODE_LENGTH(bytes.size()) + BASE64_ENCODE_FINAL_LENGTH, '\0');
  std::size_t written = base64_encode_update(&context, text.data(), bytes.size(), bytes.data());
  written += base64_encode_final(&context, text.data() + written);
  text.resize(written);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  // A length of 4n+1 gets three "=" here, which the padding check below then refuses, as no bytes
  // encode to that length.
  if (standard.size() % 4 != 0) standard.append(4 - standard.size() % 4, '=');

  // nettle's decoder skips whitespace, so the text is checked first: alphabet characters, then
  // at most two "=" that end the last group.
  const std::size_t padding = standard.size() - (standard.find_last_not_of('=') + 1);
  if (padding > 2) return std::nullopt;
  if (!std::all_of(standard.begin(), standard.end() - static_cast<std::ptrdiff_t>(padding), isBase64Character)) {
    return std::nullopt;
  }

  base64_decode_ctx context;
  base64_decode_init(&context);
  // An upper bound, trimmed below to the count nettle reports.
  std::vector<std::uint8_t> bytes(BASE64_DECODE_LENGTH(standard.size()));
  std::size_t written = bytes.size();
  if (!base64_decode_update(&context, &written, bytes.data(), standard.size(), standard.data()) ||
      !base64_decode_final(&context)) {
    return std::nullopt;
  }
  bytes.resize(written);
  return bytes;
}

}  // namespace vondrel::base64url
