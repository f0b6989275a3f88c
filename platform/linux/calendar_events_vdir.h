// Events in iCalendar files: reading one file's event, expanding its occurrences over a range,
// and writing the fields the calendar helper owns back into the file's text.
#pragma once

#include <libical/ical.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/calendar_store.h"

namespace vondrel::platform::vdir {

struct ComponentDeleter {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using Component = std::unique_ptr<icalcomponent, ComponentDeleter>;

// One file's event: the series (or single event) and the overrides of some of its occurrences.
// A file holds one event; VEVENTs with another UID than the first are ignored.
struct EventFile {
  Component root;
  icalcomponent* master = nullptr;          // the VEVENT without RECURRENCE-ID
  std::vector<icalcomponent*> overrides;    // VEVENTs with RECURRENCE-ID and the same UID
  std::string uid;
  bool recurring = false;                   // RRULE, RDATE or overrides
};

// Parses the text of an .ics file; none when it does not parse or holds no VEVENT with a UID and
// a DTSTART.
std::optional<EventFile> parseEventFile(const std::string& text);

// The event as a record: the master's own times, title, link, notes and alarms.
StoreEvent describeEvent(const EventFile& file, const std::string& calendarIdentifier);

// Appends the occurrences of `file` that overlap [start, end) to `out`, each with the series UID.
void appendOccurrences(const EventFile& file, const std::string& calendarIdentifier, std::chrono::sys_seconds start,
                       std::chrono::sys_seconds end, std::vector<StoreEvent>& out);

// The text of a file for `event`: built on `existing` when given (properties we do not own are
// kept), else a new calendar with `uid`. Times are written in UTC; DTSTAMP and LAST-MODIFIED
// become now and SEQUENCE grows by one; every VALARM is replaced.
std::string writeEventText(const StoreEvent& event, EventFile* existing, const std::string& uid,
                           std::chrono::sys_seconds now);

}  // namespace vondrel::platform::vdir
