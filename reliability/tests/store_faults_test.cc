// The store on a full disk and in a folder it may not write: every failure is reported with a
// diagnostic, nothing is reported as done that was not, and the previous snapshot still reads.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/files.h"
#include "reliability/store_runs.h"
#include "testing/temp_dir.h"

namespace vondrel::reliability {
namespace {

namespace fs = std::filesystem;

// A 64 KiB tmpfs of its own, so that the store's disk fills up without touching anything else.
class FullDisk : public ::testing::TestWithParam<KeyMode> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }

  // Fills the disk, leaving about `spare` bytes free, with a file outside the store folder.
  void fill(std::size_t spare) {
    const fs::path filler = dir_ / "filler";
    fs::remove(filler);
    const auto space = fs::space(dir_.path());
    const std::size_t size = space.available > spare ? space.available - spare : 0;
    std::ofstream(filler, std::ios::binary) << std::string(size, 'f');
  }

  StorePlace place() const { return StorePlace{dir_.path(), GetParam()}; }

  testing::TempDir dir_;
  bool mounted_ = false;
};

TEST_P(FullDisk, FailedWritesSayWhyAndThePreviousSnapshotStillReads) {
  const auto store = place();
  const std::string first = numberedSnapshot(1);
  ASSERT_EQ(runBridge(store, {"write-snapshot"}, first).exitStatus, 0);
  ASSERT_EQ(store.keyFiles().size(), 1u);
  const std::string key = files::readFile(store.keyFiles().front()).value();

  // From no room at all to room for the new snapshot: either the write succeeds and reads back,
  // or it fails with one line naming the cause and the old snapshot reads back unchanged.
  int failures = 0, successes = 0;
  long current = 1;
  for (std::size_t spare = 0; spare <= 32 * 1024; spare += 4096) {
    fill(spare);
    const long next = current + 1;
    const auto write = runBridge(store, {"write-snapshot"}, numberedSnapshot(next, 12000));
    const auto read = runBridge(store, {"read-snapshot"});
    ASSERT_EQ(read.exitStatus, 0) << read.err;
    EXPECT_EQ(write.out, "");
    if (write.exitStatus == 0) {
      ++successes;
      EXPECT_EQ(write.err, "");
      EXPECT_EQ(snapshotNumber(read.out), next) << "spare " << spare;
      current = next;
    } else {
      ++failures;
      EXPECT_EQ(write.exitStatus, 1);
      EXPECT_TRUE(write.err.starts_with("VondrelNotesWidgetBridge: write-snapshot: ")) << write.err;
      EXPECT_NE(write.err.find("No space left on device"), std::string::npos) << write.err;
      EXPECT_EQ(std::count(write.err.begin(), write.err.end(), '\n'), 1);
      EXPECT_EQ(write.err.find(key), std::string::npos);
      EXPECT_EQ(snapshotNumber(read.out), current) << "spare " << spare;
    }
    EXPECT_EQ(temporariesIn(store.folder()), std::vector<fs::path>{}) << "spare " << spare;
  }
  std::printf("[ figures  ] %s: %d writes failed on a full disk, %d succeeded\n", nameOf(GetParam()), failures,
              successes);
  EXPECT_GT(failures, 0);
  EXPECT_GT(successes, 0);
}

TEST_P(FullDisk, FirstWriteOnAFullDiskFailsAndTheStoreStillReadsEmpty) {
  const auto store = place();
  fs::create_directories(store.folder());
  fs::create_directories(store.keychainFolder());
  fill(0);
  const auto write = runBridge(store, {"write-snapshot"}, numberedSnapshot(1));
  EXPECT_EQ(write.exitStatus, 1);
  EXPECT_EQ(write.out, "");
  EXPECT_NE(write.err.find("write-snapshot: "), std::string::npos);
  const auto read = runBridge(store, {"read-snapshot"});
  EXPECT_EQ(read.exitStatus, 0) << read.err;
  EXPECT_EQ(snapshotNumber(read.out), -1);
  EXPECT_EQ(temporariesIn(store.folder()), std::vector<fs::path>{});
}

