// The one rule by which every text of the widgets picks its language.
#pragma once

#include <string_view>

#include "widget_store/records.h"

namespace vondrel {

// Widget texts are English only when the snapshot's language is exactly "en" (case-sensitive,
// no region); every other value, the empty text included, means German.
constexpr bool englishMode(std::string_view language) { return language == "en"; }
inline bool englishMode(const VondrelWidgetSnapshot& snapshot) { return englishMode(snapshot.language); }

// Whether the user's locale asks for English, for texts shown when no snapshot can be read (and so
// no language is known): the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty
// starts with "en". German otherwise.
bool localeIsEnglish();

// A text that exists in both languages of the widgets.
struct LocalizedText {
  std::string_view english;
  std::string_view german;

  constexpr std::string_view in(bool inEnglish) const { return inEnglish ? english : german; }
};

}  // namespace vondrel
