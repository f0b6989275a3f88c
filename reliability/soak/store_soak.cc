// store_soak: several bridge processes at once on one store folder, for a while, in each key
// mode, mixing snapshot writes and reads with completions and collections of the command queue.
// Every process must end normally, every read must give a snapshot some write made, no output
// may hold a key byte, and at the end one key, mode 600, and no temporary remain. Every command
// file that appears in the queue must be handed over by a collection at least once or still be
// queued at the end; a command handed over more than once must have been so by collections that
// ran at the same time. The number of such duplicates is reported.
//
//   store_soak [--seconds N] [--processes N] [--mode test|production|both]
//
// Defaults: 60 seconds (split between the modes), 8 processes, both modes. Prints the figures
// per mode and operation; exits 1 when anything failed, 64 on a usage error.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "reliability/store_runs.h"
#include "testing/temp_dir.h"
#include "widget_store/records.h"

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

  // One run of "read-commands": when it ran and the to-dos of the commands it handed over.
  struct Collection {
    Clock::time_point began, ended;
    std::vector<std::string> taskIds;
  };
  std::vector<Collection> collections;  // guarded by `mutex`
  std::atomic<long> completions{0};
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

// Completes the to-do of the latest finished write, which a concurrent write may have replaced;
// then nothing is completed and no command queued, which is no fault.
std::string completeTask(Soak& soak, std::mt19937&) {
  const long latest = std::max(0L, soak.writesFinished - 1);
  const auto result = runBridge(soak.place, {"complete-task", "w" + std::to_string(latest)});
  if (auto fault = commonFaults(soak, result); !fault.empty()) return fault;
  if (!result.out.empty()) return "output on completion";
  ++soak.completions;
  return {};
}

std::string readCommands(Soak& soak, std::mt19937&) {
  Soak::Collection collection;
  collection.began = Clock::now();
  const auto result = runBridge(soak.place, {"read-commands"});
  collection.ended = Clock::now();
  if (auto fault = commonFaults(soak, result); !fault.empty()) return fault;
  // Command objects hold no braces of their own, so the array splits at them.
  std::vector<VondrelWidgetCommand> commands;
  for (std::size_t open = result.out.find('{'); open != std::string::npos; open = result.out.find('{', open + 1)) {
    const std::size_t close = result.out.find('}', open);
    auto command = decodeCommand(std::string_view(result.out).substr(open, close - open + 1));
    if (close == std::string::npos || !command) return "not a whole command in " + result.out.substr(0, 200);
    commands.push_back(std::move(*command));
  }
  if (encodeCommands(commands) != result.out) return "not a command array: " + result.out.substr(0, 200);
  for (const auto& command : commands) collection.taskIds.push_back(command.taskId);
  std::lock_guard lock(soak.mutex);
  soak.collections.push_back(std::move(collection));
  return {};
}

// The operations mixed in a run.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> table{
      {"write-snapshot", 1, writeSnapshot},
      {"read-snapshot", 2, readSnapshot},
      {"complete-task", 2, completeTask},
      {"read-commands", 1, readCommands},
  };
  return table;
}

// Watches the queue folder and notes every command file that gets its final name, with the to-do
// it names, read at once (a collection may delete it first; then its to-do is unknown).
class QueueWatcher {
 public:
  explicit QueueWatcher(const std::filesystem::path& queue) : queue_(queue) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, queue.c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::thread([this] { watch(); });
  }
  ~QueueWatcher() { stop(); }

  bool watching() const { return fd_ >= 0; }
  // Stops once every event so far has been read.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::set<std::string> names;                // every command file name that appeared
  std::map<std::string, long> writtenByTask;  // command files per to-do, where it could be read
  long unread = 0;                            // command files gone before they could be read
  long repeatedNames = 0;                     // a name that appeared twice
  bool overflowed = false;

 private:
  void watch() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd waiting{fd_, POLLIN, 0};
      const int ready = ::poll(&waiting, 1, 20);
      if (ready == 0 && stopping_) return;
      if (ready <= 0) continue;
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; got > 0 && at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) overflowed = true;
        if (event->len == 0) continue;
        const std::string name(event->name);
        if (!name.ends_with(".json") || name.starts_with('.')) continue;
        if (!names.insert(name).second) ++repeatedNames;
        auto content = files::readFile(queue_ / name);
        auto command = content ? decodeCommand(*content) : std::unexpected(DecodingError{});
        if (command) {
          ++writtenByTask[command->taskId];
        } else {
          ++unread;
        }
      }
    }
  }

  std::filesystem::path queue_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Checks the queue's account at the end: every command written was handed over or is still
