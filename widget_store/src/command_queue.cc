// Collecting the commands that widgets leave in the queue folder. The folder is opened once, and
// every entry is listed, read and removed through that descriptor without following symbolic
// links, so neither a link placed in the queue nor one put in place of the queue folder lets the
// store read or remove anything outside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/descriptor.h"
#include "common/files.h"
#include "store_folder.h"
#include "widget_store/widget_store.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using Error = VondrelWidgetStoreError;
using Store = VondrelWidgetStore;

using files::Descriptor;

std::unexpected<Error> failure(std::string_view operation, const fs::path& path, int code) {
  return std::unexpected(Error::fileSystem(code, std::string(operation) + " " + path.string() + ": " + std::strerror(code)));
}

// The names in the open folder `folder`, without "." and "..". The error is the errno value.
std::expected<std::vector<std::string>, int> entryNames(int folder) {
  const int copy = ::dup(folder);
  if (copy < 0) return std::unexpected(errno);
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    const int code = errno;
    ::close(copy);
    return std::unexpected(code);
  }
  ::rewinddir(listing);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) break;
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int code = errno;
  ::closedir(listing);
  if (code != 0) return std::unexpected(code);
  return names;
}

bool isCommandFileName(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot + 1) == "json";
}

// The command in the entry `name`, or nothing when it is not a regular file within the size
// limit or does not decode.
std::optional<VondrelWidgetCommand> readCommandAt(int folder, const fs::path& folderPath, const std::string& name) {
  auto bytes = files::readFileAt(folder, folderPath, name, {.maxBytes = Store::maxCommandBytes, .followLinks = false});
  if (!bytes) return std::nullopt;
  auto command = decodeCommand(*bytes);
  if (!command) return std::nullopt;
  return std::move(*command);
}

// Removes the entry `name` of the open folder `folder`: a file or a link itself, a folder with
// everything in it, descending by descriptor with O_NOFOLLOW. Failures are ignored.
void removeEntryAt(int folder, const std::string& name) {
  if (::unlinkat(folder, name.c_str(), 0) == 0) return;
  if (errno != EISDIR && errno != EPERM) return;
  {
    Descriptor inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.get() < 0) return;
    if (auto names = entryNames(inner.get())) {
      for (const auto& child : *names) removeEntryAt(inner.get(), child);
    }
  }
  ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

Store::Result<Store::CollectedCommands> Store::readCommands(const Platform& platform) {
  auto queue = store_folder::openQueue(platform);
  if (!queue) return std::unexpected(queue.error());
  CollectedCommands collected;
  collected.folder = std::move(queue->path);
  collected.folderDescriptor = std::move(queue->descriptor);
  const int folder = collected.folderDescriptor.get();
  auto names = entryNames(folder);
  if (!names) return failure("list", collected.folder, names.error());

  std::erase_if(*names, [](const std::string& name) { return !isCommandFileName(name); });
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    if (auto command = readCommandAt(folder, collected.folder, name)) collected.commands.push_back(std::move(*command));
  }
  collected.entries = std::move(*names);
  return collected;
}

void Store::deleteCollected(const CollectedCommands& collected) {
  for (const auto& name : collected.entries) removeEntryAt(collected.folderDescriptor.get(), name);
}

Store::Result<std::vector<VondrelWidgetCommand>> Store::readAndDeleteCommands(const Platform& platform) {
  auto collected = readCommands(platform);
  if (!collected) return std::unexpected(collected.error());
  deleteCollected(*collected);
  return std::move(collected->commands);
}

}  // namespace vondrel