// Completing on a disk with less and less room: the completion either did all of it and says
// nothing, or fails with one line naming the cause, and then no command was queued; the snapshot
// is ticked only where the write of the command was what failed.
TEST_P(FullDisk, ACompletionThatFailsOnAFullDiskSaysSoAndLeavesNoCommand) {
  const auto store = place();
  ASSERT_EQ(runBridge(store, {"write-snapshot"}, numberedSnapshot(0)).exitStatus, 0);
  const std::string key = files::readFile(store.keyFiles().front()).value();
  int failures = 0, successes = 0, tickedWithoutCommand = 0;
  long number = 1;
  for (std::size_t spare = 0; spare <= 36 * 1024; spare += 2048, ++number) {
    const std::string id = "w" + std::to_string(number);
    fs::remove(dir_ / "filler");
    ASSERT_EQ(runBridge(store, {"write-snapshot"}, numberedSnapshot(number, 12000)).exitStatus, 0);
    fill(spare);
    const auto completion = runBridge(store, {"complete-task", id});
    fs::remove(dir_ / "filler");
    const auto ticked = snapshotCompleted(runBridge(store, {"read-snapshot"}).out);
    const auto queued = queuedFiles(store.queue());
    ASSERT_TRUE(ticked) << "spare " << spare;
    EXPECT_EQ(completion.out, "");
    EXPECT_EQ(completion.err.find(key), std::string::npos);
    if (completion.exitStatus == 0) {
      ++successes;
      EXPECT_EQ(completion.err, "");
      EXPECT_TRUE(*ticked) << "spare " << spare;
      ASSERT_EQ(queued.size(), 1u) << "spare " << spare;
      EXPECT_EQ(queued.front().taskId, id);
    } else {
      ++failures;
      tickedWithoutCommand += *ticked;
      EXPECT_EQ(completion.exitStatus, 1);
      EXPECT_TRUE(completion.err.starts_with("VondrelNotesWidgetBridge: complete-task: ")) << completion.err;
      EXPECT_NE(completion.err.find("No space left on device"), std::string::npos) << completion.err;
      EXPECT_EQ(std::count(completion.err.begin(), completion.err.end(), '\n'), 1);
      EXPECT_EQ(queued.size(), 0u) << "spare " << spare;
    }
    EXPECT_EQ(temporariesIn(store.folder()), std::vector<fs::path>{}) << "spare " << spare;
    EXPECT_EQ(temporariesIn(store.queue()), std::vector<fs::path>{}) << "spare " << spare;
    ASSERT_EQ(runBridge(store, {"read-commands"}).exitStatus, 0);
  }
  std::printf("[ figures  ] %s: %d completions failed on a full disk (%d of them with the snapshot ticked), %d "
              "succeeded\n",
              nameOf(GetParam()), failures, tickedWithoutCommand, successes);
  EXPECT_GT(failures, 0);
  EXPECT_GT(successes, 0);
}

