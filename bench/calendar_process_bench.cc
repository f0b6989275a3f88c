// Whole-process cost of listing one month of events from a calendars root of 10,000 events (a
// tenth of them weekly series), beside `khal list` over the same files and range in the same run:
// the ratio of the two is the figure that matters. khal's own cache is built once before timing.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "testing/spawn.h"
#include "testing/temp_dir.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;

constexpr int kEvents = 10000;
const std::string kRequest =
    R"({"command":"events","start":"2025-03-01T00:00:00Z","end":"2025-04-01T00:00:00Z"})";

struct Root {
  testing::TempDir dir;
  fs::path calendars = dir / "calendars";
  fs::path khalConfig = dir / "khal.conf";
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
};

// Events spread over 2025 between 08:00 and 18:00 Berlin time; every tenth repeats weekly.
const Root& root() {
  static const std::unique_ptr<Root> made = [] {
    auto root = std::make_unique<Root>();
    const fs::path folder = root->calendars / "work";
    fs::create_directories(folder);
    std::uint32_t seed = 12345;
    const auto next = [&seed](std::uint32_t bound) {
      seed = seed * 1664525u + 1013904223u;
      return (seed >> 8) % bound;
    };
    for (int i = 0; i < kEvents; ++i) {
      const int dayOfYear = static_cast<int>(next(365));
      const int month = 1 + dayOfYear / 31 % 12;
      const int day = 1 + dayOfYear % 28;
      const int hour = 8 + static_cast<int>(next(10));
      char start[32], end[32];
      std::snprintf(start, sizeof start, "2025%02d%02dT%02d0000", month, day, hour);
      std::snprintf(end, sizeof end, "2025%02d%02dT%02d3000", month, day, hour);
      std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:event-" +
                         std::to_string(i) + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART;TZID=Europe/Berlin:" + start +
                         "\r\nDTEND;TZID=Europe/Berlin:" + end + "\r\n";
      if (i % 10 == 0) text += "RRULE:FREQ=WEEKLY;COUNT=40\r\n";
      text += "SUMMARY:Termin " + std::to_string(i) + "\r\nLOCATION:Raum " + std::to_string(i % 40) +
              "\r\nDESCRIPTION:Besprechung\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
      std::ofstream(folder / ("event-" + std::to_string(i) + ".ics"), std::ios::binary) << text;
    }
    std::ofstream(root->khalConfig) << "[calendars]\n[[work]]\npath = " << folder.string()
                                    << "\ntype = calendar\n[sqlite]\npath = " << (root->dir / "khal.db").string()
                                    << "\n[locale]\nlocal_timezone = Europe/Berlin\ndefault_timezone = Europe/Berlin\n"
                                       "timeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
                                       "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\n";
    root->environment = {{"VONDREL_CALENDAR_ROOTS", root->calendars.string()},
                         {"TZ", "Europe/Berlin"},
                         {"HOME", root->dir.path().string()},
                         {"XDG_CONFIG_HOME", (root->dir / "config").string()},
                         {"XDG_DATA_HOME", (root->dir / "data").string()}};
    return root;
  }();
  return *made;
}

std::vector<std::string> khalList() {
  return {"/usr/bin/khal", "-c", root().khalConfig.string(), "list", "2025-03-01", "2025-03-31"};
}

void BM_HelperEventsOneMonth(benchmark::State& state) {
  testing::ProcessOptions options;
  options.environment = root().environment;
  options.input = kRequest;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto run = testing::runProcess({VONDREL_VONDRELCALENDARHELPER_PATH}, options);
    if (run.exitStatus != 0) {
      state.SkipWithError(("the helper failed: status " + std::to_string(run.exitStatus) + ", signal " +
                           std::to_string(run.signal) + ", " + run.out.substr(0, 200))
                              .c_str());
      break;
    }
    bytes = run.out.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_HelperEventsOneMonth)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_KhalListOneMonth(benchmark::State& state) {
  if (!fs::exists("/usr/bin/khal")) {
    state.SkipWithError("khal is not installed");
    return;
  }
  testing::ProcessOptions options;
  options.environment = root().environment;
  // The first run fills khal's cache from the files; later runs read the cache, as a user's do.
  if (const auto first = testing::runProcess(khalList(), options); first.exitStatus != 0) {
    state.SkipWithError(("khal list failed: " + first.err).c_str());
    return;
  }
  for (auto _ : state) {
    const auto run = testing::runProcess(khalList(), options);
    benchmark::DoNotOptimize(run);
  }
}
BENCHMARK(BM_KhalListOneMonth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace vondrel
