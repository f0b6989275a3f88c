#include "calendar_events_vdir.h"

#include <ctime>
#include <map>
#include <mutex>
#include <set>

namespace vondrel::platform::vdir {
namespace {

using std::chrono::sys_seconds;

// A series that repeats more often than this is not expanded further.
constexpr int kMaxOccurrenceSteps = 500000;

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
  return icalcomponent_get_timezone(root, tzid);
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

sys_seconds instantOf(const icaltimetype& time, const TimeContext& context) {
  if (time.is_date) return localTime(time, true);
  if (icaltime_is_utc(time)) return fromTime(icaltime_as_timet_with_zone(time, icaltimezone_get_utc_timezone()));
  if (context.zone) return fromTime(icaltime_as_timet_with_zone(time, context.zone));
  return localTime(time, false);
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
  icaltimetype end = start;
  icaltime_adjust(&end, span.days, 0, 0, 0);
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

icaltimetype utcTime(sys_seconds moment) {
  return icaltime_from_timet_with_zone(static_cast<time_t>(moment.time_since_epoch().count()), 0,
                                       icaltimezone_get_utc_timezone());
}

}  // namespace

std::optional<EventFile> parseEventFile(const std::string& text) {
  Component root(icalparser_parse_string(text.c_str()));
  if (!root) return std::nullopt;
  EventFile file;
  std::vector<icalcomponent*> events;
  if (icalcomponent_isa(root.get()) == ICAL_VEVENT_COMPONENT) {
    events.push_back(root.get());
  } else {
    for (icalcomponent* event = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT); event;
         event = icalcomponent_get_next_component(root.get(), ICAL_VEVENT_COMPONENT)) {
      events.push_back(event);
    }
  }
  for (icalcomponent* event : events) {
    const char* uid = icalcomponent_get_uid(event);
    if (!uid || !*uid) continue;
    if (file.uid.empty()) file.uid = uid;
    if (file.uid != uid) continue;
    if (icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY)) {
      file.overrides.push_back(event);
    } else if (!file.master) {
      file.master = event;
    }
  }
  // A file of overrides alone describes its occurrences; the first stands for the event.
  if (!file.master && !file.overrides.empty()) {
    file.master = file.overrides.front();
    file.overrides.erase(file.overrides.begin());
  }
  if (!file.master || !icalcomponent_get_first_property(file.master, ICAL_DTSTART_PROPERTY)) return std::nullopt;
  file.recurring = !file.overrides.empty() ||
                   icalcomponent_get_first_property(file.master, ICAL_RRULE_PROPERTY) != nullptr ||
                   icalcomponent_get_first_property(file.master, ICAL_RDATE_PROPERTY) != nullptr;
  file.root = std::move(root);
  return file;
}

StoreEvent describeEvent(const EventFile& file, const std::string& calendarIdentifier) {
  StoreEvent record;
  record.identifier = file.uid;
  record.calendarIdentifier = calendarIdentifier;
  record.title = textProperty(file.master, ICAL_SUMMARY_PROPERTY);
  record.url = textProperty(file.master, ICAL_URL_PROPERTY);
  record.notes = textProperty(file.master, ICAL_DESCRIPTION_PROPERTY);
  if (const auto span = spanOf(file.master, file.root.get())) {
    record.start = span->startInstant;
    record.end = endOf(span->start, span->startInstant, *span);
    record.allDay = span->allDay;
  }
  for (icalcomponent* alarm = icalcomponent_get_first_component(file.master, ICAL_VALARM_COMPONENT); alarm;
       alarm = icalcomponent_get_next_component(file.master, ICAL_VALARM_COMPONENT)) {
    if (icalproperty* trigger = icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY)) {
      const icaltriggertype value = icalproperty_get_trigger(trigger);
      if (icaltime_is_null_time(value.time)) record.alarmOffsets.push_back(icaldurationtype_as_int(value.duration));
    }
  }
  return record;
}

void appendOccurrences(const EventFile& file, const std::string& calendarIdentifier, sys_seconds start,
                       sys_seconds end, std::vector<StoreEvent>& out) {
  icalcomponent* root = file.root.get();
  const auto span = spanOf(file.master, root);
  if (!span) return;
  if (!file.recurring) {
    const sys_seconds eventEnd = endOf(span->start, span->startInstant, *span);
    if (overlaps(span->startInstant, eventEnd, start, end)) {
      out.push_back(occurrence(file.master, file.uid, calendarIdentifier, span->startInstant, eventEnd, span->allDay));
    }
    return;
  }

  // Slots that EXDATE removes or that an override replaces, by their original start.
  std::set<sys_seconds> skipped;
  for (icalproperty* exdate = icalcomponent_get_first_property(file.master, ICAL_EXDATE_PROPERTY); exdate;
       exdate = icalcomponent_get_next_property(file.master, ICAL_EXDATE_PROPERTY)) {
    skipped.insert(instantOf(icalproperty_get_exdate(exdate), contextOf(exdate, root)));
  }
  for (icalcomponent* replacement : file.overrides) {
    icalproperty* id = icalcomponent_get_first_property(replacement, ICAL_RECURRENCEID_PROPERTY);
    skipped.insert(instantOf(icalproperty_get_recurrenceid(id), contextOf(id, root)));
  }

  std::set<sys_seconds> starts;
  std::map<sys_seconds, icaltimetype> wallTimes;
  const auto consider = [&](const icaltimetype& time, sys_seconds instant) {
    if (skipped.contains(instant) || !starts.insert(instant).second) return;
    wallTimes.emplace(instant, time);
  };
  consider(span->start, span->startInstant);
  for (icalproperty* rule = icalcomponent_get_first_property(file.master, ICAL_RRULE_PROPERTY); rule;
       rule = icalcomponent_get_next_property(file.master, ICAL_RRULE_PROPERTY)) {
    icaltimetype first = span->start;
    if (span->context.zone) icaltime_set_timezone(&first, span->context.zone);
    icalrecur_iterator* iterator = icalrecur_iterator_new(icalproperty_get_rrule(rule), first);
    if (!iterator) continue;
    for (int step = 0; step < kMaxOccurrenceSteps; ++step) {
      const icaltimetype next = icalrecur_iterator_next(iterator);
      if (icaltime_is_null_time(next)) break;
      const sys_seconds instant = instantOf(next, span->context);
      if (instant >= end) break;
      consider(next, instant);
    }
    icalrecur_iterator_free(iterator);
  }
  for (icalproperty* rdate = icalcomponent_get_first_property(file.master, ICAL_RDATE_PROPERTY); rdate;
       rdate = icalcomponent_get_next_property(file.master, ICAL_RDATE_PROPERTY)) {
    const icaldatetimeperiodtype value = icalproperty_get_rdate(rdate);
    if (!icaltime_is_null_time(value.time)) consider(value.time, instantOf(value.time, contextOf(rdate, root)));
  }

  std::vector<std::pair<sys_seconds, StoreEvent>> found;
  for (const auto& [instant, wall] : wallTimes) {
    const sys_seconds occurrenceEnd = endOf(wall, instant, *span);
    if (overlaps(instant, occurrenceEnd, start, end)) {
      found.emplace_back(instant, occurrence(file.master, file.uid, calendarIdentifier, instant, occurrenceEnd,
                                             span->allDay));
    }
  }
  for (icalcomponent* replacement : file.overrides) {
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
      found.emplace_back(own->startInstant, occurrence(replacement, file.uid, calendarIdentifier, own->startInstant,
                                                       replacementEnd, own->allDay));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [instant, record] : found) out.push_back(std::move(record));
}

