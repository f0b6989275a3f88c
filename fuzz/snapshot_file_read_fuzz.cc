// Snapshot files from anywhere, of any size, in a store folder with its key: reading never
// crashes and never takes more memory than the size limit allows, and gives the empty snapshot
// only when there is no file, the stored snapshot when the file is one, and a failure otherwise.
//
// The first input byte chooses what the rest becomes:
//   0: the sealed file's bytes as they are;
//   1: snapshot JSON handed to writeSnapshot, which must store it exactly when it reads as a
//      snapshot within the limits, and then read back as the same record;
//   2: snapshot JSON sealed under the store's key without any check, read back;
//   3: a sealed file extended (sparse) to just over the size limit, or far beyond it;
//   4: no file at all, or a FIFO in the file's place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/files.h"
#include "store_files.h"
#include "platform/testing/fixed_container_locator.h"
#include "platform/testing/in_memory_key_store.h"
#include "widget_store/widget_store.h"

namespace {

namespace fs = std::filesystem;
using Store = vondrel::VondrelWidgetStore;
using Case = vondrel::VondrelWidgetStoreError::Case;

struct Fixture : vondrel::fuzzing::TestStore {
  fs::path file = store / "widget-snapshot.vdenc";
  vondrel::SnapshotKey key;

  Fixture() : TestStore("snapshot-fuzz") {
    auto made = Store::testKey(platform);
    if (!made) std::abort();
    key = *made;
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

using vondrel::fuzzing::put;

bool hasNulId(const vondrel::VondrelWidgetSnapshot& snapshot) {
  for (const auto& task : snapshot.tasks) {
    if (task.id.view().find('\0') != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const std::uint8_t shape = data[0] % 5;
  const std::uint8_t detail = data[0] / 5;  // 0..51
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::uint64_t kLargestFile = Store::maxSnapshotBytes + Store::sealOverhead;
  std::error_code ignored;
  fs::remove(f.file, ignored);

  switch (shape) {
    case 0: {
      put(f.file, content, content.size());
      const auto read = Store::readSnapshot(f.platform);
      // Bytes that authenticate under a random key are out of reach; anything else fails.
      if (read || read.error().kind != Case::cryptography) std::abort();
      break;
    }
    case 1: {
      const auto decoded = vondrel::decodeSnapshot(content);
      const bool storable = decoded && !hasNulId(*decoded) && content.size() <= Store::maxSnapshotBytes;
      const auto written = Store::writeSnapshot(f.platform, content);
      if (written.has_value() != storable) std::abort();
      if (!storable) {
        if (fs::exists(f.file)) std::abort();
        break;
      }
      const auto read = Store::readSnapshot(f.platform);
      if (!read || !(*read == *decoded)) std::abort();
      break;
    }
    case 2: {
      auto sealed = Store::sealSnapshot(f.key, content);
      if (!sealed) std::abort();
      put(f.file, *sealed, sealed->size());
      const auto decoded = vondrel::decodeSnapshot(content);
      const auto read = Store::readSnapshot(f.platform);
      if (read.has_value() != decoded.has_value()) std::abort();
      if (read && !(*read == *decoded)) std::abort();
      if (!read && read.error().kind != Case::decoding) std::abort();
      break;
    }
    case 3: {
      auto sealed = Store::sealSnapshot(f.key, content);
      if (!sealed) std::abort();
      // Only sizes over the limit: one at the limit costs a 16 MiB read and decryption per run.
      std::uint64_t fileSize = detail < 32 ? kLargestFile + 1 + detail : kLargestFile << std::min(detail - 31, 16);
      fileSize = std::max<std::uint64_t>(fileSize, sealed->size());
      put(f.file, *sealed, fileSize);
      const auto read = Store::readSnapshot(f.platform);
      if (fileSize == sealed->size()) break;  // not extended: case 2 covers it
      if (read) std::abort();
      if ((fileSize > kLargestFile) != (read.error().kind == Case::fileSystem)) std::abort();
      break;
    }
    case 4: {
      if (detail % 2 == 1 && ::mkfifo(f.file.c_str(), 0600) != 0) std::abort();
      const auto read = Store::readSnapshot(f.platform);
      if (detail % 2 == 0 ? !read || !(*read == vondrel::empty()) : read.has_value()) std::abort();
      break;
    }
  }
  return 0;
}
