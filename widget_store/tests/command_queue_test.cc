/*
 * Checks how queued widget commands are collected and removed, using real files in a temporary
 * folder. The tests place entries in the queue folder, read them through the store and then look
 * at what is left on disk. Reading and removing are separate steps joined by the collected result,
 * which is handed back to say what may go; one combined call does both.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/files.h"
#include "platform/testing/fixed_container_locator.h"
#include "platform/testing/in_memory_key_store.h"
#include "platform/testing/recording_reloader.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"
#include "widget_store/widget_store.h"
#include "widget_store/testing/store_doubles.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using Store = VondrelWidgetStore;

// The default time is fixed so that a command built again in an expectation equals the one that
// was queued.
VondrelWidgetCommand command(std::string taskId, std::string createdAt = "2025-03-14T08:30:00Z") {
  return {1, "complete", std::move(taskId), std::move(createdAt)};
}

// A failed assertion here returns from this helper only; the calling test is marked as failed but
// runs on.
void put(const fs::path& path, std::string_view bytes) { ASSERT_TRUE(files::replaceFile(path, bytes)); }

class CommandQueueTest : public ::testing::Test, protected testing::StoreDoubles {
 protected:
  // Only the location is set. The folder itself does not exist yet, so each test creates it or
  // leaves that to the store.
  void SetUp() override { env_.set("VONDREL_NOTES_WIDGET_DIR", (dir_ / "store").string()); }

  fs::path queue() const { return dir_ / "store" / "widget-commands"; }
  // Directory iteration has no set order, hence the sort, which goes by byte value: "." before "D"
  // before "c". A missing queue folder makes this throw.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(queue())) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

};

TEST_F(CommandQueueTest, CollectsOnlyJsonEntriesAndRemovesThemOnlyWhenAsked) {
  ASSERT_TRUE(files::createDirectories(queue()));
  put(queue() / "a.json", encodeCommand(command("a")));
  put(queue() / "b.json", "not JSON");
  put(queue() / "c.txt", encodeCommand(command("c")));
  // The suffix is matched by case, so this valid command is neither read nor removed.
  put(queue() / "D.JSON", encodeCommand(command("D")));
  put(queue() / ".hidden.json", encodeCommand(command("hidden")));
  put(queue() / ".A.json.0123.tmp", encodeCommand(command("temporary")));
  // A folder under a command file's name goes with everything in it.
  ASSERT_TRUE(files::createDirectories(queue() / "e.json" / "inner"));
  put(queue() / "e.json" / "inner" / "x.json", encodeCommand(command("nested")));
  // Links under command files' names are removed themselves; their targets are never read or touched.
  const fs::path outside = dir_ / "outside";
  ASSERT_TRUE(files::createDirectories(outside / "folder"));
  put(outside / "command.json", encodeCommand(command("outside")));
  put(outside / "folder" / "keep.json", encodeCommand(command("outside")));
  fs::create_symlink(outside / "command.json", queue() / "f.json");
  fs::create_symlink(outside / "folder", queue() / "g.json");
  // A FIFO is not a command file and must not stall the collection.
  ASSERT_EQ(::mkfifo((queue() / "h.json").c_str(), 0600), 0);

  const auto collected = Store::readCommands(platform_);
  ASSERT_TRUE(collected);
  // ".hidden.json" sorts before "a.json", and a leading dot does not exclude an entry. The broken
  // b.json gives no command and does not fail the collection.
  EXPECT_EQ(collected->commands, (std::vector{command("hidden"), command("a")}));
  EXPECT_EQ(names().size(), 10u);  // reading deletes nothing

  Store::deleteCollected(*collected);
  // Seven of the ten entries go, including those that gave no command, so unusable ones do not
  // pile up. The three left are those whose names do not end in ".json".
  EXPECT_EQ(names(), (std::vector<std::string>{".A.json.0123.tmp", "D.JSON", "c.txt"}));
  EXPECT_TRUE(fs::exists(outside / "command.json"));
  EXPECT_TRUE(fs::exists(outside / "folder" / "keep.json"));
  EXPECT_EQ(Store::readAndDeleteCommands(platform_).value(), std::vector<VondrelWidgetCommand>{});
}

TEST_F(CommandQueueTest, CommandFilesOverTheSizeLimitAreNotReadButRemoved) {
  ASSERT_TRUE(files::createOwnFolder(queue(), false));
  const std::string json = encodeCommand(command("largest"));
  // Trailing spaces are valid JSON, so this file is exactly at the limit and still parses. The
  // next is one byte longer and is turned down for its size alone.
  put(queue() / "a.json", json + std::string(Store::maxCommandBytes - json.size(), ' '));
  put(queue() / "b.json", json + std::string(Store::maxCommandBytes - json.size() + 1, ' '));
  put(queue() / "c.json", "");
  fs::resize_file(queue() / "c.json", 100ull << 30);  // sparse: 100 GB that cost no disk
  const auto collected = Store::readCommands(platform_);
  ASSERT_TRUE(collected);
  EXPECT_EQ(collected->commands, std::vector{command("largest")});
  Store::deleteCollected(*collected);
  EXPECT_TRUE(names().empty());
}

TEST_F(CommandQueueTest, RemovalGoesThroughTheFolderThatWasReadWhateverTookItsPlace) {
  ASSERT_TRUE(files::createOwnFolder(queue(), false));
  put(queue() / "a.json", encodeCommand(command("a")));
  const auto collected = Store::readCommands(platform_);
  ASSERT_TRUE(collected);
  // Meanwhile the queue folder is moved away and a link to another folder put in its place.
  const fs::path other = dir_ / "other";
  ASSERT_TRUE(files::createOwnFolder(other, false));
  put(other / "a.json", "a file of someone's project");
  // Both folders hold an "a.json", so removal by path would pass through the link and delete the
  // wrong file. The collected result has to stay tied to the folder it was read from, even after a
  // rename.
  fs::rename(queue(), dir_ / "moved");
  fs::create_directory_symlink(other, queue());

  Store::deleteCollected(*collected);
  EXPECT_FALSE(fs::exists(dir_ / "moved" / "a.json"));
  EXPECT_EQ(files::readFile(other / "a.json").value(), "a file of someone's project");
  EXPECT_FALSE(Store::readCommands(platform_));  // the link is refused from now on
  EXPECT_TRUE(fs::exists(other / "a.json"));
}

// Name order here is the reverse of time order: "0" is from 2026, "F" from 2025, "a" from 2024.
// Byte order also puts "F" (0x46) before "a" (0x61), which an order ignoring case would swap.
TEST_F(CommandQueueTest, CommandsComeBackInFileNameOrderWhateverTheirTimes) {
  ASSERT_TRUE(files::createDirectories(queue()));
  put(queue() / "F0000000-0000-4000-8000-000000000000.json", encodeCommand(command("F", "2025-01-01T00:00:00Z")));
  put(queue() / "a0000000-0000-4000-8000-000000000000.json", encodeCommand(command("a", "2024-01-01T00:00:00Z")));
  put(queue() / "00000000-0000-4000-8000-000000000000.json", encodeCommand(command("0", "2026-01-01T00:00:00Z")));
  const auto commands = Store::readAndDeleteCommands(platform_).value();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].taskId, "0");
  EXPECT_EQ(commands[1].taskId, "F");
  EXPECT_EQ(commands[2].taskId, "a");
  EXPECT_TRUE(names().empty());
}

TEST_F(CommandQueueTest, MissingQueueFolderIsCreatedAndGivesNothing) {
  EXPECT_EQ(Store::readAndDeleteCommands(platform_).value(), std::vector<VondrelWidgetCommand>{});
  EXPECT_TRUE(fs::is_directory(queue()));
  EXPECT_TRUE(names().empty());
}

// A queue that cannot be opened must not look like an empty one, so the result is an error and not
// an empty list.
TEST_F(CommandQueueTest, UnusableQueueFolderIsAFailure) {
  ASSERT_TRUE(files::createDirectories(dir_ / "store"));
  put(queue(), "a file where the folder belongs");
  const auto collected = Store::readCommands(platform_);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().kind, VondrelWidgetStoreError::Case::fileSystem);
}

}  // namespace
}  // namespace vondrel
