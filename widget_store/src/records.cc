#include "widget_store/records.h"

#include <algorithm>
#include <chrono>

#include "common/iso8601.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace vondrel {
namespace {

using json::Object;
using json::Path;
using json::Checked;
using json::Value;

template <typename T>
using Read = json::Read<T>;

constexpr std::uint32_t kAll = ~std::uint32_t{0};

// Bits for the members a record cannot do without, by their index in its name list.
template <typename... Index>
constexpr std::uint32_t bits(Index... index) {
  return ((std::uint32_t{1} << index) | ...);
}

// An array of objects, each read with `readRecord(Object, const Path&, TextStore&, T&)`; every
// one of them takes at least `smallest` bytes of text. The list gets room for as many records as
// the rest of the document could hold, and its texts one block as large as that rest, since no
// text is longer unescaped than written; pages of either that are never written cost no memory.
template <typename T, typename ReadRecord>
Checked records(Value& value, const Path& path, RecordList<T>& out, std::size_t smallest, ReadRecord readRecord) {
  const std::size_t rest = json::bytesToEnd(value);
  TextStore& texts = out.texts();
  return json::readArray(
      value, path, out,
      [&](Value& item, const Path& itemPath, T& record) -> Checked {
        texts.reserve(rest);  // made once, with the first record
        Object object;
        if (auto status = json::read(item, itemPath, object); !status) return status;
        return readRecord(object, itemPath, texts, record);
      },
      (rest + 1) / smallest);
}

// The shortest texts of a task and a note with their comma: {"id":"","title":"","overdue":true,
// "priority":0} and {"id":"","title":"","excerpt":"","modifiedAt":""}.
constexpr std::size_t kSmallestTaskBytes = 49;
constexpr std::size_t kSmallestNoteBytes = 50;

constexpr json::Names<6> kTaskMembers{{"id", "title", "dueAt", "overdue", "priority", "completed"}};

Checked readTask(Object json, const Path& path, TextStore& texts, VondrelWidgetTask& task) {
  return json::members(json, path, kTaskMembers, bits(0, 1, 3, 4), [&](std::size_t index, Value& value, const Path& at) -> Checked {
    switch (index) {
      case 0: {
        if (auto status = json::read(value, at, task.id, texts); !status) return status;
        // An id with a NUL could never be named on a command line, and its part before the NUL
        // could name another to-do.
        // Ids are short: a plain loop is cheaper than a call to memchr.
        if (const std::string_view id = task.id; std::find(id.begin(), id.end(), '\0') != id.end()) {
          return json::failure(at, "contains the character U+0000");
        }
        return {};
      }
      case 1: return json::read(value, at, task.title, texts);
      case 2: return json::read(value, at, task.dueAt, texts);
      case 3: return json::read(value, at, task.overdue);
      case 4: return json::read(value, at, task.priority);
      default: return json::read(value, at, task.completed);
    }
  });
}

constexpr json::Names<4> kNoteMembers{{"id", "title", "excerpt", "modifiedAt"}};

Checked readNote(Object json, const Path& path, TextStore& texts, VondrelWidgetNote& note) {
  return json::members(json, path, kNoteMembers, kAll, [&](std::size_t index, Value& value, const Path& at) -> Checked {
    switch (index) {
      case 0: return json::read(value, at, note.id, texts);
      case 1: return json::read(value, at, note.title, texts);
      case 2: return json::read(value, at, note.excerpt, texts);
      default: return json::read(value, at, note.modifiedAt, texts);
    }
  });
}

constexpr json::Names<5> kSnapshotMembers{{"schema", "generatedAt", "language", "tasks", "notes"}};

Checked readSnapshot(Object json, VondrelWidgetSnapshot& snapshot) {
  return json::members(json, Path{}, kSnapshotMembers, bits(0, 1, 2, 3), [&](std::size_t index, Value& value, const Path& at) -> Checked {
    switch (index) {
      case 0: return json::read(value, at, snapshot.schema);
      case 1: return json::read(value, at, snapshot.generatedAt);
      case 2: return json::read(value, at, snapshot.language);
      case 3: return records(value, at, snapshot.tasks, kSmallestTaskBytes, [](Object task, const Path& path, TextStore& texts, VondrelWidgetTask& out) { return readTask(task, path, texts, out); });
      default: {
        bool isNull = false;
        if (const auto error = value.is_null().get(isNull); error != simdjson::SUCCESS) return json::notJson(error);
        if (isNull) return {};
        return records(value, at, snapshot.notes.emplace(), kSmallestNoteBytes, [](Object note, const Path& path, TextStore& texts, VondrelWidgetNote& out) { return readNote(note, path, texts, out); });
      }
    }
  });
}

constexpr json::Names<4> kCommandMembers{{"schema", "action", "taskId", "createdAt"}};

Checked readCommand(Object json, VondrelWidgetCommand& command) {
  return json::members(json, Path{}, kCommandMembers, kAll, [&](std::size_t index, Value& value, const Path& at) -> Checked {
    switch (index) {
      case 0: return json::read(value, at, command.schema);
      case 1: return json::read(value, at, command.action);
      case 2: return json::read(value, at, command.taskId);
      default: return json::read(value, at, command.createdAt);
    }
  });
}

// Records are written as blocks of constant member-name fragments and their values, in room
// reserved once per record; the bounds cover the fragments, integers and booleans with some to spare.
constexpr std::size_t kTaskBound = 128;
constexpr std::size_t kNoteBound = 64;

// The bytes a record usually takes with its member names (a to-do: an id of up to 36 bytes, a title
// of up to 75 and a due time), by which a snapshot reserves its room.
constexpr std::size_t kTypicalTask = 192;
constexpr std::size_t kTypicalNote = 320;

std::size_t bound(const VondrelWidgetTask& task) {
  return kTaskBound + json::Writer::escapedBound(task.id.size()) + json::Writer::escapedBound(task.title.size()) +
         (task.dueAt ? json::Writer::escapedBound(task.dueAt->size()) : 0);
}

std::size_t bound(const VondrelWidgetNote& note) {
  return kNoteBound + json::Writer::escapedBound(note.id.size()) + json::Writer::escapedBound(note.title.size()) +
         json::Writer::escapedBound(note.excerpt.size()) + json::Writer::escapedBound(note.modifiedAt.size());
}

void writeTask(json::Writer& out, const VondrelWidgetTask& task) {
  auto block = out.block(bound(task));
  block.fragment(R"({"id":")").escaped(task.id).fragment(R"(","title":")").escaped(task.title).fragment(R"(")");
  if (task.dueAt) block.fragment(R"(,"dueAt":")").escaped(*task.dueAt).fragment(R"(")");
  block.fragment(R"(,"overdue":)").boolean(task.overdue).fragment(R"(,"priority":)").integer(task.priority);
  if (task.completed) block.fragment(R"(,"completed":)").boolean(*task.completed);
  block.fragment("}");
}

void writeNote(json::Writer& out, const VondrelWidgetNote& note) {
  out.block(bound(note))
      .fragment(R"({"id":")")
      .escaped(note.id)
      .fragment(R"(","title":")")
      .escaped(note.title)
      .fragment(R"(","excerpt":")")
      .escaped(note.excerpt)
      .fragment(R"(","modifiedAt":")")
      .escaped(note.modifiedAt)
      .fragment(R"("})");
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

std::expected<VondrelWidgetSnapshot, DecodingError> decodeSnapshot(json::Input json) {
  return json::readDocument<VondrelWidgetSnapshot>(json, readSnapshot);
}

std::expected<VondrelWidgetCommand, DecodingError> decodeCommand(json::Input json) {
  return json::readDocument<VondrelWidgetCommand>(json, readCommand);
}

std::string encodeSnapshot(const VondrelWidgetSnapshot& snapshot) {
  // Room for typical records at once, judged by their number, so the buffer is not copied as it
  // grows; summing their sizes first would read every record twice. Larger records make it grow.
  std::size_t size = 128 + snapshot.generatedAt.size() + snapshot.language.size() + snapshot.tasks.size() * kTypicalTask;
  if (snapshot.notes) size += snapshot.notes->size() * kTypicalNote;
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
