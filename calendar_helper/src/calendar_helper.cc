/*
 * Turns one decoded calendar request into one reply. Helper::run hands the request to dispatch,
 * which picks a command function; that function returns either a finished json::Writer or a
 * Failure, and only run and answerFailure send anything to the output. The store is passed by
 * reference through all steps and holds the calendar state. Commands other than status and
 * requestAccess check for full access before they touch calendars or events. To-do events are
 * marked by their link: upsertTodo writes it with the program's own scheme, and events leaves out
 * entries that carry that scheme.
 */
#include "calendar_helper/calendar_helper.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <set>

#include "common/iso8601.h"
#include "common/json_reader.h"
#include "common/process_io.h"

namespace vondrel {
namespace {

using Helper = VondrelCalendarHelper;
using Failure = Helper::Failure;
using platform::CalendarStore;
using platform::StoreEvent;

// Must keep starting with kOwnScheme and a colon, or eventsCommand would no longer recognise the
// events that upsertTodoCommand writes.
constexpr std::string_view kTodoLinkPrefix = "vondrel-notes://todo/";
constexpr std::string_view kOwnScheme = "vondrel-notes";
constexpr std::string_view kTodoNotes = "Vondrel Notes ToDo";
// Half an hour, used when a to-do has no readable end.
constexpr std::chrono::seconds kDefaultDuration{1800};
constexpr std::int64_t kSecondsPerAlarmMinute = 60;
constexpr std::string_view kDefaultColor = "#8b5cf6";
constexpr std::string_view kEncodingFailed = "Die Antwort konnte nicht kodiert werden.";

Failure fail(Helper::HelperError error) { return Failure{std::string(Helper::message(error))}; }

// The order fixes the indexes in readRequest's switch, so a name may only be moved or added
// together with its case there.
constexpr json::Names<9> kRequestMembers{{"command", "calendarId", "calendarIds", "eventId", "todoId", "title", "start", "end", "alarmMinutes"}};

// The request's members; any defect fails the whole request.
json::Checked readRequest(json::Object root, Helper::Request& request) {
  return json::members(root, json::Path{}, kRequestMembers, 1u, [&](std::size_t index, json::Value& value, const json::Path& at) -> json::Checked {
    switch (index) {
      case 0: return json::read(value, at, request.command);
      case 1: return json::read(value, at, request.calendarId);
      case 2: return json::read(value, at, request.calendarIds);
      case 3: return json::read(value, at, request.eventId);
      case 4: return json::read(value, at, request.todoId);
      case 5: return json::read(value, at, request.title);
      case 6: return json::read(value, at, request.start);
      case 7: return json::read(value, at, request.end);
      default: return json::read(value, at, request.alarmMinutes);
    }
  });
}

// Only full access counts. With "writeOnly" the commands that need access are refused, including
// those that write.
bool isAuthorized(CalendarStore& store) { return Helper::status(store) == "authorized"; }

// The scheme of a link: the text before the first colon when it is a well-formed scheme.
std::string_view schemeOf(std::string_view link) {
  const auto colon = link.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  const auto scheme = link.substr(0, colon);
  // Plain ranges do not depend on the locale and are well defined for negative char values, unlike
  // std::isalpha.
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(scheme[0])) return {};
  for (const char c : scheme) {
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return scheme;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The to-do's link as URL text: characters that may not stand in a URL are percent-encoded as
// UTF-8 bytes; a percent sign already starting an escape is kept.
std::string todoLink(std::string_view todoId) {
  // The percent sign is missing from this list on purpose of the loop below: it passes only when
  // it starts an escape.
  static constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string link(kTodoLinkPrefix);
  for (std::size_t i = 0; i < todoId.size(); ++i) {
    const char c = todoId[i];
    // The bound makes sure that both digits exist before they are read. "a b%20%" becomes
    // "a%20b%20%25": the space is encoded, the existing escape stays, and the lone percent sign at
    // the end is encoded. The digits of a kept escape pass on their own turns as allowed
    // characters.
    const bool escape = c == '%' && i + 2 < todoId.size() && isHexDigit(todoId[i + 1]) && isHexDigit(todoId[i + 2]);
    if (kAllowed.find(c) != std::string_view::npos || escape) {
      link += c;
    } else {
      // Without the unsigned cast a byte above 0x7F could be negative and index outside kHex. The
      // two UTF-8 bytes of "ü", C3 and BC, become "%C3%BC".
      const auto byte = static_cast<unsigned char>(c);
      link += '%';
      link += kHex[byte >> 4];
      link += kHex[byte & 0xF];
    }
  }
  return link;
}

std::expected<json::Writer, Failure> statusCommand(CalendarStore& store) {
  json::Writer reply;
  reply.beginObject().key("status").string(Helper::status(store)).endObject();
  return reply;
}

std::expected<json::Writer, Failure> requestAccessCommand(CalendarStore& store) {
  auto word = Helper::zugriffAnfordern(store);
  // Only a store error fails the command. A refusal is a normal reply that carries the status
  // word.
  if (!word) return std::unexpected(word.error());
  json::Writer reply;
  reply.beginObject().key("status").string(*word).endObject();
  return reply;
}

std::expected<json::Writer, Failure> calendarsCommand(CalendarStore& store) {
  if (!isAuthorized(store)) return std::unexpected(fail(Helper::HelperError::accessDenied));
  json::Writer reply;
  reply.beginArray();
  for (const auto& calendar : store.eventCalendars()) {
    reply.beginObject()
        .key("id").string(calendar.identifier)
        .key("title").string(calendar.title)
        .key("color").string(Helper::farbe(calendar.color))
        .key("writable").boolean(calendar.allowsContentModifications)
        .endObject();
  }
  reply.endArray();
  return reply;
}

std::expected<json::Writer, Failure> eventsCommand(CalendarStore& store, const Helper::Request& request) {
  // One answer for several defects: missing access, a missing bound and an unreadable date all
  // give the invalid-request message, not accessDenied.
  const auto invalid = std::unexpected(fail(Helper::HelperError::invalidRequest));
  if (!isAuthorized(store) || !request.start || !request.end) return invalid;
  const auto start = Helper::iso().date(*request.start);
  const auto end = Helper::iso().date(*request.end);
  if (!start || !end) return invalid;

  // An absent list and an empty one both select every calendar. Unknown identifiers match nothing,
  // and repeated ones collapse in the set.
  std::set<std::string> wanted;
  if (request.calendarIds) wanted.insert(request.calendarIds->begin(), request.calendarIds->end());
  std::vector<platform::StoreCalendar> calendars;
  for (auto& calendar : store.eventCalendars()) {
    if (wanted.empty() || wanted.contains(calendar.identifier)) calendars.push_back(std::move(calendar));
  }

  const auto events = store.eventsMatching(*start, *end, calendars);
  if (!events) return std::unexpected(Failure{events.error().message});
  json::Writer reply;
  reply.beginArray();
  for (const auto& event : *events) {
    // Leaves out the to-dos this program wrote itself, so the reply holds only foreign events.
    if (event.url && schemeOf(*event.url) == kOwnScheme) continue;
    // Events without a start or an end cannot be described by the reply's records.
    if (!event.start || !event.end) continue;
    reply.beginObject()
        .key("id").string(event.identifier)
        .key("calendarId").string(event.calendarIdentifier)
        .key("title").string(event.title.value_or(""))
        .key("start").string(Helper::iso().string(*event.start))
        .key("end").string(Helper::iso().string(*event.end))
        .key("allDay").boolean(event.allDay)
        .endObject();
  }
  reply.endArray();
  return reply;
}

std::expected<json::Writer, Failure> upsertTodoCommand(CalendarStore& store, const Helper::Request& request) {
  // Every unusable argument below gets this one message, whether the calendar is unknown or
  // read-only, the title is absent or the start cannot be read.
  const auto missing = std::unexpected(fail(Helper::HelperError::missingCalendar));
  if (!isAuthorized(store) || !request.calendarId) return missing;
  const auto calendar = store.calendarWithIdentifier(*request.calendarId);
  if (!calendar || !calendar->allowsContentModifications || !request.title || !request.start) return missing;
  const auto start = Helper::iso().date(*request.start);
  if (!start) return missing;
  // An alarm offset that does not fit 64 bits is as unusable as the other arguments above.
  const std::int64_t minutes = std::max<std::int64_t>(request.alarmMinutes.value_or(0), 0);
  // Negative minutes have already been raised to 0. The largest value accepted is
  // 153722867280912930; one more would overflow when multiplied by 60 below.
  if (minutes > std::numeric_limits<std::int64_t>::max() / kSecondsPerAlarmMinute) return missing;

  // A store error ends the command, but an identifier that finds no event does not: a new event is
  // made instead. The caller must therefore keep the eventId of the reply, which may differ from
  // the one it sent.
  std::optional<StoreEvent> existing;
  if (request.eventId) {
    auto found = store.eventWithIdentifier(*request.eventId);
    if (!found) return std::unexpected(Failure{found.error().message});
    existing = std::move(*found);
  }
  StoreEvent event = existing ? std::move(*existing) : store.newEvent();

  // From here the request overwrites the event field by field; what is not assigned stays as it
  // was in the found event.
  event.calendarIdentifier = calendar->identifier;
  event.title = *request.title;
  event.start = *start;
  std::optional<std::chrono::sys_seconds> end;
  if (request.end) end = Helper::iso().date(*request.end);
  // An unreadable end is treated like a missing one: a start at 09:30 then gives an end at 10:00.
  event.end = end ? *end : *start + kDefaultDuration;
  if (request.todoId) {
    event.url = todoLink(*request.todoId);
  } else {
    // Drops the link of an earlier save, after which eventsCommand no longer skips the event on
    // account of its scheme.
    event.url.reset();
  }
  event.notes = std::string(kTodoNotes);
  // Replaces all earlier alarms with exactly one: 15 minutes become -900 seconds, and a missing
  // value becomes 0.
  event.alarmOffsets = {-minutes * kSecondsPerAlarmMinute};

  if (auto saved = store.saveEvent(event); !saved) return std::unexpected(Failure{saved.error().message});
  json::Writer reply;
  reply.beginObject().key("eventId").string(event.identifier).endObject();
  return reply;
}

std::expected<json::Writer, Failure> removeEventCommand(CalendarStore& store, const Helper::Request& request) {
  if (!isAuthorized(store)) return std::unexpected(fail(Helper::HelperError::accessDenied));
  // Removal can be repeated: without an eventId, or when the event is already gone, the reply is
  // still "removed": true. Only a store error fails.
  if (request.eventId) {
    const auto event = store.eventWithIdentifier(*request.eventId);
    if (!event) return std::unexpected(Failure{event.error().message});
    // Two layers: the expected, checked above, tells whether the lookup worked, and the optional
    // inside it whether an event was found.
    if (*event) {
      if (auto removed = store.removeEvent(**event); !removed) {
        return std::unexpected(Failure{removed.error().message});
      }
    }
  }
  json::Writer reply;
  reply.beginObject().key("removed").boolean(true).endObject();
  return reply;
}

std::expected<json::Writer, Failure> dispatch(CalendarStore& store, const Helper::Request& request) {
  const std::string& command = request.command;
  if (command == "status") return statusCommand(store);
  if (command == "requestAccess") return requestAccessCommand(store);
  if (command == "calendars") return calendarsCommand(store);
  if (command == "events") return eventsCommand(store, request);
  if (command == "upsertTodo") return upsertTodoCommand(store, request);
  if (command == "removeEvent") return removeEventCommand(store, request);
  // Names are compared exactly, so a different letter case lands here too. The store has already
  // been opened by then.
  return std::unexpected(fail(Helper::HelperError::invalidRequest));
}

// Gives the failure status even when the error reply itself cannot be written, so callers can
// return the result directly.
int answerFailure(int output, std::string_view message) {
  json::Writer reply;
  reply.beginObject().key("error").string(message).endObject();
  (void)Helper::antwort(output, reply);
  return Helper::failure;
}

}  // namespace

std::string Helper::DateFormatter::string(std::chrono::sys_seconds moment) const { return iso8601::format(moment); }

std::optional<std::chrono::sys_seconds> Helper::DateFormatter::date(std::string_view text) const {
  return iso8601::parse(text);
}

std::string_view Helper::message(HelperError error) {
  switch (error) {
    case HelperError::invalidRequest: return "Ungültige Kalenderanfrage.";
    case HelperError::accessDenied: return "Kein Zugriff auf den Kalender.";
    case HelperError::missingCalendar: return "Der ausgewählte Kalender ist nicht verfügbar.";
  }
  return "Ungültige Kalenderanfrage.";
}

std::optional<Helper::Request> Helper::decode(std::string_view json) {
  auto request = json::readDocument<Helper::Request>(json, readRequest);
  // The reader's details about the defect are dropped; run answers each of them with the same
  // message.
  if (!request) return std::nullopt;
  return std::move(*request);
}

int Helper::run(std::string_view input, int output, const StoreOpener& open) {
  const auto request = decode(input);
  if (!request) return answerFailure(output, message(HelperError::invalidRequest));
  // open must return a store, since it is dereferenced at once. The store lives until run returns,
  // beyond the writing of the reply.
  const std::unique_ptr<CalendarStore> store = open();
  auto reply = dispatch(*store, *request);
  if (!reply) return answerFailure(output, reply.error().message);
  // Checked before antwort, which would write nothing for a failed writer; this way the caller
  // still receives an error object.
  if (reply->failed()) return answerFailure(output, kEncodingFailed);
  return antwort(output, *reply) ? success : failure;
}

std::string Helper::status(CalendarStore& store) {
  switch (store.authorizationStatus()) {
    case platform::calendar_authorization::notDetermined: return "notDetermined";
    case platform::calendar_authorization::restricted: return "restricted";
    case platform::calendar_authorization::denied: return "denied";
    // isAuthorized compares with this exact word, so changing it here alone would shut off every
    // command that needs access.
    case platform::calendar_authorization::fullAccess: return "authorized";
    case platform::calendar_authorization::writeOnly: return "writeOnly";
    default: return "unknown";
  }
}

std::expected<std::string, Failure> Helper::zugriffAnfordern(CalendarStore& store) {
  struct Answer {
    bool granted = false;
    std::optional<platform::CalendarStoreError> error;
  };
  // The store may answer on another thread; the promise outlives whichever side finishes last.
  auto promise = std::make_shared<std::promise<Answer>>();
  // The future is taken before the request goes out, as the store may answer during the call. The
  // callback must run exactly once: a second set_value would throw, and without any answer get()
  // would block forever.
  auto future = promise->get_future();
  store.requestFullAccess([promise](bool granted, std::optional<platform::CalendarStoreError> error) {
    promise->set_value(Answer{granted, std::move(error)});
  });
  const Answer answer = future.get();
  // An error takes precedence over granted.
  if (answer.error) return std::unexpected(Failure{answer.error->message});
  if (answer.granted) return std::string("authorized");
  return status(store);
}

std::string Helper::farbe(const std::optional<std::vector<double>>& components) {
  if (!components || components->size() < 3) return std::string(kDefaultColor);
  int channels[3];
  for (int i = 0; i < 3; ++i) {
    // Components {0.5, 1.0, 0.0} scale to 127.5, 255 and 0 and give "#7FFF00". A fourth component
    // is ignored.
    const double scaled = (*components)[static_cast<std::size_t>(i)] * 255.0;
    // Components outside what an int holds do not occur in stored colours; the default stands in.
    if (!std::isfinite(scaled) || scaled < 0 || scaled >= 2147483647.0) return std::string(kDefaultColor);
    // The check above must come first, because converting a double that does not fit an int is
    // undefined.
    channels[i] = static_cast<int>(scaled);
  }
  // A component above 1 prints more than two digits, for example 2.0 as 1FE. At most eight digits
  // per channel, the "#" and the terminator need 26 bytes, so the text is never cut.
  char text[40];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", channels[0], channels[1], channels[2]);
  return text;
}

bool Helper::antwort(int output, const json::Writer& reply) {
  if (reply.failed()) return false;
  if (!process_io::writeAll(output, reply.text())) return false;
  return process_io::writeAll(output, "\n").has_value();
}

const Helper::DateFormatter& Helper::iso() {
  static const DateFormatter formatter;
  return formatter;
}

}  // namespace vondrel
