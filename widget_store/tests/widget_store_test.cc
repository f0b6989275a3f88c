/*
 * Tests the snapshot store end to end: sealing and opening the file, where its key comes from, and
 * what it refuses. A write checks the JSON, gets a key, seals, replaces the file and then requests
 * the widget reloads, so many tests assert that a failure at one step leaves the later ones
 * undone. The directory variable decides the mode: set, the key is a file beside the snapshot;
 * empty, the snapshot goes to the container and the key to the keychain. The fixture starts in the
 * first mode, and tests of the second call `useProductionMode` before they touch the store.
 */
#include "widget_store/widget_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "common/files.h"
#include "platform/testing/fixed_container_locator.h"
#include "platform/testing/in_memory_key_store.h"
#include "platform/testing/recording_reloader.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"
#include "widget_store/testing/store_doubles.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
namespace status = platform::keychain_status;
using Store = VondrelWidgetStore;
using Case = VondrelWidgetStoreError::Case;

const std::string kSnapshot =
    R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"de","tasks":[{"id":"t1","title":"Milch","overdue":false,"priority":1}],"notes":[]})";
const std::vector<std::string> kAllKinds = {"VondrelNotesTasksWidget", "VondrelNotesNotesWidget",
                                            "VondrelNotesCombinedWidget"};
// Identifies the production key in the keychain. The tests plant and look up items under it, so it
// has to agree with what the store itself uses.
const platform::KeychainItem kKeyItem{"com.vondrel.notes.widget.snapshot", "snapshot-key",
                                      "Z9KD4HT1WM.com.vondrel.notes.widget"};

// Masks off the file type and keeps the permission bits with setuid, setgid and sticky. A failed
// `stat` is reported with EXPECT because ASSERT cannot be used in a function that returns a value,
// and gives mode 0.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string readBytes(const fs::path& path) { return files::readFile(path).value(); }

// Overwrites the file in place, past the store's own checks. An existing file keeps its mode, so a
// planted key of 31 bytes stays at 0600 and is refused for its length alone.
void writeBytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class StoreTest : public ::testing::Test, protected testing::StoreDoubles {
 protected:
  void SetUp() override {
    env_.set("VONDREL_NOTES_WIDGET_DIR", store().string());
    oldUmask_ = ::umask(0);  // modes must be right without help from the umask
  }
  // The umask belongs to the whole process, so it would otherwise leak into later tests.
  void TearDown() override { ::umask(oldUmask_); }

  fs::path store() const { return dir_ / "store"; }
  fs::path snapshotFile() const { return store() / "widget-snapshot.vdenc"; }
  fs::path keyFile() const { return store() / "widget-test-key"; }
  void useProductionMode() { env_.set("VONDREL_NOTES_WIDGET_DIR", ""); }

  mode_t oldUmask_ = 0;
};

TEST_F(StoreTest, TestModeRoundTripWithPrivateFilesAndThreeReloads) {
  // Reading a store that does not exist yet yields the empty snapshot and leaves no key or file
  // behind.
  const auto nothingYet = Store::readSnapshot(platform_);
  ASSERT_TRUE(nothingYet);
  EXPECT_EQ(*nothingYet, empty());
  EXPECT_FALSE(fs::exists(keyFile()));
  EXPECT_FALSE(fs::exists(snapshotFile()));

  ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
  EXPECT_EQ(fs::file_size(keyFile()), 32u);
  // Sealing adds 28 bytes: the 12-byte nonce in front and 16 more for authentication.
  EXPECT_EQ(fs::file_size(snapshotFile()), kSnapshot.size() + 28);
  EXPECT_EQ(modeOf(keyFile()), 0600u);
  EXPECT_EQ(modeOf(snapshotFile()), 0600u);
  EXPECT_EQ(reloader_.kinds(), kAllKinds);
  EXPECT_EQ(keys_.lookupCount(), 0);  // test mode never touches the keychain

  const auto read = Store::readSnapshot(platform_);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, decodeSnapshot(kSnapshot).value());
  EXPECT_EQ(std::distance(fs::directory_iterator(store()), fs::directory_iterator()), 2);
}

