/*
 * Feeds hand-built CBOR to cborByteString, which must return the contents when the input is one
 * byte string of definite length and nothing more. Other types, a wrong length or trailing bytes
 * give nullopt.
 */
#include "cbor_byte_string.h"

#include <gtest/gtest.h>

namespace vondrel::platform {
namespace {

TEST(CborByteString, GivesTheContentsOfExactlyOneDefiniteByteString) {
  const Bytes thirtySeven(37, 0xAB);
  // Room for two header bytes, overwritten next: 0x58 announces a byte string with a one-byte
  // length, and 0x25 is 37.
  Bytes wrapped37(2 + 37, 0xAB);
  wrapped37[0] = 0x58;
  wrapped37[1] = 0x25;
  // 0x59 announces a two-byte length, high byte first: 0x012c is 1 * 256 + 44 = 300.
  Bytes wrapped300(3 + 300, 0x01);
  wrapped300[0] = 0x59;
  wrapped300[1] = 0x01;
  wrapped300[2] = 0x2c;
  const struct {
    const char* name;
    Bytes cbor;
    std::optional<Bytes> expected;
  } cases[] = {
      {"authenticator data as libfido2 wraps it", wrapped37, thirtySeven},
      {"a two-byte length", wrapped300, Bytes(300, 0x01)},
      {"a short string", {0x43, 1, 2, 3}, Bytes{1, 2, 3}},
      {"an empty string", {0x40}, Bytes{}},
      {"one byte missing", Bytes(wrapped37.begin(), wrapped37.end() - 1), std::nullopt},
      {"a byte after it", [&] { Bytes more = wrapped37; more.push_back(0); return more; }(), std::nullopt},
      {"a text string", {0x63, 'a', 'b', 'c'}, std::nullopt},
      {"an indefinite byte string", {0x5f, 0x41, 1, 0xff}, std::nullopt},
      {"a map", {0xa1, 0x01, 0x02}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing optionals keeps the empty string {0x40}, a success without bytes, apart from
    // nullopt.
    EXPECT_EQ(cborByteString(c.cbor.data(), c.cbor.size()), c.expected) << c.name;
  }
  EXPECT_EQ(cborByteString(nullptr, 0), std::nullopt);
}

}  // namespace
}  // namespace vondrel::platform
