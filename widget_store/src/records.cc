#include "widget_store/records.h"

#include <simdjson.h>

#include <chrono>

#include "common/iso8601.h"
#include "common/json_writer.h"

namespace vondrel {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Where a value sits in the document; rendered as text only when a read fails.
struct Path {
  const Path* parent = nullptr;
  std::string_view member;
  std::size_t index = 0;
  bool isIndex = false;

  std::string render() const {
    std::string text = parent ? parent->render() : std::string();
    if (isIndex) {
      text += '[' + std::to_string(index) + ']';
    } else if (!member.empty()) {
      if (!text.empty()) text += '.';
      text += member;
    }
    return text;
  }
  Path child(std::string_view name) const { return Path{this, name, 0, false}; }
  Path element(std::size_t position) const { return Path{this, {}, position, true}; }
};

const char* describeType(element value) {
  switch (value.type()) {
    case element_type::NULL_VALUE: return "null";
    case element_type::BOOL: return "a boolean";
    case element_type::STRING: return "a string";
    case element_type::ARRAY: return "an array";
    case element_type::OBJECT: return "an object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE: return "a number";
  }
  return "an unknown value";
}

std::unexpected<DecodingError> failure(const Path& path, std::string reason) {
  return std::unexpected(DecodingError{path.render(), std::move(reason)});
}

std::unexpected<DecodingError> wrongType(const Path& path, const char* expected, element value) {
  return failure(path, std::string("expected ") + expected + ", found " + describeType(value));
}

template <typename T>
using Read = std::expected<T, DecodingError>;

// A member that must be there and not null.
Read<element> required(object parent, const Path& path) {
  element value;
  if (parent.at_key(path.member).get(value) != simdjson::SUCCESS) return failure(path, "missing");
  return value;
}

// A member that may be absent or null: none then.
std::optional<element> optional(object parent, const Path& path) {
  element value;
  if (parent.at_key(path.member).get(value) != simdjson::SUCCESS || value.is_null()) return std::nullopt;
  return value;
}

Read<std::string> asString(element value, const Path& path) {
  if (!value.is_string()) return wrongType(path, "a string", value);
  return std::string(value.get_string().value_unsafe());
}

Read<bool> asBool(element value, const Path& path) {
  if (!value.is_bool()) return wrongType(path, "a boolean", value);
  return value.get_bool().value_unsafe();
}

Read<std::int64_t> asInteger(element value, const Path& path) {
  switch (value.type()) {
    case element_type::INT64: return value.get_int64().value_unsafe();
    case element_type::UINT64: return failure(path, "expected an integer, found one outside the signed 64-bit range");
    case element_type::DOUBLE: return failure(path, "expected an integer, found a number with a fraction or exponent");
    default: return wrongType(path, "an integer", value);
  }
}

Read<object> asObject(element value, const Path& path) {
  if (!value.is_object()) return wrongType(path, "an object", value);
  return value.get_object().value_unsafe();
}

// Assigns the value of a read to `target`, or returns its error from the enclosing function.
#define VONDREL_READ_INTO(target, expression)                         \
  do {                                                                \
    auto read = (expression);                                         \
    if (!read) return std::unexpected(std::move(read.error()));      \
    target = std::move(*read);                                        \
  } while (false)

Read<std::string> requiredString(object parent, const Path& path) {
  auto value = required(parent, path);
  if (!value) return std::unexpected(value.error());
  return asString(*value, path);
}

Read<std::optional<std::string>> optionalString(object parent, const Path& path) {
  const auto value = optional(parent, path);
  if (!value) return std::optional<std::string>();
  auto text = asString(*value, path);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Read<bool> requiredBool(object parent, const Path& path) {
  auto value = required(parent, path);
  if (!value) return std::unexpected(value.error());
  return asBool(*value, path);
}

Read<std::optional<bool>> optionalBool(object parent, const Path& path) {
  const auto value = optional(parent, path);
  if (!value) return std::optional<bool>();
  auto flag = asBool(*value, path);
  if (!flag) return std::unexpected(flag.error());
  return std::optional<bool>(*flag);
}

Read<std::int64_t> requiredInteger(object parent, const Path& path) {
  auto value = required(parent, path);
  if (!value) return std::unexpected(value.error());
  return asInteger(*value, path);
}

// Reads every element of an array with `readElement`; the first bad one fails the whole array.
template <typename T, typename ReadElement>
Read<std::vector<T>> asArray(element value, const Path& path, ReadElement readElement) {
  if (!value.is_array()) return wrongType(path, "an array", value);
  const auto array = value.get_array().value_unsafe();
  std::vector<T> items;
  items.reserve(array.size());
  std::size_t index = 0;
  for (const element item : array) {
    const Path itemPath = path.element(index++);
    auto object = asObject(item, itemPath);
    if (!object) return std::unexpected(object.error());
    auto record = readElement(*object, itemPath);
    if (!record) return std::unexpected(record.error());
    items.push_back(std::move(*record));
  }
  return items;
}

Read<VondrelWidgetTask> readTask(object json, const Path& path) {
  VondrelWidgetTask task;
  VONDREL_READ_INTO(task.id, requiredString(json, path.child("id")));
  VONDREL_READ_INTO(task.title, requiredString(json, path.child("title")));
  VONDREL_READ_INTO(task.dueAt, optionalString(json, path.child("dueAt")));
  VONDREL_READ_INTO(task.overdue, requiredBool(json, path.child("overdue")));
  VONDREL_READ_INTO(task.priority, requiredInteger(json, path.child("priority")));
  VONDREL_READ_INTO(task.completed, optionalBool(json, path.child("completed")));
  return task;
}

Read<VondrelWidgetNote> readNote(object json, const Path& path) {
  VondrelWidgetNote note;
  VONDREL_READ_INTO(note.id, requiredString(json, path.child("id")));
  VONDREL_READ_INTO(note.title, requiredString(json, path.child("title")));
  VONDREL_READ_INTO(note.excerpt, requiredString(json, path.child("excerpt")));
  VONDREL_READ_INTO(note.modifiedAt, requiredString(json, path.child("modifiedAt")));
  return note;
}

Read<VondrelWidgetSnapshot> readSnapshot(object json, const Path& path) {
  VondrelWidgetSnapshot snapshot;
  VONDREL_READ_INTO(snapshot.schema, requiredInteger(json, path.child("schema")));
  VONDREL_READ_INTO(snapshot.generatedAt, requiredString(json, path.child("generatedAt")));
  VONDREL_READ_INTO(snapshot.language, requiredString(json, path.child("language")));
  const Path tasksPath = path.child("tasks");
  auto tasks = required(json, tasksPath);
  if (!tasks) return std::unexpected(tasks.error());
  VONDREL_READ_INTO(snapshot.tasks, asArray<VondrelWidgetTask>(*tasks, tasksPath, readTask));
  const Path notesPath = path.child("notes");
  if (const auto notes = optional(json, notesPath)) {
    VONDREL_READ_INTO(snapshot.notes, asArray<VondrelWidgetNote>(*notes, notesPath, readNote));
  }
  return snapshot;
}

Read<VondrelWidgetCommand> readCommand(object json, const Path& path) {
  VondrelWidgetCommand command;
  VONDREL_READ_INTO(command.schema, requiredInteger(json, path.child("schema")));
  VONDREL_READ_INTO(command.action, requiredString(json, path.child("action")));
  VONDREL_READ_INTO(command.taskId, requiredString(json, path.child("taskId")));
  VONDREL_READ_INTO(command.createdAt, requiredString(json, path.child("createdAt")));
  return command;
}

// Parses `json` and reads its top-level object with `readRecord`. One parser per thread keeps
// its buffers between documents.
template <typename Record, typename ReadRecord>
Read<Record> decodeDocument(std::string_view json, ReadRecord readRecord) {
  thread_local simdjson::dom::parser parser;
  element root;
  if (const auto error = parser.parse(json.data(), json.size()).get(root); error != simdjson::SUCCESS) {
    return std::unexpected(DecodingError{"", std::string("not JSON: ") + simdjson::error_message(error)});
  }
  const Path path;
  auto object = asObject(root, path);
  if (!object) return std::unexpected(object.error());
  return readRecord(*object, path);
}

void writeTask(json::Writer& out, const VondrelWidgetTask& task) {
  out.beginObject();
  out.key("id").string(task.id);
  out.key("title").string(task.title);
  if (task.dueAt) out.key("dueAt").string(*task.dueAt);
  out.key("overdue").boolean(task.overdue);
  out.key("priority").integer(task.priority);
  if (task.completed) out.key("completed").boolean(*task.completed);
  out.endObject();
}

void writeNote(json::Writer& out, const VondrelWidgetNote& note) {
  out.beginObject();
  out.key("id").string(note.id);
  out.key("title").string(note.title);
  out.key("excerpt").string(note.excerpt);
  out.key("modifiedAt").string(note.modifiedAt);
  out.endObject();
}

void writeCommand(json::Writer& out, const VondrelWidgetCommand& command) {
  out.beginObject();
  out.key("schema").integer(command.schema);
  out.key("action").string(command.action);
  out.key("taskId").string(command.taskId);
  out.key("createdAt").string(command.createdAt);
  out.endObject();
}

}  // namespace

std::expected<VondrelWidgetSnapshot, DecodingError> decodeSnapshot(std::string_view json) {
  return decodeDocument<VondrelWidgetSnapshot>(json, readSnapshot);
}

std::expected<VondrelWidgetCommand, DecodingError> decodeCommand(std::string_view json) {
  return decodeDocument<VondrelWidgetCommand>(json, readCommand);
}

std::string encodeSnapshot(const VondrelWidgetSnapshot& snapshot) {
  json::Writer out;
  out.reserve(128 + snapshot.tasks.size() * 96 + (snapshot.notes ? snapshot.notes->size() * 128 : 0));
  out.beginObject();
  out.key("schema").integer(snapshot.schema);
  out.key("generatedAt").string(snapshot.generatedAt);
  out.key("language").string(snapshot.language);
  out.key("tasks").beginArray();
  for (const auto& task : snapshot.tasks) writeTask(out, task);
  out.endArray();
  if (snapshot.notes) {
    out.key("notes").beginArray();
    for (const auto& note : *snapshot.notes) writeNote(out, note);
    out.endArray();
  }
  out.endObject();
  return std::move(out).take();
}

std::string encodeCommand(const VondrelWidgetCommand& command) {
  json::Writer out;
  writeCommand(out, command);
  return std::move(out).take();
}

std::string encodeCommands(std::span<const VondrelWidgetCommand> commands) {
  json::Writer out;
  out.beginArray();
  for (const auto& command : commands) writeCommand(out, command);
  out.endArray();
  return std::move(out).take();
}

const VondrelWidgetSnapshot& empty() {
  static const VondrelWidgetSnapshot snapshot{
      .schema = 1,
      .generatedAt = iso8601::format(std::chrono::system_clock::now()),
      .language = "de",
      .tasks = {},
      .notes = std::vector<VondrelWidgetNote>{},
  };
  return snapshot;
}

}  // namespace vondrel
