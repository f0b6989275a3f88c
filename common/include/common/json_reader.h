// Strict reading of JSON records, shared by every component that decodes a document.
//
// The value must be an object; member names are case-sensitive; members a record does not read
// are ignored; a required member that is absent, null or of another JSON type fails; an optional
// member that is absent or null is none; strings, booleans and integers are never converted into
// one another; integers must fit in 64 signed bits; one bad element fails its whole array; no
// object may name a member twice. A failure names the member as a path ("tasks[1].priority")
// and the reason.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

using Element = simdjson::dom::element;
using Object = simdjson::dom::object;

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
// "expected EXPECTED, found a string" and the like.
std::unexpected<ReadError> wrongType(const Path& path, const char* expected, Element found);

// Parses `text` with `parser` and gives its top-level object; the elements read from it live
// until `parser` parses again. A document with a member name twice in any object, at any depth,
// fails, naming that member.
Read<Object> parseObject(simdjson::dom::parser& parser, std::string_view text);

// A member that must be there (null is there: the type check that follows refuses it).
Read<Element> required(Object parent, const Path& path);
// A member that may be absent or null: none then.
std::optional<Element> optional(Object parent, const Path& path);

// One value as a type: std::string, bool, std::int64_t or Object.
template <typename T>
Read<T> as(Element value, const Path& path);
template <>
Read<std::string> as<std::string>(Element value, const Path& path);
template <>
Read<bool> as<bool>(Element value, const Path& path);
template <>
Read<std::int64_t> as<std::int64_t>(Element value, const Path& path);
template <>
Read<Object> as<Object>(Element value, const Path& path);

// Reads every element of an array with `readElement(Element, const Path&)`; the first bad one
// fails the whole array.
template <typename T, typename ReadElement>
Read<std::vector<T>> array(Element value, const Path& path, ReadElement readElement) {
  if (!value.is_array()) return wrongType(path, "an array", value);
  const auto items = value.get_array().value_unsafe();
  std::vector<T> read;
  read.reserve(items.size());
  std::size_t index = 0;
  for (const Element item : items) {
    const Path itemPath = path.element(index++);
    auto record = readElement(item, itemPath);
    if (!record) return std::unexpected(std::move(record.error()));
    read.push_back(std::move(*record));
  }
  return read;
}

// An array that must be a list of `T`.
template <typename T>
Read<std::vector<T>> arrayOf(Element value, const Path& path) {
  return array<T>(value, path, [](Element item, const Path& itemPath) { return as<T>(item, itemPath); });
}

template <typename T>
Read<T> required(Object parent, const Path& path) {
  auto value = required(parent, path);
  if (!value) return std::unexpected(std::move(value.error()));
  return as<T>(*value, path);
}

template <typename T>
Read<std::optional<T>> optional(Object parent, const Path& path) {
  const auto value = optional(parent, path);
  if (!value) return std::optional<T>();
  auto read = as<T>(*value, path);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<T>(std::move(*read));
}

}  // namespace vondrel::json

// Assigns the value of a read to `target`, or returns its error from the enclosing function.
#define VONDREL_READ_INTO(target, expression)                    \
  do {                                                           \
    auto read_ = (expression);                                   \
    if (!read_) return std::unexpected(std::move(read_.error())); \
    target = std::move(*read_);                                  \
  } while (false)
