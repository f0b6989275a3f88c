// Command files from anywhere, of any size, under a queue folder of the store: a collection
// never crashes and never takes more memory than the size limit allows, returns a command exactly
// when the file is within the limit and decodes, and removes the file afterwards while an entry
// that is not a command file stays.
//
// The first input byte chooses the file's shape, the rest is its content:
//   0: the content as it is;
//   1: the content extended (sparse, with NUL bytes) to around the size limit;
//   2: the content extended to a sparse file of up to a terabyte;
//   3: the content beside a FIFO under a command file's name and a file that is no command file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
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

struct Fixture : vondrel::fuzzing::TestStore {
  fs::path queue = store / "widget-commands";
  Fixture() : TestStore("command-fuzz") {}
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

using vondrel::fuzzing::put;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const std::uint8_t shape = data[0] % 4;
  const std::uint8_t detail = data[0] / 4;  // 0..63
  const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);

  if (!vondrel::files::createOwnFolder(f.queue, false)) std::abort();
  std::uint64_t fileSize = content.size();
  if (shape == 1) fileSize = Store::maxCommandBytes - 8 + detail;
  if (shape == 2) fileSize = content.size() + (std::uint64_t{1} << (16 + detail % 25));
  fileSize = std::max<std::uint64_t>(fileSize, content.size());
  put(f.queue / "a.json", content, fileSize);
  if (shape == 3) {
    if (::mkfifo((f.queue / "b.json").c_str(), 0600) != 0) std::abort();
    put(f.queue / "c.txt", content, content.size());
  }

  auto collected = Store::readCommands(f.platform);
  if (!collected) std::abort();
  std::optional<vondrel::VondrelWidgetCommand> expected;
  if (fileSize <= Store::maxCommandBytes) {
    std::string whole(content);
    whole.resize(fileSize);  // the sparse part reads as NUL bytes
    if (auto decoded = vondrel::decodeCommand(whole)) expected = std::move(*decoded);
  }
  if (collected->commands.size() != (expected ? 1u : 0u)) std::abort();
  if (expected && !(collected->commands[0] == *expected)) std::abort();

  Store::deleteCollected(*collected);
  if (fs::exists(fs::symlink_status(f.queue / "a.json")) || fs::exists(fs::symlink_status(f.queue / "b.json"))) std::abort();
  if (shape == 3) {
    if (!fs::exists(f.queue / "c.txt")) std::abort();
    fs::remove(f.queue / "c.txt");
  }
  return 0;
}
