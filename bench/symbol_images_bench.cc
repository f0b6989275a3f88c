// The fingerprint symbol is looked up, drawn and encoded anew on every call, on the caller's
// thread (the JavaScript thread, in the addon): what one call costs.
#include <benchmark/benchmark.h>

#include "platform/symbol_images.h"

namespace {

void BM_TouchIDSymbolPng(benchmark::State& state) {
  const auto& images = vondrel::platform::SymbolImages::platformDefault();
  for (auto _ : state) {
    auto png = images.symbolPng("touchid", 22, vondrel::platform::SymbolWeight::semibold);
    if (!png) {
      state.SkipWithError("no icon theme with the fingerprint icon is installed");
      break;
    }
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_TouchIDSymbolPng)->Unit(benchmark::kMicrosecond);

}  // namespace
