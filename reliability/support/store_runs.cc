/*
 * Gives tests and the bridge process one view of a temporary store, then inspects what the bridge
 * left on disk. A StorePlace derives its paths from its root and mode, and runBridge passes the
 * matching environment to the child, so both sides meet in the same folders. numberedSnapshot puts
 * the write number into the task id and snapshotNumber reads it back, which lets a test tell which
 * write a reader saw. The folder scans tolerate entries that vanish while writers and collectors
 * run beside them.
 */
#include "reliability/store_runs.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/files.h"
#include "widget_store/records.h"

namespace vondrel::reliability {

namespace fs = std::filesystem;

const char* nameOf(KeyMode mode) { return mode == KeyMode::testKeyFile ? "test key file" : "file key store"; }

fs::path StorePlace::folder() const {
  // Must agree with environment(), which builds the same locations separately: the second path
  // lies below the XDG_DATA_HOME set there.
  return mode == KeyMode::testKeyFile ? root / "store" : root / "data" / "group.com.vondrel.notes";
}

fs::path StorePlace::keychainFolder() const { return root / "data" / "vondrel-notes" / "keychain"; }

Environment StorePlace::environment() const {
  return {
      {"VONDREL_NOTES_WIDGET_DIR", mode == KeyMode::testKeyFile ? (root / "store").string() : std::string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_RUNTIME_DIR", (root / "runtime").string()},
      // No keyring answers on a dead bus: production mode keeps its key in the file key store.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string()},
  };
}

std::vector<fs::path> StorePlace::keyFiles() const {
  std::vector<fs::path> found;
  std::error_code error;
  if (mode == KeyMode::testKeyFile) {
    if (fs::exists(folder() / "widget-test-key", error)) found.push_back(folder() / "widget-test-key");
    return found;
  }
  // A missing folder sets the error and yields an empty list; increment(error) keeps a failing
  // scan from throwing, as ++ could.
  for (fs::directory_iterator it(keychainFolder(), error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".key") found.push_back(it->path());
  }
  return found;
}

std::string bridgePath() { return VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH; }

testing::ProcessResult runBridge(const StorePlace& place, const std::vector<std::string>& arguments,
                                 const std::string& input) {
  std::vector<std::string> argv{bridgePath()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  testing::ProcessOptions options;
  options.input = input;
  options.environment = place.environment();
  return testing::runProcess(argv, options);
}

std::string numberedSnapshot(long number, std::size_t padding) {
  // Number 7 with padding 3 gives id "w7" and title "xxx".
  return R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"de","tasks":[{"id":"w)" +
         std::to_string(number) + R"(","title":")" + std::string(padding, 'x') +
         R"(","overdue":false,"priority":1}],"notes":[]})";
}

std::optional<long> snapshotNumber(std::string_view json) {
  auto snapshot = decodeSnapshot(json);
  if (!snapshot) return std::nullopt;
  // Comes before front(), which is undefined on an empty vector.
  if (snapshot->tasks.empty()) return -1;
  const std::string id = snapshot->tasks.front().id.str();
  if (snapshot->tasks.size() != 1 || id.size() < 2 || id[0] != 'w') return std::nullopt;
  try {
    // Throws when no digits follow the "w" or the value overflows a long; both end as nothing.
    return std::stol(id.substr(1));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<bool> snapshotCompleted(std::string_view json) {
  auto snapshot = decodeSnapshot(json);
  if (!snapshot || snapshot->tasks.size() != 1) return std::nullopt;
  return snapshot->tasks.front().completed.value_or(false);
}

std::vector<QueuedFile> queuedFiles(const fs::path& queue) {
  std::vector<QueuedFile> found;
  std::error_code error;
  for (fs::directory_iterator it(queue, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (it->path().extension() != ".json") continue;
    auto content = files::readFile(it->path());
    // A collector may delete the file between listing and reading.
    if (!content) continue;
    QueuedFile file{name, std::move(*content), false, {}};
    // A file that fails to decode stays in the result with `whole` false, so that callers can
    // count it.
    if (auto command = decodeCommand(file.content)) {
      file.whole = true;
      file.taskId = command->taskId;
    }
    found.push_back(std::move(file));
  }
  // Directory iteration has no specified order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return found;
}

std::optional<mode_t> modeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  return info.st_mode & 07777;
}

std::vector<fs::path> temporariesIn(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Both marks are required: ".a.tmp" counts, "a.tmp" does not. The result is unsorted.
    if (name.starts_with('.') && name.ends_with(".tmp")) found.push_back(it->path());
  }
  return found;
}

bool fileContains(const fs::path& path, std::string_view needle) {
  auto content = files::readFile(path);
  return content && content->find(needle) != std::string::npos;
}

}  // namespace vondrel::reliability