std::string writeEventText(const StoreEvent& event, EventFile* existing, const std::string& uid,
                           sys_seconds now) {
  Component created;
  icalcomponent* calendar = nullptr;
  icalcomponent* master = nullptr;
  int sequence = 0;
  if (existing) {
    icalcomponent_strip_errors(existing->root.get());
    master = existing->master;
    if (icalcomponent_isa(existing->root.get()) == ICAL_VCALENDAR_COMPONENT) {
      calendar = existing->root.get();
    } else {
      created.reset(icalcomponent_new_vcalendar());
      icalcomponent_add_property(created.get(), icalproperty_new_version("2.0"));
      icalcomponent_add_property(created.get(), icalproperty_new_prodid(std::string(kProductId).c_str()));
      icalcomponent_add_component(created.get(), icalcomponent_new_clone(master));
      calendar = created.get();
      master = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
    }
    if (icalproperty* old = icalcomponent_get_first_property(master, ICAL_SEQUENCE_PROPERTY)) {
      sequence = icalproperty_get_sequence(old) + 1;
    } else {
      sequence = 1;
    }
    for (const auto kind : {ICAL_SUMMARY_PROPERTY, ICAL_DTSTART_PROPERTY, ICAL_DTEND_PROPERTY, ICAL_DURATION_PROPERTY,
                            ICAL_URL_PROPERTY, ICAL_DESCRIPTION_PROPERTY, ICAL_DTSTAMP_PROPERTY,
                            ICAL_LASTMODIFIED_PROPERTY, ICAL_SEQUENCE_PROPERTY}) {
      removeAll(master, kind);
    }
    while (icalcomponent* alarm = icalcomponent_get_first_component(master, ICAL_VALARM_COMPONENT)) {
      icalcomponent_remove_component(master, alarm);
      icalcomponent_free(alarm);
    }
  } else {
    created.reset(icalcomponent_new_vcalendar());
    calendar = created.get();
    icalcomponent_add_property(calendar, icalproperty_new_version("2.0"));
    icalcomponent_add_property(calendar, icalproperty_new_prodid(std::string(kProductId).c_str()));
    master = icalcomponent_new_vevent();
    icalcomponent_add_component(calendar, master);
    icalcomponent_add_property(master, icalproperty_new_uid(uid.c_str()));
    icalcomponent_add_property(master, icalproperty_new_created(utcTime(now)));
  }

  icalcomponent_add_property(master, icalproperty_new_dtstamp(utcTime(now)));
  icalcomponent_add_property(master, icalproperty_new_lastmodified(utcTime(now)));
  icalcomponent_add_property(master, icalproperty_new_sequence(sequence));
  const std::string title = event.title.value_or("");
  icalcomponent_add_property(master, icalproperty_new_summary(title.c_str()));
  if (event.start) icalcomponent_add_property(master, icalproperty_new_dtstart(utcTime(*event.start)));
  if (event.end) icalcomponent_add_property(master, icalproperty_new_dtend(utcTime(*event.end)));
  if (event.url) icalcomponent_add_property(master, icalproperty_new_url(event.url->c_str()));
  if (event.notes) icalcomponent_add_property(master, icalproperty_new_description(event.notes->c_str()));
  for (const std::int64_t offset : event.alarmOffsets) {
    icalcomponent* alarm = icalcomponent_new_valarm();
    icalcomponent_add_property(alarm, icalproperty_new_action(ICAL_ACTION_DISPLAY));
    icalcomponent_add_property(alarm, icalproperty_new_description(title.c_str()));
    icalcomponent_add_property(alarm,
                               icalproperty_new_trigger(icaltriggertype_from_int(static_cast<int>(offset))));
    icalcomponent_add_component(master, alarm);
  }

  char* text = icalcomponent_as_ical_string_r(calendar);
  std::string result = text ? text : "";
  icalmemory_free_buffer(text);
  return result;
}

}  // namespace vondrel::platform::vdir
