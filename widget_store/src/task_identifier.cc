#include "task_identifier.h"

#include <dlfcn.h>
#include <simdjson.h>
#include <unicode/ubrk.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <climits>
#include <string>

namespace vondrel::task_identifier {
namespace {

// ICU is loaded on first use, not at start-up: only completing a to-do needs it, and every other
// run of the programs that share this code (reading and writing the snapshot) is spared the cost
// of mapping and relocating it. Its C functions carry the library's major version in their names
// (ubrk_open_72, ...), and they have kept their signatures across versions, so the ICU the
// program was built with is tried first, then any other installed one.
struct Icu {
  decltype(&::u_strFromUTF8WithSub) fromUTF8 = nullptr;
  decltype(&::ubrk_open) openBreaks = nullptr;
  decltype(&::ubrk_next) nextBreak = nullptr;
  decltype(&::ubrk_close) closeBreaks = nullptr;
  decltype(&::unorm2_getNFCInstance) nfcInstance = nullptr;
  decltype(&::unorm2_isNormalized) isNormalized = nullptr;
  decltype(&::unorm2_normalize) normalize = nullptr;

  // The functions of ICU `major`, or false when that library or one of them is missing.
  bool load(int major) {
    const std::string suffix = "_" + std::to_string(major);
    void* library = ::dlopen(("libicuuc.so." + std::to_string(major)).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    const auto find = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, (name + suffix).c_str()));
      return function != nullptr;
    };
    if (find(fromUTF8, "u_strFromUTF8WithSub") && find(openBreaks, "ubrk_open") && find(nextBreak, "ubrk_next") &&
        find(closeBreaks, "ubrk_close") && find(nfcInstance, "unorm2_getNFCInstance") &&
        find(isNormalized, "unorm2_isNormalized") && find(normalize, "unorm2_normalize")) {
      return true;  // the library stays loaded for the life of the process
    }
    ::dlclose(library);
    return false;
  }

  // The loaded functions, or nothing when no ICU with all of them is installed.
  static const Icu* get() {
    static const Icu* const loaded = []() -> const Icu* {
      static Icu icu;
      if (icu.load(U_ICU_VERSION_MAJOR_NUM)) return &icu;
      // Newer releases first; ICU 50 was released in 2012.
      for (int major = U_ICU_VERSION_MAJOR_NUM + 30; major >= 50; --major) {
        if (major != U_ICU_VERSION_MAJOR_NUM && icu.load(major)) return &icu;
      }
      return nullptr;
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
