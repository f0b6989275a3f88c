// Whole-process cost of the bridge as the application starts it, beside the bare cost of
// starting a process: the ratio of the two is the figure that matters.
#include <benchmark/benchmark.h>

#include "sample_snapshot.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace vondrel {
namespace {

void BM_ProcessStartTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto run = testing::runProcess({"/bin/true"});
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_ProcessStartTrue)->Unit(benchmark::kMicrosecond);

void BM_BridgeReadSnapshot(benchmark::State& state) {
  testing::TempDir dir;
  testing::ProcessOptions options;
  options.environment = {{"VONDREL_NOTES_WIDGET_DIR", dir.path().string()}, {"XDG_RUNTIME_DIR", std::nullopt}};
  options.input = bench::sampleSnapshotJson(50, 20);
  if (testing::runProcess({VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH, "write-snapshot"}, options).exitStatus != 0) {
    state.SkipWithError("write-snapshot failed");
    return;
  }
  options.input.clear();
  for (auto _ : state) {
    auto run = testing::runProcess({VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH, "read-snapshot"}, options);
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_BridgeReadSnapshot)->Unit(benchmark::kMicrosecond);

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
  if (testing::runProcess({VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH, "write-snapshot"}, options).exitStatus != 0) {
    state.SkipWithError("write-snapshot failed");
    return;
  }
  options.input.clear();
  for (auto _ : state) {
    auto run = testing::runProcess({VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH, "read-snapshot"}, options);
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_BridgeReadSnapshotWithoutKeyring)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vondrel
