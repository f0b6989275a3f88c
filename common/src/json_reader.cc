#include "common/json_reader.h"

#include <algorithm>
#include <array>
#include <span>

namespace vondrel::json {
namespace {

using simdjson::dom::element_type;

const char* describeType(Element value) {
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

// The first name that `names` holds twice, if any; `names` may be reordered.
std::optional<std::string_view> repeatedName(std::span<std::string_view> names) {
  constexpr std::size_t kCompareAllUpTo = 16;
  if (names.size() <= kCompareAllUpTo) {
    for (std::size_t i = 1; i < names.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (names[i] == names[j]) return names[i];
      }
    }
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  const auto repeated = std::adjacent_find(names.begin(), names.end());
  if (repeated == names.end()) return std::nullopt;
  return *repeated;
}

// The member names of `object`; objects of up to 16 members, the records', need no allocation.
class MemberNames {
 public:
  explicit MemberNames(Object object) {
    const std::size_t count = object.size();
    if (count > small_.size()) large_.reserve(count);
    for (const auto field : object) {
      if (count > small_.size()) {
        large_.push_back(field.key);
      } else {
        small_[size_++] = field.key;
      }
    }
  }
  std::span<std::string_view> all() {
    return large_.empty() ? std::span<std::string_view>(small_.data(), size_) : std::span<std::string_view>(large_);
  }

 private:
  std::array<std::string_view, 16> small_;
  std::size_t size_ = 0;
  std::vector<std::string_view> large_;
};

// Fails on the first object, at any depth, that has a member name twice (names compared after
// unescaping): readers disagree on which of the two counts, so such a document means different
// things to different programs. The depth is bounded by the parser's own limit.
std::expected<void, ReadError> refuseRepeatedNames(Element value, const Path& path) {
  if (value.is_array()) {
    const simdjson::dom::array items = value.get_array().value_unsafe();
    std::size_t index = 0;
    for (const Element item : items) {
      const Path itemPath = path.element(index++);
      if (item.is_array() || item.is_object()) {
        if (auto checked = refuseRepeatedNames(item, itemPath); !checked) return checked;
      }
    }
    return {};
  }
  if (!value.is_object()) return {};
  const Object object = value.get_object().value_unsafe();
  MemberNames names(object);
  if (const auto repeated = repeatedName(names.all())) return failure(path.child(*repeated), "member name appears more than once");
  for (const auto field : object) {
    if (field.value.is_array() || field.value.is_object()) {
      if (auto checked = refuseRepeatedNames(field.value, path.child(field.key)); !checked) return checked;
    }
  }
  return {};
}

}  // namespace

std::string Path::render() const {
  std::string text = parent ? parent->render() : std::string();
  if (isIndex) {
    text += '[' + std::to_string(index) + ']';
  } else if (!member.empty()) {
    if (!text.empty()) text += '.';
    text += member;
  }
  return text;
}

std::unexpected<ReadError> failure(const Path& path, std::string reason) {
  return std::unexpected(ReadError{path.render(), std::move(reason)});
}

std::unexpected<ReadError> wrongType(const Path& path, const char* expected, Element found) {
  return failure(path, std::string("expected ") + expected + ", found " + describeType(found));
}

Read<Object> parseObject(simdjson::dom::parser& parser, std::string_view text) {
  Element root;
  if (const auto error = parser.parse(text.data(), text.size()).get(root); error != simdjson::SUCCESS) {
    return std::unexpected(ReadError{"", std::string("not JSON: ") + simdjson::error_message(error)});
  }
  if (auto unique = refuseRepeatedNames(root, Path{}); !unique) return std::unexpected(std::move(unique.error()));
  return as<Object>(root, Path{});
}

Read<Element> required(Object parent, const Path& path) {
  Element value;
  if (parent.at_key(path.member).get(value) != simdjson::SUCCESS) return failure(path, "missing");
  return value;
}

std::optional<Element> optional(Object parent, const Path& path) {
  Element value;
  if (parent.at_key(path.member).get(value) != simdjson::SUCCESS || value.is_null()) return std::nullopt;
  return value;
}

template <>
Read<std::string> as<std::string>(Element value, const Path& path) {
  if (!value.is_string()) return wrongType(path, "a string", value);
  return std::string(value.get_string().value_unsafe());
}

template <>
Read<bool> as<bool>(Element value, const Path& path) {
  if (!value.is_bool()) return wrongType(path, "a boolean", value);
  return value.get_bool().value_unsafe();
}

template <>
Read<std::int64_t> as<std::int64_t>(Element value, const Path& path) {
  switch (value.type()) {
    case element_type::INT64: return value.get_int64().value_unsafe();
    case element_type::UINT64: return failure(path, "expected an integer, found one outside the signed 64-bit range");
    case element_type::DOUBLE: return failure(path, "expected an integer, found a number with a fraction or exponent");
    default: return wrongType(path, "an integer", value);
  }
}

template <>
Read<Object> as<Object>(Element value, const Path& path) {
  if (!value.is_object()) return wrongType(path, "an object", value);
  return value.get_object().value_unsafe();
}

}  // namespace vondrel::json