TEST_F(StoreTest, TestFolderIsCreatedSeveralLevelsDeep) {
  env_.set("VONDREL_NOTES_WIDGET_DIR", (dir_ / "a" / "b" / "c").string());
  ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
  EXPECT_TRUE(fs::exists(dir_ / "a" / "b" / "c" / "widget-snapshot.vdenc"));
}

TEST_F(StoreTest, EveryWriteDrawsAFreshNonceAndBothFilesOpen) {
  ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
  const std::string first = readBytes(snapshotFile());
  ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
  const std::string second = readBytes(snapshotFile());
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_NE(first, second);
  ASSERT_TRUE(Store::readSnapshot(platform_));
  // Putting the older file back works because the nonce travels in the file and the key has not
  // changed.
  writeBytes(snapshotFile(), first);
  ASSERT_TRUE(Store::readSnapshot(platform_));
}

TEST_F(StoreTest, StoresTheInputBytesUnchangedAndReadsTheRecord) {
  const std::string withExtras =
      R"({"schema":7,"generatedAt":"g","language":"en","tasks":[],"theme":"dark", "spaced" : [ 1 ]})";
  ASSERT_TRUE(Store::writeSnapshot(platform_, withExtras));
  const auto key = Store::testKey(platform_);
  ASSERT_TRUE(key);
  EXPECT_EQ(Store::openSnapshot(*key, readBytes(snapshotFile())).value(), withExtras);
  EXPECT_EQ(encodeSnapshot(Store::readSnapshot(platform_).value()),
            R"({"schema":7,"generatedAt":"g","language":"en","tasks":[]})");
}

// A store written by an earlier build (its key, its sealed file and the JSON handed to it)
// opens byte for byte, so a change of cryptographic library keeps every stored snapshot.
TEST_F(StoreTest, SnapshotSealedByAnEarlierBuildStillOpens) {
  const fs::path fixture = VONDREL_SEALED_FIXTURE_DIR;
  fs::create_directories(store());
  // With the umask at 0 the new folder is open to all, and the store refuses a folder that others
  // can write to.
  fs::permissions(store(), fs::perms::owner_all);
  for (const char* name : {"widget-test-key", "widget-snapshot.vdenc"}) {
    fs::copy_file(fixture / name, store() / name);
    // A copy takes over the permissions of its source, and a key that group or others can access
    // is refused.
    fs::permissions(store() / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string json = readBytes(fixture / "snapshot.json");
  const auto key = Store::testKey(platform_);
  ASSERT_TRUE(key) << key.error().describe();
  EXPECT_EQ(readBytes(keyFile()), readBytes(fixture / "widget-test-key"));  // the key was kept
  EXPECT_EQ(Store::openSnapshot(*key, readBytes(snapshotFile())).value(), json);
  EXPECT_EQ(Store::readSnapshot(platform_).value(), decodeSnapshot(json).value());

  // What this build seals, the same layout opens again with the same key.
  ASSERT_TRUE(Store::writeSnapshot(platform_, json));
  EXPECT_EQ(fs::file_size(snapshotFile()), json.size() + 28);
  EXPECT_EQ(Store::openSnapshot(*key, readBytes(snapshotFile())).value(), json);
}

TEST_F(StoreTest, ShortFileFailsBeforeAnyKeyAndAnyAlteredByteFailsAuthentication) {
  ASSERT_TRUE(files::createOwnFolder(store(), true));
  // One byte short of the 28 that sealing alone adds, so no content could be in it. The length is
  // checked before a key is fetched, which is why no key file appears.
  writeBytes(snapshotFile(), std::string(27, 'x'));
  const auto tooShort = Store::readSnapshot(platform_);
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().kind, Case::cryptography);
  EXPECT_EQ(tooShort.error().describe(), "cryptography: sealed snapshot is shorter than 28 bytes");
  EXPECT_FALSE(fs::exists(keyFile()));

  const std::string small = R"({"schema":1,"generatedAt":"g","language":"de","tasks":[]})";
  ASSERT_TRUE(Store::writeSnapshot(platform_, small));
  const std::string good = readBytes(snapshotFile());
  // `small` has 57 bytes and its sealed file 85, so the loop flips one bit in each of 85 bytes and
  // covers the nonce, the sealed text and the authentication bytes alike.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string altered = good;
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    writeBytes(snapshotFile(), altered);
    const auto read = Store::readSnapshot(platform_);
    ASSERT_FALSE(read) << "byte " << i;
    EXPECT_EQ(read.error().describe(), "cryptography: authentication failed");
  }
  writeBytes(snapshotFile(), good.substr(0, good.size() - 1));
  EXPECT_FALSE(Store::readSnapshot(platform_));
}

