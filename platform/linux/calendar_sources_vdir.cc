/*
 * Turns environment variables, a khal configuration and the folders on disk into the list of
 * calendars that the vdir store works on. The first source that applies fills a CalendarSources
 * and returns, so later sources are not merged in. Plain roots go through addRoots; khal text is
 * first parsed into entries, which addKhalEntries then matches against the file system. Both paths
 * end in addCalendar, which drops repeated identifiers by means of a set that lives for one
 * resolution. Nothing is cached between calls.
 */
#include "calendar_sources_vdir.h"

#include <fnmatch.h>
#include <glob.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "common/files.h"
#include "xdg_linux.h"

namespace vondrel::platform::vdir {
namespace {

namespace fs = std::filesystem;

// Serves both as a folder name to create and as the name that a khal glob must match to be offered
// as a default.
constexpr std::string_view kDefaultCalendarName = "private";

// A configuration value without its inline comment and its quotes.
std::string configValue(std::string_view raw) {
  std::string text = trimmed(raw);
  // A quoted value ends at the next quote of the same kind, with no escapes, and an unclosed one
  // runs to the end. This case comes before the comment cut, so "~/a#b" in quotes keeps its #,
  // while the same text unquoted becomes ~/a.
  if (!text.empty() && (text[0] == '"' || text[0] == '\'')) {
    const auto close = text.find(text[0], 1);
    return close == std::string::npos ? text.substr(1) : text.substr(1, close - 1);
  }
  if (const auto comment = text.find('#'); comment != std::string::npos) text = trimmed(text.substr(0, comment));
  return text;
}

bool isTrue(std::string value) {
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value == "true" || value == "yes" || value == "on" || value == "1";
}

// Expands "~" at the start and $NAME or ${NAME} anywhere, as khal does; unknown names stay.
std::string expandPath(const std::string& path) {
  std::string text = path;
  // Only a lone ~ or ~/ is replaced; a form such as ~name/cal stays as written. This runs before
  // the $ scan, so a $NAME inside the value of HOME is expanded too.
  if (text == "~" || text.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home) text = std::string(home) + text.substr(1);
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') {
      out += text[i];
      continue;
    }
    std::size_t begin = i + 1;
    std::size_t end = begin;
    const bool braced = begin < text.size() && text[begin] == '{';
    if (braced) {
      end = text.find('}', begin);
    } else {
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    }
    // A lone $, an empty ${} or a brace that never closes is no variable: the $ is copied and the
    // scan goes on with the next character.
    if (end == std::string::npos || end == begin + (braced ? 1 : 0)) {
      out += text[i];
      continue;
    }
    const std::string name = text.substr(braced ? begin + 1 : begin, braced ? end - begin - 1 : end - begin);
    const char* value = std::getenv(name.c_str());
    // A variable that is set but empty expands to nothing; only an unset one keeps its original
    // text. Inserted values go straight to the output and are not scanned again.
    if (value) {
      out += value;
    } else {
      out += text.substr(i, (braced ? end + 1 : end) - i);
    }
    // Stops on the last character of the reference, because the loop adds one. For $HOME/cal, end
    // is 5, so i becomes 4 and the next character read is the slash; for ${HOME}/cal, end is the
    // closing brace at 6.
    i = braced ? end : end - 1;
  }
  return out;
}

bool hasGlob(std::string_view part) { return part.find_first_of("*?[") != std::string_view::npos; }

bool isFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool hiddenName(const fs::path& path) { return path.filename().string().starts_with('.'); }

