/*
 * Resolves base folders from environment variables, read afresh on each call with no state kept.
 * Home-based lookups try their own variable, then a folder under HOME; the runtime lookup falls
 * back to a per-user folder checked on disk. Folders taken from variables are not checked for
 * existence.
 */
#include "xdg_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace vondrel::platform::xdg {
namespace {

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails here like a relative one, as its first character is the terminator.
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> underHome(const char* variable, const char* fallback) {
  if (auto folder = absoluteVariable(variable)) return folder;
  // `fallback` must stay relative: joining an absolute path would discard the home folder.
  if (auto home = absoluteVariable("HOME")) return *home / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> dataHome() { return underHome("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> configHome() { return underHome("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> stateHome() { return underHome("XDG_STATE_HOME", ".local/state"); }

std::optional<std::filesystem::path> runtimeDir() { return absoluteVariable("XDG_RUNTIME_DIR"); }

std::optional<std::filesystem::path> userRunFolder(const std::filesystem::path& base) {
  auto folder = base / std::to_string(::getuid());
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  // The mask includes the set-id and sticky bits, so 01700 is refused just as 0755 is.
  if (status.st_uid != ::getuid() || (status.st_mode & 07777) != 0700) return std::nullopt;
  return folder;
}

std::optional<std::filesystem::path> runtimeDirOrUserRun() {
  if (auto folder = runtimeDir()) return folder;
  return userRunFolder();
}

std::optional<std::filesystem::path> home() { return absoluteVariable("HOME"); }

std::vector<std::filesystem::path> dataDirs() {
  const char* value = std::getenv("XDG_DATA_DIRS");
  std::string_view list = value != nullptr && value[0] != '\0' ? value : "/usr/local/share:/usr/share";
  std::vector<std::filesystem::path> folders;
  // Empty and relative entries are skipped: "/a::b:/c" gives "/a" and "/c". A list of only such
  // entries gives no folders, not the defaults.
  while (!list.empty()) {
    const auto colon = list.find(':');
    const auto entry = list.substr(0, colon);
    if (entry.starts_with('/')) folders.emplace_back(entry);
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  return folders;
}

}  // namespace vondrel::platform::xdg
