#include "calendar_events_vdir.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace vondrel::platform::vdir {
namespace {

using std::chrono::sys_seconds;

// A series that repeats more often than this is not expanded further.
constexpr int kMaxOccurrenceSteps = 500000;

bool equalsIgnoringCase(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != upper[i]) return false;
  }
  return true;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view upper) {
  return text.size() >= upper.size() && equalsIgnoringCase(text.substr(0, upper.size()), upper);
}

// What a scan of the raw text finds: whether it is within the limits, and the VEVENT blocks.
struct TextScan {
  bool withinLimits = true;
  bool blocksConsistent = true;
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
};

TextScan scanText(std::string_view text, const FileLimits& limits) {
  TextScan scan;
  if (text.size() > limits.maxBytes) {
    scan.withinLimits = false;
    return scan;
  }
  std::size_t logicalLength = 0;
  std::size_t dateValues = 0;
  bool inDateLine = false;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t blockStart = kNone;
  for (std::size_t position = 0; position < text.size();) {
    const std::size_t newline = text.find('\n', position);
    const std::size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    std::string_view line = text.substr(position, next - position);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    logicalLength = continuation ? logicalLength + line.size() : line.size();
    if (logicalLength > limits.maxLineBytes) {
      scan.withinLimits = false;
      return scan;
    }
    if (!continuation) {
      inDateLine = startsWithIgnoringCase(line, "RDATE") || startsWithIgnoringCase(line, "EXDATE");
      if (inDateLine) ++dateValues;
    }
    if (inDateLine) dateValues += static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
    if (dateValues > limits.maxDateValues) {
      scan.withinLimits = false;
      return scan;
    }
    if (!continuation) {
      std::string_view trimmed = line;
      while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
      if (equalsIgnoringCase(trimmed, "BEGIN:VEVENT")) {
        if (blockStart != kNone) scan.blocksConsistent = false;
        blockStart = position;
      } else if (equalsIgnoringCase(trimmed, "END:VEVENT")) {
        if (blockStart == kNone) {
          scan.blocksConsistent = false;
        } else {
          scan.blocks.emplace_back(blockStart, next);
          blockStart = kNone;
        }
      }
    }
    position = next;
  }
  if (blockStart != kNone) scan.blocksConsistent = false;
  return scan;
}

// The VEVENTs of a parsed text in document order.
void collectEvents(icalcomponent* component, std::vector<icalcomponent*>& events) {
  if (icalcomponent_isa(component) == ICAL_VEVENT_COMPONENT) {
    events.push_back(component);
    return;
  }
  for (icalcomponent* child = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); child;
       child = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT)) {
    const icalcomponent_kind kind = icalcomponent_isa(child);
    if (kind == ICAL_VEVENT_COMPONENT || kind == ICAL_VCALENDAR_COMPONENT) collectEvents(child, events);
  }
}

std::string componentText(icalcomponent* component) {
  char* text = icalcomponent_as_ical_string_r(component);
  std::string result = text ? text : "";
  icalmemory_free_buffer(text);
  return result;
}

// The local calendar day of a moment, as an iCalendar date.
icaltimetype localDate(sys_seconds moment) {
  const time_t seconds = static_cast<time_t>(moment.time_since_epoch().count());
  std::tm fields{};
  localtime_r(&seconds, &fields);
  icaltimetype date = icaltime_null_date();
  date.year = fields.tm_year + 1900;
  date.month = fields.tm_mon + 1;
  date.day = fields.tm_mday;
  return date;
}

bool isLocalMidnight(sys_seconds moment) {
  const time_t seconds = static_cast<time_t>(moment.time_since_epoch().count());
  std::tm fields{};
  localtime_r(&seconds, &fields);
  return fields.tm_hour == 0 && fields.tm_min == 0 && fields.tm_sec == 0;
}

constexpr std::string_view kProductId = "-//Vondrel//Vondrel Notes//DE";

// Finding a zone by name is not safe on several threads at once in libical (its conversions
// lock for themselves); files are read on several threads, so lookups hold this lock.
std::mutex& zoneLock() {
  static std::mutex lock;
  return lock;
}

sys_seconds fromTime(time_t seconds) { return sys_seconds(std::chrono::seconds(seconds)); }

// Midnight or a wall-clock time in the process's local zone (TZ).
sys_seconds localTime(const icaltimetype& time, bool midnight) {
  std::tm fields{};
  fields.tm_year = time.year - 1900;
  fields.tm_mon = time.month - 1;
  fields.tm_mday = time.day;
  if (!midnight) {
    fields.tm_hour = time.hour;
    fields.tm_min = time.minute;
    fields.tm_sec = time.second;
  }
  fields.tm_isdst = -1;
  return fromTime(std::mktime(&fields));
}