TEST_F(StoreTest, TestKeyThatDoesNotServeIsReportedAndKept) {
  const fs::path elsewhere = dir_ / "elsewhere-key";
  // Each `plant` spoils an otherwise good key file in one respect, so the reason reported can be
  // traced to it. Giving a file to another user with `chown` takes privileges that an ordinary
  // user lacks.
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  } cases[] = {
      {"31 bytes", [&] { writeBytes(keyFile(), std::string(31, 'k')); }, "holds 31 bytes, not 32"},
      {"empty", [&] { writeBytes(keyFile(), ""); }, "holds 0 bytes, not 32"},
      {"33 bytes", [&] { writeBytes(keyFile(), std::string(33, 'k')); }, "larger than 32 bytes"},
      {"readable by others", [&] { ::chmod(keyFile().c_str(), 0644); }, "group or others have access (mode 644)"},
      {"another user's", [&] { ASSERT_EQ(::chown(keyFile().c_str(), 65534, 65534), 0); }, "belongs to another user"},
      {"a link to a key",
       [&] {
         // The link leads to the intact key with its mode unchanged, so being a link is the sole
         // ground for refusal.
         fs::rename(keyFile(), elsewhere);
         fs::create_symlink(elsewhere, keyFile());
       },
       "is a symbolic link"},
      {"a FIFO",
       [&] {
         // Opening a FIFO to read waits for a writer by default, so a store that opened it plainly
         // would hang here.
         fs::remove(keyFile());
         ASSERT_EQ(::mkfifo(keyFile().c_str(), 0600), 0);
       },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    fs::remove(elsewhere);
    ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
    // Saved before the damage, because the old snapshot opens with this key alone.
    const std::string key = readBytes(keyFile());
    c.plant();
    const auto status = fs::symlink_status(keyFile());
    const auto failed = Store::testKey(platform_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Case::fileSystem);
    EXPECT_NE(failed.error().describe().find(keyFile().string()), std::string::npos) << failed.error().describe();
    EXPECT_TRUE(failed.error().describe().ends_with(c.reason)) << failed.error().describe();
    ASSERT_FALSE(Store::readSnapshot(platform_));
    // Nothing replaced the key: once it is whole again, the old snapshot opens.
    EXPECT_EQ(fs::symlink_status(keyFile()).type(), status.type());
    fs::remove(keyFile());
    ASSERT_TRUE(files::createFileExclusively(keyFile(), key, 0600));
    EXPECT_EQ(Store::readSnapshot(platform_).value(), decodeSnapshot(kSnapshot).value());
  }
}

