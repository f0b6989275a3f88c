#include "widget_extension/date_texts.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <memory>

#include "common/iso8601.h"
#include "widget_extension/language.h"

namespace vondrel {
namespace {

constexpr LocalizedText kToday{"Today", "Heute"};
constexpr LocalizedText kTomorrow{"Tomorrow", "Morgen"};
constexpr LocalizedText kYesterday{"Yesterday", "Gestern"};
constexpr std::string_view kSeparator = ", ";

constexpr const char* kDueSkeleton = "E d MMM HH:mm";
constexpr const char* kThisYearSkeleton = "d MMM";
constexpr const char* kOtherYearSkeleton = "d MMM yy";

icu::Locale localeFor(bool englishMode) { return englishMode ? icu::Locale("en", "US") : icu::Locale("de", "DE"); }

UDate toUDate(std::chrono::system_clock::time_point moment) {
  return static_cast<UDate>(
      std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count());
}

// Where a moment and now lie in the user's calendar and time zone.
struct CalendarPlace {
  int dayOffset;  // local days from today: 0 today, 1 tomorrow, -1 yesterday
  bool sameYear;
};

std::optional<CalendarPlace> placeOf(UDate moment, UDate now) {
  UErrorCode status = U_ZERO_ERROR;
  // The default locale's calendar in the default zone: the user's calendar.
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  if (U_FAILURE(status)) return std::nullopt;
  // The Julian day field counts days from local midnight, so differences are whole local days
  // even across changes to and from summer time.
  calendar->setTime(now, status);
  const int32_t today = calendar->get(UCAL_JULIAN_DAY, status);
  const int32_t thisYear = calendar->get(UCAL_EXTENDED_YEAR, status);
  calendar->setTime(moment, status);
  const int32_t day = calendar->get(UCAL_JULIAN_DAY, status);
  const int32_t year = calendar->get(UCAL_EXTENDED_YEAR, status);
  if (U_FAILURE(status)) return std::nullopt;
  return CalendarPlace{day - today, year == thisYear};
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::optional<std::string> shortTime(UDate moment, const icu::Locale& locale) {
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
  if (!format) return std::nullopt;
  icu::UnicodeString text;
  format->format(moment, text);
  return utf8(text);
}

// The moment written with the locale's best pattern for `skeleton`.
std::optional<std::string> withSkeleton(UDate moment, const char* skeleton, const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
  if (U_FAILURE(status)) return std::nullopt;
  const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton, -1, US_INV), status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::SimpleDateFormat format(pattern, locale, status);
  if (U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString text;
  format.format(moment, text);
  return utf8(text);
}

std::optional<std::string> wordAndTime(const LocalizedText& word, bool englishMode, UDate moment) {
  const auto time = shortTime(moment, localeFor(englishMode));
  if (!time) return std::nullopt;
  std::string text(word.in(englishMode));
  text += kSeparator;
  text += *time;
  return text;
}

}  // namespace

std::optional<std::string> dueText(std::optional<std::string_view> text, bool englishMode,
                                   std::chrono::system_clock::time_point now) {
  if (!text) return std::nullopt;
  const auto parsed = iso8601::parse(*text);
  if (!parsed) return std::nullopt;
  const UDate moment = toUDate(*parsed);
  const auto place = placeOf(moment, toUDate(now));
  if (!place) return std::nullopt;
  if (place->dayOffset == 0) return wordAndTime(kToday, englishMode, moment);
  if (place->dayOffset == 1) return wordAndTime(kTomorrow, englishMode, moment);
  return withSkeleton(moment, kDueSkeleton, localeFor(englishMode));
}

std::string modifiedText(std::string_view text, bool englishMode, std::chrono::system_clock::time_point now) {
  const auto parsed = iso8601::parse(text);
  if (!parsed) return {};
  const UDate moment = toUDate(*parsed);
  const auto place = placeOf(moment, toUDate(now));
  if (!place) return {};
  std::optional<std::string> result;
  if (place->dayOffset == 0) {
    result = wordAndTime(kToday, englishMode, moment);
  } else if (place->dayOffset == -1) {
    result = std::string(kYesterday.in(englishMode));
  } else {
    result = withSkeleton(moment, place->sameYear ? kThisYearSkeleton : kOtherYearSkeleton, localeFor(englishMode));
  }
  return result.value_or(std::string());
}

}  // namespace vondrel