// Entries of a BY list of a rule, which libical ends with ICAL_RECURRENCE_ARRAY_MAX.
std::int64_t listSize(const short* values, std::size_t capacity) {
  std::size_t size = 0;
  while (size < capacity && values[size] != ICAL_RECURRENCE_ARRAY_MAX) ++size;
  return static_cast<std::int64_t>(size);
}

// How many changes a rule of a zone's observance may give from `first` on, at most: libical
// lists every change of every observance from its start to some years past the latest time it
// converts, however often the rule repeats. Generous (BYSETPOS and impossible dates are not
// subtracted), saturating at `limit`.
std::int64_t ruleChanges(const icalrecurrencetype& rule, const icaltimetype& first, std::int64_t limit) {
  constexpr int kLastYear = 3000 + 20;  // the latest year a conversion asks for, and libical's margin
  std::int64_t perPeriod = 1;
  const auto times = [&](std::int64_t n) { perPeriod = std::min(limit, perPeriod * std::max<std::int64_t>(n, 1)); };
  times(listSize(rule.by_second, ICAL_BY_SECOND_SIZE));
  times(listSize(rule.by_minute, ICAL_BY_MINUTE_SIZE));
  times(listSize(rule.by_hour, ICAL_BY_HOUR_SIZE));
  times(listSize(rule.by_month_day, ICAL_BY_MONTHDAY_SIZE));
  times(listSize(rule.by_year_day, ICAL_BY_YEARDAY_SIZE));
  times(listSize(rule.by_week_no, ICAL_BY_WEEKNO_SIZE));
  times(listSize(rule.by_month, ICAL_BY_MONTH_SIZE));
  // A weekday without an ordinal stands for every such day of the period.
  std::int64_t days = 0;
  for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    days += icalrecurrencetype_day_position(rule.by_day[i]) == 0 ? 53 : 1;
  }
  times(days);
  std::int64_t periodsPerYear = 1;
  switch (rule.freq) {
    case ICAL_SECONDLY_RECURRENCE: periodsPerYear = 366LL * 86400; break;
    case ICAL_MINUTELY_RECURRENCE: periodsPerYear = 366LL * 1440; break;
    case ICAL_HOURLY_RECURRENCE: periodsPerYear = 366LL * 24; break;
    case ICAL_DAILY_RECURRENCE: periodsPerYear = 366; break;
    case ICAL_WEEKLY_RECURRENCE: periodsPerYear = 53; break;
    case ICAL_MONTHLY_RECURRENCE: periodsPerYear = 12; break;
    default: break;
  }
  const int lastYear = icaltime_is_null_time(rule.until) ? kLastYear : std::min(kLastYear, rule.until.year);
  const std::int64_t years = std::max(0, lastYear - std::max(first.year, 0) + 1);
  const std::int64_t interval = std::max<std::int64_t>(rule.interval, 1);
  // Each factor is below the limit, so the products stay far inside 64 bits.
  std::int64_t changes = std::min(limit, years * periodsPerYear / interval + 1);
  changes = std::min(limit, changes * perPeriod);
  if (rule.count > 0) changes = std::min<std::int64_t>(changes, rule.count);
  return changes;
}

// The changes one VTIMEZONE may cost to expand, saturating at `limit`.
std::int64_t zoneChanges(icalcomponent* zone, std::int64_t limit) {
  std::int64_t total = 0;
  {
    for (icalcomponent* part = icalcomponent_get_first_component(zone, ICAL_ANY_COMPONENT); part;
         part = icalcomponent_get_next_component(zone, ICAL_ANY_COMPONENT)) {
      ++total;
      const icaltimetype first = icalcomponent_get_dtstart(part);
      for (icalproperty* rule = icalcomponent_get_first_property(part, ICAL_RRULE_PROPERTY); rule;
           rule = icalcomponent_get_next_property(part, ICAL_RRULE_PROPERTY)) {
        total += ruleChanges(icalproperty_get_rrule(rule), first, limit);
        if (total >= limit) return limit;
      }
      for (icalproperty* date = icalcomponent_get_first_property(part, ICAL_RDATE_PROPERTY); date;
           date = icalcomponent_get_next_property(part, ICAL_RDATE_PROPERTY)) {
        ++total;
      }
      if (total >= limit) return limit;
    }
  }
  return total;
}

// The changes all of a file's time zones may cost to expand, saturating at `limit`.
std::int64_t fileZoneChanges(icalcomponent* root, std::int64_t limit) {
  std::int64_t total = 0;
  for (icalcomponent* zone = icalcomponent_get_first_component(root, ICAL_VTIMEZONE_COMPONENT); zone;
       zone = icalcomponent_get_next_component(root, ICAL_VTIMEZONE_COMPONENT)) {
    total += zoneChanges(zone, limit);
    if (total >= limit) return limit;
  }
  return total;
}