// queued, and any surplus comes from collections that overlapped. Prints the figures.
void checkQueue(Soak& soak, QueueWatcher& watcher) {
  const char* mode = nameOf(soak.place.mode);
  watcher.stop();
  std::map<std::string, long> collected, remaining;
  long handedOver = 0;
  for (const auto& collection : soak.collections) {
    for (const auto& id : collection.taskIds) ++collected[id];
    handedOver += static_cast<long>(collection.taskIds.size());
  }
  const auto left = queuedFiles(soak.place.queue());
  for (const auto& file : left) {
    if (!file.whole) soak.problem("a command file at the end is not whole: " + file.name);
    ++remaining[file.taskId];
  }
  const long written = static_cast<long>(watcher.names.size());
  const long duplicates = handedOver + static_cast<long>(left.size()) - written;
  std::printf("store_soak: %s: %ld completions, %ld command files written, %ld handed over by %zu collections, "
              "%zu still queued, %ld duplicates\n",
              mode, soak.completions.load(), written, handedOver, soak.collections.size(), left.size(), duplicates);
  if (watcher.overflowed) soak.problem("the queue watcher missed events");
  if (watcher.repeatedNames > 0) soak.problem("a command file name was used twice");
  if (duplicates < 0) soak.problem(std::to_string(-duplicates) + " commands lost");

  // By to-do: nothing lost, and no more command files handed over than were written. A command
  // file is deleted by the first collection that hands it over to finish, so every collection
  // that hands it over runs at that moment: the collections that handed a to-do over need at least
  // as many files as there must be distinct such moments (a greedy stabbing of their run times),
  // and as many as the most that one of them handed over. Command files the watcher could not
  // read may make up for a shortfall.
  if (watcher.unread > 0) {
    std::printf("store_soak: %s: %ld command files were collected before the watcher read them\n", mode,
                watcher.unread);
  }
  std::map<std::string, std::vector<std::size_t>> collectionsOf;  // the collections that handed a to-do over
  for (std::size_t i = 0; i < soak.collections.size(); ++i) {
    for (const auto& id : soak.collections[i].taskIds) {
      auto& list = collectionsOf[id];
      if (list.empty() || list.back() != i) list.push_back(i);
    }
  }
  std::set<std::string> tasks;
  for (const auto& [id, count] : collected) tasks.insert(id);
  for (const auto& [id, count] : remaining) tasks.insert(id);
  for (const auto& [id, count] : watcher.writtenByTask) tasks.insert(id);
  long unexplained = 0;
  for (const auto& id : tasks) {
    const long made = watcher.writtenByTask.contains(id) ? watcher.writtenByTask.at(id) : 0;
    const long queued = remaining.contains(id) ? remaining.at(id) : 0;
    const long seen = (collected.contains(id) ? collected.at(id) : 0) + queued;
    if (seen < made) soak.problem(std::to_string(made - seen) + " commands for " + id + " lost");

    auto among = collectionsOf[id];
    std::sort(among.begin(), among.end(),
              [&](std::size_t a, std::size_t b) { return soak.collections[a].ended < soak.collections[b].ended; });
    long moments = 0, most = 0;
    std::optional<Clock::time_point> moment;
    for (const auto index : among) {
      const auto& collection = soak.collections[index];
      most = std::max(most, static_cast<long>(std::count(collection.taskIds.begin(), collection.taskIds.end(), id)));
      if (!moment || collection.began > *moment) {
        moment = collection.ended;
        ++moments;
      }
    }
    unexplained += std::max(0L, std::max(moments, most) - (made - queued));
  }
  if (unexplained > watcher.unread) {
    soak.problem(std::to_string(unexplained - watcher.unread) +
                 " commands handed over again by a collection that began after an earlier one had ended");
  }
}

// Runs `processes` workers on a new store until `length` has passed; prints figures and gives
// whether everything held.
bool soakOnce(KeyMode mode, std::chrono::milliseconds length, int processes) {
  testing::TempDir dir;
  Soak soak(StorePlace{dir.path(), mode});
  const auto& table = operations();
  std::filesystem::create_directories(soak.place.queue());
  QueueWatcher watcher(soak.place.queue());
  if (!watcher.watching()) soak.problem("cannot watch the queue folder");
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
  checkQueue(soak, watcher);
  for (const auto& folder : {soak.place.folder(), soak.place.keychainFolder(), soak.place.queue()}) {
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
