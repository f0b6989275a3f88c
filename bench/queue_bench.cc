// The command queue and task completion: whole bridge processes as the application starts them,
// and the store's own work in process, so the two can be told apart.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "common/files.h"
#include "sample_snapshot.h"
#include "testing/scoped_environment.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"
#include "widget_store/widget_store.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;

// Queues `count` command files the quick way (no flush): the collection, not the set-up, is measured.
void fillQueue(const fs::path& queue, std::size_t count) {
  // The same body goes into each file; only the file names differ.
  const std::string body = encodeCommand({1, "complete", "task-42", "2025-03-14T08:30:00Z"});
  char name[64];
  for (std::size_t i = 0; i < count; ++i) {
    // The index becomes the first eight hexadecimal digits, so names are unique and sort in the
    // order of creation: 255 gives 000000FF-0000-4000-8000-000000000000.json. That is 41
    // characters and the terminator, well within the buffer.
    std::snprintf(name, sizeof name, "%08zX-0000-4000-8000-000000000000.json", i);
    const int fd = ::open((queue / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) std::abort();
    ::close(fd);
  }
}

// Points the bridge processes at the benchmark's temporary directory. The options hold a copy of
// the path, not the directory itself, so dir has to outlive the runs.
testing::ProcessOptions testMode(const testing::TempDir& dir) {
  testing::ProcessOptions options;
  options.environment = {{"VONDREL_NOTES_WIDGET_DIR", dir.path().string()}, {"XDG_RUNTIME_DIR", std::nullopt}};
  return options;
}

void BM_BridgeReadCommands(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  testing::TempDir dir;
  const auto options = testMode(dir);
  // Has to be the directory the bridge reads its commands from, and must exist before fillQueue,
  // which creates files but no directories.
  const fs::path queue = dir.path() / "widget-commands";
  if (!files::createDirectories(queue)) std::abort();
  for (auto _ : state) {
    // Each run empties the queue, so it is filled again before the next one, with the clock
    // stopped.
    state.PauseTiming();
    fillQueue(queue, count);
    state.ResumeTiming();
    const auto run = testing::runProcess({VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH, "read-commands"}, options);
    // An exit status of 0 is not enough: a file left behind would mean that less than the whole
    // queue was collected, and would add to the next iteration's count.
    if (run.exitStatus != 0 || !fs::is_empty(queue)) {
      state.SkipWithError("read-commands failed");
      return;
    }
  }
  state.SetComplexityN(state.range(0));
}
// Real time, because the work happens in a child process, which the CPU time of this process does
// not include.
BENCHMARK(BM_BridgeReadCommands)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Complexity(benchmark::oN);

void BM_BridgeCompleteTask(benchmark::State& state) {
  const auto tasks = static_cast<std::size_t>(state.range(0));
  testing::TempDir dir;
  auto options = testMode(dir);
  options.input = bench::sampleSnapshotJson(tasks, 20);
  if (testing::runProcess({VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH, "write-snapshot"}, options).exitStatus != 0) {
    state.SkipWithError("write-snapshot failed");
    return;
  }
  // The snapshot was the input of write-snapshot only; complete-task gets its id as an argument.
  options.input.clear();
  // The last to-do, so the whole list is searched.
  const std::string id = "task-" + std::to_string(tasks - 1);
  // The same to-do is completed each time and the snapshot is not written anew in between, so from
  // the second iteration on it is already marked.
  for (auto _ : state) {
    const auto run = testing::runProcess({VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH, "complete-task", id}, options);
    if (run.exitStatus != 0) {
      state.SkipWithError("complete-task failed");
      return;
    }
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BridgeCompleteTask)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Complexity(benchmark::oN);

// `complete` in process: read, open, decode, mark, encode, seal, write, queue one command.
void BM_StoreComplete(benchmark::State& state) {
  const auto tasks = static_cast<std::size_t>(state.range(0));
  testing::TempDir dir;
  testing::ScopedEnvironment env;
  // Set before the first store call, so that both the snapshot write and the completions work in
  // the temporary directory.
  env.set("VONDREL_NOTES_WIDGET_DIR", dir.path().string());
  env.unset("XDG_RUNTIME_DIR");
  const auto& platform = VondrelWidgetStore::Platform::defaults(vondrel::platform::KeychainInteraction::never);
  if (!VondrelWidgetStore::writeSnapshot(platform, bench::sampleSnapshotJson(tasks, 20))) std::abort();
  const std::string id = "task-" + std::to_string(tasks - 1);
  for (auto _ : state) {
    if (!VondrelWidgetStore::complete(platform, id)) std::abort();
  }
  state.SetComplexityN(state.range(0));
}
// Unlike the bridge benchmarks this one needs no real time, since the store's work runs in this
// process.
BENCHMARK(BM_StoreComplete)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);

}  // namespace
}  // namespace vondrel
