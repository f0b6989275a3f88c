// The calendar helper: one JSON request on standard input, one JSON reply and a line feed on
// standard output, exit status 0 after a success reply and 1 after an error reply.
//
// Commands: "status", "requestAccess", "calendars", "events", "upsertTodo", "removeEvent".
// Every failure is answered with {"error":MESSAGE}. Nothing is written to standard error and
// neither the arguments nor the environment are read by the protocol (the store's backend may
// read its own settings).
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

#include "common/json_writer.h"
#include "common/program.h"
#include "platform/calendar_store.h"

namespace vondrel {

struct VondrelCalendarHelper {
  struct Request {
    std::string command;
    std::optional<std::string> calendarId;
    std::optional<std::vector<std::string>> calendarIds;
    std::optional<std::string> eventId;
    std::optional<std::string> todoId;
    std::optional<std::string> title;
    std::optional<std::string> start;
    std::optional<std::string> end;
    std::optional<std::int64_t> alarmMinutes;
  };

  struct CalendarItem {
    std::string id;
    std::string title;
    std::string color;
    bool writable = false;
  };

  struct CalendarEvent {
    std::string id;
    std::string calendarId;
    std::string title;
    std::string start;
    std::string end;
    bool allDay = false;
  };

  enum class HelperError { invalidRequest, accessDenied, missingCalendar };

  // A failed command: the message of the error reply.
  struct Failure {
    std::string message;
  };

  // Date text: written in UTC to the second with Z; read with Z or a "+HH:MM" offset, never with
  // fractional seconds or without a zone.
  struct DateFormatter {
    std::string string(std::chrono::sys_seconds moment) const;
    std::optional<std::chrono::sys_seconds> date(std::string_view text) const;
  };

  using StoreOpener = std::function<std::unique_ptr<platform::CalendarStore>()>;

  // Standard input longer than this is an invalid request; no request comes near it.
  static constexpr std::size_t maxRequestBytes = 1 << 20;

  static constexpr int success = program::success;
  static constexpr int failure = program::failure;

  // The German message of a helper error.
  static std::string_view message(HelperError error);

  // Reads a request strictly: any defect (not JSON, not an object, `command` missing, a member of
  // the wrong type) gives none.
  static std::optional<Request> decode(std::string_view json);

  // One whole run over `input`: decodes, opens the store with `open` (only for a valid request),
  // dispatches, writes the reply to `output` and gives the exit status.
  static int run(std::string_view input, int output, const StoreOpener& open);

  // The program: standard input and output, the platform's store. Arguments are not read, except
  // that a lone "--help" or "--version" is answered without reading standard input.
  static int main(int argc, char** argv);

  // The authorization word of the store's current status.
  static std::string status(platform::CalendarStore& store);

  // Asks for full access and waits for the answer: "authorized" when granted, else the word read
  // afterwards; the store's error as a failure.
  static std::expected<std::string, Failure> zugriffAnfordern(platform::CalendarStore& store);

  // Colour text of a calendar colour: "#8b5cf6" without one or with fewer than three components,
  // else the first three components times 255, truncated, as "#RRGGBB" in upper case.
  static std::string farbe(const std::optional<std::vector<double>>& components);

  // Writes one encoded reply to `output`, then the line feed as a separate write. False when the
  // reply could not be encoded (nothing is written then) or written.
  static bool antwort(int output, const json::Writer& reply);

  // The run's date formatter.
  static const DateFormatter& iso();
};

}  // namespace vondrel
