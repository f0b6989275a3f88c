// Input texts in one-line diagnostics: escaped, cut, and never split inside a character.
#include "common/diagnostic_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vondrel {
namespace {

// Expected results follow a limit of 64 characters: longer input keeps its first 63 and ends in an
// ellipsis, so the shown text again counts 64.
TEST(DiagnosticText, HostileNamesBecomeOneShortLine) {
  const std::string sixtyFour(64, 'n');
  struct Case {
    std::string input;
    std::string shown;
  };
  // Adjacent literals such as "\x9b" "2J" are split because a hex escape would otherwise swallow
  // the following digit.
  const Case cases[] = {
      {"title", "title"},
      {"", ""},
      {"a\nb", "a\\u000Ab"},
      {"a\r\n", "a\\u000D\\u000A"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x1b[31mred\x1b[0m", "\\u001B[31mred\\u001B[0m"},
      {"tab\there\x7f", "tab\\u0009here\\u007F"},
      {"c1 \xc2\x9b" "2J", "c1 \\u009B2J"},                                    // the one-byte CSI
      {"M\xc3\xbcller \xe2\x80\xa8", "M\xc3\xbcller \xe2\x80\xa8"},             // ü, U+2028 kept
      {"bad \xff\xc3", "bad \\xFF\\xC3"},                                        // not UTF-8
      {sixtyFour, sixtyFour},                                                    // exactly the limit
      {sixtyFour + "x", std::string(63, 'n') + "\xe2\x80\xa6"},
      {std::string(70, '\n'), [] {
         std::string s;
         // Each newline counts as one character although its escape takes six, so 63 escapes
         // remain before the ellipsis. Likewise, a four-byte emoji counts once, which lets it fit
         // as the 64th character.
         for (int i = 0; i < 63; ++i) s += "\\u000A";
         return s + "\xe2\x80\xa6";
       }()},
      {std::string(40, 'a') + std::string(30, 'a') + "\xf0\x9f\x98\x80", std::string(63, 'a') + "\xe2\x80\xa6"},
      {std::string(63, 'a') + "\xf0\x9f\x98\x80", std::string(63, 'a') + "\xf0\x9f\x98\x80"},  // 64 characters
  };
  for (const auto& c : cases) {
    // Names the failing input in the report.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(diagnostic::inputText(c.input), c.shown);
  }
  // oneLine escapes in the same way but does not cut: all 100 letters survive.
  EXPECT_EQ(diagnostic::oneLine(std::string(100, 'x') + "\n"), std::string(100, 'x') + "\\u000A");
}

}  // namespace
}  // namespace vondrel
