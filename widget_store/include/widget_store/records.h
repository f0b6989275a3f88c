// The records exchanged with the widgets, and their JSON form.
//
// Reading is strict: the value must be an object; member names are case-sensitive; members a
// record does not define are ignored; a required member that is absent, null or of another JSON
// type fails the whole document; an optional member that is absent or null means none; strings,
// booleans and integers are never converted into one another; integers must fit in 64 signed
// bits; one bad element fails its whole array. Writing is compact, members in the order below,
// and an optional member without a value is left out (never null).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"
#include "common/text.h"

namespace vondrel {

// One open to-do. Its texts are `Text`s: a decoded snapshot's texts share one block per list
// instead of one heap allocation each (see common/text.h).
struct VondrelWidgetTask {
  Text id;
  Text title;
  std::optional<Text> dueAt;  // ISO 8601 text, passed through unread
  bool overdue = false;
  std::int64_t priority = 0;
  std::optional<bool> completed;  // true once completed from a widget

  bool operator==(const VondrelWidgetTask&) const = default;
};

// One recent note.
struct VondrelWidgetNote {
  Text id;
  Text title;
  Text excerpt;
  Text modifiedAt;  // ISO 8601 text

  bool operator==(const VondrelWidgetNote&) const = default;
};

// The whole document the application hands to the widgets.
struct VondrelWidgetSnapshot {
  std::int64_t schema = 1;
  std::string generatedAt;
  std::string language;
  RecordList<VondrelWidgetTask> tasks;
  std::optional<RecordList<VondrelWidgetNote>> notes;

  bool operator==(const VondrelWidgetSnapshot&) const = default;
};

// One request from a widget to the application.
struct VondrelWidgetCommand {
  std::int64_t schema = 1;
  std::string action;
  std::string taskId;
  std::string createdAt;

  bool operator==(const VondrelWidgetCommand&) const = default;
};

// Why a document did not read: the member path and the reason.
using DecodingError = json::ReadError;

// A std::string with room for the reader's padding after its text is read without a copy.
std::expected<VondrelWidgetSnapshot, DecodingError> decodeSnapshot(json::Input json);
std::string encodeSnapshot(const VondrelWidgetSnapshot& snapshot);

std::expected<VondrelWidgetCommand, DecodingError> decodeCommand(json::Input json);
std::string encodeCommand(const VondrelWidgetCommand& command);
// A JSON array of command objects; no commands give "[]".
std::string encodeCommands(std::span<const VondrelWidgetCommand> commands);

// The snapshot that stands in when there is none: schema 1, generatedAt the time of first use
// in this process, language "de", no tasks and an empty (present) notes list. Made once per
// process and never changed.
const VondrelWidgetSnapshot& empty();

}  // namespace vondrel
