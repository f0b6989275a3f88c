/*
 * Reads JSON with simdjson's on-demand parser, which checks values only as they are read, and
 * turns failures into a path and a reason. A read runs from begin, which hands out the root
 * object, to finish, which takes the read's status. The first fault met while reading may not be
 * the most basic one, so finish parses a failed text again in full and lets faults of the whole
 * document outrank it. The on-demand reader is shared by all code on a thread, so a second begin
 * there replaces the document that earlier values point into.
 */
#include "common/json_reader.h"

#include <algorithm>
#include <span>

#include "common/diagnostic_text.h"

namespace vondrel::json {
namespace {

using simdjson::dom::element_type;
using simdjson::ondemand::json_type;
using simdjson::ondemand::number_type;

// type() looks only at the first character and consumes nothing, so a malformed value such as
// `tru` is still called a boolean.
const char* describeType(Value& value) {
  json_type type;
  if (value.type().get(type) != simdjson::SUCCESS) return "an unknown value";
  switch (type) {
    case json_type::null: return "null";
    case json_type::boolean: return "a boolean";
    case json_type::string: return "a string";
    case json_type::array: return "an array";
    case json_type::object: return "an object";
    case json_type::number: return "a number";
  }
  return "an unknown value";
}

const char* describeType(simdjson::dom::element value) {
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
  // Comparing all pairs costs at most 120 comparisons for 16 names and keeps their order. The two
  // ways can name different repeats: for b, a, b, a this one gives b, whose second use comes
  // first, while sorting would give a.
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
  explicit MemberNames(simdjson::dom::object object) {
    // This count alone picks the storage for all names. small_ is filled without a bounds check,
    // which holds because size() counts a repeated member each time it appears.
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
  // The span points into this object, and sorting through it reorders the stored names.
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
std::expected<void, ReadError> refuseRepeatedNames(simdjson::dom::element value, const Path& path) {
  if (value.is_array()) {
    const simdjson::dom::array items = value.get_array().value_unsafe();
    std::size_t index = 0;
    for (const simdjson::dom::element item : items) {
      // A path refers to its parent instead of copying it, so itemPath has to outlive the
      // recursive call below.
      const Path itemPath = path.element(index++);
      if (item.is_array() || item.is_object()) {
        if (auto checked = refuseRepeatedNames(item, itemPath); !checked) return checked;
      }
    }
    return {};
  }
  if (!value.is_object()) return {};
  const simdjson::dom::object object = value.get_object().value_unsafe();
  MemberNames names(object);
  // An object's own names are checked before its members are entered, so in
  // {"a":{"x":1,"x":2},"b":1,"b":2} the repeated b is reported, not the x that comes earlier in
  // the text.
  if (const auto repeated = repeatedName(names.all())) return failure(path.child(*repeated), "member name appears more than once");
  for (const auto field : object) {
    if (field.value.is_array() || field.value.is_object()) {
      if (auto checked = refuseRepeatedNames(field.value, path.child(field.key)); !checked) return checked;
    }
  }
  return {};
}

// The fault of a failed document that a whole-document check ranks before `fault`: not JSON,
// then a repeated member name, then a top-level value that is not an object. Runs only once a
// read has failed, so it may take the time of a full parse.
ReadError rankedFault(std::string_view text, ReadError fault) {
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (const auto error = parser.parse(text.data(), text.size()).get(root); error != simdjson::SUCCESS) {
    return ReadError{"", std::string("not JSON: ") + simdjson::error_message(error)};
  }
  // Repeats come before the root's type: [{"a":1,"a":2}] fails for the repeated a, not for being
  // an array.
  if (auto unique = refuseRepeatedNames(root, Path{}); !unique) return std::move(unique.error());
  if (!root.is_object()) return ReadError{"", std::string("expected an object, found ") + describeType(root)};
  return fault;
}

}  // namespace

std::size_t bytesToEnd(Value& value) {
  // The token's text starts where the value does and lies in the parser's copy of the document.
  return DocumentReader::forThisThread().bytesAfter(value.raw_json_token().data());
}

// Renders the parents first, so member a, element 2, member b gives a[2].b when inputText leaves
// the names unchanged. The root gives an empty text, and a member with an empty name adds nothing.
std::string Path::render() const {
  std::string text = parent ? parent->render() : std::string();
  if (isIndex) {
    text += '[' + std::to_string(index) + ']';
  } else if (!member.empty()) {
    if (!text.empty()) text += '.';
    text += diagnostic::inputText(member);
  }
  return text;
}

// The path becomes text only here, so successful reads never pay for it and the error keeps no
// reference to the chain of paths.
std::unexpected<ReadError> failure(const Path& path, std::string reason) {
  return std::unexpected(ReadError{path.render(), std::move(reason)});
}

std::unexpected<ReadError> notJson(simdjson::error_code error) {
  return std::unexpected(ReadError{"", std::string("not JSON: ") + simdjson::error_message(error)});
}

std::unexpected<ReadError> wrongType(const Path& path, const char* expected, Value& found) {
  return failure(path, std::string("expected ") + expected + ", found " + describeType(found));
}

namespace detail {

std::unexpected<ReadError> notAnInteger(Value& value, const Path& path) {
  json_type type;
  if (const auto error = value.type().get(type); error != simdjson::SUCCESS) return notJson(error);
  if (type != json_type::number) return wrongType(path, "an integer", value);
  number_type kind;
  if (const auto error = value.get_number_type().get(kind); error != simdjson::SUCCESS) return notJson(error);
  // simdjson reports an integer as unsigned only when it is too large for int64, so
  // 9223372036854775808 takes the first case. 1.0 and 1e3 take the second, although their values
  // are whole.
  switch (kind) {
    case number_type::unsigned_integer: return failure(path, "expected an integer, found one outside the signed 64-bit range");
    case number_type::floating_point_number: return failure(path, "expected an integer, found a number with a fraction or exponent");
    default: return notJson(simdjson::NUMBER_ERROR);
  }
}

// With more than 16 names this sorts names_ in place, so their document order is lost.
std::optional<std::string_view> UnknownNames::repeated() {
  if (names_.size() < 2) return std::nullopt;
  return repeatedName(names_);
}

// Reads an unwanted value to its innermost parts instead of letting the parser jump over it, since
// malformed content in skipped text would go unnoticed.
Checked skipUnknown(Value& value, const Path& path) {
  json_type type;
  if (const auto error = value.type().get(type); error != simdjson::SUCCESS) return notJson(error);
  switch (type) {
    case json_type::object: {
      Object object;
      if (const auto error = value.get_object().get(object); error != simdjson::SUCCESS) return notJson(error);
      static constexpr Names<0> kNoNames{std::array<std::string_view, 0>{}};
      return members(object, path, kNoNames, 0, [](std::size_t, Value&, const Path&) { return Checked(); });
    }
    case json_type::array: {
      simdjson::ondemand::array items;
      if (const auto error = value.get_array().get(items); error != simdjson::SUCCESS) return notJson(error);
      std::size_t index = 0;
      for (auto item : items) {
        // value_unsafe does no check of its own, so the item's error has to be ruled out first.
        if (const auto error = item.error(); error != simdjson::SUCCESS) return notJson(error);
        Value& element = item.value_unsafe();
        if (auto status = skipUnknown(element, path.element(index++)); !status) return status;
      }
      return {};
    }
    case json_type::string: {
      std::string_view text;
      // The text is dropped; unescaping it is what exposes a bad escape such as \q.
      if (const auto error = value.get_string().get(text); error != simdjson::SUCCESS) return notJson(error);
      return {};
    }
    case json_type::number: {
      simdjson::ondemand::number number;
      // Parsing the digits rejects forms such as 01 that type() accepts by their first character.
      if (const auto error = value.get_number().get(number); error != simdjson::SUCCESS) return notJson(error);
      return {};
    }
    case json_type::boolean: {
      bool flag;
      if (const auto error = value.get_bool().get(flag); error != simdjson::SUCCESS) return notJson(error);
      return {};
    }
    case json_type::null: {
      bool isNull = false;
      if (const auto error = value.is_null().get(isNull); error != simdjson::SUCCESS) return notJson(error);
      // type() has seen only the letter n, so a misspelt null ends here or in the error above.
      if (!isNull) return notJson(simdjson::N_ATOM_ERROR);
      return {};
    }
  }
  return notJson(simdjson::TAPE_ERROR);
}

}  // namespace detail

// Built on a thread's first call and kept until the thread ends, so its buffers are reused between
// documents without locking.
DocumentReader& DocumentReader::forThisThread() {
  thread_local DocumentReader reader;
  return reader;
}

Checked DocumentReader::begin(Input input, Object& root) {
  const std::string_view text = input.text;
  const char* data = text.data();
  std::size_t readable = input.readable;
  // `readable` counts from the start of the text. With enough room behind it the text is parsed
  // where it lies and must stay unchanged while its values are in use; otherwise it is copied.
  if (readable < text.size() + readPadding) {
    padded_.resize(text.size() + simdjson::SIMDJSON_PADDING);
    std::copy(text.begin(), text.end(), padded_.begin());
    // padded_ is reused, so without this the bytes of a longer earlier document could follow the
    // new text.
    std::fill(padded_.begin() + static_cast<std::ptrdiff_t>(text.size()), padded_.end(), '\0');
    data = padded_.data();
    readable = padded_.size();
  }
  // These bounds follow the buffer really parsed, copy or not, because token pointers lie in that
  // one.
  start_ = data;
  end_ = data + text.size();
  if (const auto error = parser_.iterate(data, text.size(), readable).get(document_); error != simdjson::SUCCESS) {
    return notJson(error);
  }
  if (const auto error = document_.get_object().get(root); error != simdjson::SUCCESS) {
    // Any failure gets this plain reason; finish refines it, so `[1]` is reported as an array and
    // `[1` as not JSON.
    return std::unexpected(ReadError{"", "expected an object"});
  }
  return {};
}

// `text` must be what begin was given, and the root object must have been read to its end, or its
// own remainder would count as trailing content.
Checked DocumentReader::finish(std::string_view text, Checked status) {
  // Once the root object is read, a location still inside the text is content after it.
  if (status && document_.current_location().error() != simdjson::OUT_OF_BOUNDS) status = notJson(simdjson::TRAILING_CONTENT);
  // A successful read skips the full parse, so repeated names must have been refused while members
  // were read.
  if (status) return status;
  return std::unexpected(rankedFault(text, std::move(status.error())));
}

}  // namespace vondrel::json