// The budget that expanding new time zones is charged to on this thread, when there is one,
// and whether it could not pay for one since it was set.
thread_local OccurrenceBudget* zoneBudget = nullptr;
thread_local bool zoneRefused = false;

// Zones of the files' own VTIMEZONEs, by their text: the files of one calendar usually carry the
// same zone, which is then expanded once. Bounded, so that a run over many different zones
// keeps the memory of a few; zones beyond are made afresh each time and charged each time.
constexpr std::size_t kCachedZones = 256;

icaltimezone* ownZone(icalcomponent* root, const char* tzid) {
  icaltimezone* parsed = icalcomponent_get_timezone(root, tzid);
  if (!parsed) return nullptr;
  icalcomponent* component = icaltimezone_get_component(parsed);
  if (!component) return parsed;
  struct ZoneFree {
    void operator()(icaltimezone* zone) const { icaltimezone_free(zone, 1); }
  };
  static std::map<std::string, std::unique_ptr<icaltimezone, ZoneFree>, std::less<>> cache;
  const std::string text = componentText(component);
  if (const auto found = cache.find(text); found != cache.end()) return found->second.get();
  if (zoneBudget && !zoneBudget->takeSteps(zoneChanges(component, kRequestRecurrenceSteps + 1))) {
    zoneRefused = true;
    return nullptr;
  }
  if (cache.size() >= kCachedZones) return parsed;
  icaltimezone* zone = icaltimezone_new();
  if (!zone || !icaltimezone_set_component(zone, icalcomponent_new_clone(component))) {
    if (zone) icaltimezone_free(zone, 1);
    return parsed;
  }
  cache.emplace(text, std::unique_ptr<icaltimezone, ZoneFree>(zone));
  return zone;
}

// The zone a TZID names: the system zone database by IANA name, then libical's built-in zones
// (prefixed TZIDs), then the file's own VTIMEZONE; none means floating (local) time.
icaltimezone* resolveZone(const char* tzid, icalcomponent* root) {
  // Zones found once stay valid for the whole process; each thread remembers those it has used.
  thread_local std::map<std::string, icaltimezone*, std::less<>> known;
  if (const auto found = known.find(tzid); found != known.end()) return found->second;
  const std::lock_guard lock(zoneLock());
  const std::string_view name(tzid);
  icaltimezone* zone = nullptr;
  if (name == "UTC" || name == "Etc/UTC" || name == "GMT" || name == "Z") zone = icaltimezone_get_utc_timezone();
  if (!zone) zone = icaltimezone_get_builtin_timezone(tzid);
  if (!zone) zone = icaltimezone_get_builtin_timezone_from_tzid(tzid);
  if (zone) {
    known.emplace(std::string(name), zone);
    return zone;
  }
  return ownZone(root, tzid);
}

// How a time property's values are to be read.
struct TimeContext {
  icaltimezone* zone = nullptr;  // none: UTC when the value says so, else floating
};

TimeContext contextOf(icalproperty* property, icalcomponent* root) {
  TimeContext context;
  if (icalparameter* parameter = icalproperty_get_first_parameter(property, ICAL_TZID_PARAMETER)) {
    if (const char* tzid = icalparameter_get_tzid(parameter)) context.zone = resolveZone(tzid, root);
  }
  return context;
}

// A time's fields read as UTC, in the proleptic Gregorian calendar of the protocol's dates.
// (libical's own conversion to time_t is a day off before 1752.)
sys_seconds fieldsAsUtc(const icaltimetype& time) {
  const std::chrono::year_month_day date{std::chrono::year(time.year), std::chrono::month(static_cast<unsigned>(time.month)),
                                         std::chrono::day(static_cast<unsigned>(time.day))};
  return std::chrono::sys_days(date) + std::chrono::hours(time.hour) + std::chrono::minutes(time.minute) +
         std::chrono::seconds(time.second);
}

sys_seconds instantOf(const icaltimetype& time, const TimeContext& context) {
  if (time.is_date) return localTime(time, true);
  if (icaltime_is_utc(time)) return fieldsAsUtc(time);
  if (context.zone) {
    icaltimetype local = time;
    int daylight = 0;
    return fieldsAsUtc(time) - std::chrono::seconds(icaltimezone_get_utc_offset(context.zone, &local, &daylight));
  }
  return localTime(time, false);
}

