// Whole-process cost of the bridge as the application starts it (test mode, 50 to-dos and 20
// notes), beside the bare cost of starting a process: the ratio of the two is the figure that
// matters. `write-snapshot` is set beside a shell that opens a file and starts /bin/true, the
// least a program that reads its input from a file and then starts can cost.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "sample_snapshot.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace vondrel {
namespace {

double childCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the program once per iteration; "child_cpu" is the child's own user and system time per
// run, steadier than wall time on a busy machine.
void runEach(benchmark::State& state, const std::vector<std::string>& argv,
             const testing::ProcessOptions& options = {}) {
  const double cpuBefore = childCpuSeconds();
  for (auto _ : state) {
    auto run = testing::runProcess(argv, options);
    if (run.exitStatus != 0) {
      state.SkipWithError((argv[0] + " failed: " + run.err).c_str());
      return;
    }
    benchmark::DoNotOptimize(run);
  }
  state.counters["child_cpu"] = benchmark::Counter((childCpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(state.iterations()));
}

// The bridge under measurement: the build tree's, or another build's (the portable tree's, say)
// named in VONDREL_BENCH_BRIDGE, so that both are measured beside the same /bin/true.
const std::string& bridge() {
  static const std::string path = [] {
    const char* other = std::getenv("VONDREL_BENCH_BRIDGE");
    return std::string(other != nullptr && other[0] != '\0' ? other : VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH);
  }();
  return path;
}

struct TestStore {
  testing::TempDir dir;
  testing::ProcessOptions options;

  TestStore() {
    options.environment = {{"VONDREL_NOTES_WIDGET_DIR", dir.path().string()}, {"XDG_RUNTIME_DIR", std::nullopt}};
  }
};

void BM_ProcessStartTrue(benchmark::State& state) { runEach(state, {"/bin/true"}); }
BENCHMARK(BM_ProcessStartTrue)->Unit(benchmark::kMicrosecond);

void BM_ShellTrueFromFile(benchmark::State& state) {
  testing::TempDir dir;
  const auto file = dir.path() / "snapshot.json";
  std::ofstream(file, std::ios::binary) << bench::sampleSnapshotJson(50, 20);
  runEach(state, {"/bin/sh", "-c", "exec /bin/true < '" + file.string() + "'"});
}
BENCHMARK(BM_ShellTrueFromFile)->Unit(benchmark::kMicrosecond);

void BM_BridgeReload(benchmark::State& state) {
  TestStore store;
  runEach(state, {bridge(), "reload"}, store.options);
}
BENCHMARK(BM_BridgeReload)->Unit(benchmark::kMicrosecond);

void BM_BridgeReadSnapshot(benchmark::State& state) {
  TestStore store;
  store.options.input = bench::sampleSnapshotJson(50, 20);
  if (testing::runProcess({bridge(), "write-snapshot"}, store.options).exitStatus != 0) {
    state.SkipWithError("write-snapshot failed");
    return;
  }
  store.options.input.clear();
  runEach(state, {bridge(), "read-snapshot"}, store.options);
}
BENCHMARK(BM_BridgeReadSnapshot)->Unit(benchmark::kMicrosecond);

void BM_BridgeWriteSnapshot(benchmark::State& state) {
  TestStore store;
  store.options.input = bench::sampleSnapshotJson(50, 20);
  runEach(state, {bridge(), "write-snapshot"}, store.options);
}
BENCHMARK(BM_BridgeWriteSnapshot)->Unit(benchmark::kMicrosecond);

// Production mode on a dead session bus: the keyring library is loaded, finds no keyring, and the
// file key store holds the key. The price of looking for the keyring, beside test mode above.
void BM_BridgeReadSnapshotWithoutKeyring(benchmark::State& state) {
  testing::TempDir dir;
  testing::ProcessOptions options;
  options.environment = {{"VONDREL_NOTES_WIDGET_DIR", ""},
                         {"XDG_DATA_HOME", (dir / "data").string()},
                         {"XDG_RUNTIME_DIR", std::nullopt},
                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}};
  options.input = bench::sampleSnapshotJson(50, 20);
  if (testing::runProcess({bridge(), "write-snapshot"}, options).exitStatus != 0) {
    state.SkipWithError("write-snapshot failed");
    return;
  }
  options.input.clear();
  runEach(state, {bridge(), "read-snapshot"}, options);
}
BENCHMARK(BM_BridgeReadSnapshotWithoutKeyring)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vondrel