TEST_F(StoreTest, StoreAndQueueFoldersAreMadePrivateAndOthersFoldersAreRefused) {
  ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
  ASSERT_TRUE(Store::complete(platform_, "t1"));
  EXPECT_EQ(modeOf(store()), 0700u);
  EXPECT_EQ(modeOf(store() / "widget-commands"), 0700u);
  for (const auto& entry : fs::directory_iterator(store() / "widget-commands")) EXPECT_EQ(modeOf(entry.path()), 0600u);

  const struct {
    const char* name;
    fs::path folder;
    std::function<void(const fs::path&)> damage;
    std::string reason;
  } cases[] = {
      {"store writable by others", store(), [](const fs::path& f) { ::chmod(f.c_str(), 0777); }, "group or others can write to it (mode 777)"},
      {"store writable by group", store(), [](const fs::path& f) { ::chmod(f.c_str(), 0770); }, "group or others can write to it (mode 770)"},
      {"store of another user", store(), [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); }, "belongs to another user"},
      {"queue writable by others", store() / "widget-commands", [](const fs::path& f) { ::chmod(f.c_str(), 0733); }, "group or others can write to it (mode 733)"},
      {"queue of another user", store() / "widget-commands", [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); }, "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(c.folder);
    const auto collected = Store::readCommands(platform_);
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().describe(), "open folder " + c.folder.string() + ": " + c.reason);
    EXPECT_FALSE(Store::complete(platform_, "t1"));
    ::chmod(c.folder.c_str(), 0700);
    // Undone by hand because the cases share one store; left in place, the damage of one would
    // answer for the next.
    ASSERT_EQ(::chown(c.folder.c_str(), ::geteuid(), ::getegid()), 0);
  }
  // A folder of the user's that only they can write to is fine whatever else it allows.
  ::chmod(store().c_str(), 0755);
  // The one command dates from before the damage: each `complete` in the loop failed and queued
  // nothing.
  EXPECT_EQ(Store::readAndDeleteCommands(platform_).value().size(), 1u);
}

TEST_F(StoreTest, SnapshotFileThatIsThereButCannotBeReadIsAFailureAndMakesNoKey) {
  // Each entry occupies the path in a way that reading must not treat as an absent snapshot, which
  // would yield the empty one. The link leads to a device without an end, so a reader that
  // followed it would need the size limit to stop.
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string reason;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(snapshotFile().c_str(), 0600), 0); }, "not a regular file"},
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", snapshotFile()); }, "is a symbolic link"},
      {"a folder", [&] { fs::create_directory(snapshotFile()); }, "Is a directory"},
      {"one byte over the limit",
       [&] {
         writeBytes(snapshotFile(), "");
         // Extends the file with zeros without writing them out here: 16777216 + 28 + 1 = 16777245
         // bytes, one more than the largest sealed file.
         fs::resize_file(snapshotFile(), Store::maxSnapshotBytes + Store::sealOverhead + 1);
       },
       "larger than 16777244 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    ASSERT_TRUE(files::createOwnFolder(store(), true));
    c.plant();
    const auto read = Store::readSnapshot(platform_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, Case::fileSystem);
    EXPECT_EQ(read.error().describe().find(snapshotFile().string()) == std::string::npos, false) << read.error().describe();
    EXPECT_TRUE(read.error().describe().ends_with(c.reason)) << read.error().describe();
    EXPECT_FALSE(fs::exists(keyFile()));
  }
}

TEST_F(StoreTest, SnapshotAtTheSizeLimitIsStoredAndOneByteMoreIsRefused) {
  const std::string head = R"({"schema":1,"generatedAt":"g","language":"de","tasks":[],"pad":")";
  // The closing quote and brace take the 2 bytes subtracted, so the document comes out at exactly
  // the limit.
  std::string largest = head + std::string(Store::maxSnapshotBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(largest.size(), Store::maxSnapshotBytes);
  ASSERT_TRUE(Store::writeSnapshot(platform_, largest));
  EXPECT_EQ(fs::file_size(snapshotFile()), Store::maxSnapshotBytes + 28);
  EXPECT_TRUE(Store::readSnapshot(platform_));

  // Goes into the padding string, so the document stays valid JSON and its size is the sole ground
  // for refusal.
  largest.insert(head.size(), "x");
  const auto refused = Store::writeSnapshot(platform_, largest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().describe(), "invalid JSON document: larger than 16777216 bytes");
  EXPECT_EQ(fs::file_size(snapshotFile()), Store::maxSnapshotBytes + 28);
}

