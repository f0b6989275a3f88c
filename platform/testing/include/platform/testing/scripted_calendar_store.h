// A calendar store in memory whose status, access answer and failures a test scripts, and which
// records what the caller asked of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/calendar_store.h"

namespace vondrel::platform::testing {

class ScriptedCalendarStore final : public CalendarStore {
 public:
  struct AccessAnswer {
    bool granted = false;
    std::optional<CalendarStoreError> error;
    // The status the store reports from then on.
    int statusAfter = calendar_authorization::notDetermined;
    // Calls back from another thread, as the system store does.
    bool fromOtherThread = true;
  };

  int status = calendar_authorization::fullAccess;
  AccessAnswer accessAnswer;
  std::vector<StoreCalendar> calendars;
  // Saved events; range queries answer those overlapping the range, in this order.
  std::vector<StoreEvent> events;
  std::optional<CalendarStoreError> saveFailure;
  std::optional<CalendarStoreError> removeFailure;
  // Answered by a lookup that finds nothing, as by a store with events it could not read.
  std::optional<CalendarStoreError> lookupFailure;
  std::optional<CalendarStoreError> queryFailure;  // answered by eventsMatching
  // The identifier a successful save of a new event gives; "" gives none.
  std::string nextIdentifier = "new-1";

  // What the caller did.
  int accessRequests = 0;
  std::vector<std::vector<std::string>> queriedCalendars;
  std::vector<StoreEvent> saved;
  std::vector<std::string> removed;

  int authorizationStatus() override { return status; }
  void requestFullAccess(AccessCompletion completion) override;
  std::vector<StoreCalendar> eventCalendars() override { return calendars; }
  std::optional<StoreCalendar> calendarWithIdentifier(std::string_view identifier) override;
  std::expected<std::optional<StoreEvent>, CalendarStoreError> eventWithIdentifier(
      std::string_view identifier) override;
  StoreEvent newEvent() override { return {}; }
  std::expected<std::vector<StoreEvent>, CalendarStoreError> eventsMatching(
      std::chrono::sys_seconds start, std::chrono::sys_seconds end, const std::vector<StoreCalendar>& calendars) override;
  std::expected<void, CalendarStoreError> saveEvent(StoreEvent& event) override;
  std::expected<void, CalendarStoreError> removeEvent(const StoreEvent& event) override;
};

}  // namespace vondrel::platform::testing
