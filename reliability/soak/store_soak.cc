// store_soak: several bridge processes at once on one store folder, for a while, in each key
// mode. Every process must end normally, every read must give a snapshot some write made, no
// output may hold a key byte, and at the end one key, mode 600, and no temporary remain.
//
//   store_soak [--seconds N] [--processes N] [--mode test|production|both]
//
// Defaults: 60 seconds (split between the modes), 8 processes, both modes. Prints the figures
// per mode and operation; exits 1 when anything failed, 64 on a usage error.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "reliability/store_runs.h"
#include "testing/temp_dir.h"

namespace vondrel::reliability {
namespace {

using Clock = std::chrono::steady_clock;

// What all workers of one run share.
struct Soak {
  explicit Soak(StorePlace where) : place(std::move(where)) {}

  StorePlace place;
  std::atomic<long> writesStarted{0};
  std::atomic<long> writesFinished{0};
  std::mutex mutex;
  std::string key;  // the key's bytes once the first write has made it
  std::vector<std::string> problems;

  void problem(std::string text) {
    std::lock_guard lock(mutex);
    if (problems.size() < 10) problems.push_back(std::move(text));
  }
  std::string knownKey() {
    std::lock_guard lock(mutex);
    if (key.empty()) {
      const auto keys = place.keyFiles();
      if (keys.size() == 1) key = files::readFile(keys.front()).value_or("");
    }
    return key;
  }
};

// One kind of bridge run: how often it is picked, and how to run and check it. A check gives
// the fault it saw, or an empty text.
struct Operation {
  const char* name;
  int weight;
  std::function<std::string(Soak&, std::mt19937&)> run;
};

std::string commonFaults(Soak& soak, const testing::ProcessResult& result) {
  const std::string key = soak.knownKey();
  if (!key.empty() && (result.out.find(key) != std::string::npos || result.err.find(key) != std::string::npos)) {
    return "key bytes in the output";
  }
  if (result.signal != 0) return "ended by signal " + std::to_string(result.signal);
  if (result.exitStatus != 0) return "status " + std::to_string(result.exitStatus) + ": " + result.err;
  if (!result.err.empty()) return "diagnostic on success: " + result.err;
  return {};
}

std::string writeSnapshot(Soak& soak, std::mt19937& random) {
  static constexpr std::size_t paddings[] = {16, 2000, 60000};
  const long number = soak.writesStarted++;
  const auto result = runBridge(soak.place, {"write-snapshot"}, numberedSnapshot(number, paddings[random() % 3]));
  if (auto fault = commonFaults(soak, result); !fault.empty()) return fault;
  if (!result.out.empty()) return "output on write";
  ++soak.writesFinished;
  return {};
}

std::string readSnapshot(Soak& soak, std::mt19937&) {
  const long finishedBefore = soak.writesFinished;
  const auto result = runBridge(soak.place, {"read-snapshot"});
  const long startedAfter = soak.writesStarted;
  if (auto fault = commonFaults(soak, result); !fault.empty()) return fault;
  const auto number = snapshotNumber(result.out);
  if (!number) return "read something no write made: " + result.out.substr(0, 100);
  if (*number == -1 && finishedBefore > 0) return "read the empty snapshot after a write had finished";
  if (*number >= startedAfter) return "read a write that had not started";
  return {};
}

// The operations mixed in a run; later store commands join this table.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> table{
      {"write-snapshot", 1, writeSnapshot},
      {"read-snapshot", 2, readSnapshot},
  };
  return table;
}

// Runs `processes` workers on a new store until `length` has passed; prints figures and gives
// whether everything held.
bool soakOnce(KeyMode mode, std::chrono::milliseconds length, int processes) {
  testing::TempDir dir;
  Soak soak(StorePlace{dir.path(), mode});
  const auto& table = operations();
  std::vector<int> weights;
  for (const auto& operation : table) weights.push_back(operation.weight);
  std::vector<std::atomic<long>> runs(table.size()), failures(table.size());

  // All workers start together on the empty store, so their first writes race for the key.
  std::latch start(processes);
  const auto began = Clock::now();
  std::vector<std::thread> workers;
  for (int worker = 0; worker < processes; ++worker) {
    workers.emplace_back([&, worker] {
      std::mt19937 random(static_cast<unsigned>(worker * 7919 + 17));
      std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
      start.arrive_and_wait();
      const auto deadline = Clock::now() + length;
      // The first operation of every worker is a write, so that the key is raced for.
      for (bool first = true; Clock::now() < deadline; first = false) {
        const std::size_t chosen = first ? 0 : pick(random);
        const std::string fault = table[chosen].run(soak, random);
        ++runs[chosen];
        if (!fault.empty()) {
          ++failures[chosen];
          soak.problem(std::string(table[chosen].name) + ": " + fault);
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

  // What the store holds afterwards: one key, nothing readable by others, no temporary.
  const auto keys = soak.place.keyFiles();
  if (keys.size() != 1) soak.problem(std::to_string(keys.size()) + " key files at the end");
  for (const auto& file : keys) {
    if (modeOf(file) != 0600u) soak.problem("key file mode is not 600");
  }
  if (soak.writesFinished > 0 && modeOf(soak.place.snapshot()) != 0600u) soak.problem("snapshot mode is not 600");
  for (const auto& folder : {soak.place.folder(), soak.place.keychainFolder()}) {
    for (const auto& temporary : temporariesIn(folder)) soak.problem("temporary left: " + temporary.string());
  }
  const auto last = runBridge(soak.place, {"read-snapshot"});
  if (auto fault = commonFaults(soak, last); !fault.empty() || !snapshotNumber(last.out)) {
    soak.problem("final read: " + fault);
  }

  long total = 0, failed = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    total += runs[i];
    failed += failures[i];
  }
  std::printf("store_soak: %s: %d processes, %.1f s, %ld operations (%.0f/s), %ld failed, %zu key file(s)\n",
              nameOf(mode), processes, seconds, total, total / seconds, failed, keys.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::printf("store_soak: %s:   %-15s %8ld runs, %ld failed\n", nameOf(mode), table[i].name, runs[i].load(),
                failures[i].load());
  }
  for (const auto& text : soak.problems) std::printf("store_soak: %s: problem: %s\n", nameOf(mode), text.c_str());
  return failed == 0 && soak.problems.empty();
}

int usage() {
  std::fprintf(stderr, "usage: store_soak [--seconds N] [--processes N] [--mode test|production|both]\n");
  return 64;
}

}  // namespace
}  // namespace vondrel::reliability

int main(int argc, char** argv) {
  using namespace vondrel::reliability;
  double seconds = 60;
  int processes = 8;
  std::string mode = "both";
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (option == "--seconds") {
      seconds = std::atof(value.c_str());
    } else if (option == "--processes") {
      processes = std::atoi(value.c_str());
    } else if (option == "--mode") {
      mode = value;
    } else {
      return usage();
    }
  }
  if (seconds <= 0 || processes <= 0 || (mode != "test" && mode != "production" && mode != "both")) return usage();

  std::vector<KeyMode> modes;
  if (mode != "production") modes.push_back(KeyMode::testKeyFile);
  if (mode != "test") modes.push_back(KeyMode::fileKeyStore);
  const auto share = std::chrono::milliseconds(static_cast<long>(seconds * 1000 / modes.size()));
  bool held = true;
  for (const auto keyMode : modes) held = soakOnce(keyMode, share, processes) && held;
  return held ? 0 : 1;
}
