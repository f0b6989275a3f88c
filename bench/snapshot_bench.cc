#include <benchmark/benchmark.h>

#include "sample_snapshot.h"
#include "widget_store/widget_store.h"

namespace vondrel {
namespace {

void BM_SnapshotDecodeEncode(benchmark::State& state) {
  const std::string json = bench::sampleSnapshotJson(static_cast<std::size_t>(state.range(0)), 20);
  for (auto _ : state) {
    auto snapshot = decodeSnapshot(json);
    std::string again = encodeSnapshot(*snapshot);
    benchmark::DoNotOptimize(again);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SnapshotDecodeEncode)->Arg(10)->Arg(1000)->Arg(100000)->Complexity(benchmark::oN);

void BM_SnapshotSealOpen(benchmark::State& state) {
  const std::string json = bench::sampleSnapshotJson(static_cast<std::size_t>(state.range(0)), 20);
  SnapshotKey key;
  key.bytes.fill(0x42);
  for (auto _ : state) {
    auto sealed = VondrelWidgetStore::sealSnapshot(key, json);
    auto opened = VondrelWidgetStore::openSnapshot(key, *sealed);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_SnapshotSealOpen)->Arg(50)->Arg(100000);

}  // namespace
}  // namespace vondrel
