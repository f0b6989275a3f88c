// Compact JSON writer with the writing rules every component shares.
//
// Output is compact (no whitespace), members appear in the order they are written, the solidus
// is written as "\/", control characters are escaped, other characters are written as UTF-8
// unescaped, and bytes that are not valid UTF-8 become U+FFFD, so the output is always valid.
// Numbers take the shortest decimal form that reads back as the same value of their precision
// ("0", not "0.0"; exponent form for very small or very large magnitudes).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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

 private:
  void beforeValue();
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

// Appends `text` as a quoted JSON string by the rules above.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace vondrel::json
