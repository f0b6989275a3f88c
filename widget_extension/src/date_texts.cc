#include "widget_extension/date_texts.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <limits>
#include <map>
#include <memory>
#include <utility>

#include "common/iso8601.h"
#include "widget_extension/language.h"

namespace vondrel {
namespace {

constexpr LocalizedText kToday{"Today", "Heute"};
constexpr LocalizedText kTomorrow{"Tomorrow", "Morgen"};
constexpr LocalizedText kYesterday{"Yesterday", "Gestern"};
constexpr std::string_view kSeparator = ", ";

constexpr std::string_view kDueSkeleton = "E d MMM HH:mm";
constexpr std::string_view kThisYearSkeleton = "d MMM";
constexpr std::string_view kOtherYearSkeleton = "d MMM yy";

icu::Locale localeFor(bool englishMode) { return englishMode ? icu::Locale("en", "US") : icu::Locale("de", "DE"); }

UDate toUDate(std::chrono::system_clock::time_point moment) {
  return static_cast<UDate>(
      std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count());
}
// Parsed dates stay in whole seconds: years 0000 to 9999 reach beyond what the clock's
// nanoseconds hold (1677 to 2262), and ICU takes every one of them as milliseconds in a double.
UDate toUDate(std::chrono::sys_seconds moment) { return static_cast<UDate>(moment.time_since_epoch().count()) * 1000.0; }

// ISO dates count days in the proleptic Gregorian calendar; ICU's switches to the Julian one
// before October 1582 unless told otherwise.
void makeProleptic(icu::Calendar* calendar) {
  if (auto* gregorian = dynamic_cast<icu::GregorianCalendar*>(calendar)) {
    UErrorCode status = U_ZERO_ERROR;
    gregorian->setGregorianChange(-std::numeric_limits<double>::max(), status);
  }
}

// Where a moment and now lie in the user's calendar and time zone.
struct CalendarPlace {
  int dayOffset;  // local days from today: 0 today, 1 tomorrow, -1 yesterday
  bool sameYear;
};

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// The calendar and formatters of one thread, made for the default zone and locale they were
// made in and dropped when either changes, so every text is what a fresh formatter would write.
struct Formatters {
  std::string zone;
  std::string defaultLocale;
  std::unique_ptr<icu::Calendar> calendar;
  std::map<std::pair<bool, std::string_view>, std::unique_ptr<icu::DateFormat>> formats;
};

Formatters& formatters() {
  thread_local Formatters cache;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
  icu::UnicodeString id;
  if (zone) zone->getID(id);
  std::string zoneId = utf8(id);
  const char* localeName = icu::Locale::getDefault().getName();
  if (cache.zone != zoneId || cache.defaultLocale != localeName) {
    cache = Formatters{};
    cache.zone = std::move(zoneId);
    cache.defaultLocale = localeName;
  }
  return cache;
}

constexpr std::string_view kShortTime = "short time";

// The formatter for `use` (a skeleton, or the short time style) in the mode's locale.
icu::DateFormat* formatterFor(bool englishMode, std::string_view use) {
  auto& formats = formatters().formats;
  auto found = formats.find({englishMode, use});
  if (found != formats.end()) return found->second.get();
  const icu::Locale locale = localeFor(englishMode);
  std::unique_ptr<icu::DateFormat> format;
  if (use == kShortTime) {
    format.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
  } else {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) return nullptr;
    const icu::UnicodeString pattern =
        generator->getBestPattern(icu::UnicodeString(use.data(), static_cast<int32_t>(use.size()), US_INV), status);
    if (U_FAILURE(status)) return nullptr;
    format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    if (U_FAILURE(status)) return nullptr;
  }
  if (!format) return nullptr;
  std::unique_ptr<icu::Calendar> calendar(format->getCalendar()->clone());
  makeProleptic(calendar.get());
  format->adoptCalendar(calendar.release());
  return formats.emplace(std::pair{englishMode, use}, std::move(format)).first->second.get();
}

std::optional<CalendarPlace> placeOf(UDate moment, UDate now) {
  UErrorCode status = U_ZERO_ERROR;
  auto& calendar = formatters().calendar;
  // The default locale's calendar in the default zone: the user's calendar.
  if (!calendar) {
    calendar.reset(icu::Calendar::createInstance(status));
    makeProleptic(calendar.get());
  }
  if (U_FAILURE(status) || !calendar) {
    calendar.reset();
    return std::nullopt;
  }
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

std::optional<std::string> formatted(UDate moment, bool englishMode, std::string_view use) {
  icu::DateFormat* format = formatterFor(englishMode, use);
  if (format == nullptr) return std::nullopt;
  icu::UnicodeString text;
  format->format(moment, text);
  return utf8(text);
}

std::optional<std::string> shortTime(UDate moment, bool englishMode) { return formatted(moment, englishMode, kShortTime); }

std::optional<std::string> wordAndTime(const LocalizedText& word, bool englishMode, UDate moment) {
  const auto time = shortTime(moment, englishMode);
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
  return formatted(moment, englishMode, kDueSkeleton);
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
    result = formatted(moment, englishMode, place->sameYear ? kThisYearSkeleton : kOtherYearSkeleton);
  }
  return result.value_or(std::string());
}

}  // namespace vondrel
