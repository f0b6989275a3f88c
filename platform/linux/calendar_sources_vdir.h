// Where the user's calendars are, as folders in vdir layout.
//
// The first source that exists is used, even when its folders are missing:
//   1. the roots in VONDREL_CALENDAR_ROOTS (colon-separated) when it is set and not empty;
//   2. the `path` entries of the khal configuration "$XDG_CONFIG_HOME/khal/config" when that file
//      exists (globs expanded, `readonly` honoured);
//   3. "$XDG_DATA_HOME/khal/calendars" when that folder exists;
//   4. "~/.calendars" when that folder exists.
// A calendar is an immediate subfolder of a root, or a folder that a khal `path` names; its
// identifier is its path relative to its root. Folders whose names begin with a dot are skipped,
// and of two calendars with the same identifier the first in root order is kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vondrel::platform::vdir {

struct CalendarFolder {
  std::filesystem::path folder;
  std::string identifier;
  bool readOnly = false;  // as the configuration says; folder permissions are checked apart
};

struct CalendarSources {
  // The folders whose readability decides the authorization status.
  std::vector<std::filesystem::path> roots;
  std::vector<CalendarFolder> calendars;
  // Where a default calendar can be created so that these sources find it, best first: "private"
  // in the first root of VONDREL_CALENDAR_ROOTS; for a khal configuration, "private" in each
  // `DIR/GLOB` whose glob matches that name, and each plain path that does not exist yet (not
  // read-only ones); without a configuration, "$XDG_DATA_HOME/khal/calendars/private".
  std::vector<std::filesystem::path> defaultCalendars;
};

// Resolves the sources from the environment and the file system, afresh on every call.
CalendarSources resolveCalendarSources();

// `text` without the spaces, tabs and line ends around it, as configuration and metadata files
// are read.
std::string trimmed(std::string_view text);

// Reads the calendar entries of a khal configuration text: each `path` under [calendars] with
// its `readonly` flag, in the order they appear. `~` and `$HOME` at the start are expanded.
struct KhalCalendarEntry {
  std::string path;
  bool readOnly = false;
};
std::vector<KhalCalendarEntry> parseKhalConfiguration(const std::string& text);

}  // namespace vondrel::platform::vdir
