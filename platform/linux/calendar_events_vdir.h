// Events in iCalendar files: reading a file's events, expanding their occurrences over a range,
// and writing the fields the calendar helper owns back into the file's text.
#pragma once

#include <libical/ical.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/calendar_store.h"

namespace vondrel::platform::vdir {

struct ComponentDeleter {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using Component = std::unique_ptr<icalcomponent, ComponentDeleter>;

// What one file may cost to read. A file over any limit is not read at all, like an unreadable
// one: each limit keeps the reading of a file within a fraction of a second.
struct FileLimits {
  std::size_t maxBytes = 0;
  std::size_t maxLineBytes = 0;  // one unfolded content line
  std::size_t maxDateValues = 0;  // RDATE and EXDATE values together, over all of the file's events
  // Changes of its time zones that libical would list when a time is converted: every change of
  // every observance from the observance's start on (often 1601), so a zone whose parts repeat
  // hourly costs minutes and gigabytes.
  std::size_t maxZoneChanges = 0;
};
// The limits that the calendar store applies.
FileLimits defaultFileLimits();

// What the expansion of series may spend in one request over all files: steps of recurrence
// rules (also those before the range), the changes of each time zone of the files' own that is
// expanded, and occurrences of series within the range. The
// expansion stops when either is spent, so a reply stays bounded whatever the files hold.
class OccurrenceBudget {
 public:
  OccurrenceBudget(std::int64_t steps, std::int64_t occurrences) : steps_(steps), occurrences_(occurrences) {}
  // Takes one step or one occurrence; false once that part is spent. Safe on several threads.
  bool takeStep() { return steps_.fetch_sub(1, std::memory_order_relaxed) > 0; }
  bool takeOccurrence() { return occurrences_.fetch_sub(1, std::memory_order_relaxed) > 0; }
  // Takes `count` steps at once (the expansion of a time zone); false, taking none, when fewer are left.
  bool takeSteps(std::int64_t count) {
    std::int64_t left = steps_.load(std::memory_order_relaxed);
    while (left >= count) {
      if (steps_.compare_exchange_weak(left, left - count, std::memory_order_relaxed)) return true;
    }
    return false;
  }

 private:
  std::atomic<std::int64_t> steps_;
  std::atomic<std::int64_t> occurrences_;
};
inline constexpr std::int64_t kRequestRecurrenceSteps = 200'000;
inline constexpr std::int64_t kRequestSeriesOccurrences = 20'000;

// One event of a file: every VEVENT with one UID, the series (or single event) and the overrides
// of some of its occurrences, with where their text stands in the file.
struct FileEvent {
  std::string uid;
  icalcomponent* master = nullptr;        // the first VEVENT without RECURRENCE-ID
  std::vector<icalcomponent*> overrides;  // VEVENTs with RECURRENCE-ID
  bool recurring = false;                 // RRULE, RDATE or overrides
  bool allDay = false;                    // the master's start is a date
  // Byte ranges [first, second) of each of its VEVENTs in the file's text, from "BEGIN:VEVENT"
  // to the line end after "END:VEVENT"; empty when the text cannot be matched to the parse.
  std::vector<std::pair<std::size_t, std::size_t>> blocks;
};

// A parsed file: its events in the order they first appear.
struct EventFile {
  Component root;
  std::vector<FileEvent> events;
  bool bareEvent = false;  // the text is a VEVENT without a VCALENDAR around it
  // Whether every VEVENT's text was found, so that one event can be changed in place.
  bool spliceable = false;

  const FileEvent* event(std::string_view uid) const;
};

// Parses the text of an .ics file; none when it is over `limits` (`overLimit` then says so),
// does not parse, or holds no VEVENT with a UID and a DTSTART.
std::optional<EventFile> parseEventFile(const std::string& text, const FileLimits& limits = defaultFileLimits(),
                                        bool* overLimit = nullptr);

// The event as a record: the master's own times, title, link, notes and alarms.
StoreEvent describeEvent(const EventFile& file, const FileEvent& event, const std::string& calendarIdentifier);

// Appends the occurrences of `event` that overlap [start, end) to `out`, each with the series UID;
// none when the budget cannot pay for expanding one of the file's own time zones.
void appendOccurrences(const EventFile& file, const FileEvent& event, const std::string& calendarIdentifier,
                       std::chrono::sys_seconds start, std::chrono::sys_seconds end, OccurrenceBudget& budget,
                       std::vector<StoreEvent>& out);

// Why `event` cannot be written as an iCalendar event (no times, an end before its start, a time
// after `latestEventTime`, an alarm offset beyond 32 bits), as a message for the user; none when
// it can.
std::optional<std::string_view> unwritable(const StoreEvent& event);

// The VEVENT text for `event`: built on `existing` when given (properties we do not own are
// kept), else a new VEVENT with `uid`. An all-day event stays all-day: its start and end are
// written as local dates; other times in UTC. DTSTAMP and LAST-MODIFIED become now and SEQUENCE
// grows by one; every VALARM is replaced. `existing` is changed on the way.
std::string writeEventComponent(const StoreEvent& event, const FileEvent* existing, const std::string& uid,
                                std::chrono::sys_seconds now);

// A whole new file holding `vevent`, with the VTIMEZONEs of `zonesFrom` when given.
std::string newCalendarText(std::string_view vevent, const EventFile* zonesFrom);

// `text` with the VEVENTs of `event` replaced by `replacement` (at the place of the first) or,
// with an empty replacement, removed; every other byte stays as it was.
std::string spliceEvent(std::string_view text, const FileEvent& event, std::string_view replacement);

// Whether `text` holds no component but VCALENDAR and VTIMEZONEs (or does not parse at all).
bool holdsOnlyZones(const std::string& text);

}  // namespace vondrel::platform::vdir
