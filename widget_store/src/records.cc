#include "widget_store/records.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <tuple>
#include <utility>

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

// A member's name as a template argument.
template <std::size_t N>
struct Name {
  char text[N]{};
  constexpr Name(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// What a record's block writes before a member's value: `{"name":` for the first member,
// `,"name":` for the others, after the closing quote of the string before it where that is
// always written, and before the opening quote of a string value. `text` holds exactly the
// fragment and its terminating zero, as Writer::Block::fragment takes it.
template <Name name, bool first, bool closesPrevious, bool quoted>
struct KeyFragment {
  static constexpr std::size_t length = name.view().size() + 4 + (closesPrevious ? 1 : 0) + (quoted ? 1 : 0);
  char text[length + 1]{};
  constexpr KeyFragment() {
    std::size_t at = 0;
    if (closesPrevious) text[at++] = '"';
    text[at++] = first ? '{' : ',';
    text[at++] = '"';
    for (const char c : name.view()) text[at++] = c;
    text[at++] = '"';
    text[at++] = ':';
    if (quoted) text[at++] = '"';
  }
};

template <typename T>
inline constexpr bool isOptional = false;
template <typename T>
inline constexpr bool isOptional<std::optional<T>> = true;

template <typename T>
struct Unwrapped {
  using type = T;
};
template <typename T>
struct Unwrapped<std::optional<T>> {
  using type = T;
};

// One member of a record: its JSON name and the field it fills. A member is required unless its
// field is a std::optional, which is absent when the member is absent or null and then not
// written. Its value is read and written by its type (a text, a string, a boolean or an integer)
// unless `read` and `write` name functions of their own.
template <Name name, auto field, auto read = nullptr, auto write = nullptr>
struct Member {
  template <typename Record>
  using Field = std::remove_cvref_t<decltype(std::declval<Record&>().*field)>;
  static constexpr std::string_view key = name.view();

  template <typename Record>
  static constexpr bool required = !isOptional<Field<Record>>;
  // Whether the value is a JSON string.
  template <typename Record>
  static constexpr bool quoted = !std::is_same_v<typename Unwrapped<Field<Record>>::type, bool> &&
                                 !std::is_same_v<typename Unwrapped<Field<Record>>::type, std::int64_t>;

  template <typename Record>
  static Checked readValue(Value& value, const Path& at, TextStore& texts, Record& record) {
    if constexpr (!std::is_null_pointer_v<decltype(read)>) {
      return read(value, at, texts, record);
    } else if constexpr (std::is_same_v<typename Unwrapped<Field<Record>>::type, Text>) {
      return json::read(value, at, record.*field, texts);
    } else {
      return json::read(value, at, record.*field);
    }
  }

  // The member's key and value through the writer's general calls.
  template <typename Record>
  static void writeTo(json::Writer& out, const Record& record) {
    const auto& value = record.*field;
    if constexpr (isOptional<Field<Record>>) {
      if (!value) return;
    }
    out.key(key);
    if constexpr (!std::is_null_pointer_v<decltype(write)>) {
      write(out, record);
    } else {
      writeValue(out, unwrap(value));
    }
  }

  // The most bytes writeInBlock writes: the key fragment (with the quote of the string before it,
  // the comma, the quoted name and the colon) and the value (a string with both its quotes).
  template <typename Record>
  static std::size_t blockBound(const Record& record) {
    using T = typename Unwrapped<Field<Record>>::type;
    const auto& value = record.*field;
    std::size_t bytes = key.size() + 5;
    if constexpr (std::is_same_v<T, bool>) {
      bytes += json::Writer::kBooleanBound;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      bytes += json::Writer::kIntegerBound;
    } else {
      bytes += 2;
      if constexpr (isOptional<Field<Record>>) {
        if (value) bytes += json::Writer::escapedBound(value->size());
      } else {
        bytes += json::Writer::escapedBound(value.size());
      }
    }
    return bytes;
  }

  // The member's key and value as fragments of a record's block. A string's closing quote is
  // left to the next fragment (`leavesQuote`) where that is always written, as the member before
  // left its quote to this one (`closesPrevious`).
  template <bool first, bool closesPrevious, bool leavesQuote, typename Record>
  static void writeInBlock(json::Writer::Block& block, const Record& record) {
    using T = typename Unwrapped<Field<Record>>::type;
    const auto& value = record.*field;
    if constexpr (isOptional<Field<Record>>) {
      static_assert(!first, "a record's first member is required");
      if (!value) return;
    }
    static constexpr KeyFragment<name, first, closesPrevious, quoted<Record>> fragment{};
    block.fragment(fragment.text);
    const T& v = unwrap(value);
    if constexpr (std::is_same_v<T, bool>) {
      block.boolean(v);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      block.integer(v);
    } else {
      block.escaped(v);
      if constexpr (!leavesQuote) block.fragment("\"");
    }
  }

 private:
  template <typename T>
  static const T& unwrap(const T& value) {
    return value;
  }
  template <typename T>
  static const T& unwrap(const std::optional<T>& value) {
    return *value;
  }
  static void writeValue(json::Writer& out, std::int64_t value) { out.integer(value); }
  static void writeValue(json::Writer& out, bool value) { out.boolean(value); }
  static void writeValue(json::Writer& out, std::string_view value) { out.string(value); }
};

// A record's members, in the order they are written and rank when a document fails.
template <typename... Members>
struct MemberTable {
  static constexpr json::Names<sizeof...(Members)> names{{Members::key...}};

  template <typename Record>
  static constexpr std::uint32_t required() {
    std::uint32_t bits = 0;
    std::uint32_t bit = 1;
    ((bits |= Members::template required<Record> ? bit : 0, bit <<= 1), ...);
    return bits;
  }

  // Reads the members of `object` into `record` in one pass (see json::members).
  template <typename Record>
  static Checked read(Object object, const Path& path, TextStore& texts, Record& record) {
    return json::members(object, path, names, required<Record>(), [&](std::size_t index, Value& value, const Path& at) {
      return readAt<0, Members...>(index, value, at, texts, record);
    });
  }

  // The record as an object, through the writer's general calls.
  template <typename Record>
  static void write(json::Writer& out, const Record& record) {
    out.beginObject();
    (Members::writeTo(out, record), ...);
    out.endObject();
  }

  // The record as one block of fragments, in room reserved once.
  template <typename Record>
  static void writeBlock(json::Writer& out, const Record& record) {
    auto block = out.block(1 + (Members::blockBound(record) + ...));  // and the closing brace
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (At<I>::template writeInBlock<I == 0, (I > 0 && leavesQuote<Record>(I - 1)), leavesQuote<Record>(I)>(block, record), ...);
    }(std::index_sequence_for<Members...>{});
    if constexpr (leavesQuote<Record>(sizeof...(Members) - 1)) {
      block.fragment("\"}");
    } else {
      block.fragment("}");
    }
  }

 private:
  template <std::size_t I, typename First, typename... Rest, typename Record>
  static Checked readAt(std::size_t index, Value& value, const Path& at, TextStore& texts, Record& record) {
    if constexpr (sizeof...(Rest) == 0) {
      return First::readValue(value, at, texts, record);
    } else {
      if (index == I) return First::readValue(value, at, texts, record);
      return readAt<I + 1, Rest...>(index, value, at, texts, record);
    }
  }
  template <std::size_t I>
  using At = std::tuple_element_t<I, std::tuple<Members...>>;

  // Whether member `i` leaves its closing quote to the fragment after it: a string that is
  // always written, followed by a member that is always written or by the record's end.
  template <typename Record>
  static constexpr bool leavesQuote(std::size_t i) {
    constexpr std::array<bool, sizeof...(Members)> quoted{Members::template quoted<Record>...};
    constexpr std::array<bool, sizeof...(Members)> required{Members::template required<Record>...};
    return quoted[i] && required[i] && (i + 1 == sizeof...(Members) || required[i + 1]);
  }
};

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

Checked readTaskId(Value& value, const Path& at, TextStore& texts, VondrelWidgetTask& task) {
  if (auto status = json::read(value, at, task.id, texts); !status) return status;
  // An id with a NUL could never be named on a command line, and its part before the NUL
  // could name another to-do.
  // Ids are short: a plain loop is cheaper than a call to memchr.
  if (const std::string_view id = task.id; std::find(id.begin(), id.end(), '\0') != id.end()) {
    return json::failure(at, "contains the character U+0000");
  }
  return {};
}

using TaskMembers = MemberTable<Member<"id", &VondrelWidgetTask::id, &readTaskId>,
                                Member<"title", &VondrelWidgetTask::title>,
                                Member<"dueAt", &VondrelWidgetTask::dueAt>,
                                Member<"overdue", &VondrelWidgetTask::overdue>,
                                Member<"priority", &VondrelWidgetTask::priority>,
                                Member<"completed", &VondrelWidgetTask::completed>>;

using NoteMembers = MemberTable<Member<"id", &VondrelWidgetNote::id>,
                                Member<"title", &VondrelWidgetNote::title>,
                                Member<"excerpt", &VondrelWidgetNote::excerpt>,
                                Member<"modifiedAt", &VondrelWidgetNote::modifiedAt>>;

Checked readTasks(Value& value, const Path& at, TextStore&, VondrelWidgetSnapshot& snapshot) {
  return records(value, at, snapshot.tasks, kSmallestTaskBytes, [](Object task, const Path& path, TextStore& texts, VondrelWidgetTask& out) {
    return TaskMembers::read(task, path, texts, out);
  });
}

Checked readNotes(Value& value, const Path& at, TextStore&, VondrelWidgetSnapshot& snapshot) {
  bool isNull = false;
  if (const auto error = value.is_null().get(isNull); error != simdjson::SUCCESS) return json::notJson(error);
  if (isNull) return {};
  return records(value, at, snapshot.notes.emplace(), kSmallestNoteBytes, [](Object note, const Path& path, TextStore& texts, VondrelWidgetNote& out) {
    return NoteMembers::read(note, path, texts, out);
  });
}

void writeTasks(json::Writer& out, const VondrelWidgetSnapshot& snapshot) {
  out.beginArray();
  for (const auto& task : snapshot.tasks) TaskMembers::writeBlock(out, task);
  out.endArray();
}

void writeNotes(json::Writer& out, const VondrelWidgetSnapshot& snapshot) {
  out.beginArray();
  for (const auto& note : *snapshot.notes) NoteMembers::writeBlock(out, note);
  out.endArray();
}

using SnapshotMembers = MemberTable<Member<"schema", &VondrelWidgetSnapshot::schema>,
                                    Member<"generatedAt", &VondrelWidgetSnapshot::generatedAt>,
                                    Member<"language", &VondrelWidgetSnapshot::language>,
                                    Member<"tasks", &VondrelWidgetSnapshot::tasks, &readTasks, &writeTasks>,
                                    Member<"notes", &VondrelWidgetSnapshot::notes, &readNotes, &writeNotes>>;

using CommandMembers = MemberTable<Member<"schema", &VondrelWidgetCommand::schema>,
                                   Member<"action", &VondrelWidgetCommand::action>,
                                   Member<"taskId", &VondrelWidgetCommand::taskId>,
                                   Member<"createdAt", &VondrelWidgetCommand::createdAt>>;

// The bytes a record usually takes with its member names (a to-do: an id of up to 36 bytes, a title
// of up to 75 and a due time), by which a snapshot reserves its room.
constexpr std::size_t kTypicalTask = 192;
constexpr std::size_t kTypicalNote = 320;

}  // namespace

