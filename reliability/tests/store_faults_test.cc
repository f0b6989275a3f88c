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

}  // namespace
}  // namespace vondrel::reliability
