// What the fuzz targets that read the store's files share.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/testing/fixed_container_locator.h"
#include "platform/testing/in_memory_key_store.h"
#include "platform/widget_reloader.h"
#include "widget_store/widget_store.h"

namespace vondrel::fuzzing {

// Writes `bytes` to `path` (mode 600) and stretches the file to `size` bytes with a hole, so a
// huge file costs no disk.
inline void put(const std::filesystem::path& path, std::string_view bytes, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  if (size > bytes.size() && ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
  ::close(fd);
}

struct IgnoringReloader final : platform::WidgetReloader {
  void reloadTimelines(std::string_view) override {}
};

// A test-mode store in a fresh folder (in memory where /dev/shm exists, since a run writes
// millions of files), removed with the object.
struct TestStore {
  std::filesystem::path root;
  std::filesystem::path store;
  platform::testing::FixedContainerLocator container{std::nullopt};
  platform::testing::InMemoryKeyStore keys;
  IgnoringReloader reloader;
  VondrelWidgetStore::Platform platform{container, keys, reloader};

  explicit TestStore(std::string_view name) {
    const char* shm = "/dev/shm";
    const auto parent = std::filesystem::is_directory(shm) ? std::filesystem::path(shm) : std::filesystem::temp_directory_path();
    std::string pattern = (parent / (std::string(name) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    store = root / "store";
    ::setenv("VONDREL_NOTES_WIDGET_DIR", store.c_str(), 1);
  }
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;
  ~TestStore() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

}  // namespace vondrel::fuzzing