TEST_F(StoreTest, ToDoIdWithANulIsRefusedNamingTheMember) {
  // The sound first task shows that the index points at the offender, counted from zero, and that
  // one bad task refuses the whole snapshot.
  const std::string withNul =
      R"({"schema":1,"generatedAt":"g","language":"de","tasks":[{"id":"a","title":"A","overdue":false,"priority":1},)"
      R"({"id":"a\u0000b","title":"B","overdue":false,"priority":1}]})";
  const auto refused = Store::writeSnapshot(platform_, withNul);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().describe(), "invalid JSON document: tasks[1].id: contains the character U+0000");
  EXPECT_FALSE(fs::exists(snapshotFile()));
  EXPECT_TRUE(reloader_.kinds().empty());
}

TEST_F(StoreTest, InvalidInputChangesNothingAndReloadsNothing) {
  ASSERT_FALSE(Store::writeSnapshot(platform_, ""));
  EXPECT_FALSE(fs::exists(keyFile()));  // no key is made for input that is not a snapshot

  ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
  const std::string before = readBytes(snapshotFile());
  const auto reloadsBefore = reloader_.kinds().size();
  // Neither is a snapshot: one is not JSON, the other lacks `tasks`. Both are caught in decoding,
  // before the stored file is involved.
  for (const std::string_view bad : {std::string_view(""), std::string_view(R"({"schema":1,"generatedAt":"g","language":"de"})")}) {
    const auto written = Store::writeSnapshot(platform_, bad);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, Case::decoding);
  }
  EXPECT_EQ(readBytes(snapshotFile()), before);
  EXPECT_EQ(reloader_.kinds().size(), reloadsBefore);
}

TEST_F(StoreTest, UnwritableSnapshotKeepsThePreviousFileAndReloadsNothing) {
  ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
  const std::string before = readBytes(snapshotFile());
  const auto reloadsBefore = reloader_.kinds().size();
  // A folder in the way of the temporary file's rename makes the replacement fail.
  fs::rename(snapshotFile(), dir_ / "saved");
  fs::create_directories(snapshotFile() / "blocker");
  const auto written = Store::writeSnapshot(platform_, kSnapshot);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, Case::fileSystem);
  EXPECT_EQ(reloader_.kinds().size(), reloadsBefore);
  // Clears the obstacle and puts the saved file back, so that the count below expects the key and
  // the snapshot and would show a leftover temporary as a third entry.
  fs::remove_all(snapshotFile());
  fs::rename(dir_ / "saved", snapshotFile());
  EXPECT_EQ(readBytes(snapshotFile()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(store()), fs::directory_iterator()), 2);  // no temporary left
}

TEST_F(StoreTest, EmptyVariableSelectsProductionModeInTheContainer) {
  useProductionMode();
  ASSERT_TRUE(files::createOwnFolder(dir_ / "container", true));
  ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
  EXPECT_TRUE(fs::exists(dir_ / "container" / "widget-snapshot.vdenc"));
  EXPECT_FALSE(fs::exists(dir_ / "container" / "widget-test-key"));
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_EQ(Store::readSnapshot(platform_).value(), decodeSnapshot(kSnapshot).value());
}

TEST_F(StoreTest, ProductionModeWithoutContainerIsGroupUnavailable) {
  useProductionMode();
  platform::testing::FixedContainerLocator none{std::nullopt};
  // The locator alone differs from the fixture's platform. Keychain and reloader are shared, so
  // the empty reload list shows that the write stopped early.
  const Store::Platform noContainer{none, keys_, reloader_};
  EXPECT_EQ(Store::readSnapshot(noContainer).error().kind, Case::groupUnavailable);
  EXPECT_EQ(Store::writeSnapshot(noContainer, kSnapshot).error().kind, Case::groupUnavailable);
  EXPECT_TRUE(reloader_.kinds().empty());
}