// Collecting needs no room, but handing the commands to a full disk fails, and then every
// command stays queued for the next collection.
TEST_P(FullDisk, CollectingOnAFullDiskHandsEverythingOverOrKeepsIt) {
  const auto store = place();
  ASSERT_EQ(runBridge(store, {"write-snapshot"}, numberedSnapshot(1)).exitStatus, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(runBridge(store, {"complete-task", "w1"}).exitStatus, 0);
  fill(0);
  auto collected = runBridge(store, {"read-commands"});
  EXPECT_EQ(collected.exitStatus, 0) << collected.err;
  EXPECT_EQ(std::count(collected.out.begin(), collected.out.end(), '{'), 3) << collected.out;
  EXPECT_EQ(queuedFiles(store.queue()).size(), 0u);

  fs::remove(dir_ / "filler");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(runBridge(store, {"complete-task", "w1"}).exitStatus, 0);
  fill(0);
  const fs::path output = dir_ / "collected.json";
  testing::ProcessOptions options;
  options.environment = store.environment();
  const auto toDisk = testing::runProcess({"/bin/sh", "-c", "exec \"$0\" read-commands > \"$1\"", bridgePath(), output},
                                          options);
  EXPECT_EQ(toDisk.exitStatus, 1);
  EXPECT_TRUE(toDisk.err.starts_with("VondrelNotesWidgetBridge: read-commands: cannot write the output: "))
      << toDisk.err;
  EXPECT_NE(toDisk.err.find("No space left on device"), std::string::npos) << toDisk.err;
  EXPECT_EQ(queuedFiles(store.queue()).size(), 3u);

  fs::remove(dir_ / "filler");
  collected = runBridge(store, {"read-commands"});
  EXPECT_EQ(collected.exitStatus, 0) << collected.err;
  EXPECT_EQ(std::count(collected.out.begin(), collected.out.end(), '{'), 3) << collected.out;
}

INSTANTIATE_TEST_SUITE_P(KeyModes, FullDisk, ::testing::Values(KeyMode::testKeyFile, KeyMode::fileKeyStore),
                         [](const auto& info) { return info.param == KeyMode::testKeyFile ? "TestKeyFile" : "FileKeyStore"; });

// A store folder the user may not write. Root passes every permission check, so as root the
// bridge runs as an unprivileged user.
class ReadOnlyFolder : public ::testing::Test {
 protected:
  static constexpr uid_t kNobody = 65534;

  void SetUp() override {
    if (::geteuid() == 0) {
      if (::access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "as root this needs " << kSetpriv << " to drop privileges";
      ASSERT_EQ(::chown(dir_.path().c_str(), kNobody, kNobody), 0);
      ::chmod(dir_.path().c_str(), 0700);
      const auto probe = run({"reload"});
      if (probe.exitStatus != 0) GTEST_SKIP() << "the bridge cannot run as an unprivileged user: " << probe.err;
    }
  }

  testing::ProcessResult run(const std::vector<std::string>& arguments, const std::string& input = {}) {
    std::vector<std::string> argv;
    if (::geteuid() == 0) argv = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(bridgePath());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testing::ProcessOptions options;
    options.input = input;
    options.environment = StorePlace{dir_.path()}.environment();
    return testing::runProcess(argv, options);
  }

  static constexpr const char* kSetpriv = "/usr/bin/setpriv";
  testing::TempDir dir_;
};

TEST_F(ReadOnlyFolder, WritesFailCleanlyAndTheStoredSnapshotStillReads) {
  const StorePlace store{dir_.path()};
  ASSERT_EQ(run({"write-snapshot"}, numberedSnapshot(1)).exitStatus, 0);
  ASSERT_EQ(::chmod(store.folder().c_str(), 0555), 0);

  const auto write = run({"write-snapshot"}, numberedSnapshot(2));
  EXPECT_EQ(write.exitStatus, 1);
  EXPECT_EQ(write.out, "");
  EXPECT_TRUE(write.err.starts_with("VondrelNotesWidgetBridge: write-snapshot: create ")) << write.err;
  EXPECT_NE(write.err.find("Permission denied"), std::string::npos) << write.err;
  const auto read = run({"read-snapshot"});
  EXPECT_EQ(read.exitStatus, 0) << read.err;
  EXPECT_EQ(snapshotNumber(read.out), 1);
  EXPECT_EQ(temporariesIn(store.folder()), std::vector<fs::path>{});
  ::chmod(store.folder().c_str(), 0700);
}

TEST_F(ReadOnlyFolder, AnEmptyReadOnlyStoreFailsToWriteAndStillReadsEmpty) {
  const StorePlace store{dir_.path()};
  ASSERT_TRUE(files::createDirectories(store.folder()));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(store.folder().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chmod(store.folder().c_str(), 0555), 0);

  const auto write = run({"write-snapshot"}, numberedSnapshot(1));
  EXPECT_EQ(write.exitStatus, 1);
  EXPECT_EQ(write.out, "");
  EXPECT_NE(write.err.find("widget-test-key"), std::string::npos) << write.err;
  EXPECT_NE(write.err.find("Permission denied"), std::string::npos) << write.err;
  const auto read = run({"read-snapshot"});
  EXPECT_EQ(read.exitStatus, 0) << read.err;
  EXPECT_EQ(snapshotNumber(read.out), -1);
  EXPECT_EQ(fs::directory_iterator(store.folder()), fs::directory_iterator());
  ::chmod(store.folder().c_str(), 0700);
}

TEST_F(ReadOnlyFolder, CompletionsFailCleanlyAndNeverQueueACommandWithoutTheTick) {
  const StorePlace store{dir_.path()};
  ASSERT_EQ(run({"write-snapshot"}, numberedSnapshot(1)).exitStatus, 0);

  // The store folder: the snapshot cannot be replaced, so nothing changes.
  ASSERT_EQ(::chmod(store.folder().c_str(), 0555), 0);
  auto completion = run({"complete-task", "w1"});
  EXPECT_EQ(completion.exitStatus, 1);
  EXPECT_EQ(completion.out, "");
  EXPECT_TRUE(completion.err.starts_with("VondrelNotesWidgetBridge: complete-task: ")) << completion.err;
  EXPECT_NE(completion.err.find("Permission denied"), std::string::npos) << completion.err;
  EXPECT_EQ(snapshotCompleted(run({"read-snapshot"}).out), false);
  EXPECT_FALSE(fs::exists(store.queue()));
  ASSERT_EQ(::chmod(store.folder().c_str(), 0700), 0);

  // The queue folder alone: the tick stays, the command is missing, and the run says so.
  ASSERT_EQ(run({"read-commands"}).out, "[]");
  ASSERT_EQ(::chmod(store.queue().c_str(), 0555), 0);
  completion = run({"complete-task", "w1"});
  EXPECT_EQ(completion.exitStatus, 1);
  EXPECT_EQ(completion.out, "");
  EXPECT_NE(completion.err.find("widget-commands"), std::string::npos) << completion.err;
  EXPECT_NE(completion.err.find("Permission denied"), std::string::npos) << completion.err;
  EXPECT_EQ(snapshotCompleted(run({"read-snapshot"}).out), true);
  EXPECT_EQ(queuedFiles(store.queue()).size(), 0u);
  EXPECT_EQ(temporariesIn(store.queue()), std::vector<fs::path>{});
  ::chmod(store.queue().c_str(), 0700);
}

TEST_F(ReadOnlyFolder, CollectionsFailBeforeTouchingAnythingOrHandOverWhatTheyCannotDelete) {
  const StorePlace store{dir_.path()};
  ASSERT_EQ(run({"write-snapshot"}, numberedSnapshot(1)).exitStatus, 0);

  // No queue folder, and none can be made: a clean failure with nothing on standard output.
  ASSERT_EQ(::chmod(store.folder().c_str(), 0555), 0);
  auto collected = run({"read-commands"});
  EXPECT_EQ(collected.exitStatus, 1);
  EXPECT_EQ(collected.out, "");
  EXPECT_TRUE(collected.err.starts_with("VondrelNotesWidgetBridge: read-commands: ")) << collected.err;
  EXPECT_NE(collected.err.find("Permission denied"), std::string::npos) << collected.err;
  ASSERT_EQ(::chmod(store.folder().c_str(), 0700), 0);

  // A queue whose files cannot be deleted: they are handed over, and again the next time.
  ASSERT_EQ(run({"complete-task", "w1"}).exitStatus, 0);
  ASSERT_EQ(::chmod(store.queue().c_str(), 0555), 0);
  for (int i = 0; i < 2; ++i) {
    collected = run({"read-commands"});
    EXPECT_EQ(collected.exitStatus, 0) << collected.err;
    EXPECT_EQ(collected.err, "");
    EXPECT_NE(collected.out.find(R"("taskId":"w1")"), std::string::npos) << collected.out;
  }
  EXPECT_EQ(queuedFiles(store.queue()).size(), 1u);
  ::chmod(store.queue().c_str(), 0700);
}

}  // namespace
}  // namespace vondrel::reliability
