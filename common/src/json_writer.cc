#include "common/json_writer.h"

#include <simdjson.h>
#include <unicode/utf8.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vondrel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Escape table for ASCII: 0 copies the byte, 'u' writes \u00XX, anything else follows a backslash.
constexpr auto kEscapes = [] {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table[0x7f] = 0;
  return table;
}();

void appendEscapedAscii(std::string& out, unsigned char c) {
  const char escape = kEscapes[c];
  out += '\\';
  if (escape == 'u') {
    out += "u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  } else {
    out += escape;
  }
}

// Appends valid UTF-8, escaping only ASCII; runs of plain bytes are copied at once.
void appendValid(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && kEscapes[c] != 0) {
      out.append(text.data() + run, i - run);
      appendEscapedAscii(out, c);
      run = i + 1;
    }
  }
  out.append(text.data() + run, text.size() - run);
}

// Replaces each maximal ill-formed subsequence with U+FFFD, as Unicode recommends.
void appendRepaired(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 cp;
    U8_NEXT_OR_FFFD(bytes, i, length, cp);
    if (cp < 0x80) {
      if (kEscapes[cp] != 0) {
        appendEscapedAscii(out, static_cast<unsigned char>(cp));
      } else {
        out += static_cast<char>(cp);
      }
    } else if (cp == 0xFFFD) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
  }
}

// A mask whose lowest set bit lies in the first of the 8 bytes of `word` (in memory order) that
// is a control character, '"', '\\' or '/' (all escaped) or lies outside ASCII; 0 when the 8
// bytes are copied as they are. Bits above the lowest may be set falsely.
constexpr std::uint64_t attention(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const auto zeroBytes = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
  return (word & highs) | control | zeroBytes(word ^ (ones * '"')) | zeroBytes(word ^ (ones * '\\')) |
         zeroBytes(word ^ (ones * '/'));
}
static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");

// Appends `text` escaped, copying its bytes outside ASCII unchecked; sets `nonAscii` when there
// were any. Eight bytes at a time are skipped up to the first that needs a look.
void appendEscapedUnchecked(std::string& out, std::string_view text, bool& nonAscii) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, sizeof word);
      const std::uint64_t mask = attention(word);
      if (mask == 0) {
        p += 8;
        continue;
      }
      p += std::countr_zero(mask) / 8;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      nonAscii = true;
    } else if (kEscapes[c] != 0) {
      out.append(run, static_cast<std::size_t>(p - run));
      appendEscapedAscii(out, c);
      run = p + 1;
    }
    ++p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

// `text` with each maximal ill-formed subsequence replaced by U+FFFD. ASCII bytes are always
// well-formed and end any ill-formed sequence, so repairing the finished text repairs each string
// in it exactly as repairing the strings one by one would.
std::string repaired(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  while (i < length) {
    const std::int64_t start = i;
    UChar32 cp;
    U8_NEXT_OR_FFFD(bytes, i, length, cp);
    if (cp == 0xFFFD && !(i - start == 3 && text.compare(static_cast<std::size_t>(start), 3, "\xEF\xBF\xBD") == 0)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  if (simdjson::validate_utf8(text.data(), text.size())) {
    appendValid(out, text);
  } else {
    appendRepaired(out, text);
  }
  out += '"';
}

void Writer::finish() const {
  if (!unchecked_) return;
  unchecked_ = false;
  if (!simdjson::validate_utf8(out_.data(), out_.size())) out_ = repaired(out_);
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
  } else if (needComma_) {
    out_ += ',';
  }
  needComma_ = true;
}

Writer& Writer::beginObject() {
  beforeValue();
  out_ += '{';
  needComma_ = false;
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_ += '[';
  needComma_ = false;
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  if (needComma_) out_ += ',';
  out_ += '"';
  appendEscapedUnchecked(out_, name, unchecked_);
  out_ += "\":";
  afterKey_ = true;
  needComma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  beforeValue();
  out_ += '"';
  appendEscapedUnchecked(out_, text, unchecked_);
  out_ += '"';
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  beforeValue();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
  return *this;
}

Writer& Writer::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

template <typename Float>
void Writer::floating(Float value) {
  if (!std::isfinite(value)) {
    failed_ = true;
    return;
  }
  beforeValue();
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

Writer& Writer::number(double value) {
  floating(value);
  return *this;
}

Writer& Writer::number(float value) {
  floating(value);
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  beforeValue();
  out_ += json;
  unchecked_ = true;
  return *this;
}

}  // namespace vondrel::json
