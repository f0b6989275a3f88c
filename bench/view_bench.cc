#include <benchmark/benchmark.h>

#include "test_card.h"
#include "view/layout.h"
#include "view/render.h"

namespace vondrel::view {
namespace {

// Layout and drawing of the test card (every node type) at scale 2, warm: fonts and Pango
// contexts are loaded by a first run before timing starts.
void BM_ViewLayoutAndRender(benchmark::State& state) {
  const Scene scene = testCard(static_cast<int>(state.range(0)));
  benchmark::DoNotOptimize(render(scene));
  for (auto _ : state) {
    LayoutResult laid = layout(scene);
    auto image = render(scene, laid);
    benchmark::DoNotOptimize(image);
  }
  state.counters["nodes"] = static_cast<double>(nodeCount(scene.content) + nodeCount(*scene.background));
}
BENCHMARK(BM_ViewLayoutAndRender)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ViewLayoutOnly(benchmark::State& state) {
  const Scene scene = testCard(2);
  benchmark::DoNotOptimize(layout(scene));
  for (auto _ : state) benchmark::DoNotOptimize(layout(scene));
}
BENCHMARK(BM_ViewLayoutOnly)->Unit(benchmark::kMillisecond);

void BM_ViewEncodePng(benchmark::State& state) {
  const auto image = render(testCard(static_cast<int>(state.range(0))));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = encodePng(*image);
    bytes = png->size();
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ViewEncodePng)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vondrel::view
