// Texts taken from a program's input (member names, identifiers, paths) as they may appear in a
// one-line diagnostic: never a line break or a terminal escape, never longer than a line.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace vondrel::diagnostic {

// How many characters of an input text a diagnostic shows.
inline constexpr std::size_t maximumCharacters = 64;

// `text` with every control character (U+0000 to U+001F, U+007F to U+009F) written as "\u00XX"
// and every byte that is not part of valid UTF-8 as "\xXX"; when `text` has more than `limit`
// characters, only the first `limit` - 1 of them followed by "…".
std::string inputText(std::string_view text, std::size_t limit = maximumCharacters);

// A whole diagnostic line: control characters and invalid bytes written as in inputText(), never cut.
inline std::string oneLine(std::string_view text) { return inputText(text, std::numeric_limits<std::size_t>::max()); }

}  // namespace vondrel::diagnostic
