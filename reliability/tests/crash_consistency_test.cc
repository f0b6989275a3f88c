// Writers killed at random moments, with a reader beside them: every read is the snapshot of
// the last finished write or of a later one that got as far as its rename, never a failure;
// temporaries of killed writers are never read, always mode 600, and swept once stale. The same
// for completions and the command files they queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <random>
#include <thread>

#include "common/files.h"
#include "reliability/store_runs.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"
#include "widget_store/widget_store.h"

namespace vondrel::reliability {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kKills = 200;
constexpr int kCompletionKills = 150;
constexpr auto kTimeLimit = 60s;  // a cap for slow builds; a plain build needs seconds
constexpr auto kCompletionTimeLimit = 60s;  // a cap for slow builds; a plain build needs seconds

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
    // Kills fall uniformly within a window that shrinks after a writer that finished and grows
    // after one that was killed, so about half are killed however fast this build runs.
    double window = 20000;
    for (long number = 0; kills < kKills && std::chrono::steady_clock::now() < deadline; ++number) {
      started = number;
      testing::ProcessOptions options;
      options.input = numberedSnapshot(number, paddings[random() % 3]);
      options.environment = place.environment();
      testing::ChildProcess child({bridgePath(), "write-snapshot"}, options);
      std::this_thread::sleep_for(std::chrono::microseconds(random() % (static_cast<long>(window) + 1)));
      child.signal(SIGKILL);
      if (child.wait() == 0) {
        finished = number;
        ++completed;
        window *= 0.9;
      } else {
        ++kills;
        window /= 0.9;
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

// How long one run of the bridge takes here: where kills start, before they adapt.
std::chrono::microseconds typicalRun(const StorePlace& place, const std::vector<std::string>& arguments) {
  std::vector<std::chrono::microseconds> runs;
  for (int i = 0; i < 7; ++i) {
    const auto began = std::chrono::steady_clock::now();
    runBridge(place, arguments);
    runs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began));
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

TEST_P(CrashConsistency, CompletionsKilledAtRandomLeaveOnlyWholeCommandsAndNeverACommandWithoutTheTick) {
  testing::TempDir dir;
  const StorePlace place{dir.path(), GetParam()};
  // The test itself stores and reads snapshots through the store, in the same store as the bridge.
  testing::ScopedEnvironment environment;
  for (const auto& [name, value] : place.environment()) environment.set(name, value.value_or(""));
  const auto& platform = VondrelWidgetStore::Platform::defaults(vondrel::platform::KeychainInteraction::never);
  ASSERT_TRUE(VondrelWidgetStore::writeSnapshot(platform, numberedSnapshot(0)));
  const auto typical = typicalRun(place, {"complete-task", "w0"});
  ASSERT_EQ(runBridge(place, {"read-commands"}).exitStatus, 0);

  // A collector beside the writers reads every command file that has its final name.
  std::atomic<bool> writing{true};
  std::atomic<long> filesSeen{0}, brokenFiles{0};
  std::thread collector([&] {
    while (writing) {
      for (const auto& file : queuedFiles(place.queue())) {
        ++filesSeen;
        if (!file.whole) ++brokenFiles;
      }
      std::this_thread::sleep_for(500us);
    }
  });

  // Each round stores to-do w<n>, starts completing it and kills the completion somewhere in its
  // life. Afterwards the snapshot and the queue agree: no command without the tick, at most one
  // command, and a completion that finished did both.
  std::mt19937 random(4242);
  int kills = 0, finished = 0, untouched = 0, tickOnly = 0, both = 0, inconsistent = 0, wrongCollections = 0;
  std::string firstProblem;
  const auto deadline = std::chrono::steady_clock::now() + kCompletionTimeLimit;
  // Kills fall uniformly within a window that shrinks after a completion that finished and grows
  // after one that was killed, so about half are killed, at moments spread over a whole run.
  double window = static_cast<double>(typical.count());
  long number = 1;
  for (; kills < kCompletionKills && std::chrono::steady_clock::now() < deadline; ++number) {
    const std::string id = "w" + std::to_string(number);
    ASSERT_TRUE(VondrelWidgetStore::writeSnapshot(platform, numberedSnapshot(number)));
    testing::ProcessOptions options;
    options.environment = place.environment();
    testing::ChildProcess child({bridgePath(), "complete-task", id}, options);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (static_cast<long>(window) + 1)));
    child.signal(SIGKILL);
    const bool done = child.wait() == 0;
    done ? ++finished : ++kills;
    window = done ? window * 0.9 : window / 0.9;

    const auto read = VondrelWidgetStore::readSnapshot(platform);
    const std::string json = read ? encodeSnapshot(*read) : read.error().describe();
    const auto ticked = snapshotCompleted(json);
    const auto queued = queuedFiles(place.queue());
    const auto commands = std::count_if(queued.begin(), queued.end(), [&](const auto& f) { return f.taskId == id; });
    const bool consistent = read && snapshotNumber(json) == number && ticked &&
                            queued.size() == static_cast<std::size_t>(commands) && commands <= 1 &&
                            (commands == 0 || *ticked) && (!done || (*ticked && commands == 1));
    if (!consistent) {
      ++inconsistent;
      if (firstProblem.empty()) {
        firstProblem = "round " + std::to_string(number) + (done ? " (finished)" : " (killed)") + ": read " +
                       json.substr(0, 160) + ", " + std::to_string(queued.size()) + " command files";
      }
    }
    if (ticked && !*ticked) ++untouched;
    if (ticked && *ticked) commands == 0 ? ++tickOnly : ++both;

    // A collection hands over exactly the whole command files and never a temporary: every
    // eighth round the bridge's, otherwise the store's own (the same code, without a process).
    const std::string expected = commands == 0 ? "[]" : "[" + queued.front().content + "]";
    std::string handedOver;
    if (number % 8 == 0) {
      const auto collected = runBridge(place, {"read-commands"});
      handedOver = collected.exitStatus == 0 ? collected.out : collected.err;
    } else {
      const auto collected = VondrelWidgetStore::readAndDeleteCommands(platform);
      handedOver = collected ? encodeCommands(*collected) : collected.error().describe();
    }
    if (handedOver != expected || !queuedFiles(place.queue()).empty()) ++wrongCollections;
  }
  writing = false;
  collector.join();

  std::printf("[ figures  ] %s: %d completions killed, %d finished; afterwards %d untouched, %d ticked without "
              "a command, %d ticked with one; %d inconsistent; a collector beside them read %ld command files, "
              "%ld not whole\n",
              nameOf(GetParam()), kills, finished, untouched, tickOnly, both, inconsistent, filesSeen.load(),
              brokenFiles.load());
  EXPECT_GE(kills, kCompletionKills / 2);
  EXPECT_EQ(inconsistent, 0) << firstProblem;
  EXPECT_EQ(wrongCollections, 0);
  EXPECT_EQ(brokenFiles, 0);

  // Killed writers left temporaries, never under a command's name and never holding the key.
  const std::string key = files::readFile(place.keyFiles().front()).value();
  const auto leftovers = temporariesIn(place.queue());
  std::printf("[ figures  ] %s: %zu temporaries left in the queue by killed writers\n", nameOf(GetParam()),
              leftovers.size());
  for (const auto& temporary : leftovers) {
    EXPECT_TRUE(temporary.filename().string().ends_with(".tmp")) << temporary;
    EXPECT_FALSE(fileContains(temporary, key)) << temporary;
  }

  // A later completion sweeps the stale ones, but neither a young one nor an old one that a live
  // writer holds locked.
  for (const auto& temporary : leftovers) makeOld(temporary);
  const fs::path young = place.queue() / ".0A2504E0-4F89-41D3-9A0C-0305E82C3301.json.00000000000000aa.tmp";
  const fs::path held = place.queue() / ".1B2504E0-4F89-41D3-9A0C-0305E82C3301.json.00000000000000bb.tmp";
  ASSERT_TRUE(files::replaceFile(young, "partial", 0600));
  ASSERT_TRUE(files::replaceFile(held, "partial", 0600));
  makeOld(held);
  const int lock = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const std::string last = "w" + std::to_string(number);
  ASSERT_TRUE(VondrelWidgetStore::writeSnapshot(platform, numberedSnapshot(number)));
  ASSERT_EQ(runBridge(place, {"complete-task", last}).exitStatus, 0);
  auto remaining = temporariesIn(place.queue());
  std::sort(remaining.begin(), remaining.end());
  EXPECT_EQ(remaining, (std::vector<fs::path>{young, held}));
  ::close(lock);
  const auto collected = runBridge(place, {"read-commands"});
  EXPECT_NE(collected.out.find("\"taskId\":\"" + last + "\""), std::string::npos) << collected.out;
}

INSTANTIATE_TEST_SUITE_P(KeyModes, CrashConsistency, ::testing::Values(KeyMode::testKeyFile, KeyMode::fileKeyStore),
                         [](const auto& info) { return info.param == KeyMode::testKeyFile ? "TestKeyFile" : "FileKeyStore"; });

}  // namespace
}  // namespace vondrel::reliability
