/*
 * Checks the wording that dueText and modifiedText give a moment, and the choice of language
 * through englishMode, against a fixed "now". at() turns the ISO 8601 text of "now" into a clock
 * value, while the moment under test is passed on as text. Day words depend on the user's zone, so
 * a ScopedUserZone has to exist before the functions are called and last until the checks are
 * done. The tables hold literal expected texts, whereas the zone-change test compares with ICU
 * formatters made on the spot.
 */
#include "widget_extension/date_texts.h"

#include <gtest/gtest.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>
#include <vector>

#include "common/iso8601.h"
#include "testing/scoped_environment.h"
#include "widget_extension/language.h"

namespace vondrel {
namespace {

// Puts the user in `zone` for one scope: TZ for anything that reads it, and ICU's default zone,
// which ICU reads from TZ only once per process.
class ScopedUserZone {
 public:
  // The old default has to be saved before the body replaces it; createDefault returns a copy that
  // the caller owns.
  explicit ScopedUserZone(const char* zone) : previous_(icu::TimeZone::createDefault()) {
    env_.set("TZ", zone);
    // createTimeZone returns a zone even for a name it does not know, one that runs on GMT.
    // Comparing the IDs is what reveals a misspelt name.
    std::unique_ptr<icu::TimeZone> chosen(icu::TimeZone::createTimeZone(zone));
    icu::UnicodeString id;
    chosen->getID(id);
    EXPECT_EQ(id, icu::UnicodeString(zone)) << "time zone unknown to ICU";
    // ICU takes ownership of the adopted zone, hence release(); otherwise the zone would be
    // deleted twice.
    icu::TimeZone::adoptDefault(chosen.release());
  }
  // Hands the saved zone back to ICU, which leaves previous_ empty by the time the members are
  // destroyed.
  ~ScopedUserZone() { icu::TimeZone::adoptDefault(previous_.release()); }

