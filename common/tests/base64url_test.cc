/*
 * Pins down an encoder that emits unpadded URL-safe text and a decoder that is looser about
 * alphabet and padding but returns nullopt for malformed text.
 */
#include "common/base64url.h"

#include <gtest/gtest.h>

#include <string>

namespace vondrel::base64url {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64UrlEncode, UsesTheUrlAlphabetWithoutPadding) {
  EXPECT_EQ(encode({}), "");
  EXPECT_EQ(encode(bytesOf("f")), "Zg");
  EXPECT_EQ(encode(bytesOf("fo")), "Zm8");
  EXPECT_EQ(encode(bytesOf("foo")), "Zm9v");
  // These 24 bits split into 62, 63, 62, 63, the two values where the URL and standard alphabets
  // differ.
  EXPECT_EQ(encode(std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}), "-_-_");
}

TEST(Base64UrlDecode, AcceptsPaddedUnpaddedAndStandardText) {
  const std::vector<std::uint8_t> marks{0xfb, 0xff, 0xbf, 0xfe};
  // The fourth byte leaves a two-character tail, for which no, partial or full padding is
  // accepted, as are mixed alphabets.
  for (const std::string_view text : {"-_-__g", "-_-__g==", "+/+//g", "+/+//g=", "-/+_/g"}) {
    EXPECT_EQ(decode(text), marks) << text;
  }
  EXPECT_EQ(decode(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(decode("Zm9vYmFy"), bytesOf("foobar"));
}

TEST(Base64UrlDecode, RefusesEverythingElse) {
  using namespace std::string_view_literals;
  // Five characters leave six spare bits, too few for a byte. The sv suffix keeps the embedded NUL
  // within the view.
  for (const std::string_view text : {"Zm9vY"sv, "A"sv, "Zm9v Zg"sv, " Zm9v"sv, "Zm9v\n"sv, "Zm9v\t"sv, "Zg=A"sv, "Z==="sv,
                                      "Zm9v===="sv, "=Zm9"sv, "Zm.v"sv, "Zm9v*"sv, "Zm9v%3D"sv, "Zm\0v"sv}) {
    EXPECT_EQ(decode(text), std::nullopt) << text;
  }
}

TEST(Base64Url, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> bytes;
  for (int length = 0; length < 300; ++length) {
    const std::string text = encode(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(decode(text), bytes);
    // Since 37 is odd, 256 successive steps produce every byte value once.
    bytes.push_back(static_cast<std::uint8_t>(length * 37 + 11));
  }
}

}  // namespace
}  // namespace vondrel::base64url
