// Compact JSON writer with the writing rules every component shares.
//
// Output is compact (no whitespace), members appear in the order they are written, the solidus
// is written as "\/", control characters are escaped, other characters are written as UTF-8
// unescaped, and bytes that are not valid UTF-8 become U+FFFD, so the output is always valid.
// Numbers take the shortest decimal form that reads back as the same value of their precision
// ("0", not "0.0"; exponent form for very small or very large magnitudes).
#pragma once

#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/text.h"

namespace vondrel::json {

class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  // Names the next member of the enclosing object.
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& integer(std::int64_t value);
  Writer& boolean(bool value);
  // Shortest round-trip form of a double or a float. A non-finite value cannot be written:
  // it marks the writer failed and writes nothing.
  Writer& number(double value);
  Writer& number(float value);
  // Appends text that is already one complete JSON value.
  Writer& raw(std::string_view json);

  // True once a value could not be written; the text is then incomplete.
  bool failed() const { return failed_; }
  const std::string& text() const {
    finish();
    return out_;
  }
  std::string take() && {
    finish();
    return std::move(out_);
  }
  // Makes room for `bytes` more bytes of text at once.
  void reserve(std::size_t bytes);

  // The most bytes the contents of a string of `size` bytes take once escaped (a control
  // character becomes six), with 16 bytes to spare for whole-block copies.
  static constexpr std::size_t escapedBound(std::size_t size) { return 6 * size + 16; }
  static constexpr std::size_t kIntegerBound = 20;  // "-9223372036854775808"
  static constexpr std::size_t kBooleanBound = 5;   // "false"

  class Block;
  // Starts one value (an array element or a member's value) written in pieces as a Block, in
  // room for `bound` bytes reserved now: the sizes of its fragments plus the bounds above for each
  // string, integer and boolean. The writer is not used again until the block is gone.
  Block block(std::size_t bound);

 private:
  // Writes the comma that separates this value from the one before it, unless it follows a key.
  void beforeValue() {
    if (afterKey_) {
      afterKey_ = false;
    } else if (needComma_) {
      put(',');
    }
    needComma_ = true;
  }
  // At least `bytes` writable bytes after the text so far.
  char* room(std::size_t bytes) {
    if (out_.size() - used_ < bytes) grow(bytes);
    return out_.data() + used_;
  }
  void grow(std::size_t bytes);
  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
  }
  template <typename Float>
  void floating(Float value);
  // Texts are copied unchecked as they are written; the finished text is checked for UTF-8 once,
  // in one pass, only when a byte outside ASCII was written, and repaired only when it fails.
  void finish() const;

  mutable std::string out_;  // the text in its first used_ bytes; the rest is room not yet written
  mutable std::size_t used_ = 0;
  mutable bool unchecked_ = false;  // a byte outside ASCII was written since the last check
  bool needComma_ = false;
  bool afterKey_ = false;
  bool failed_ = false;
};

// One value written in pieces into room reserved for it at once: constant fragments that are
// already JSON (member names with their quotes, colons and commas), escaped string contents,
// integers and booleans. For records written many times over, so that their member names are not
// escaped again for each record and the room is checked once per record, not once per value.
class Writer::Block {
 public:
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    assert(to_ <= limit_);
    writer_.used_ = static_cast<std::size_t>(to_ - writer_.out_.data());
    if (nonAscii_) writer_.unchecked_ = true;
  }

  // Copies `json`, ASCII text already in JSON form such as `,"title":"`, as it is.
  template <std::size_t N>
  Block& fragment(const char (&json)[N]) {
    std::memcpy(to_, json, N - 1);
    to_ += N - 1;
    return *this;
  }
  // The contents of a string, escaped by the rules above, without its quotes.
  Block& escaped(std::string_view text);
  // The same for a text; one known to be valid UTF-8 is left out of the finished text's check.
  Block& escaped(const Text& text);
  Block& integer(std::int64_t value) {
    to_ = std::to_chars(to_, to_ + kIntegerBound, value).ptr;
    return *this;
  }
  Block& boolean(bool value) {
    // Five bytes either way: "true" with its terminating zero, which the next piece overwrites.
    std::memcpy(to_, value ? "true" : "false", kBooleanBound);
    to_ += value ? 4 : 5;
    return *this;
  }

 private:
  friend class Writer;
  Block(Writer& writer, char* to, std::size_t bound) : writer_(writer), to_(to), limit_(to + bound) {}

  Writer& writer_;
  char* to_;
  [[maybe_unused]] char* const limit_;  // the end of the room reserved, checked in debug builds
  bool nonAscii_ = false;
};

inline Writer::Block Writer::block(std::size_t bound) {
  beforeValue();
  return Block(*this, room(bound), bound);
}

// Appends `text` as a quoted JSON string by the rules above.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace vondrel::json