// A moment as UTC fields, proleptic Gregorian for every year the protocol reads.
icaltimetype utcTime(sys_seconds moment) {
  const auto day = std::chrono::floor<std::chrono::days>(moment);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> clock{moment - day};
  icaltimetype time = icaltime_null_time();
  time.year = static_cast<int>(date.year());
  time.month = static_cast<int>(static_cast<unsigned>(date.month()));
  time.day = static_cast<int>(static_cast<unsigned>(date.day()));
  time.hour = static_cast<int>(clock.hours().count());
  time.minute = static_cast<int>(clock.minutes().count());
  time.second = static_cast<int>(clock.seconds().count());
  time.zone = icaltimezone_get_utc_timezone();
  return time;
}

// A moment as the wall-clock fields of `zone` (none: UTC fields), a date when `isDate`.
icaltimetype timeIn(sys_seconds moment, icaltimezone* zone, bool isDate) {
  icaltimetype time = utcTime(moment);
  if (zone && zone != icaltimezone_get_utc_timezone()) icaltimezone_convert_time(&time, icaltimezone_get_utc_timezone(), zone);
  time.zone = zone;
  if (isDate) {
    time.is_date = 1;
    time.hour = time.minute = time.second = 0;
  }
  return time;
}

struct Span {
  icaltimetype start{};
  TimeContext context;
  sys_seconds startInstant{};
  std::chrono::seconds duration{0};
  int days = 0;  // the span of an all-day event in days
  bool allDay = false;
};

// The start and length of a VEVENT: DTEND, else DURATION, else one day for a date and nothing
// for a date-time.
std::optional<Span> spanOf(icalcomponent* event, icalcomponent* root) {
  icalproperty* startProperty = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY);
  if (!startProperty) return std::nullopt;
  Span span;
  span.start = icalproperty_get_dtstart(startProperty);
  if (icaltime_is_null_time(span.start) || !icaltime_is_valid_time(span.start)) return std::nullopt;
  span.context = contextOf(startProperty, root);
  span.allDay = span.start.is_date;
  span.startInstant = instantOf(span.start, span.context);
  if (icalproperty* endProperty = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY)) {
    const icaltimetype end = icalproperty_get_dtend(endProperty);
    if (span.allDay) {
      // Whole days from the start date to the end date; an end that is no date gives one day.
      span.days = 1;
      if (end.is_date) {
        span.days = static_cast<int>(
            (localTime(end, true) - span.startInstant + std::chrono::hours(12)) / std::chrono::days(1));
      }
    } else {
      span.duration = instantOf(end, contextOf(endProperty, root)) - span.startInstant;
    }
  } else if (icalproperty* durationProperty = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
    const int seconds = icaldurationtype_as_int(icalproperty_get_duration(durationProperty));
    if (span.allDay) {
      span.days = seconds / 86400;
    } else {
      span.duration = std::chrono::seconds(seconds);
    }
  } else if (span.allDay) {
    span.days = 1;
  }
  if (span.days < 0) span.days = 0;
  if (span.duration.count() < 0) span.duration = std::chrono::seconds(0);
  return span;
}

sys_seconds endOf(const icaltimetype& start, sys_seconds startInstant, const Span& span) {
  if (!span.allDay) return startInstant + span.duration;
  // Calendar arithmetic on the date alone: libical's adjustment walks month by month, which a
  // span of centuries makes slow.
  const std::chrono::year_month_day last{std::chrono::sys_days(std::chrono::year(start.year) /
                                                               std::chrono::month(static_cast<unsigned>(start.month)) /
                                                               std::chrono::day(static_cast<unsigned>(start.day))) +
                                         std::chrono::days(span.days)};
  icaltimetype end = start;
  end.year = static_cast<int>(last.year());
  end.month = static_cast<int>(static_cast<unsigned>(last.month()));
  end.day = static_cast<int>(static_cast<unsigned>(last.day()));
  return localTime(end, true);
}

std::optional<std::string> textProperty(icalcomponent* event, icalproperty_kind kind) {
  icalproperty* property = icalcomponent_get_first_property(event, kind);
  if (!property) return std::nullopt;
  const char* text = nullptr;
  if (kind == ICAL_SUMMARY_PROPERTY) text = icalproperty_get_summary(property);
  if (kind == ICAL_DESCRIPTION_PROPERTY) text = icalproperty_get_description(property);
  if (kind == ICAL_URL_PROPERTY) text = icalproperty_get_url(property);
  if (!text) return std::nullopt;
  return std::string(text);
}

