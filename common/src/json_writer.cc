#include "common/json_writer.h"

#include <simdjson.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/copy_bytes.h"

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

// Writes the escape of `c`, an ASCII byte that kEscapes marks, at `to`; gives the end written.
inline char* writeEscape(char* to, unsigned char c) {
  const char escape = kEscapes[c];
  to[0] = '\\';
  if (escape != 'u') {
    to[1] = escape;
    return to + 2;
  }
  std::memcpy(to + 1, "u00", 3);
  to[4] = kHex[c >> 4];
  to[5] = kHex[c & 0xf];
  return to + 6;
}

#if defined(__SSE2__)
// A bit for each of the 16 `bytes` that is a control character, '"', '\\' or '/'; bytes outside
// ASCII are not flagged (they are copied as they are).
inline unsigned escapesIn(__m128i bytes) {
  // Unsigned "below 0x20": the minimum with 0x1f is the byte itself.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes);
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  const __m128i solidus = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('/'));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(control, quote), _mm_or_si128(backslash, solidus))));
}

inline __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

template <typename Word>
Word load(const char* p) {
  Word word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

#endif

// Writes `text` escaped at `to`, which has Writer::escapedBound(text.size()) bytes of room,
// copying bytes outside ASCII unchecked; sets `nonAscii` when there were any. Gives the end
// written. Every load stays inside `text`: a string of 16 bytes or more is copied in blocks of 16
// kept up to the first byte that needs an escape, and its last bytes are checked as the end of its
// last 16; a shorter one of 4 bytes or more is checked in one vector of two overlapping loads.
// What needs an escape after that is left to the byte loop, which also serves other targets.
[[gnu::always_inline]] inline char* writeEscapedUnchecked(char* to, std::string_view text, bool& nonAscii) {
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  __m128i seen = _mm_setzero_si128();  // the bytes looked at, ORed: a high bit means one outside ASCII
  if (text.size() >= 16) {
    do {
      const __m128i bytes = load16(p);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
      seen = _mm_or_si128(seen, bytes);
      const unsigned mask = escapesIn(bytes);
      if (mask == 0) {
        p += 16;
        to += 16;
        continue;
      }
      const int clean = std::countr_zero(mask);
      p += clean;
      to = writeEscape(to + clean, static_cast<unsigned char>(*p++));
    } while (end - p >= 16);
    const auto rest = static_cast<std::size_t>(end - p);
    const __m128i last = load16(end - 16);
    seen = _mm_or_si128(seen, last);  // bytes before `p` in it were looked at already
    if ((escapesIn(last) >> (16 - rest)) == 0) {
      copyShortBytes(to, p, rest);
      to += rest;
      p = end;
    }
  } else if (text.size() >= 4) {
    const std::size_t size = text.size();
    // Both halves cover every byte, some twice; four-byte halves are doubled to fill the vector.
    const std::uint64_t first = size >= 8 ? load<std::uint64_t>(p) : load<std::uint32_t>(p) * 0x100000001ull;
    const std::uint64_t second = size >= 8 ? load<std::uint64_t>(end - 8) : load<std::uint32_t>(end - 4) * 0x100000001ull;
    const __m128i bytes = _mm_set_epi64x(static_cast<long long>(second), static_cast<long long>(first));
    seen = bytes;
    if (escapesIn(bytes) == 0) {
      copyShortBytes(to, p, size);
      to += size;
      p = end;
    }
  }
  if (_mm_movemask_epi8(seen) != 0) nonAscii = true;
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      nonAscii = true;
      *to++ = static_cast<char>(c);
    } else if (kEscapes[c] == 0) {
      *to++ = static_cast<char>(c);
    } else {
      to = writeEscape(to, c);
    }
  }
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

Writer::Block& Writer::Block::escaped(std::string_view text) {
  to_ = writeEscapedUnchecked(to_, text, nonAscii_);
  return *this;
}

Writer::Block& Writer::Block::escaped(const Text& text) {
  bool nonAscii = false;
  to_ = writeEscapedUnchecked(to_, text, nonAscii);
  if (nonAscii && !text.knownValidUtf8()) nonAscii_ = true;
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
