// Strict reading of JSON records, shared by every component that decodes a document.
//
// The value must be an object; member names are case-sensitive; members a record does not read
// are ignored (but must still be valid JSON); a required member that is absent, null or of another
// JSON type fails; an optional member that is absent or null is none; strings, booleans and
// integers are never converted into one another; integers must fit in 64 signed bits; one bad
// element fails its whole array; no object may name a member twice. A failure names the member as
// a path ("tasks[1].priority") and the reason.
//
// A document is read in one pass over simdjson's on-demand parser: each object's members are
// visited once, in document order, and records are built as they go. When a document fails, the
// fault reported is the one a whole-document check ranks first: not JSON, then a repeated member
// name (in document order), then the first member in each record's own order that is missing or
// wrong.
#pragma once

#include <simdjson.h>

#include "common/text.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vondrel::json {

// Why a document did not read: the member that failed, as a path such as "tasks[1].priority"
// (empty for the document itself), and the reason ("missing", "expected an integer, found a
// string", "not JSON: ...").
struct ReadError {
  std::string member;
  std::string reason;

  std::string describe() const { return member.empty() ? reason : member + ": " + reason; }
};

template <typename T>
using Read = std::expected<T, ReadError>;
// A read into a target given by the caller: nothing, or why it failed.
using Checked = std::expected<void, ReadError>;

using Value = simdjson::ondemand::value;
using Object = simdjson::ondemand::object;

// Where a value sits in the document; rendered as text only when a read fails. A path refers
// to its parent, so it lives no longer than the path it was made from.
struct Path {
  const Path* parent = nullptr;
  std::string_view member;
  std::size_t index = 0;
  bool isIndex = false;

  std::string render() const;
  Path child(std::string_view name) const { return Path{this, name, 0, false}; }
  Path element(std::size_t position) const { return Path{this, {}, position, true}; }
};

std::unexpected<ReadError> failure(const Path& path, std::string reason);
// "not JSON: ..." with simdjson's wording of `error`.
std::unexpected<ReadError> notJson(simdjson::error_code error);
// "expected EXPECTED, found a string" and the like; `found` is not consumed.
std::unexpected<ReadError> wrongType(const Path& path, const char* expected, Value& found);

namespace detail {
// The failures of the reads below, out of line so the reads stay small enough to inline.
std::unexpected<ReadError> notAnInteger(Value& value, const Path& path);
}  // namespace detail

// One value into its type: std::string, bool, std::int64_t or double.
inline Checked read(Value& value, const Path& path, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return wrongType(path, "a string", value);
  out.assign(text);
  return {};
}
inline Checked read(Value& value, const Path& path, bool& out) {
  if (value.get_bool().get(out) != simdjson::SUCCESS) return wrongType(path, "a boolean", value);
  return {};
}
inline Checked read(Value& value, const Path& path, std::int64_t& out) {
  if (value.get_int64().get(out) == simdjson::SUCCESS) return {};
  return detail::notAnInteger(value, path);
}
// A number, integer or not, into a double.
inline Checked read(Value& value, const Path& path, double& out) {
  if (value.get_double().get(out) != simdjson::SUCCESS) return wrongType(path, "a number", value);
  return {};
}
// A string into a text that borrows from `store` (see common/text.h).
inline Checked read(Value& value, const Path& path, Text& out, TextStore& store) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return wrongType(path, "a string", value);
  store.keep(text, out);
  return {};
}
// A value that must be an object.
inline Checked read(Value& value, const Path& path, Object& out) {
  if (value.get_object().get(out) != simdjson::SUCCESS) return wrongType(path, "an object", value);
  return {};
}

template <typename T, typename... Context>
Checked read(Value& value, const Path& path, std::optional<T>& out, Context&... context);
template <typename T>
Checked read(Value& value, const Path& path, std::vector<T>& out);

// A value that may be null: none then. The value is read in place (a text that borrows from a
// store must not be moved), with `context` (such as that store) handed on to its read; a failed
// read fails the whole document, so what it leaves in `out` is never used.
template <typename T, typename... Context>
Checked read(Value& value, const Path& path, std::optional<T>& out, Context&... context) {
  bool isNull = false;
  if (const auto error = value.is_null().get(isNull); error != simdjson::SUCCESS) return notJson(error);
  if (isNull) {
    out.reset();
    return {};
  }
  return read(value, path, out.emplace(), context...);
}