std::expected<VondrelWidgetSnapshot, DecodingError> decodeSnapshot(json::Input json) {
  // The document's own members are strings of their own; only its lists keep texts in a store.
  TextStore noTexts;
  return json::readDocument<VondrelWidgetSnapshot>(json, [&](Object root, VondrelWidgetSnapshot& snapshot) {
    return SnapshotMembers::read(root, Path{}, noTexts, snapshot);
  });
}

std::expected<VondrelWidgetCommand, DecodingError> decodeCommand(json::Input json) {
  TextStore noTexts;
  return json::readDocument<VondrelWidgetCommand>(json, [&](Object root, VondrelWidgetCommand& command) {
    return CommandMembers::read(root, Path{}, noTexts, command);
  });
}

std::string encodeSnapshot(const VondrelWidgetSnapshot& snapshot) {
  // Room for typical records at once, judged by their number, so the buffer is not copied as it
  // grows; summing their sizes first would read every record twice. Larger records make it grow.
  std::size_t size = 128 + snapshot.generatedAt.size() + snapshot.language.size() + snapshot.tasks.size() * kTypicalTask;
  if (snapshot.notes) size += snapshot.notes->size() * kTypicalNote;
  json::Writer out;
  out.reserve(size);
  SnapshotMembers::write(out, snapshot);
  return std::move(out).take();
}

std::string encodeCommand(const VondrelWidgetCommand& command) {
  json::Writer out;
  CommandMembers::write(out, command);
  return std::move(out).take();
}

std::string encodeCommands(std::span<const VondrelWidgetCommand> commands) {
  json::Writer out;
  out.beginArray();
  for (const auto& command : commands) CommandMembers::write(out, command);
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
