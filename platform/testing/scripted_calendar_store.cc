/*
 * Answers calendar calls from lists and scripted failures kept in the object's members, and
 * records what it was asked. Lookups scan the lists in order and return copies of what they find.
 * Saving and removing only append to `saved` and `removed`: `events` stays as it was, so a saved
 * event is not found by a later lookup.
 */
#include "platform/testing/scripted_calendar_store.h"

#include <algorithm>
#include <thread>

namespace vondrel::platform::testing {

void ScriptedCalendarStore::requestFullAccess(AccessCompletion completion) {
  ++accessRequests;
  status = accessAnswer.statusAfter;
  if (accessAnswer.fromOtherThread) {
    // The thread takes copies of the completion and the answer, since once detached it may outlive
    // this object.
    std::thread([completion = std::move(completion), answer = accessAnswer] {
      completion(answer.granted, answer.error);
    }).detach();
  } else {
    completion(accessAnswer.granted, accessAnswer.error);
  }
}

std::optional<StoreCalendar> ScriptedCalendarStore::calendarWithIdentifier(std::string_view identifier) {
  for (const auto& calendar : calendars) {
    if (calendar.identifier == identifier) return calendar;
  }
  return std::nullopt;
}

std::expected<std::optional<StoreEvent>, CalendarStoreError> ScriptedCalendarStore::eventWithIdentifier(
    std::string_view identifier) {
  for (const auto& event : events) {
    if (event.identifier == identifier) return event;
  }
  // The failure replaces only the not-found answer; a listed event is still returned.
  if (lookupFailure) return std::unexpected(*lookupFailure);
  return std::nullopt;
}

std::expected<std::vector<StoreEvent>, CalendarStoreError> ScriptedCalendarStore::eventsMatching(
    std::chrono::sys_seconds start, std::chrono::sys_seconds end, const std::vector<StoreCalendar>& wanted) {
  std::vector<std::string> identifiers;
  for (const auto& calendar : wanted) identifiers.push_back(calendar.identifier);
  // Recorded before the failure check, so failing queries are recorded too.
  queriedCalendars.push_back(identifiers);
  if (queryFailure) return std::unexpected(*queryFailure);
  std::vector<StoreEvent> found;
  for (const auto& event : events) {
    if (std::find(identifiers.begin(), identifiers.end(), event.calendarIdentifier) == identifiers.end()) continue;
    // Both comparisons are strict: an event from 10:00 to 11:00 does not match a query starting at
    // 11:00.
    if (event.start && event.end && *event.start < end && *event.end > start) found.push_back(event);
  }
  return found;
}

std::expected<void, CalendarStoreError> ScriptedCalendarStore::saveEvent(StoreEvent& event) {
  if (saveFailure) return std::unexpected(*saveFailure);
  if (event.identifier.empty()) event.identifier = nextIdentifier;
  saved.push_back(event);
  return {};
}

std::expected<void, CalendarStoreError> ScriptedCalendarStore::removeEvent(const StoreEvent& event) {
  if (removeFailure) return std::unexpected(*removeFailure);
  removed.push_back(event.identifier);
  return {};
}

}  // namespace vondrel::platform::testing
