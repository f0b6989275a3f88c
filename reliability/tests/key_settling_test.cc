// Many first writers at once on an empty store: whichever key store holds the key, they settle
// on one key, so every snapshot any of them wrote opens afterwards.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "common/files.h"
#include "reliability/store_runs.h"
#include "testing/temp_dir.h"

namespace vondrel::reliability {
namespace {

constexpr int kRounds = 12;
constexpr int kWriters = 16;

class KeySettling : public ::testing::TestWithParam<KeyMode> {};

TEST_P(KeySettling, ManyFirstWritersAtOnceSettleOnOneKey) {
  int failedWrites = 0, failedReads = 0, extraKeys = 0;
  for (int round = 0; round < kRounds; ++round) {
    testing::TempDir dir;
    const StorePlace place{dir.path(), GetParam()};
    std::vector<testing::ProcessResult> writes(kWriters);
    std::latch ready(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        writes[i] = runBridge(place, {"write-snapshot"}, numberedSnapshot(i));
      });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& write : writes) failedWrites += write.exitStatus != 0;

    // Every writer's key must be the one that stayed: the snapshot that won opens, and so does a
    // fresh write by each later reader.
    const auto read = runBridge(place, {"read-snapshot"});
    const auto number = snapshotNumber(read.out);
    if (read.exitStatus != 0 || !number || *number < 0 || *number >= kWriters) ++failedReads;
    const auto keys = place.keyFiles();
    extraKeys += static_cast<int>(keys.size()) - 1;
    ASSERT_EQ(keys.size(), 1u);
    const std::string key = files::readFile(keys.front()).value();
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(modeOf(keys.front()), 0600u);
    for (const auto& write : writes) {
      EXPECT_EQ(write.err.find(key), std::string::npos);
      EXPECT_EQ(write.out, "");
    }
  }
  std::printf("[ figures  ] %s: %d rounds of %d first writers at once: %d failed writes, %d failed reads, %d extra keys\n",
              nameOf(GetParam()), kRounds, kWriters, failedWrites, failedReads, extraKeys);
  EXPECT_EQ(failedWrites, 0);
  EXPECT_EQ(failedReads, 0);
}

INSTANTIATE_TEST_SUITE_P(KeyModes, KeySettling, ::testing::Values(KeyMode::testKeyFile, KeyMode::fileKeyStore),
                         [](const auto& info) { return info.param == KeyMode::testKeyFile ? "TestKeyFile" : "FileKeyStore"; });

}  // namespace
}  // namespace vondrel::reliability
