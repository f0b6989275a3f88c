#include "common/json_writer.h"

#include <simdjson.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Nonzero when one of the 8 bytes of `word` is a control character, '"', '\\' or '/'.
constexpr std::uint64_t escapesIn8(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const auto zeroBytes = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t control = (word - ones * 0x20) & ~word & highs;
  return control | zeroBytes(word ^ (ones * '"')) | zeroBytes(word ^ (ones * '\\')) | zeroBytes(word ^ (ones * '/'));
}
static_assert(escapesIn8(0x6161616161616161ull) == 0 && escapesIn8(0x61616161612f6161ull) != 0);

#if defined(__SSE2__)
// A bit for each of the 16 bytes at `p` that is a control character, '"', '\\' or '/'; bytes
// outside ASCII are not flagged (they are copied as they are).
inline unsigned escapesIn16(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Unsigned "below 0x20": the minimum with 0x1f is the byte itself.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes);
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  const __m128i solidus = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('/'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(control, quote), _mm_or_si128(backslash, solidus))));
}
#endif

// The most bytes `text` takes once escaped, with room for the 16-byte copies below.
constexpr std::size_t escapedBound(std::size_t size) { return 6 * size + 16; }

// Writes `text` escaped at `to`, which has escapedBound(text.size()) bytes of room, copying
// bytes outside ASCII unchecked; sets `nonAscii` when there were any. Gives the end written.
// Blocks of 16 bytes are copied whole and kept up to the first byte that needs an escape.
char* writeEscapedUnchecked(char* to, std::string_view text, bool& nonAscii) {
  const char* p = text.data();
  const char* const end = p + text.size();
  bool wide = false;
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
    wide |= _mm_movemask_epi8(bytes) != 0;
    const unsigned mask = escapesIn16(p);
    if (mask == 0) {
      p += 16;
      to += 16;
      continue;
    }
    const int clean = std::countr_zero(mask);
    p += clean;
    to += clean;
    const auto c = static_cast<unsigned char>(*p++);
    *to++ = '\\';
    if (kEscapes[c] == 'u') {
      *to++ = 'u';
      *to++ = '0';
      *to++ = '0';
      *to++ = kHex[c >> 4];
      *to++ = kHex[c & 0xf];
    } else {
      *to++ = kEscapes[c];
    }
  }
  // The last 1 to 15 bytes: checked with loads that stay inside `text` (overlapping ones), and
  // copied at once when clean; otherwise the byte loop below takes them.
  if (p < end) {
    const auto rest = static_cast<std::size_t>(end - p);
    bool clean = false;
    if (text.size() >= 16) {
      const char* const last = end - 16;
      clean = (escapesIn16(last) >> (16 - rest)) == 0;
      wide |= (static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(last)))) >> (16 - rest)) != 0;
    } else if (rest >= 4) {
      std::uint64_t first = 0;
      std::uint64_t second = 0;
      if (rest >= 8) {
        std::memcpy(&first, p, 8);
        std::memcpy(&second, end - 8, 8);
      } else {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, end - 4, 4);
        first = second = low | (std::uint64_t{high} << 32);
      }
      clean = escapesIn8(first) == 0 && escapesIn8(second) == 0;
      wide |= ((first | second) & 0x8080808080808080ull) != 0;
    }
    if (clean) {
      std::memcpy(to, p, rest);
      to += rest;
      p = end;
    }
  }
#endif
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p++);
    if (c >= 0x80) {
      wide = true;
      *to++ = static_cast<char>(c);
    } else if (kEscapes[c] == 0) {
      *to++ = static_cast<char>(c);
    } else {
      *to++ = '\\';
      if (kEscapes[c] == 'u') {
        *to++ = 'u';
        *to++ = '0';
        *to++ = '0';
        *to++ = kHex[c >> 4];
        *to++ = kHex[c & 0xf];
      } else {
        *to++ = kEscapes[c];
      }
    }
  }
  if (wide) nonAscii = true;
  return to;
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
  out_.resize(used_);
  if (!unchecked_) return;
  unchecked_ = false;
  if (!simdjson::validate_utf8(out_.data(), out_.size())) {
    out_ = repaired(out_);
    used_ = out_.size();
  }
}

void Writer::grow(std::size_t bytes) {
  // Grown without filling: every byte is written before the text is handed out.
  const std::size_t size = std::max({out_.size() * 2, used_ + bytes, std::size_t{256}});
  out_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

void Writer::reserve(std::size_t bytes) { room(bytes); }

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
  } else if (needComma_) {
    put(',');
  }
  needComma_ = true;
}

Writer& Writer::beginObject() {
  beforeValue();
  put('{');
  needComma_ = false;
  return *this;
}

Writer& Writer::endObject() {
  put('}');
  needComma_ = true;
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  put('[');
  needComma_ = false;
  return *this;
}

Writer& Writer::endArray() {
  put(']');
  needComma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  char* to = room(escapedBound(name.size()) + 3);
  char* const start = to;
  if (needComma_) *to++ = ',';
  *to++ = '"';
  to = writeEscapedUnchecked(to, name, unchecked_);
  *to++ = '"';
  *to++ = ':';
  used_ += static_cast<std::size_t>(to - start);
  afterKey_ = true;
  needComma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  beforeValue();
  char* to = room(escapedBound(text.size()) + 2);
  char* const start = to;
  *to++ = '"';
  to = writeEscapedUnchecked(to, text, unchecked_);
  *to++ = '"';
  used_ += static_cast<std::size_t>(to - start);
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  beforeValue();
  char* to = room(24);
  used_ += static_cast<std::size_t>(std::to_chars(to, to + 24, value).ptr - to);
  return *this;
}

Writer& Writer::boolean(bool value) {
  beforeValue();
  put(value ? std::string_view("true") : std::string_view("false"));
  return *this;
}

template <typename Float>
void Writer::floating(Float value) {
  if (!std::isfinite(value)) {
    failed_ = true;
    return;
  }
  beforeValue();
  char* to = room(32);
  used_ += static_cast<std::size_t>(std::to_chars(to, to + 32, value).ptr - to);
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
  put(json);
  unchecked_ = true;
  return *this;
}

}  // namespace vondrel::json
