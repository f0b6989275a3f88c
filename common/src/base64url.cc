#include "common/base64url.h"

#include <openssl/evp.h>

#include <algorithm>

namespace vondrel::base64url {
namespace {

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Whole groups of four are coded at a time, so that no call's length can overflow an int.
constexpr std::size_t groupsPerChunk = 1 << 20;

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), groupsPerChunk * 3);
    std::string block(take / 3 * 4 + 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()), bytes.data(),
                                        static_cast<int>(take));
    text.append(block.data(), static_cast<std::size_t>(written));
    bytes = bytes.subspan(take);
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  std::string standard(text);
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');
  if (standard.size() % 4 != 0) standard.append(4 - standard.size() % 4, '=');

  // OpenSSL's block decoder skips surrounding whitespace and takes "=" anywhere, so the text is
  // checked first: alphabet characters, then at most two "=" that end the last group.
  const std::size_t padding = standard.size() - (standard.find_last_not_of('=') + 1);
  if (padding > 2) return std::nullopt;
  if (!std::all_of(standard.begin(), standard.end() - static_cast<std::ptrdiff_t>(padding), isBase64Character)) {
    return std::nullopt;
  }

  std::vector<std::uint8_t> bytes;
  bytes.reserve(standard.size() / 4 * 3);
  std::string_view rest = standard;
  while (!rest.empty()) {
    const std::size_t take = std::min(rest.size(), groupsPerChunk * 4);
    std::vector<unsigned char> out(take / 4 * 3);
    const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(rest.data()),
                                        static_cast<int>(take));
    if (written < 0) return std::nullopt;
    bytes.insert(bytes.end(), out.begin(), out.begin() + written);
    rest.remove_prefix(take);
  }
  // The block decoder counts the padding as zero bytes.
  bytes.resize(bytes.size() - padding);
  return bytes;
}

}  // namespace vondrel::base64url
