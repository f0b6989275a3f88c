// The widget extension's per-request work: one timeline on a typical snapshot, and the due texts
// of the rows (formatters kept per thread, locale, template and zone; target: 1,000 in 40 ms or
// less). The cached-pattern and cached-formatter figures beside them are ICU's own cost with a
// fresh formatter from a kept pattern, and with one kept formatter.
#include <benchmark/benchmark.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cstdlib>
#include <memory>

#include "common/iso8601.h"
#include "platform/testing/fixed_container_locator.h"
#include "platform/testing/in_memory_key_store.h"
#include "platform/testing/recording_reloader.h"
#include "sample_snapshot.h"
#include "testing/temp_dir.h"
#include "widget_extension/date_texts.h"
#include "widget_extension/provider.h"

namespace vondrel {
namespace {

using namespace std::chrono_literals;

void useBerlin() { icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Berlin")); }

const auto kNow = std::chrono::sys_days{std::chrono::March / 14 / 2025} + 9h + 30min;

void BM_ProviderGetTimeline(benchmark::State& state) {
  testing::TempDir dir;
  ::setenv("VONDREL_NOTES_WIDGET_DIR", (dir / "store").c_str(), 1);
  platform::testing::FixedContainerLocator container{std::nullopt};
  platform::testing::InMemoryKeyStore keys;
  platform::testing::RecordingReloader reloader;
  const VondrelWidgetStore::Platform platform{container, keys, reloader};
  if (!VondrelWidgetStore::writeSnapshot(platform, bench::sampleSnapshotJson(50, 20))) {
    state.SkipWithError("writeSnapshot failed");
    return;
  }
  const VondrelNotesProvider provider(platform);
  benchmark::IterationCount tasks = 0;
  for (auto _ : state) {
    provider.getTimeline({}, [&](Timeline timeline) { tasks += static_cast<benchmark::IterationCount>(timeline.entries[0].snapshot.tasks.size()); });
  }
  benchmark::DoNotOptimize(tasks);
  if (tasks != 50 * state.iterations()) state.SkipWithError("the timeline did not carry the snapshot");
  ::unsetenv("VONDREL_NOTES_WIDGET_DIR");
}
BENCHMARK(BM_ProviderGetTimeline)->Unit(benchmark::kMicrosecond);

// Due dates today (short time style), tomorrow, and on later days (best pattern of a template).
const char* const kDueTexts[] = {"2025-03-14T16:00:00Z", "2025-03-15T07:30:00Z", "2025-03-18T12:00:00+01:00",
                                 "2025-02-27T08:15:00Z"};

void BM_DueText1000(benchmark::State& state) {
  useBerlin();
  const bool english = state.range(0) != 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      auto text = dueText(kDueTexts[i % 4], english, kNow);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetLabel(english ? "en_US" : "de_DE");
}
BENCHMARK(BM_DueText1000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// For comparison only: the "E d MMM HH:mm" text with the pattern and formatter made once.
void BM_DueTemplate1000CachedFormatter(benchmark::State& state) {
  useBerlin();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale("de", "DE");
  std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
  icu::SimpleDateFormat format(generator->getBestPattern("E d MMM HH:mm", status), locale, status);
  if (U_FAILURE(status)) {
    state.SkipWithError("ICU formatter failed");
    return;
  }
  const auto moment = iso8601::parse("2025-03-18T12:00:00+01:00").value();
  const UDate udate = static_cast<UDate>(std::chrono::milliseconds(moment.time_since_epoch()).count());
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      icu::UnicodeString text;
      format.format(udate, text);
      std::string out;
      text.toUTF8String(out);
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_DueTemplate1000CachedFormatter)->Unit(benchmark::kMillisecond);

// For comparison only: the pattern made once, a fresh formatter from it per call.
void BM_DueTemplate1000CachedPattern(benchmark::State& state) {
  useBerlin();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale("de", "DE");
  std::unique_ptr<icu::DateTimePatternGenerator> generator(icu::DateTimePatternGenerator::createInstance(locale, status));
  const icu::UnicodeString pattern = generator->getBestPattern("E d MMM HH:mm", status);
  if (U_FAILURE(status)) {
    state.SkipWithError("ICU pattern failed");
    return;
  }
  const auto moment = iso8601::parse("2025-03-18T12:00:00+01:00").value();
  const UDate udate = static_cast<UDate>(std::chrono::milliseconds(moment.time_since_epoch()).count());
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      icu::SimpleDateFormat format(pattern, locale, status);
      icu::UnicodeString text;
      format.format(udate, text);
      std::string out;
      text.toUTF8String(out);
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_DueTemplate1000CachedPattern)->Unit(benchmark::kMillisecond);

// One due text per branch, to see where the cost lies.
void BM_DueTextOne(benchmark::State& state) {
  useBerlin();
  const char* text = kDueTexts[state.range(0)];
  for (auto _ : state) {
    auto due = dueText(text, false, kNow);
    benchmark::DoNotOptimize(due);
  }
  state.SetLabel(state.range(0) == 0 ? "today" : state.range(0) == 1 ? "tomorrow" : "other day");
}
BENCHMARK(BM_DueTextOne)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vondrel