// The bytes of the document from `value` to its end, or 0 when that cannot be told: a bound on
// how much an array there can hold.
std::size_t bytesToEnd(Value& value);

// Reads every element of an array into `out` (a std::vector or RecordList) with
// `readElement(Value, const Path&, Element&)`; the first bad one fails the whole array. `room`
// elements are reserved when the first one arrives, so a caller that knows a bound saves the list
// growing element by element.
template <typename List, typename ReadElement>
Checked readArray(Value& value, const Path& path, List& out, ReadElement readElement, std::size_t room = 0) {
  simdjson::ondemand::array items;
  if (value.get_array().get(items) != simdjson::SUCCESS) return wrongType(path, "an array", value);
  out.clear();
  std::size_t index = 0;
  for (auto item : items) {
    if (const auto error = item.error(); error != simdjson::SUCCESS) return notJson(error);
    if (index == 0) out.reserve(room);
    Value& element = item.value_unsafe();
    const Path itemPath = path.element(index++);
    if (auto status = readElement(element, itemPath, out.emplace_back()); !status) return status;
  }
  return {};
}

// An array that must be a list of `T`.
template <typename T>
Checked read(Value& value, const Path& path, std::vector<T>& out) {
  return readArray(value, path, out, [](Value& item, const Path& itemPath, T& element) { return read(item, itemPath, element); });
}

namespace detail {

// Checks a member the record does not read: valid JSON throughout and no object in it with a
// member name twice.
Checked skipUnknown(Value& value, const Path& path);

// Member names of one object that no record reads, to find one that appears twice. Records
// seldom meet any, so nothing is set up until the first.
class UnknownNames {
 public:
  void add(std::string_view name) { names_.push_back(name); }
  // One of the names added twice, if any; sorts them, so wide objects stay cheap.
  std::optional<std::string_view> repeated();

 private:
  std::vector<std::string_view> names_;
};

}  // namespace detail

// The member names a record reads, prepared at compile time so that a key is matched against a
// name with two 8-byte compares instead of a call to memcmp.
template <std::size_t N>
struct Names {
  static_assert(N <= 32);
  std::array<std::string_view, N> names{};
  std::array<std::array<std::uint64_t, 2>, N> words{};  // a name's first 16 bytes, little-endian
  std::array<std::array<std::uint64_t, 2>, N> masks{};  // the bytes of `words` the name fills

  constexpr Names(const std::array<std::string_view, N>& list) : names(list) {
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t j = 0; j < list[i].size() && j < 16; ++j) {
        words[i][j / 8] |= std::uint64_t{static_cast<unsigned char>(list[i][j])} << (8 * (j % 8));
        masks[i][j / 8] |= std::uint64_t{0xff} << (8 * (j % 8));
      }
    }
  }
  constexpr const std::string_view& operator[](std::size_t index) const { return names[index]; }

  // Whether the key whose raw (still escaped) text starts at `key` is names[index] written
  // without escapes. The key lies in a padded document, so 16 bytes past its start can be read.
  bool rawKeyIs(const char* key, std::size_t index) const {
    const std::string_view name = names[index];
    if constexpr (std::endian::native == std::endian::little) {
      if (name.size() <= 16) {
        std::uint64_t low;
        std::uint64_t high;
        std::memcpy(&low, key, 8);
        std::memcpy(&high, key + 8, 8);
        return (low & masks[index][0]) == words[index][0] && (high & masks[index][1]) == words[index][1] && key[name.size()] == '"';
      }
    }
    return std::memcmp(key, name.data(), name.size()) == 0 && key[name.size()] == '"';
  }
};

