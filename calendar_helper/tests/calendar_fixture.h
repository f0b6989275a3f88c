// Runs the calendar helper as a process over calendar folders that a test lays out.
#pragma once

#include <simdjson.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace vondrel::testing {

class CalendarFolders {
 public:
  CalendarFolders() : root_(dir_ / "calendars") {
    std::filesystem::create_directories(root_);
    // Fixed zone and no user configuration, so times and sources are the test's own.
    environment_ = {{"VONDREL_CALENDAR_ROOTS", root_.string()},
                    {"TZ", "Europe/Berlin"},
                    {"HOME", (dir_ / "home").string()},
                    {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                    {"XDG_DATA_HOME", (dir_ / "data").string()},
                    // No session bus, so no calendar service is chosen in place of the folders
                    // when a test leaves the roots unset.
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
                    {"VONDREL_CALENDAR_BACKEND", std::nullopt},
                    {"XDG_RUNTIME_DIR", std::nullopt},
                    {"DISPLAY", std::nullopt}};
  }

  const std::filesystem::path& root() const { return root_; }
  const TempDir& dir() const { return dir_; }
  std::vector<std::pair<std::string, std::optional<std::string>>>& environment() { return environment_; }

  // Writes `text` to `relative` under the root, with CRLF line ends, creating folders.
  void write(const std::filesystem::path& relative, std::string_view text, bool crlf = true) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::string content;
    for (const char c : text) {
      if (c == '\n' && crlf) content += '\r';
      content += c;
    }
    std::ofstream(path, std::ios::binary) << content;
  }

  std::string read(const std::filesystem::path& relative) const {
    auto text = files::readFile(root_ / relative);
    return text ? *text : std::string();
  }

  ProcessResult helper(const std::string& request, const std::string& program) const {
    ProcessOptions options;
    options.input = request;
    options.environment = environment_;
    return runProcess({program}, options);
  }

 private:
  TempDir dir_;
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> environment_;
};

// One string member of a JSON object reply, or "" when there is none.
inline std::string memberOf(const std::string& json, const char* name) {
  simdjson::dom::parser parser;
  std::string_view value;
  if (parser.parse(json).at_key(name).get(value) != simdjson::SUCCESS) return {};
  return std::string(value);
}

// The names of the entries directly in `folder`, sorted.
inline std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vondrel::testing
