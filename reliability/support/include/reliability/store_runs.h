// Shared pieces of the store's fault, crash and soak runs: a store in a temporary folder in
// either key mode, the bridge as a process, and snapshots that say which write made them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/spawn.h"

namespace vondrel::reliability {

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Where the key lives: the test key file in the store folder, or the file key store of
// production mode under a temporary XDG_DATA_HOME.
enum class KeyMode { testKeyFile, fileKeyStore };
const char* nameOf(KeyMode mode);

// A store below `root`: the store folder, the keychain folder and the environment that selects
// them for a bridge process. No widget host listens on its runtime folder.
struct StorePlace {
  std::filesystem::path root;
  KeyMode mode = KeyMode::testKeyFile;

  std::filesystem::path folder() const;          // the store folder
  std::filesystem::path keychainFolder() const;  // production mode's key files
  std::filesystem::path snapshot() const { return folder() / "widget-snapshot.vdenc"; }
  std::filesystem::path queue() const { return folder() / "widget-commands"; }
  Environment environment() const;
  // The key file(s) of this mode that exist now.
  std::vector<std::filesystem::path> keyFiles() const;
};

// The bridge program under test.
std::string bridgePath();
testing::ProcessResult runBridge(const StorePlace& place, const std::vector<std::string>& arguments,
                                 const std::string& input = {});

// Snapshot JSON made by write number `number`: its one task has id "w<number>" and a title of
// `padding` letters, so sizes can vary.
std::string numberedSnapshot(long number, std::size_t padding = 16);
// Which write made this snapshot JSON: its number, -1 for the empty snapshot, nothing for any
// other text.
std::optional<long> snapshotNumber(std::string_view json);

// Whether the one task of a numbered snapshot's JSON is marked completed; nothing for JSON that is
// no snapshot.
std::optional<bool> snapshotCompleted(std::string_view json);

// A command file as a collector meets it: its name and, when it could be read, its content.
// `whole` tells whether the content decodes as a command.
struct QueuedFile {
  std::string name;
  std::string content;
  bool whole = false;
  std::string taskId;
};
// The ".json" entries of the queue folder that could be read (a file deleted meanwhile is left
// out), in name order.
std::vector<QueuedFile> queuedFiles(const std::filesystem::path& queue);

// The access mode bits of an entry (without following a link), or nothing when it is gone.
std::optional<mode_t> modeOf(const std::filesystem::path& path);
// Every entry in `folder` whose name marks it as a writer's temporary file.
std::vector<std::filesystem::path> temporariesIn(const std::filesystem::path& folder);
// Whether `needle` occurs in the file (false for an unreadable one).
bool fileContains(const std::filesystem::path& path, std::string_view needle);

}  // namespace vondrel::reliability
