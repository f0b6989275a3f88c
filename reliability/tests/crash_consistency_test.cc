// Writers killed at random moments, with a reader beside them: every read is the snapshot of
// the last finished write or of a later one that got as far as its rename, never a failure;
// temporaries of killed writers are never read, always mode 600, and swept once stale.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "common/files.h"
#include "reliability/store_runs.h"
#include "testing/temp_dir.h"

namespace vondrel::reliability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kKills = 200;
constexpr auto kTimeLimit = 20s;

void makeOld(const fs::path& path) {
  const timespec when{::time(nullptr) - 61, 0};
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class CrashConsistency : public ::testing::TestWithParam<KeyMode> {};

TEST_P(CrashConsistency, EveryReadIsTheOldOrTheNewSnapshotWhileWritersAreKilled) {
  testing::TempDir dir;
  const StorePlace place{dir.path(), GetParam()};
  std::atomic<long> started{-1}, finished{-1};
  std::atomic<bool> writing{true};
  int kills = 0, completed = 0;

  std::thread writer([&] {
    std::mt19937 random(12345);
    const std::size_t paddings[] = {16, 4000, 150000};
    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    for (long number = 0; kills < kKills && std::chrono::steady_clock::now() < deadline; ++number) {
      started = number;
      testing::ProcessOptions options;
      options.input = numberedSnapshot(number, paddings[random() % 3]);
      options.environment = place.environment();
      testing::ChildProcess child({bridgePath(), "write-snapshot"}, options);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
      child.signal(SIGKILL);
      if (child.wait() == 0) {
        finished = number;
        ++completed;
      } else {
        ++kills;
      }
    }
    writing = false;
  });

  // Watches the store folder: nothing in it is ever readable by others, temporaries included.
  std::atomic<int> wideModes{0};
  std::thread watcher([&] {
    while (writing) {
      for (const auto& folder : {place.folder(), place.keychainFolder()}) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
          const auto mode = modeOf(it->path());
          if (mode && !fs::is_directory(it->path()) && (*mode & 077) != 0) ++wideModes;
        }
      }
      std::this_thread::sleep_for(200us);
    }
  });

  int reads = 0, inconsistent = 0;
  long previous = -1;
  std::string firstProblem;
  while (writing) {
    const long floor = finished;
    const auto read = runBridge(place, {"read-snapshot"});
    const long ceiling = started;
    const auto number = snapshotNumber(read.out);
    ++reads;
    const bool consistent = read.exitStatus == 0 && read.err.empty() && number && *number >= floor &&
                            *number <= ceiling && *number >= previous;
    if (!consistent) {
      ++inconsistent;
      if (firstProblem.empty()) {
        firstProblem = "status " + std::to_string(read.exitStatus) + ", " + read.err + " read " +
                       read.out.substr(0, 120) + " between " + std::to_string(floor) + " and " + std::to_string(ceiling);
      }
    }
    if (number) previous = *number;
  }
  writer.join();
  watcher.join();

  std::printf("[ figures  ] %s: %d writers killed, %d finished, %d reads, %d inconsistent\n", nameOf(GetParam()),
              kills, completed, reads, inconsistent);
  EXPECT_GE(kills, kKills / 2);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(inconsistent, 0) << firstProblem;
  EXPECT_EQ(wideModes, 0);

  // What killed writers left: only temporaries, mode 600, never holding the key.
  const auto keys = place.keyFiles();
  ASSERT_EQ(keys.size(), 1u);
  const std::string key = files::readFile(keys.front()).value();
  EXPECT_EQ(modeOf(keys.front()), 0600u);
  EXPECT_EQ(modeOf(place.snapshot()), 0600u);
  // Keys are created unnamed and linked in, so no killed creator leaves a temporary of a key.
  EXPECT_EQ(temporariesIn(place.keychainFolder()), std::vector<fs::path>{});
  for (const auto& temporary : temporariesIn(place.folder())) {
    EXPECT_TRUE(temporary.filename().string().starts_with(".widget-snapshot.vdenc.")) << temporary;
  }
  const auto leftovers = temporariesIn(place.folder());
  std::printf("[ figures  ] %s: %zu temporaries left by killed writers\n", nameOf(GetParam()), leftovers.size());
  for (const auto& temporary : leftovers) {
    EXPECT_EQ(modeOf(temporary), 0600u) << temporary;
    EXPECT_FALSE(fileContains(temporary, key)) << temporary;
  }

  // A later writer removes the stale ones and keeps a young one (which might be a live writer's).
  for (const auto& temporary : leftovers) makeOld(temporary);
  const fs::path young = place.folder() / ".widget-snapshot.vdenc.00000000000000aa.tmp";
  ASSERT_TRUE(files::replaceFile(young, "partial", 0600));
  const auto last = runBridge(place, {"write-snapshot"}, numberedSnapshot(started + 1));
  ASSERT_EQ(last.exitStatus, 0) << last.err;
  EXPECT_EQ(temporariesIn(place.folder()), std::vector<fs::path>{young});
  EXPECT_EQ(snapshotNumber(runBridge(place, {"read-snapshot"}).out), started + 1);
}

INSTANTIATE_TEST_SUITE_P(KeyModes, CrashConsistency, ::testing::Values(KeyMode::testKeyFile, KeyMode::fileKeyStore),
                         [](const auto& info) { return info.param == KeyMode::testKeyFile ? "TestKeyFile" : "FileKeyStore"; });

}  // namespace
}  // namespace vondrel::reliability
