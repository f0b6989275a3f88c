#include "widget_store/records.h"

#include <chrono>

#include "common/iso8601.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace vondrel {
namespace {

using json::Object;
using json::Path;
using json::optional;
using json::required;

template <typename T>
using Read = json::Read<T>;

// An array of objects, each read with `readRecord`.
template <typename T, typename ReadRecord>
Read<std::vector<T>> records(json::Element value, const Path& path, ReadRecord readRecord) {
  return json::array<T>(value, path, [&](json::Element item, const Path& itemPath) -> Read<T> {
    auto object = json::as<Object>(item, itemPath);
    if (!object) return std::unexpected(std::move(object.error()));
    return readRecord(*object, itemPath);
  });
}

Read<VondrelWidgetTask> readTask(Object json, const Path& path) {
  VondrelWidgetTask task;
  VONDREL_READ_INTO(task.id, required<std::string>(json, path.child("id")));
  VONDREL_READ_INTO(task.title, required<std::string>(json, path.child("title")));
  VONDREL_READ_INTO(task.dueAt, optional<std::string>(json, path.child("dueAt")));
  VONDREL_READ_INTO(task.overdue, required<bool>(json, path.child("overdue")));
  VONDREL_READ_INTO(task.priority, required<std::int64_t>(json, path.child("priority")));
  VONDREL_READ_INTO(task.completed, optional<bool>(json, path.child("completed")));
  return task;
}

Read<VondrelWidgetNote> readNote(Object json, const Path& path) {
  VondrelWidgetNote note;
  VONDREL_READ_INTO(note.id, required<std::string>(json, path.child("id")));
  VONDREL_READ_INTO(note.title, required<std::string>(json, path.child("title")));
  VONDREL_READ_INTO(note.excerpt, required<std::string>(json, path.child("excerpt")));
  VONDREL_READ_INTO(note.modifiedAt, required<std::string>(json, path.child("modifiedAt")));
  return note;
}

Read<VondrelWidgetSnapshot> readSnapshot(Object json, const Path& path) {
  VondrelWidgetSnapshot snapshot;
  VONDREL_READ_INTO(snapshot.schema, required<std::int64_t>(json, path.child("schema")));
  VONDREL_READ_INTO(snapshot.generatedAt, required<std::string>(json, path.child("generatedAt")));
  VONDREL_READ_INTO(snapshot.language, required<std::string>(json, path.child("language")));
  const Path tasksPath = path.child("tasks");
  auto tasks = required(json, tasksPath);
  if (!tasks) return std::unexpected(tasks.error());
  VONDREL_READ_INTO(snapshot.tasks, records<VondrelWidgetTask>(*tasks, tasksPath, readTask));
  const Path notesPath = path.child("notes");
  if (const auto notes = optional(json, notesPath)) {
    VONDREL_READ_INTO(snapshot.notes, records<VondrelWidgetNote>(*notes, notesPath, readNote));
  }
  return snapshot;
}

Read<VondrelWidgetCommand> readCommand(Object json, const Path& path) {
  VondrelWidgetCommand command;
  VONDREL_READ_INTO(command.schema, required<std::int64_t>(json, path.child("schema")));
  VONDREL_READ_INTO(command.action, required<std::string>(json, path.child("action")));
  VONDREL_READ_INTO(command.taskId, required<std::string>(json, path.child("taskId")));
  VONDREL_READ_INTO(command.createdAt, required<std::string>(json, path.child("createdAt")));
  return command;
}

// Parses `json` and reads its top-level object with `readRecord`. One parser per thread keeps
// its buffers between documents.
template <typename Record, typename ReadRecord>
Read<Record> decodeDocument(std::string_view json, ReadRecord readRecord) {
  thread_local simdjson::dom::parser parser;
  auto object = json::parseObject(parser, json);
  if (!object) return std::unexpected(std::move(object.error()));
  return readRecord(*object, Path{});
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
  // Room for the whole text at once (escapes aside), so the buffer is never copied as it grows.
  std::size_t size = 128 + snapshot.generatedAt.size() + snapshot.language.size();
  for (const auto& task : snapshot.tasks) {
    size += 96 + task.id.size() + task.title.size() + (task.dueAt ? task.dueAt->size() : 0);
  }
  if (snapshot.notes) {
    for (const auto& note : *snapshot.notes) {
      size += 64 + note.id.size() + note.title.size() + note.excerpt.size() + note.modifiedAt.size();
    }
  }
  json::Writer out;
  out.reserve(size);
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
