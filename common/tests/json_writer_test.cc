#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vondrel::json {
namespace {

std::string quoted(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

TEST(JsonWriterStrings, EscapesOnlyWhatJsonNeedsAndRepairsInvalidUtf8) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a/b", R"("a\/b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"Grüße 😀", "\"Grüße 😀\""},
      {"\xff", "\"\xEF\xBF\xBD\""},                                        // not a lead byte
      {"a\xc3", "\"a\xEF\xBF\xBD\""},                                      // truncated sequence
      {"\xc0\xaf/", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\/\""},                  // overlong solidus
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},      // a surrogate
      {"\xe2\x82\xac\xe2\x82", "\"\xe2\x82\xac\xEF\xBF\xBD\""},           // valid, then cut off
      {"\xEF\xBF\xBD kept", "\"\xEF\xBF\xBD kept\""},                          // a real U+FFFD stays
      // Longer than one 8-byte block, with what needs attention at either end of a block.
      {"0123456789abcdef/x", R"("0123456789abcdef\/x")"},
      {"\"1234567abcdefgh\\", R"("\"1234567abcdefgh\\")"},
      {"abcdefghFür Ärger\n", "\"abcdefghFür Ärger\\n\""},
      {"abcdefgh\xc3", "\"abcdefgh\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.input), c.expected) << c.input;
    Writer out;
    out.string(c.input);
    EXPECT_EQ(out.text(), c.expected) << c.input;
  }
}

TEST(JsonWriterStrings, AnInvalidStringIsRepairedAloneAmongValidOnes) {
  Writer out;
  out.beginObject().key("a").string("Grüße").key("b").string("ok\xc3").key("c").string("\xe2\x82\xac").endObject();
  EXPECT_EQ(out.text(), "{\"a\":\"Grüße\",\"b\":\"ok\xEF\xBF\xBD\",\"c\":\"\xe2\x82\xac\"}");
  out.string("\xff");  // written after the text was taken: checked again
  EXPECT_EQ(std::move(out).take(), "{\"a\":\"Grüße\",\"b\":\"ok\xEF\xBF\xBD\",\"c\":\"\xe2\x82\xac\"},\"\xEF\xBF\xBD\"");
}

// Strings are scanned in blocks: an escape, a byte outside ASCII or an ill-formed sequence at any
// place, in strings of any length around the block size, is written as the one-string rules write it.
TEST(JsonWriterStrings, EveryPlaceInAStringIsEscapedTheSame) {
  const std::vector<std::string> specials = {
      "\"", "\\", "/", "\n", std::string(1, '\0'), "\x1f", "\xc3\xbc", "\x7f",
      "\xe2\x82",          // truncated sequence
      "\x80",              // lone continuation byte
      "\xc0\xaf",          // overlong solidus
      "\xf0\x9f\x98\x80",  // four bytes, valid
  };
  for (const std::string& special : specials) {
    for (std::size_t size = 0; size <= 40; ++size) {
      for (std::size_t at = 0; at <= size; ++at) {
        std::string text;
        for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);  // a misplaced byte shows
        text.insert(at, special);
        std::string expected;
        appendQuoted(expected, text);
        Writer out;
        out.beginArray().string(text).key("k").endArray();
        ASSERT_EQ(out.text(), "[" + expected + ",\"k\":]") << "size " << size << " at " << at;
      }
    }
  }
}

// A block's fragments and values make the same text as the calls that escape every name.
TEST(JsonWriterBlocks, WriteWhatTheMemberCallsWrite) {
  const struct {
    std::string_view text;
    std::int64_t number;
    bool flag;
  } cases[] = {
      {"", 0, false},
      {"a/b \"q\" \\ \t Grüße", -9223372036854775807 - 1, true},
      {"\x01 ok\xc3", 9223372036854775807, false},
      {"0123456789abcdef0123456789abcdef/\xff", 42, true},
  };
  for (const auto& c : cases) {
    Writer generic;
    generic.beginArray().string("first");
    generic.beginObject().key("s").string(c.text).key("n").integer(c.number).key("b").boolean(c.flag).endObject();
    generic.beginObject().key("b").beginObject().key("inner").boolean(!c.flag).endObject().endObject().endArray();
    Writer blocks;
    blocks.beginArray().string("first");
    blocks.block(128 + Writer::escapedBound(c.text.size()))
        .fragment(R"({"s":")")
        .escaped(c.text)
        .fragment(R"(","n":)")
        .integer(c.number)
        .fragment(R"(,"b":)")
        .boolean(c.flag)
        .fragment("}");
    blocks.beginObject().key("b");
    blocks.block(32).fragment(R"({"inner":)").boolean(!c.flag).fragment("}");
    blocks.endObject().endArray();
    EXPECT_EQ(blocks.text(), generic.text()) << c.text;
  }
}

TEST(JsonWriterNumbers, ShortestRoundTripForEachPrecision) {
  const struct {
    double value;
    std::string_view expected;
  } doubles[] = {
      {0.0, "0"}, {1.0, "1"}, {-2.5, "-2.5"}, {0.1, "0.1"}, {1e-7, "1e-07"}, {1e21, "1e+21"}, {123456.0, "123456"},
  };
  for (const auto& c : doubles) {
    Writer out;
    out.number(c.value);
    EXPECT_EQ(out.text(), c.expected);
  }
  Writer single;
  single.number(0.1f);
  EXPECT_EQ(single.text(), "0.1");  // the float's shortest form, not the double's 0.10000000149011612
}

TEST(JsonWriterNumbers, NonFiniteValuesFailTheWriter) {
  for (const double value : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Writer out;
    out.beginArray().number(value).endArray();
    EXPECT_TRUE(out.failed());
  }
  Writer fine;
  fine.number(1.5);
  EXPECT_FALSE(fine.failed());
}

TEST(JsonWriterStructure, SeparatesMembersAndElementsAtEveryDepth) {
  Writer out;
  out.beginObject();
  out.key("a").integer(-9223372036854775807 - 1);
  out.key("b").beginArray().boolean(true).beginObject().endObject().beginArray().endArray().string("x").endArray();
  out.key("c").beginObject().key("d").boolean(false).endObject();
  out.key("e").raw(R"({"f":1})");
  out.endObject();
  EXPECT_EQ(out.text(), R"({"a":-9223372036854775808,"b":[true,{},[],"x"],"c":{"d":false},"e":{"f":1}})");
}

}  // namespace
}  // namespace vondrel::json
