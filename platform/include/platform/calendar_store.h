// The user's calendar store: calendars of events, and the events in them.
//
// One store object serves one run of one process; it is used from one thread at a time. Nothing
// it answers is cached by the caller: every call asks the store afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vondrel::platform {

// Authorization statuses for events, by number.
namespace calendar_authorization {
inline constexpr int notDetermined = 0;
inline constexpr int restricted = 1;
inline constexpr int denied = 2;
inline constexpr int fullAccess = 3;
inline constexpr int writeOnly = 4;
}  // namespace calendar_authorization

// A failure the store reports; `message` is its localized description, shown to the user as is.
struct CalendarStoreError {
  std::string message;
};

// The latest moment an event may start or end at, in every store: iCalendar readers (libical,
// and with it the desktop's calendars) read no year after 3000. A store refuses a later one.
inline constexpr std::chrono::sys_seconds latestEventTime =
    std::chrono::sys_days(std::chrono::year(3001) / 1 / 1) - std::chrono::seconds(1);

struct StoreCalendar {
  std::string identifier;
  std::string title;
  // Colour components as stored (red, green, blue[, alpha]; a grey colour has two), or none.
  std::optional<std::vector<double>> color;
  bool allowsContentModifications = false;
};

struct StoreEvent {
  // Empty for an event that was never saved; set by a successful save.
  std::string identifier;
  std::string calendarIdentifier;
  std::optional<std::string> title;
  std::optional<std::chrono::sys_seconds> start;
  std::optional<std::chrono::sys_seconds> end;
  bool allDay = false;
  std::optional<std::string> url;
  std::optional<std::string> notes;
  // Alarm offsets in seconds from the start; negative is before it.
  std::vector<std::int64_t> alarmOffsets;
};

class CalendarStore {
 public:
  using AccessCompletion = std::function<void(bool granted, std::optional<CalendarStoreError> error)>;

  virtual ~CalendarStore() = default;

  // The authorization status for events: one of calendar_authorization, or another number.
  virtual int authorizationStatus() = 0;

  // Asks for full (read and write) access to events. `completion` is called exactly once, on a
  // thread of the store's choosing, possibly before this returns.
  virtual void requestFullAccess(AccessCompletion completion) = 0;

  // Every event calendar, in the store's order.
  virtual std::vector<StoreCalendar> eventCalendars() = 0;

  virtual std::optional<StoreCalendar> calendarWithIdentifier(std::string_view identifier) = 0;
  // The event with this identifier, or none; a failure when it was not found and the store could
  // not read all of its events, so that it may be there after all.
  virtual std::expected<std::optional<StoreEvent>, CalendarStoreError> eventWithIdentifier(
      std::string_view identifier) = 0;

  // A new, unsaved event of this store.
  virtual StoreEvent newEvent() = 0;

  // The events of `calendars` that overlap [start, end), recurring ones as one event per
  // occurrence, in the store's order. An empty `calendars` gives no events. A failure when the
  // store could not answer (a calendar service that does not respond, say).
  virtual std::expected<std::vector<StoreEvent>, CalendarStoreError> eventsMatching(std::chrono::sys_seconds start, std::chrono::sys_seconds end,
                                                 const std::vector<StoreCalendar>& calendars) = 0;

  // Saves `event` (this occurrence only) and commits at once; on success `event.identifier`
  // holds the saved event's identifier.
  virtual std::expected<void, CalendarStoreError> saveEvent(StoreEvent& event) = 0;

  // Removes `event` (this occurrence only) and commits at once.
  virtual std::expected<void, CalendarStoreError> removeEvent(const StoreEvent& event) = 0;

  // Opens the platform's store for this run. Linux (library vondrel_platform_calendar): the
  // calendars of Evolution Data Server when the session offers its source registry and the user
  // keeps no khal or vdir calendars (VONDREL_CALENDAR_BACKEND=eds|vdir decides outright), else
  // iCalendar files in vdir layout, one folder per calendar and one .ics file per event, found as
  // linux/calendar_sources_vdir.h describes. vdir: "authorized" when a calendar root can be read,
  // "denied" when one exists but cannot be read, else "notDetermined"; a full-access request
  // creates the default calendar where there is none. Evolution Data Server: "authorized" while
  // its registry answers with a calendar; every call bounded in time. Recurring events are never
  // saved or removed.
  static std::unique_ptr<CalendarStore> platformDefault();
};

}  // namespace vondrel::platform