// The immediate subfolders of `root` whose names do not begin with a dot, sorted by name.
std::vector<fs::path> subfolders(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code error;
  // With the error code overloads, a missing or unreadable root ends the loop instead of throwing,
  // and the folders found so far are returned.
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (hiddenName(it->path())) continue;
    if (isFolder(it->path())) found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<std::vector<fs::path>> rootsFromVariable() {
  const char* value = std::getenv("VONDREL_CALENDAR_ROOTS");
  // No value and a value without roots differ: ":" yields an empty list rather than nullopt, which
  // still keeps resolveCalendarSources from trying the other sources.
  if (!value || !*value) return std::nullopt;
  std::vector<fs::path> roots;
  std::string_view rest(value);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto part = rest.substr(0, colon);
    if (!part.empty()) roots.emplace_back(part);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return roots;
}

void addCalendar(CalendarSources& sources, std::set<std::string>& seen, const fs::path& root, const fs::path& folder,
                 bool readOnly) {
  std::string identifier = folder.lexically_relative(root).string();
  // A folder that equals its root has the relative path ".", which would not tell calendars apart,
  // so its own name is used.
  if (identifier.empty() || identifier == ".") identifier = folder.filename().string();
  if (!seen.insert(identifier).second) return;
  sources.calendars.push_back(CalendarFolder{folder, std::move(identifier), readOnly});
}

void addRoots(CalendarSources& sources, const std::vector<fs::path>& roots) {
  std::set<std::string> seen;
  for (const auto& root : roots) {
    // Recorded even when the folder is missing, since the authorization status is judged from the
    // roots and not from the calendars.
    sources.roots.push_back(root);
    for (const auto& folder : subfolders(root)) addCalendar(sources, seen, root, folder, false);
  }
}

void addKhalEntries(CalendarSources& sources, const std::vector<KhalCalendarEntry>& entries) {
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    const fs::path path = fs::path(entry.path).lexically_normal();
    // The root is the part before the first component with a glob; a plain path is its own
    // calendar, whose root is its parent.
    fs::path root;
    bool globbed = false;
    for (const auto& part : path) {
      if (hasGlob(part.string())) {
        globbed = true;
        break;
      }
      root /= part;
    }
    fs::path calendarPath = path;
    // Normalizing keeps a trailing slash, which leaves an empty file name: /home/u/cal/ becomes
    // /home/u/cal here, so that its name and parent can be taken.
    if (!calendarPath.empty() && calendarPath.filename().empty()) calendarPath = calendarPath.parent_path();
    if (!globbed) root = calendarPath.parent_path();
    // For a plain path the calendar folder itself is recorded, not its parent: a readable parent
    // says nothing about access to the calendar.
    sources.roots.push_back(globbed ? root : calendarPath);
    if (!globbed) {
      if (isFolder(calendarPath) && !hiddenName(calendarPath)) {
        addCalendar(sources, seen, root, calendarPath, entry.readOnly);
      } else if (!entry.readOnly && !hiddenName(calendarPath) && !calendarPath.empty()) {
        std::error_code error;
        // symlink_status does not follow links, so a dangling link counts as existing and is not
        // offered as a place to create a calendar.
        if (!fs::exists(fs::symlink_status(calendarPath, error))) sources.defaultCalendars.push_back(calendarPath);
      }
      continue;
    }
    // Only a glob in the last component can take a folder made under its root.
    if (!entry.readOnly && root / calendarPath.filename() == calendarPath &&
        ::fnmatch(calendarPath.filename().c_str(), std::string(kDefaultCalendarName).c_str(), FNM_PERIOD) == 0) {
      sources.defaultCalendars.push_back(root / kDefaultCalendarName);
    }
    glob_t matches{};
    if (::glob(calendarPath.c_str(), GLOB_ONLYDIR, nullptr, &matches) == 0) {
      for (std::size_t i = 0; i < matches.gl_pathc; ++i) {
        const fs::path folder(matches.gl_pathv[i]);
        // GLOB_ONLYDIR is only a hint to glob, so each match is checked again.
        if (hiddenName(folder) || !isFolder(folder)) continue;
        addCalendar(sources, seen, root, folder, entry.readOnly);
      }
    }
    ::globfree(&matches);
  }
}

}  // namespace

std::vector<KhalCalendarEntry> parseKhalConfiguration(const std::string& text) {
  std::vector<KhalCalendarEntry> entries;
  std::string section;
  bool inCalendar = false;
  std::size_t position = 0;
  while (position <= text.size()) {
    const auto newline = text.find('\n', position);
    const std::string line = trimmed(std::string_view(text).substr(
        position, newline == std::string::npos ? std::string::npos : newline - position));
    // One past the size ends the loop after a last line without a newline.
    position = newline == std::string::npos ? text.size() + 1 : newline + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      const auto depth = line.find_first_not_of('[');
      const auto close = line.find(']', depth);
      const std::string name = trimmed(line.substr(depth, close == std::string::npos ? std::string::npos : close - depth));
      // Depth equals the number of opening brackets: [calendars] gives 1 and sets the section,
      // [[work]] gives 2 and starts an entry if that section is calendars. Other headers end the
      // current entry, so their keys are not taken for its own.
      if (depth == 1) {
        section = name;
        inCalendar = false;
      } else if (depth == 2 && section == "calendars") {
        inCalendar = true;
        entries.push_back({});
      } else {
        inCalendar = false;
      }
      continue;
    }
    if (!inCalendar) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = trimmed(line.substr(0, equals));
    const std::string value = configValue(line.substr(equals + 1));
    if (key == "path") entries.back().path = expandPath(value);
    if (key == "readonly") entries.back().readOnly = isTrue(value);
  }
  // Dropped only after the whole text is read, because path may come after other keys of its
  // entry.
  std::erase_if(entries, [](const KhalCalendarEntry& entry) { return entry.path.empty(); });
  return entries;
}

CalendarSources resolveCalendarSources() {
  CalendarSources sources;
  const auto dataHome = xdg::dataHome();
  const std::optional<fs::path> khalData = dataHome ? std::optional(*dataHome / "khal" / "calendars") : std::nullopt;

  if (auto roots = rootsFromVariable()) {
    // Offered whether or not the root exists, so that requesting access can create both.
    if (!roots->empty()) sources.defaultCalendars.push_back(roots->front() / kDefaultCalendarName);
    addRoots(sources, *roots);
    return sources;
  }
  if (const auto configHome = xdg::configHome()) {
    const fs::path configFile = *configHome / "khal" / "config";
    std::error_code error;
    if (fs::exists(configFile, error)) {
      // A configuration is a few lines; anything far larger is not one.
      const auto text = files::readFile(configFile, {.maxBytes = 1u << 20});
      addKhalEntries(sources, text ? parseKhalConfiguration(*text) : std::vector<KhalCalendarEntry>{});
      // A configuration that cannot be read still names the source; its root is the file itself,
      // so the status reports it as unreadable.
      if (!text) sources.roots.push_back(configFile);
      return sources;
    }
  }
  // Added before the folder test, so a missing khal folder still has a place to be created; once
  // it exists, the next call takes the branch below.
  if (khalData) sources.defaultCalendars.push_back(*khalData / kDefaultCalendarName);
  if (khalData && isFolder(*khalData)) {
    addRoots(sources, {*khalData});
    return sources;
  }
  // A relative HOME is ignored, as it would make the result depend on the working directory.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    const fs::path calendars = fs::path(home) / ".calendars";
    if (isFolder(calendars)) addRoots(sources, {calendars});
  }
  return sources;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace vondrel::platform::vdir