StoreEvent occurrence(icalcomponent* event, const std::string& uid, const std::string& calendarIdentifier,
                      sys_seconds start, sys_seconds end, bool allDay) {
  StoreEvent record;
  record.identifier = uid;
  record.calendarIdentifier = calendarIdentifier;
  record.title = textProperty(event, ICAL_SUMMARY_PROPERTY);
  record.start = start;
  record.end = end;
  record.allDay = allDay;
  record.url = textProperty(event, ICAL_URL_PROPERTY);
  return record;
}

bool overlaps(sys_seconds eventStart, sys_seconds eventEnd, sys_seconds start, sys_seconds end) {
  if (eventStart == eventEnd) return eventStart >= start && eventStart < end;
  return eventStart < end && eventEnd > start;
}

void removeAll(icalcomponent* component, icalproperty_kind kind) {
  while (icalproperty* property = icalcomponent_get_first_property(component, kind)) {
    icalcomponent_remove_property(component, property);
    icalproperty_free(property);
  }
}


}  // namespace

FileLimits defaultFileLimits() {
  return FileLimits{.maxBytes = 8u << 20, .maxLineBytes = 512u << 10, .maxDateValues = 50000, .maxZoneChanges = 20000};
}

const FileEvent* EventFile::event(std::string_view uid) const {
  for (const auto& event : events) {
    if (event.uid == uid) return &event;
  }
  return nullptr;
}

std::optional<EventFile> parseEventFile(const std::string& text, const FileLimits& limits, bool* overLimit) {
  const TextScan scan = scanText(text, limits);
  if (overLimit) *overLimit = !scan.withinLimits;
  if (!scan.withinLimits) return std::nullopt;
  Component root(icalparser_parse_string(text.c_str()));
  if (!root) return std::nullopt;
  // Zones are expanded on first use; one that would cost too much makes the file unreadable now.
  if (fileZoneChanges(root.get(), static_cast<std::int64_t>(limits.maxZoneChanges) + 1) >
      static_cast<std::int64_t>(limits.maxZoneChanges)) {
    if (overLimit) *overLimit = true;
    return std::nullopt;
  }
  EventFile file;
  file.bareEvent = icalcomponent_isa(root.get()) == ICAL_VEVENT_COMPONENT;
  std::vector<icalcomponent*> components;
  collectEvents(root.get(), components);
  file.spliceable = scan.blocksConsistent && scan.blocks.size() == components.size();
  std::unordered_map<std::string_view, std::size_t> byUid;
  for (std::size_t i = 0; i < components.size(); ++i) {
    icalcomponent* component = components[i];
    const char* uid = icalcomponent_get_uid(component);
    if (!uid || !*uid) continue;
    // The UID text lives in the parsed component as long as the file does.
    const auto [slot, added] = byUid.emplace(std::string_view(uid), file.events.size());
    if (added) {
      file.events.push_back(FileEvent{});
      file.events.back().uid = uid;
    }
    FileEvent* event = &file.events[slot->second];
    if (file.spliceable) event->blocks.push_back(scan.blocks[i]);
    if (icalcomponent_get_first_property(component, ICAL_RECURRENCEID_PROPERTY)) {
      event->overrides.push_back(component);
    } else if (!event->master) {
      event->master = component;
    }
  }
  for (auto& event : file.events) {
    // An event of overrides alone describes its occurrences; the first stands for the event.
    if (!event.master && !event.overrides.empty()) {
      event.master = event.overrides.front();
      event.overrides.erase(event.overrides.begin());
    }
    event.recurring = !event.overrides.empty() ||
                      icalcomponent_get_first_property(event.master, ICAL_RRULE_PROPERTY) != nullptr ||
                      icalcomponent_get_first_property(event.master, ICAL_RDATE_PROPERTY) != nullptr;
    if (icalproperty* start = icalcomponent_get_first_property(event.master, ICAL_DTSTART_PROPERTY)) {
      event.allDay = icalproperty_get_dtstart(start).is_date == 1;
    }
  }
  std::erase_if(file.events, [](const FileEvent& event) {
    return !icalcomponent_get_first_property(event.master, ICAL_DTSTART_PROPERTY);
  });
  if (file.events.empty()) return std::nullopt;
  file.root = std::move(root);
  return file;
}

StoreEvent describeEvent(const EventFile& file, const FileEvent& event, const std::string& calendarIdentifier) {
  StoreEvent record;
  record.identifier = event.uid;
  record.calendarIdentifier = calendarIdentifier;
  record.title = textProperty(event.master, ICAL_SUMMARY_PROPERTY);
  record.url = textProperty(event.master, ICAL_URL_PROPERTY);
  record.notes = textProperty(event.master, ICAL_DESCRIPTION_PROPERTY);
  if (const auto span = spanOf(event.master, file.root.get())) {
    record.start = span->startInstant;
    record.end = endOf(span->start, span->startInstant, *span);
    record.allDay = span->allDay;
  }
  for (icalcomponent* alarm = icalcomponent_get_first_component(event.master, ICAL_VALARM_COMPONENT); alarm;
       alarm = icalcomponent_get_next_component(event.master, ICAL_VALARM_COMPONENT)) {
    if (icalproperty* trigger = icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY)) {
      const icaltriggertype value = icalproperty_get_trigger(trigger);
      if (icaltime_is_null_time(value.time)) record.alarmOffsets.push_back(icaldurationtype_as_int(value.duration));
    }
  }
  return record;
}