 private:
  testing::ScopedEnvironment env_;
  std::unique_ptr<icu::TimeZone> previous_;
};

// Text that does not parse fails the test but still yields a value, the epoch, so the caller runs
// on. ASSERT_TRUE is no option here, because it needs a function returning void.
std::chrono::system_clock::time_point at(const char* text) {
  const auto moment = iso8601::parse(text);
  EXPECT_TRUE(moment) << text;
  return moment.value_or(std::chrono::sys_seconds{});
}

// ICU writes the en_US short time with a narrow no-break space before AM and PM.
#define NNBSP "\u202F"

// One zone on each side of UTC: in mid-March 2026 Berlin is at +01:00 and New York at -04:00, so
// the local day can run ahead of the UTC day or lag behind it.
const char* const kBerlin = "Europe/Berlin";
const char* const kNewYork = "America/New_York";

struct DueCase {
  const char* zone;
  const char* now;
  // No value means the record has no due date at all, which is a different case from a text that
  // cannot be read.
  std::optional<const char*> due;
  // No value here means that dueText must return no text, in place of an empty one.
  std::optional<std::string> german;
  std::optional<std::string> english;
  const char* why;
};

// Today and tomorrow get a word plus the locale's short time, which in English is a 12-hour time.
// Other days, yesterday included, get weekday, date and a 24-hour time in both languages.
TEST(DueText, TodayTomorrowAndOtherDaysInTheUsersZone) {
  // Rows are decided by the local calendar day, not by the distance in hours. For example, 18:00
  // at -05:00 is 23:00 UTC and so 00:00 on the 15th in Berlin, which is tomorrow. On the short
  // day, 28 March 23:30 lies just 11.5 hours before "now", yet counts as yesterday.
  const std::vector<DueCase> cases = {
      {kBerlin, "2026-03-14T09:30:00+01:00", "2026-03-14T00:00:00+01:00", "Heute, 00:00", "Today, 12:00" NNBSP "AM",
       "first minute of today"},
      {kBerlin, "2026-03-14T09:30:00+01:00", "2026-03-14T23:59:00+01:00", "Heute, 23:59", "Today, 11:59" NNBSP "PM",
       "last minute of today"},
      {kBerlin, "2026-03-14T09:30:00+01:00", "2026-03-15T00:00:00+01:00", "Morgen, 00:00",
       "Tomorrow, 12:00" NNBSP "AM", "first minute of tomorrow"},
      {kBerlin, "2026-03-14T09:30:00+01:00", "2026-03-13T09:30:00+01:00", "Fr., 13. März, 09:30",
       "Fri, Mar 13, 09:30", "yesterday takes the template, not a word"},
      {kBerlin, "2026-03-14T09:30:00+01:00", "2026-03-16T08:00:00Z", "Mo., 16. März, 09:00", "Mon, Mar 16, 09:00",
       "the day after tomorrow, in local time with a 24-hour clock"},
      {kBerlin, "2026-03-14T09:30:00+01:00", "2026-03-14T18:00:00-05:00", "Morgen, 00:00",
       "Tomorrow, 12:00" NNBSP "AM", "a foreign offset is read as the moment it names"},
      {kBerlin, "2026-03-14T00:30:00+01:00", "2026-03-13T22:30:00Z", "Fr., 13. März, 23:30", "Fri, Mar 13, 23:30",
       "same UTC day as now, but yesterday here"},
      {kBerlin, "2026-03-14T23:30:00+01:00", "2026-03-14T23:15:00Z", "Morgen, 00:15", "Tomorrow, 12:15" NNBSP "AM",
       "same UTC day as now, but tomorrow here"},
      {kBerlin, "2026-03-28T00:30:00+01:00", "2026-03-29T23:30:00+02:00", "Morgen, 23:30",
       "Tomorrow, 11:30" NNBSP "PM", "tomorrow has only 23 hours (summer time begins)"},
      {kBerlin, "2026-03-29T12:00:00+02:00", "2026-03-28T23:30:00+01:00", "Sa., 28. März, 23:30",
       "Sat, Mar 28, 23:30", "yesterday seen from the short day"},
      {kNewYork, "2026-03-14T20:00:00-04:00", "2026-03-14T23:00:00Z", "Heute, 19:00", "Today, 7:00" NNBSP "PM",
       "an earlier UTC day than now, but today here"},
      {kNewYork, "2026-03-14T20:00:00-04:00", "2026-03-15T03:59:00Z", "Heute, 23:59", "Today, 11:59" NNBSP "PM",
       "last minute of today"},
      {kNewYork, "2026-03-14T20:00:00-04:00", "2026-03-15T04:00:00Z", "Morgen, 00:00", "Tomorrow, 12:00" NNBSP "AM",
       "same UTC day as now, but tomorrow here"},
      {kNewYork, "2026-03-14T20:00:00-04:00", "2026-03-14T03:30:00Z", "Fr., 13. März, 23:30", "Fri, Mar 13, 23:30",
       "yesterday here"},
      {kBerlin, "2026-03-14T09:30:00+01:00", std::nullopt, std::nullopt, std::nullopt, "no due date"},
      {kBerlin, "2026-03-14T09:30:00+01:00", "2026-03-14T09:30:00.000Z", std::nullopt, std::nullopt,
       "fractional seconds"},
      {kBerlin, "2026-03-14T09:30:00+01:00", "2026-03-14", std::nullopt, std::nullopt, "a date alone"},
      {kBerlin, "2026-03-14T09:30:00+01:00", "2026-03-14T09:30:00", std::nullopt, std::nullopt, "no zone"},
      {kBerlin, "2026-03-14T09:30:00+01:00", "", std::nullopt, std::nullopt, "empty text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + ": " + c.why);
    // Built anew for each row and undone at the end of it, so no row inherits the zone of the one
    // before.
    const ScopedUserZone zone(c.zone);
    // Keeps a missing due date apart from an empty text: the first stays without a value, the
    // second becomes an empty view.
    const std::optional<std::string_view> due = c.due ? std::optional<std::string_view>(*c.due) : std::nullopt;
    EXPECT_EQ(dueText(due, false, at(c.now)), c.german);
    EXPECT_EQ(dueText(due, true, at(c.now)), c.english);
  }
}

// Unlike DueCase, the expected texts are plain strings: modifiedText answers an unreadable moment
// with an empty text.
struct ModifiedCase {
  const char* zone;
  const char* now;
  const char* modified;
  std::string german;
  std::string english;
  const char* why;
};

TEST(ModifiedText, TodayYesterdayAndDatesWithOrWithoutTheYear) {
  // The year is added when the local year differs from that of "now". 02:00 UTC on 1 January 2026
  // is 21:00 on 31 December 2025 in New York, so on 5 January it reads "31. Dez. 25". Yesterday is
  // tested before the year, which is why 31 December is "Gestern" on 1 January.
  const std::vector<ModifiedCase> cases = {
      {kBerlin, "2026-03-14T09:30:00+01:00", "2026-03-14T00:00:00+01:00", "Heute, 00:00", "Today, 12:00" NNBSP "AM",
       "first minute of today"},
      {kBerlin, "2026-03-14T09:30:00+01:00", "2026-03-13T23:59:00+01:00", "Gestern", "Yesterday",
       "yesterday is the bare word"},
      {kBerlin, "2026-03-14T09:30:00+01:00", "2026-03-15T08:00:00+01:00", "15. März", "Mar 15",
       "a future modification has no tomorrow word"},
      {kBerlin, "2026-03-14T09:30:00+01:00", "2027-01-05T08:00:00Z", "5. Jan. 27", "Jan 5, 27",
       "a future modification in another year"},
      {kBerlin, "2026-03-14T09:30:00+01:00", "2026-02-03T08:00:00Z", "3. Feb.", "Feb 3", "earlier this year"},
      {kBerlin, "2026-01-01T10:00:00+01:00", "2025-12-31T23:59:00+01:00", "Gestern", "Yesterday",
       "31 December of the past year is yesterday on 1 January"},
      {kBerlin, "2026-01-01T10:00:00+01:00", "2025-12-30T12:00:00+01:00", "30. Dez. 25", "Dec 30, 25",
       "30 December of the past year carries its year"},
      {kBerlin, "2026-01-01T00:30:00+01:00", "2025-12-31T22:00:00Z", "Gestern", "Yesterday",
       "same UTC day as now, but yesterday here"},
      {kNewYork, "2026-01-01T10:00:00-05:00", "2026-01-01T03:00:00Z", "Gestern", "Yesterday",
       "the UTC day is today, the local day yesterday"},
      {kNewYork, "2026-01-05T12:00:00-05:00", "2026-01-01T02:00:00Z", "31. Dez. 25", "Dec 31, 25",
       "the UTC year is this year, the local year the past one"},
      {kNewYork, "2026-03-14T20:00:00-04:00", "2026-03-15T01:00:00Z", "Heute, 21:00", "Today, 9:00" NNBSP "PM",
       "a later UTC day than now, but today here"},
      {kBerlin, "2026-03-14T09:30:00+01:00", "2026-03-14T09:30:00.5Z", "", "", "fractional seconds"},
      {kBerlin, "2026-03-14T09:30:00+01:00", "2026-03-14", "", "", "a date alone"},
      {kBerlin, "2026-03-14T09:30:00+01:00", "", "", "", "empty text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + ": " + c.why);
    const ScopedUserZone zone(c.zone);
    EXPECT_EQ(modifiedText(c.modified, false, at(c.now)), c.german);
    EXPECT_EQ(modifiedText(c.modified, true, at(c.now)), c.english);
  }
}

// Years are cut to two digits, so 3001 ends in "01" and 1700 in "00". Year 0 is the year 1 BC,
// hence also "01". A calendar that turned Julian before 1582 would write 3 January in that row.
TEST(DateTexts, DatesOfEveryYearTheRecordsAllowAreWrittenInTheProlepticGregorianCalendar) {
  const ScopedUserZone zone("UTC");
  const struct {
    const char* now;
    const char* moment;
    std::string due, modified;
  } cases[] = {
      {"2026-03-14T09:30:00Z", "9999-12-31T23:59:59Z", "Fr., 31. Dez., 23:59", "31. Dez. 99"},
      {"2026-03-14T09:30:00Z", "3001-01-01T00:00:00Z", "Do., 1. Jan., 00:00", "1. Jan. 01"},
      {"2026-03-14T09:30:00Z", "1700-06-15T12:00:00Z", "Di., 15. Juni, 12:00", "15. Juni 00"},
      {"2026-03-14T09:30:00Z", "0200-03-01T12:00:00Z", "Sa., 1. März, 12:00", "1. März 00"},
      {"2026-03-14T09:30:00Z", "0000-01-01T00:00:00Z", "Sa., 1. Jan., 00:00", "1. Jan. 01"},
      // The last moment the clock holds, as "now": the day words still work.
      {"2262-04-11T23:47:16Z", "2262-04-11T08:00:00Z", "Heute, 08:00", "Heute, 08:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    // The moment goes in as text and so may lie far outside the range of the system clock; "now"
    // has to fit into it.
    EXPECT_EQ(dueText(std::string_view(c.moment), false, at(c.now)), c.due);
    EXPECT_EQ(modifiedText(c.moment, false, at(c.now)), c.modified);
  }
}

// What formatters made for this one call write: the short time, or the locale's best pattern.
std::string freshlyFormatted(const char* moment, bool english, const char* skeleton) {
  // The formatters take ICU's default zone at the moment they are made, so the caller must already
  // hold the ScopedUserZone it wants to compare with.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale = english ? icu::Locale("en", "US") : icu::Locale("de", "DE");
  std::unique_ptr<icu::DateFormat> format;
  if (skeleton == nullptr) {
    format.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
  } else {
    // The skeleton names the fields, and the generator supplies their order and punctuation for
    // the locale: "d MMM" gives "15. März" in German and "Mar 15" in English.
    std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
    format = std::make_unique<icu::SimpleDateFormat>(generator->getBestPattern(skeleton, status), locale, status);
  }
  EXPECT_TRUE(U_SUCCESS(status));
  icu::UnicodeString text;
  // UDate counts milliseconds since the epoch, while the clock may tick in finer units, hence the
  // cast before the count is taken.
  format->format(static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(at(moment).time_since_epoch()).count()), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

TEST(DateTexts, KeptFormattersFollowAZoneChangeInTheSameProcess) {
  // 23:30 UTC is still the 14th in New York, already the 15th (tomorrow) in Berlin and Tokyo.
  const char* now = "2026-03-14T12:00:00Z";
  const char* due = "2026-03-14T23:30:00Z";
  // More than one day ahead in all three zones, so no day word applies. The date itself still
  // moves: it is the 20th in Berlin and New York, but 07:30 on the 21st in Tokyo.
  const char* later = "2026-03-20T22:30:00Z";
  // Berlin and New York come up twice with another zone in between, so a formatter kept from an
  // earlier pass must neither hold on to its old zone nor be wrong when that zone returns.
  for (const char* zone : {kBerlin, kNewYork, kBerlin, "Asia/Tokyo", kNewYork}) {
    SCOPED_TRACE(zone);
    const ScopedUserZone user(zone);
    for (bool english : {false, true}) {
      // In New York the due moment is 19:30 on the 14th, the same local day as "now"; in the other
      // two zones it falls on the 15th.
      const std::string word = std::string(zone) == kNewYork ? (english ? "Today, " : "Heute, ") : (english ? "Tomorrow, " : "Morgen, ");
      EXPECT_EQ(dueText(due, english, at(now)), word + freshlyFormatted(due, english, nullptr));
      EXPECT_EQ(dueText(later, english, at(now)), freshlyFormatted(later, english, "E d MMM HH:mm"));
      EXPECT_EQ(modifiedText(later, english, at(now)), freshlyFormatted(later, english, "d MMM"));
    }
  }
}

TEST(EnglishMode, OnlyTheExactLanguageEnGivesEnglishTexts) {
  const ScopedUserZone zone(kBerlin);
  const auto now = at("2026-03-14T09:30:00+01:00");
  // Near misses such as capitals, a region suffix or a leading space fall back to German, just
  // like another language.
  const struct {
    const char* language;
    const char* due;
  } cases[] = {
      {"en", "Today, 9:30" NNBSP "AM"}, {"de", "Heute, 09:30"}, {"EN", "Heute, 09:30"},   {"en-US", "Heute, 09:30"},
      {"en_US", "Heute, 09:30"},         {"", "Heute, 09:30"},   {" en", "Heute, 09:30"}, {"fr", "Heute, 09:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("language \"") + c.language + "\"");
    EXPECT_EQ(dueText("2026-03-14T09:30:00+01:00", englishMode(c.language), now), c.due);
  }
}

}  // namespace
}  // namespace vondrel