TEST_F(StoreTest, KeychainKeyIsAddedOnceAndFoundAfterwards) {
  useProductionMode();
  const auto first = Store::keychainKey(platform_);
  ASSERT_TRUE(first);
  const auto stored = keys_.stored(kKeyItem);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::vector<std::uint8_t>(first->bytes.begin(), first->bytes.end()));
  // `key` picks the source by mode and here has to return the item the first call added, which the
  // add count of 1 confirms.
  const auto second = Store::key(platform_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, first->bytes);
  EXPECT_EQ(keys_.addCount(), 1);
}

TEST_F(StoreTest, KeychainStatusesTheStoreDoesNotHandleAreReported) {
  useProductionMode();
  const std::vector<std::uint8_t> winner(32, 0x5A);
  // Each script fixes what the keychain answers, and `adds` counts the attempts to store a new
  // key: 0 when the lookup alone decides. An item of the wrong length is reported with the status
  // `success`, because the keychain did its part and just the text of the error tells what is
  // wrong.
  struct {
    const char* name;
    std::function<void(platform::testing::InMemoryKeyStore&)> script;
    std::optional<std::int32_t> failure;  // none: the key is `winner`
    int adds;
    // Compared as an ending, so an empty one matches any text.
    std::string reason = {};
  } cases[] = {
      {"lookup refused", [](auto& k) { k.scriptLookup(status::interactionNotAllowed); }, status::interactionNotAllowed, 0},
      {"stored item of 31 bytes", [](auto& k) { k.scriptLookup(status::success, std::vector<std::uint8_t>(31, 1)); },
       status::success, 0, ": the item holds 31 bytes, not 32"},
      {"add refused", [](auto& k) { k.scriptAdd(-34018); }, -34018, 1},
      {"lost the race to another process",
       [&](auto& k) {
         // First round: the lookup finds nothing and the add meets a key stored meanwhile. Second
         // round: the script is used up, the lookup finds `winner`, and the store adopts it in
         // place of its own, after a single add.
         k.scriptLookup(status::itemNotFound);
         k.scriptAdd(status::duplicateItem);
         k.put(kKeyItem, winner);
       },
       std::nullopt, 1},
      {"duplicate forever stops after three rounds",
       [](auto& k) {
         // These answers do not run out. A round is one lookup and one add, so the store gives up
         // after three adds and reports the last status instead of trying without end.
         k.answerLookupsWith(status::itemNotFound);
         k.answerAddsWith(status::duplicateItem);
       },
       status::duplicateItem, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::InMemoryKeyStore keys;
    c.script(keys);
    const Store::Platform scripted{container_, keys, reloader_};
    const auto key = Store::key(scripted);
    EXPECT_EQ(keys.addCount(), c.adds);
    if (!c.failure) {
      ASSERT_TRUE(key) << key.error().describe();
      EXPECT_EQ(std::vector<std::uint8_t>(key->bytes.begin(), key->bytes.end()), winner);
      continue;
    }
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().kind, Case::keychain);
    EXPECT_EQ(key.error().status, *c.failure);
    const std::string text = key.error().describe();
    EXPECT_TRUE(text.starts_with("keychain status " + std::to_string(*c.failure))) << text;
    EXPECT_TRUE(text.ends_with(c.reason)) << text;
  }
}

TEST_F(StoreTest, KeychainItemOfWrongLengthIsNeverOverwritten) {
  useProductionMode();
  keys_.put(kKeyItem, std::vector<std::uint8_t>(31, 7));
  // The lookup worked, so the error carries `success`; the write ends there, with no add, no
  // changed item and no reload.
  EXPECT_EQ(Store::writeSnapshot(platform_, kSnapshot).error().status, status::success);
  EXPECT_EQ(keys_.stored(kKeyItem), std::vector<std::uint8_t>(31, 7));
  EXPECT_EQ(keys_.addCount(), 0);
  EXPECT_TRUE(reloader_.kinds().empty());
}

}  // namespace
}  // namespace vondrel
