#include "task_identifier.h"

#include <simdjson.h>
#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace vondrel::task_identifier {
namespace {

const icu::Normalizer2* nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? instance : nullptr;
}

bool isValidUTF8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

// The NFC form of valid UTF-8 text, or nothing when ICU cannot give it.
std::optional<std::string> normalized(std::string_view text) {
  const icu::Normalizer2* normalizer = nfc();
  if (!normalizer) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  if (normalizer->isNormalizedUTF8(text, status) && U_SUCCESS(status)) return std::string(text);
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  normalizer->normalizeUTF8(0, text, sink, nullptr, status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

}  // namespace

std::size_t graphemeCount(std::string_view id, std::size_t limit) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(id);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without a break iterator every code point counts as one character, which can only over-count.
  if (U_FAILURE(status) || !clusters) return std::min<std::size_t>(static_cast<std::size_t>(text.countChar32()), limit + 1);
  clusters->setText(text);
  std::size_t count = 0;
  clusters->first();
  while (count <= limit && clusters->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

Matcher::Matcher(std::string_view wanted) : wanted_(wanted) {
  if (!isValidUTF8(wanted)) return;
  if (auto form = normalized(wanted)) {
    wantedNFC_ = std::move(*form);
    comparable_ = true;
  }
}

bool Matcher::matches(std::string_view id) const {
  if (id == wanted_) return true;
  if (!comparable_ || !isValidUTF8(id)) return false;
  auto form = normalized(id);
  return form && *form == wantedNFC_;
}

}  // namespace vondrel::task_identifier