namespace {
void expandOccurrences(const EventFile& file, const FileEvent& event, const std::string& calendarIdentifier,
                       sys_seconds start, sys_seconds end, OccurrenceBudget& budget, std::vector<StoreEvent>& out);
}  // namespace

void appendOccurrences(const EventFile& file, const FileEvent& event, const std::string& calendarIdentifier,
                       sys_seconds start, sys_seconds end, OccurrenceBudget& budget, std::vector<StoreEvent>& out) {
  // Zones first met here are charged to the budget; the event is left out when one was refused.
  const std::size_t before = out.size();
  zoneBudget = &budget;
  zoneRefused = false;
  expandOccurrences(file, event, calendarIdentifier, start, end, budget, out);
  if (zoneRefused) out.resize(before);
  zoneBudget = nullptr;
  zoneRefused = false;
}

namespace {

void expandOccurrences(const EventFile& file, const FileEvent& event, const std::string& calendarIdentifier,
                       sys_seconds start, sys_seconds end, OccurrenceBudget& budget, std::vector<StoreEvent>& out) {
  icalcomponent* root = file.root.get();
  icalcomponent* master = event.master;
  const auto span = spanOf(master, root);
  if (!span) return;
  if (!event.recurring) {
    const sys_seconds eventEnd = endOf(span->start, span->startInstant, *span);
    if (overlaps(span->startInstant, eventEnd, start, end)) {
      out.push_back(occurrence(master, event.uid, calendarIdentifier, span->startInstant, eventEnd, span->allDay));
    }
    return;
  }

  // Slots that EXDATE removes or that an override replaces, by their original start.
  std::set<sys_seconds> skipped;
  for (icalproperty* exdate = icalcomponent_get_first_property(master, ICAL_EXDATE_PROPERTY); exdate;
       exdate = icalcomponent_get_next_property(master, ICAL_EXDATE_PROPERTY)) {
    skipped.insert(instantOf(icalproperty_get_exdate(exdate), contextOf(exdate, root)));
  }
  for (icalcomponent* replacement : event.overrides) {
    icalproperty* id = icalcomponent_get_first_property(replacement, ICAL_RECURRENCEID_PROPERTY);
    skipped.insert(instantOf(icalproperty_get_recurrenceid(id), contextOf(id, root)));
  }

  // No occurrence that starts before this can reach into the range: a day more covers any shift
  // of an all-day end across a change of the clocks, and any zone a floating time is read in.
  const bool floating = !span->context.zone && !icaltime_is_utc(span->start);
  const std::chrono::seconds longest = span->allDay ? std::chrono::days(span->days + 1) : span->duration;
  const sys_seconds earliest =
      start - longest - (span->allDay || floating ? std::chrono::seconds(std::chrono::days(1)) : std::chrono::hours(1));
  std::set<sys_seconds> starts;
  std::map<sys_seconds, icaltimetype> wallTimes;
  bool spent = false;
  const auto consider = [&](const icaltimetype& time, sys_seconds instant) {
    if (instant < earliest || skipped.contains(instant) || !starts.insert(instant).second) return;
    if (budget.takeOccurrence()) {
      wallTimes.emplace(instant, time);
    } else {
      spent = true;
    }
  };
  consider(span->start, span->startInstant);
  for (icalproperty* rule = icalcomponent_get_first_property(master, ICAL_RRULE_PROPERTY); rule;
       rule = icalcomponent_get_next_property(master, ICAL_RRULE_PROPERTY)) {
    icaltimetype first = span->start;
    if (span->context.zone) icaltime_set_timezone(&first, span->context.zone);
    const icalrecurrencetype recurrence = icalproperty_get_rrule(rule);
    icalrecur_iterator* iterator = icalrecur_iterator_new(recurrence, first);
    if (!iterator) continue;
    // A rule without COUNT can start close to the range instead of stepping there from its start;
    // the jump lands on the rule's own slots, a little before the earliest that counts.
    // libical reaches the new start of a rule faster than a day by stepping there itself, so
    // only daily and slower rules jump; the others spend the budget's steps.
    const bool jumps = recurrence.freq == ICAL_DAILY_RECURRENCE || recurrence.freq == ICAL_WEEKLY_RECURRENCE ||
                       recurrence.freq == ICAL_MONTHLY_RECURRENCE || recurrence.freq == ICAL_YEARLY_RECURRENCE;
    if (jumps && recurrence.count == 0 && earliest > span->startInstant + std::chrono::days(1)) {
      icaltimezone* zone = span->context.zone ? span->context.zone
                           : icaltime_is_utc(span->start) ? icaltimezone_get_utc_timezone() : nullptr;
      icaltimetype jump = timeIn(earliest, zone, span->start.is_date);
      if (!icalrecur_iterator_set_start(iterator, jump)) {
        icalrecur_iterator_free(iterator);
        iterator = icalrecur_iterator_new(recurrence, first);
        if (!iterator) continue;
      }
    }
    for (int step = 0; step < kMaxOccurrenceSteps && !spent && budget.takeStep(); ++step) {
      const icaltimetype next = icalrecur_iterator_next(iterator);
      if (icaltime_is_null_time(next)) break;
      const sys_seconds instant = instantOf(next, span->context);
      if (instant >= end) break;
      consider(next, instant);
    }
    icalrecur_iterator_free(iterator);
  }
  for (icalproperty* rdate = icalcomponent_get_first_property(master, ICAL_RDATE_PROPERTY); rdate && !spent && budget.takeStep();
       rdate = icalcomponent_get_next_property(master, ICAL_RDATE_PROPERTY)) {
    const icaldatetimeperiodtype value = icalproperty_get_rdate(rdate);
    if (!icaltime_is_null_time(value.time)) consider(value.time, instantOf(value.time, contextOf(rdate, root)));
  }

  std::vector<std::pair<sys_seconds, StoreEvent>> found;
  // The series' own fields are read once: a lookup walks all of the master's properties.
  const StoreEvent series = occurrence(master, event.uid, calendarIdentifier, span->startInstant, span->startInstant,
                                       span->allDay);
  for (const auto& [instant, wall] : wallTimes) {
    const sys_seconds occurrenceEnd = endOf(wall, instant, *span);
    if (overlaps(instant, occurrenceEnd, start, end)) {
      StoreEvent record = series;
      record.start = instant;
      record.end = occurrenceEnd;
      found.emplace_back(instant, std::move(record));
    }
  }
  for (icalcomponent* replacement : event.overrides) {
    if (icalcomponent_get_status(replacement) == ICAL_STATUS_CANCELLED) continue;
    auto own = spanOf(replacement, root);
    if (!own) continue;
    // An override without its own end keeps the series' length.
    if (!icalcomponent_get_first_property(replacement, ICAL_DTEND_PROPERTY) &&
        !icalcomponent_get_first_property(replacement, ICAL_DURATION_PROPERTY)) {
      own->duration = span->duration;
      own->days = span->days;
    }
    const sys_seconds replacementEnd = endOf(own->start, own->startInstant, *own);
    if (overlaps(own->startInstant, replacementEnd, start, end)) {
      found.emplace_back(own->startInstant, occurrence(replacement, event.uid, calendarIdentifier, own->startInstant,
                                                       replacementEnd, own->allDay));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [instant, record] : found) out.push_back(std::move(record));
}

}  // namespace

std::optional<std::string_view> unwritable(const StoreEvent& event) {
  if (!event.start || !event.end) return "Der Termin hat keine Zeit.";
  if (*event.end < *event.start) return "Das Ende des Termins liegt vor seinem Beginn.";
  if (*event.start > latestEventTime || *event.end > latestEventTime) return "Der Termin konnte nicht gespeichert werden.";
  for (const auto offset : event.alarmOffsets) {
    if (offset < INT_MIN || offset > INT_MAX) return "Die Erinnerung liegt zu weit vor dem Termin.";
  }
  return std::nullopt;
}

std::string writeEventComponent(const StoreEvent& event, const FileEvent* existing, const std::string& uid,
                                sys_seconds now) {
  Component master;
  int sequence = 0;
  if (existing) {
    master.reset(icalcomponent_new_clone(existing->master));
    icalcomponent_strip_errors(master.get());
    if (icalproperty* old = icalcomponent_get_first_property(master.get(), ICAL_SEQUENCE_PROPERTY)) {
      sequence = icalproperty_get_sequence(old) + 1;
    } else {
      sequence = 1;
    }
    for (const auto kind : {ICAL_SUMMARY_PROPERTY, ICAL_DTSTART_PROPERTY, ICAL_DTEND_PROPERTY, ICAL_DURATION_PROPERTY,
                            ICAL_URL_PROPERTY, ICAL_DESCRIPTION_PROPERTY, ICAL_DTSTAMP_PROPERTY,
                            ICAL_LASTMODIFIED_PROPERTY, ICAL_SEQUENCE_PROPERTY}) {
      removeAll(master.get(), kind);
    }
    while (icalcomponent* alarm = icalcomponent_get_first_component(master.get(), ICAL_VALARM_COMPONENT)) {
      icalcomponent_remove_component(master.get(), alarm);
      icalcomponent_free(alarm);
    }
  } else {
    master.reset(icalcomponent_new_vevent());
    icalcomponent_add_property(master.get(), icalproperty_new_uid(uid.c_str()));
    icalcomponent_add_property(master.get(), icalproperty_new_created(utcTime(now)));
  }

  icalcomponent* vevent = master.get();
  icalcomponent_add_property(vevent, icalproperty_new_dtstamp(utcTime(now)));
  icalcomponent_add_property(vevent, icalproperty_new_lastmodified(utcTime(now)));
  icalcomponent_add_property(vevent, icalproperty_new_sequence(sequence));
  const std::string title = event.title.value_or("");
  icalcomponent_add_property(vevent, icalproperty_new_summary(title.c_str()));
  if (existing && existing->allDay && event.start) {
    // Whole local days: the end is the end's own day when it falls on midnight, else the next
    // day, and at least one day after the start, so a rewrite never grows the event.
    const icaltimetype first = localDate(*event.start);
    icaltimetype last = localDate(event.end.value_or(*event.start));
    if (!event.end || !isLocalMidnight(*event.end)) icaltime_adjust(&last, 1, 0, 0, 0);
    if (icaltime_compare_date_only(last, first) <= 0) {
      last = first;
      icaltime_adjust(&last, 1, 0, 0, 0);
    }
    icalcomponent_add_property(vevent, icalproperty_new_dtstart(first));
    icalcomponent_add_property(vevent, icalproperty_new_dtend(last));
  } else {
    if (event.start) icalcomponent_add_property(vevent, icalproperty_new_dtstart(utcTime(*event.start)));
    if (event.end) icalcomponent_add_property(vevent, icalproperty_new_dtend(utcTime(*event.end)));
  }
  if (event.url) icalcomponent_add_property(vevent, icalproperty_new_url(event.url->c_str()));
  if (event.notes) icalcomponent_add_property(vevent, icalproperty_new_description(event.notes->c_str()));
  for (const std::int64_t offset : event.alarmOffsets) {
    icalcomponent* alarm = icalcomponent_new_valarm();
    icalcomponent_add_property(alarm, icalproperty_new_action(ICAL_ACTION_DISPLAY));
    icalcomponent_add_property(alarm, icalproperty_new_description(title.c_str()));
    icalcomponent_add_property(alarm,
                               icalproperty_new_trigger(icaltriggertype_from_int(static_cast<int>(offset))));
    icalcomponent_add_component(vevent, alarm);
  }
  return componentText(vevent);
}

std::string newCalendarText(std::string_view vevent, const EventFile* zonesFrom) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:";
  text += kProductId;
  text += "\r\n";
  if (zonesFrom && !zonesFrom->bareEvent) {
    icalcomponent* root = zonesFrom->root.get();
    for (icalcomponent* zone = icalcomponent_get_first_component(root, ICAL_VTIMEZONE_COMPONENT); zone;
         zone = icalcomponent_get_next_component(root, ICAL_VTIMEZONE_COMPONENT)) {
      text += componentText(zone);
    }
  }
  text += vevent;
  text += "END:VCALENDAR\r\n";
  return text;
}

std::string spliceEvent(std::string_view text, const FileEvent& event, std::string_view replacement) {
  std::string result;
  result.reserve(text.size() + replacement.size());
  std::size_t copied = 0;
  bool placed = false;
  for (const auto& [first, last] : event.blocks) {
    result.append(text.substr(copied, first - copied));
    if (!placed) {
      result.append(replacement);
      placed = true;
    }
    copied = last;
  }
  result.append(text.substr(copied));
  return result;
}

bool holdsOnlyZones(const std::string& text) {
  Component root(icalparser_parse_string(text.c_str()));
  if (!root) return true;
  if (icalcomponent_isa(root.get()) != ICAL_VCALENDAR_COMPONENT) return false;
  for (icalcomponent* child = icalcomponent_get_first_component(root.get(), ICAL_ANY_COMPONENT); child;
       child = icalcomponent_get_next_component(root.get(), ICAL_ANY_COMPONENT)) {
    if (icalcomponent_isa(child) != ICAL_VTIMEZONE_COMPONENT) return false;
  }
  return true;
}

}  // namespace vondrel::platform::vdir