// Reads the members of `object` in one pass. A member named in `names` is handed to
// `readMember(index, Value, const Path&)`; other members are checked and skipped. Bit i of
// `required` makes names[i] required. Of several failures, the member earliest in `names`
// wins, as if the record read its members in that order.
template <std::size_t N, typename ReadMember>
Checked members(Object object, const Path& path, const Names<N>& names, std::uint32_t required, ReadMember readMember) {
  std::uint32_t seen = 0;
  std::size_t failedAt = N;  // rank of `failed`, N for none
  Checked failed;
  detail::UnknownNames unknown;
  std::size_t next = 0;
  for (auto member : object) {
    // The field is used where the iterator made it: copying it out costs a stall per member.
    if (const auto error = member.error(); error != simdjson::SUCCESS) return notJson(error);
    simdjson::ondemand::field& field = member.value_unsafe();
    // Members mostly come in the record's order: the search starts after the last one found,
    // on the key's raw bytes; a key with escapes is unescaped only when no name matched raw.
    const char* const key = field.key().raw();
    std::size_t index = N;
    for (std::size_t step = 0; step < N; ++step) {
      const std::size_t candidate = next + step < N ? next + step : next + step - N;
      if (names.rawKeyIs(key, candidate)) {
        index = candidate;
        break;
      }
    }
    std::string_view name;
    if (index == N) {
      if (const auto error = field.unescaped_key().get(name); error != simdjson::SUCCESS) return notJson(error);
      index = 0;
      while (index < N && names[index] != name) ++index;
    } else {
      next = index + 1 < N ? index + 1 : 0;
    }
    if (index == N) {
      unknown.add(name);
      if (failedAt == N) {
        if (auto status = detail::skipUnknown(field.value(), path.child(name)); !status) return status;
      }
      continue;
    }
    const std::uint32_t bit = std::uint32_t{1} << index;
    if (seen & bit) return failure(path.child(names[index]), "member name appears more than once");
    seen |= bit;
    if (index >= failedAt) continue;
    if (auto status = readMember(index, field.value(), path.child(names[index])); !status) {
      failed = std::move(status);
      failedAt = index;
    }
  }
  if (const auto twice = unknown.repeated()) return failure(path.child(*twice), "member name appears more than once");
  if (const std::uint32_t missing = required & ~seen; missing != 0) {
    const auto first = static_cast<std::size_t>(std::countr_zero(missing));
    if (first < failedAt) return failure(path.child(names[first]), "missing");
  }
  return failed;
}

// The spare capacity a std::string needs after its text to be read without a copy.
inline constexpr std::size_t readPadding = simdjson::SIMDJSON_PADDING;

// A document's text and how many bytes may be read from its start. simdjson reads a little past
// the end of the text; a std::string with that much spare capacity is read in place, any other
// text is copied into a padded buffer first.
struct Input {
  std::string_view text;
  std::size_t readable = 0;

  Input(std::string_view text_) : text(text_) {}
  Input(const char* text_) : text(text_) {}
  Input(const std::string& text_) : text(text_), readable(text_.capacity()) {}
};

// Reads whole documents; keeps its buffers between them, so one per thread serves every read.
class DocumentReader {
 public:
  // Reads `input`, whose top-level value must be an object, with `readRoot(Object) -> Checked`.
  // The values handed out live until the next read.
  template <typename ReadRoot>
  Checked read(Input input, ReadRoot readRoot) {
    Object root;
    Checked status = begin(input, root);
    if (status) status = readRoot(root);
    return finish(input.text, std::move(status));
  }

  // The reader of the calling thread.
  static DocumentReader& forThisThread();
  // The bytes from `at` to the end of the document being read; 0 for a place outside it.
  std::size_t bytesAfter(const char* at) const {
    return at >= start_ && at <= end_ ? static_cast<std::size_t>(end_ - at) : 0;
  }

 private:
  Checked begin(Input input, Object& root);
  // Refuses trailing content; on failure, ranks the fault against a whole-document check.
  Checked finish(std::string_view text, Checked status);

  simdjson::ondemand::parser parser_;
  simdjson::ondemand::document document_;
  std::string padded_;  // a copy of text without room after it, and simdjson's padding
  const char* start_ = nullptr;  // the text being read, where the parser reads it
  const char* end_ = nullptr;
};

// Reads `input` into a new `T` with `readRoot(Object, T&) -> Checked`, on this thread's reader.
template <typename T, typename ReadRoot>
Read<T> readDocument(Input input, ReadRoot readRoot) {
  T record{};
  auto status = DocumentReader::forThisThread().read(input, [&](Object root) { return readRoot(root, record); });
  if (!status) return std::unexpected(std::move(status.error()));
  return record;
}

}  // namespace vondrel::json
