#include "task_identifier.h"

#include <dlfcn.h>
#include <simdjson.h>
#include <unicode/ubrk.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <climits>

namespace vondrel::task_identifier {
namespace {

// ICU's C functions, looked up by their versioned names (ubrk_open_72, ...).
#define VONDREL_ICU_NAME(function) VONDREL_ICU_TEXT(function)
#define VONDREL_ICU_TEXT(function) #function

// ICU is loaded on first use, not at start-up: only completing a to-do needs it, and every other
// run of the programs that share this code (reading and writing the snapshot) is spared the cost
// of mapping and relocating it.
struct Icu {
  decltype(&::u_strFromUTF8WithSub) fromUTF8 = nullptr;
  decltype(&::ubrk_open) openBreaks = nullptr;
  decltype(&::ubrk_next) nextBreak = nullptr;
  decltype(&::ubrk_close) closeBreaks = nullptr;
  decltype(&::unorm2_getNFCInstance) nfcInstance = nullptr;
  decltype(&::unorm2_isNormalized) isNormalized = nullptr;
  decltype(&::unorm2_normalize) normalize = nullptr;

  // The loaded functions, or nothing when the library or one of them cannot be found. The
  // library stays loaded for the life of the process.
  static const Icu* get() {
    static const Icu* const loaded = [] () -> const Icu* {
      void* library = ::dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
      if (!library) return nullptr;
      static Icu icu;
      const auto find = [library](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
        return function != nullptr;
      };
      const bool complete = find(icu.fromUTF8, VONDREL_ICU_NAME(u_strFromUTF8WithSub)) &&
                            find(icu.openBreaks, VONDREL_ICU_NAME(ubrk_open)) &&
                            find(icu.nextBreak, VONDREL_ICU_NAME(ubrk_next)) &&
                            find(icu.closeBreaks, VONDREL_ICU_NAME(ubrk_close)) &&
                            find(icu.nfcInstance, VONDREL_ICU_NAME(unorm2_getNFCInstance)) &&
                            find(icu.isNormalized, VONDREL_ICU_NAME(unorm2_isNormalized)) &&
                            find(icu.normalize, VONDREL_ICU_NAME(unorm2_normalize));
      return complete ? &icu : nullptr;
    }();
    return loaded;
  }
};

bool isValidUTF8(std::string_view text) { return simdjson::validate_utf8(text.data(), text.size()); }

// UTF-16 of UTF-8 text, each ill-formed sequence as U+FFFD; nothing when ICU cannot convert it.
std::optional<std::u16string> utf16(const Icu& icu, std::string_view text) {
  if (text.size() >= INT32_MAX) return std::nullopt;
  // UTF-16 never needs more code units than UTF-8 has bytes.
  std::u16string out(text.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  icu.fromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
               static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// The NFC form of valid UTF-8 text, in UTF-16, or nothing when ICU cannot give it.
std::optional<std::u16string> normalized(std::string_view text) {
  const Icu* icu = Icu::get();
  if (!icu) return std::nullopt;
  auto source = utf16(*icu, text);
  if (!source) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = icu->nfcInstance(&status);
  if (U_FAILURE(status)) return std::nullopt;
  const auto length = static_cast<int32_t>(source->size());
  if (icu->isNormalized(nfc, source->data(), length, &status) && U_SUCCESS(status)) return source;
  for (std::size_t capacity = source->size() + 16;;) {
    std::u16string out(capacity, u'\0');
    status = U_ZERO_ERROR;
    const int32_t written = icu->normalize(nfc, source->data(), length, out.data(), static_cast<int32_t>(capacity), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && static_cast<std::size_t>(written) > capacity) {
      capacity = static_cast<std::size_t>(written);
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
}

}  // namespace

std::size_t graphemeCount(std::string_view id, std::size_t limit) {
  // Without ICU every byte counts as one character, which can only over-count.
  const std::size_t overCount = std::min(id.size(), limit + 1);
  const Icu* icu = Icu::get();
  if (!icu) return overCount;
  const auto text = utf16(*icu, id);
  if (!text) return overCount;
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* clusters = icu->openBreaks(UBRK_CHARACTER, "", text->data(), static_cast<int32_t>(text->size()), &status);
  if (U_FAILURE(status) || !clusters) return overCount;
  std::size_t count = 0;
  while (count <= limit && icu->nextBreak(clusters) != UBRK_DONE) ++count;
  icu->closeBreaks(clusters);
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
