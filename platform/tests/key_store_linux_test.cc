/*
 * Runs the file-backed key store against a fresh data folder and checks statuses, stored bytes,
 * file modes and refusal reasons. The fixture points XDG_DATA_HOME at a temporary folder before
 * each test, and the store then works in vondrel-notes/keychain below it. Tests add an item
 * through the store, change the disk or the environment behind its back, and then call the same
 * store again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <functional>
#include <regex>

#include "key_store_linux.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"

namespace vondrel::platform {
namespace {

namespace fs = std::filesystem;
namespace status = keychain_status;

class FileKeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_DATA_HOME", dir_.path().string()); }
  fs::path folder() const { return dir_ / "vondrel-notes" / "keychain"; }

  // Declared before env_, so it is destroyed after it.
  vondrel::testing::TempDir dir_;
  vondrel::testing::ScopedEnvironment env_;
  KeyStore& store_ = fileKeyStore();
  const KeychainItem item_{"com.vondrel.notes.widget.snapshot", "snapshot-key", "Z9KD4HT1WM.com.vondrel.notes.widget"};
  const std::vector<std::uint8_t> data_ = std::vector<std::uint8_t>(32, 0xAB);
};

TEST_F(FileKeyStoreTest, AddThenFindAndADuplicateNeverReplaces) {
  EXPECT_EQ(store_.copyMatching(item_).status, status::itemNotFound);
  ASSERT_EQ(store_.add(item_, data_, KeychainAccessibility::afterFirstUnlockThisDeviceOnly), status::success);

  // Bytes that differ from data_, so the lookup below shows which of the two adds was kept.
  const std::vector<std::uint8_t> other(32, 0x01);
  EXPECT_EQ(store_.add(item_, other, KeychainAccessibility::afterFirstUnlockThisDeviceOnly), status::duplicateItem);
  const auto found = store_.copyMatching(item_);
  EXPECT_EQ(found.status, status::success);
  EXPECT_EQ(found.data, data_);
  // The snapshot key's file keeps the name earlier builds gave it, so a stored key is found.
  EXPECT_TRUE(fs::is_regular_file(folder() / "0603b4c871b171f62da2d21866857b09ead70aad8292943e351c06f819e073b1.key"));
}

TEST_F(FileKeyStoreTest, ItemFileIsPrivateAndNamedByDigestOnly) {
  // Used as a plain file name, "../../escape" would lead from vondrel-notes/keychain up to the
  // data folder itself.
  const KeychainItem hostile{"../../escape", "/etc/passwd", "a/b"};
  ASSERT_EQ(store_.add(hostile, data_, KeychainAccessibility::afterFirstUnlockThisDeviceOnly), status::success);
  EXPECT_EQ(store_.copyMatching(item_).status, status::itemNotFound);  // other attributes, other item

  std::vector<fs::path> entries{fs::directory_iterator(folder()), fs::directory_iterator()};
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(std::regex_match(entries[0].filename().string(), std::regex("[0-9a-f]{64}\\.key")));
  struct stat info {};
  ASSERT_EQ(::stat(entries[0].c_str(), &info), 0);
  // st_mode also carries the file type: a regular file's 0100600 becomes 0600 under the mask.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Only vondrel-notes may lie in the data folder; an escaped item would be a second entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(FileKeyStoreTest, UnreadableItemAndMissingDataFolderGiveOtherStatuses) {
  // The folder exists before the first add, so add must also accept one it did not create.
  fs::create_directories(folder());
  ASSERT_EQ(store_.add(item_, data_, KeychainAccessibility::afterFirstUnlockThisDeviceOnly), status::success);
  // An item that is a folder cannot be read: neither found nor missing.
  const auto itemFile = fs::directory_iterator(folder())->path();
  fs::remove(itemFile);
  fs::create_directory(itemFile);
  EXPECT_EQ(store_.copyMatching(item_).status, status::io);

  // HOME goes too, because the XDG convention derives a data folder from it when XDG_DATA_HOME is
  // unset. The same store_ must notice, so the folder cannot be remembered from the earlier calls.
  env_.unset("XDG_DATA_HOME");
  env_.unset("HOME");
  EXPECT_EQ(store_.copyMatching(item_).status, status::notAvailable);
  EXPECT_EQ(store_.add(item_, data_, KeychainAccessibility::afterFirstUnlockThisDeviceOnly), status::notAvailable);
}

TEST_F(FileKeyStoreTest, ItemsAreTakenOnlyFromThisUsersPrivateFilesAndFolder) {
  // Lists the folder anew on each call and takes the first entry, so an item must already have
  // been added.
  const auto itemFile = [&] { return fs::directory_iterator(folder())->path(); };
  const struct {
    const char* name;
    // An ASSERT in here leaves only the lambda; the loop below carries on with the case. The chown
    // cases need the privilege to give files away.
    std::function<void()> damage;
    std::function<fs::path()> named;
    std::string reason;
  } cases[] = {
      {"folder writable by everybody", [&] { ::chmod(folder().c_str(), 0777); }, [&] { return folder(); },
       "group or others can write to it (mode 777)"},
      {"folder of another user", [&] { ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0); }, [&] { return folder(); },
       "belongs to another user"},
      {"folder is a link",
       [&] {
         // The moved folder keeps its owner, mode and content, so the link alone can cause the
         // refusal.
         fs::rename(folder(), dir_ / "moved");
         fs::create_directory_symlink(dir_ / "moved", folder());
       },
       [&] { return folder(); }, "is a symbolic link"},
      {"key readable by others", [&] { ::chmod(itemFile().c_str(), 0644); }, itemFile, "group or others have access (mode 644)"},
      {"key of another user", [&] { ASSERT_EQ(::chown(itemFile().c_str(), 65534, 65534), 0); }, itemFile,
       "belongs to another user"},
      {"key is a link",
       [&] {
         const fs::path file = itemFile();
         fs::rename(file, dir_ / "moved.key");
         fs::create_symlink(dir_ / "moved.key", file);
       },
       itemFile, "is a symbolic link"},
      {"key is a FIFO",
       [&] {
         const fs::path file = itemFile();
         fs::remove(file);
         // Owner and mode are right and only the type is wrong. A plain blocking open for reading
         // would hang here, as no writer exists.
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       itemFile, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a newly made folder and key. Removing a link leaves its target, so the
    // moved folder and key are deleted separately.
    fs::remove_all(dir_ / "vondrel-notes");
    fs::remove_all(dir_ / "moved");
    fs::remove(dir_ / "moved.key");
    ASSERT_EQ(store_.add(item_, data_, KeychainAccessibility::afterFirstUnlockThisDeviceOnly), status::success);
    const fs::path named = c.named();
    c.damage();
    const auto found = store_.copyMatching(item_);
    EXPECT_EQ(found.status, status::io);
    EXPECT_TRUE(found.data.empty());
    EXPECT_NE(found.reason.find(named.string() + ": " + c.reason), std::string::npos) << found.reason;
    // A refused folder stops add with io. In a good folder a damaged key still occupies its name,
    // so add reports a duplicate and does not replace it.
    EXPECT_EQ(store_.add(item_, data_, KeychainAccessibility::afterFirstUnlockThisDeviceOnly),
              c.named().string() == folder().string() ? status::io : status::duplicateItem);
  }
}

}  // namespace
}  // namespace vondrel::platform
