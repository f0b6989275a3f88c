// No output or diagnostic of the queue commands, and no file they leave, holds the snapshot key
// in any spelling: its bytes, hexadecimal or base64; neither when they succeed nor when they fail.
#include <gtest/gtest.h>
#include <nettle/base64.h>

#include "common/files.h"
#include "common/random.h"
#include "reliability/store_runs.h"
#include "testing/temp_dir.h"

namespace vondrel::reliability {
namespace {

namespace fs = std::filesystem;

// The spellings in which key bytes might leak.
std::vector<std::string> spellingsOf(const std::string& key) {
  std::string lower, upper;
  static constexpr char kLower[] = "0123456789abcdef", kUpper[] = "0123456789ABCDEF";
  for (const unsigned char byte : key) {
    lower += {kLower[byte >> 4], kLower[byte & 15]};
    upper += {kUpper[byte >> 4], kUpper[byte & 15]};
  }
  std::string base64(BASE64_ENCODE_RAW_LENGTH(key.size()), '\0');
  base64_encode_raw(base64.data(), key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
  // Half of the key is already too much; its first 16 bytes stand for any part of it.
  return {key, key.substr(0, 16), lower, upper, base64, base64.substr(0, 20)};
}

class Secrets : public ::testing::TestWithParam<KeyMode> {};

TEST_P(Secrets, QueueCommandsNeverSpellTheKeyInOutputsDiagnosticsOrFiles) {
  testing::TempDir dir;
  const StorePlace place{dir.path(), GetParam()};
  ASSERT_EQ(runBridge(place, {"write-snapshot"}, numberedSnapshot(1)).exitStatus, 0);
  const fs::path keyFile = place.keyFiles().front();
  const std::string key = files::readFile(keyFile).value();
  std::string otherKey(32, '\0');
  ASSERT_TRUE(random::secureBytes(std::span(reinterpret_cast<std::uint8_t*>(otherKey.data()), otherKey.size())));

  struct Run {
    const char* situation;
    std::vector<std::string> arguments;
    int status;
  };
  std::vector<std::pair<std::string, testing::ProcessResult>> results;
  auto run = [&](const Run& step) {
    auto result = runBridge(place, step.arguments);
    EXPECT_EQ(result.exitStatus, step.status) << step.situation << ": " << result.err;
    results.emplace_back(step.situation, std::move(result));
  };

  for (const Run& step : std::initializer_list<Run>{
           {"completion", {"complete-task", "w1"}, 0},
           {"completion of an unknown to-do", {"complete-task", "nobody"}, 0},
           {"completion without an identifier", {"complete-task"}, 64},
           {"collection", {"read-commands"}, 0},
       }) {
    run(step);
  }
  ASSERT_NE(results.back().second.out.find(R"("taskId":"w1")"), std::string::npos);

  // Under another key the snapshot no longer opens: both keys stay out of the diagnostics.
  ASSERT_TRUE(files::replaceFile(keyFile, otherKey, 0600));
  run({"completion under another key", {"complete-task", "w1"}, 1});
  run({"collection under another key", {"read-commands"}, 0});
  ASSERT_TRUE(files::replaceFile(keyFile, key, 0600));

  // A queue that cannot be made or listed: the completion ticks and fails, the collection fails.
  fs::remove_all(place.queue());
  ASSERT_TRUE(files::replaceFile(place.queue(), "in the way"));
  run({"completion without a queue folder", {"complete-task", "w1"}, 1});
  run({"collection without a queue folder", {"read-commands"}, 1});
  fs::remove(place.queue());
  run({"completion", {"complete-task", "w1"}, 0});

  for (const auto& [situation, result] : results) {
    for (const auto& spelling : spellingsOf(key)) {
      EXPECT_EQ(result.out.find(spelling), std::string::npos) << situation;
      EXPECT_EQ(result.err.find(spelling), std::string::npos) << situation;
    }
    for (const auto& spelling : spellingsOf(otherKey)) {
      EXPECT_EQ(result.err.find(spelling), std::string::npos) << situation;
    }
  }
  // What the commands left: the key only in its own file, which stays mode 600.
  EXPECT_EQ(modeOf(keyFile), 0600u);
  EXPECT_EQ(modeOf(place.snapshot()), 0600u);
  int looked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file() || entry.path() == keyFile) continue;
    ++looked;
    for (const auto& spelling : spellingsOf(key)) EXPECT_FALSE(fileContains(entry.path(), spelling)) << entry.path();
  }
  EXPECT_GE(looked, 2);  // the snapshot and a command file at least
}

INSTANTIATE_TEST_SUITE_P(KeyModes, Secrets, ::testing::Values(KeyMode::testKeyFile, KeyMode::fileKeyStore),
                         [](const auto& info) { return info.param == KeyMode::testKeyFile ? "TestKeyFile" : "FileKeyStore"; });

}  // namespace
}  // namespace vondrel::reliability
