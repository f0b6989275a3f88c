/*
 * Checks the conversion between UTC moments and their text in both directions. Formatting writes
 * whole seconds with a `Z`; parsing takes a `Z` or an offset with a colon, and gives an empty
 * result for the malformed texts listed.
 */
#include "common/iso8601.h"

#include <gtest/gtest.h>

namespace vondrel::iso8601 {
namespace {

using namespace std::chrono;

TEST(Iso8601Format, WritesUtcToTheWholeSecond) {
  // The 999 ms are cut off, not rounded up, so the text ends in 05 and not 06.
  const auto moment = sys_days{2025y / March / 14} + 8h + 30min + 5s + 999ms;
  EXPECT_EQ(format(moment), "2025-03-14T08:30:05Z");
  EXPECT_EQ(format(sys_days{1970y / January / 1}), "1970-01-01T00:00:00Z");
}

TEST(Iso8601Format, WritesEveryParsedMomentBackInUtc) {
  // Far from 1970, beyond what a nanosecond clock can hold.
  EXPECT_EQ(format(*parse("0001-01-01T00:00:00-12:00")), "0001-01-01T12:00:00Z");
  // An offset is subtracted to reach UTC: 23:59:59 at +01:00 becomes 22:59:59.
  EXPECT_EQ(format(*parse("9999-12-31T23:59:59+01:00")), "9999-12-31T22:59:59Z");
  // Signed 64-bit nanoseconds since 1970 run out late on 2262-04-11, just before this moment.
  EXPECT_EQ(format(*parse("2262-04-12T00:00:00Z")), "2262-04-12T00:00:00Z");
}

TEST(Iso8601Parse, AcceptsZuluAndColonOffsets) {
  const auto expected = sys_days{2025y / March / 14} + 7h + 30min;
  EXPECT_EQ(parse("2025-03-14T07:30:00Z"), expected);
  EXPECT_EQ(parse("2025-03-14T08:30:00+01:00"), expected);
  // A negative offset adds: 02:00 plus 5:30 is 07:30.
  EXPECT_EQ(parse("2025-03-14T02:00:00-05:30"), expected);
  EXPECT_EQ(parse("2024-02-29T23:59:59Z"), sys_days{2024y / February / 29} + 23h + 59min + 59s);
}

TEST(Iso8601Parse, RefusesEveryOtherForm) {
  for (const std::string_view text : {
           "", "2025-03-14", "2025-03-14T08:30Z", "2025-03-14T08:30:00", "2025-03-14T08:30:00.000Z",
           "2025-03-14t08:30:00Z", "2025-03-14T08:30:00z", "2025-03-14T08:30:00+0100", "2025-03-14T08:30:00+01",
           "2025-03-14 08:30:00Z", "2025-03-14T08:30:00Z ", "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
           "2025-03-14T24:00:00Z", "2025-03-14T08:60:00Z", "2025-03-14T08:30:60Z", "2025-03-14T08:30:00+24:00",
           "+2025-03-14T08:30:00Z", "2025-03-1AT08:30:00Z",
       }) {
    EXPECT_FALSE(parse(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vondrel::iso8601
