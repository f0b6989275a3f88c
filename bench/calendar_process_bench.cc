// Whole-process cost of listing one month of events from a calendars root of 10,000 events (a
// tenth of them weekly series), beside `khal list` over the same files and range in the same run:
// the ratio of the two is the figure that matters. khal's own cache is built once before timing.
// The same events in the Personal calendar of an Evolution Data Server of the benchmark's own
// (a private bus), listed warm and with the calendar factory just started, and a to-do written
// and removed in each store.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#ifdef VONDREL_CALENDAR_EDS_BENCH
#include <libecal/libecal.h>

#include "eds_session.h"
#endif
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
  std::string events;  // every VEVENT, for the calendar service's copy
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
      const auto begin = text.find("BEGIN:VEVENT");
      root->events += text.substr(begin, text.find("END:VCALENDAR") - begin);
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

testing::ProcessResult vdirHelper(const std::string& request) {
  testing::ProcessOptions options;
  options.environment = root().environment;
  options.input = request;
  return testing::runProcess({VONDREL_VONDRELCALENDARHELPER_PATH}, options);
}

bool failed(benchmark::State& state, const testing::ProcessResult& run) {
  if (run.exitStatus == 0) return false;
  state.SkipWithError(("the helper failed: status " + std::to_string(run.exitStatus) + ", " + run.out.substr(0, 200)).c_str());
  return true;
}

#ifdef VONDREL_CALENDAR_EDS_BENCH
// The service with the same events in Personal, written where its local calendar keeps them
// before the calendar factory first starts.
testing::EdsSession& eds() {
  static const std::unique_ptr<testing::EdsSession> session = [] {
    auto made = std::make_unique<testing::EdsSession>();
    const fs::path file = made->dir() / "data" / "evolution" / "calendar" / "system" / "calendar.ics";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n"
                                         << root().events << "END:VCALENDAR\r\n";
    return made;
  }();
  return *session;
}

testing::ProcessResult edsHelper(const std::string& request) {
  return eds().run({VONDREL_VONDRELCALENDARHELPER_PATH}, request);
}

// Holds Personal open from this process, as the desktop's shell and alarm notifier hold it in a
// session: the service keeps a calendar loaded only while a client has it open.
void holdPersonalOpen() {
  static EClient* held = [] {
    for (const auto& [name, value] : eds().environment()) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(bus, FALSE);
    }
    ESourceRegistry* registry = e_source_registry_new_sync(nullptr, nullptr);
    ESource* source = registry ? e_source_registry_ref_source(registry, "system-calendar") : nullptr;
    return source ? e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, 1, nullptr, nullptr) : nullptr;
  }();
  (void)held;
}

// Without any other client: each run makes the service load the calendar again.
void BM_EdsEventsOneMonthNoOtherClient(benchmark::State& state) {
  if (failed(state, edsHelper(kRequest))) return;
  for (auto _ : state) {
    if (failed(state, edsHelper(kRequest))) break;
  }
}
BENCHMARK(BM_EdsEventsOneMonthNoOtherClient)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_EdsEventsOneMonth(benchmark::State& state) {
  holdPersonalOpen();
  if (failed(state, edsHelper(kRequest))) return;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto run = edsHelper(kRequest);
    if (failed(state, run)) break;
    bytes = run.out.size();
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// The factory is stopped before each run, so the run starts it and it loads the calendar.
void BM_EdsEventsOneMonthFactoryJustStarted(benchmark::State& state) {
  if (failed(state, edsHelper(kRequest))) return;
  for (auto _ : state) {
    state.PauseTiming();
    if (const auto factory = eds().servicePid("org.gnome.evolution.dataserver.Calendar8")) {
      ::kill(*factory, SIGTERM);
      for (int i = 0; i < 500 && ::kill(*factory, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The factory's backend process goes with it; wait until the name is free.
      for (int i = 0; i < 500 && eds().servicePid("org.gnome.evolution.dataserver.Calendar8"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    state.ResumeTiming();
    if (failed(state, edsHelper(kRequest))) break;
  }
}
BENCHMARK(BM_EdsEventsOneMonthFactoryJustStarted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// Warm, with the calendar held open: after the cold cases, which end the factory.
BENCHMARK(BM_EdsEventsOneMonth)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

#endif

const std::string kTodo =
    R"("title":"Einkauf","todoId":"t-1","start":"2025-03-14T08:00:00Z","alarmMinutes":15)";

template <typename Helper>
void upsertThenRemove(benchmark::State& state, Helper helper, const std::string& calendar, bool timeRemove) {
  for (auto _ : state) {
    if (timeRemove) state.PauseTiming();
    const auto saved = helper(R"({"command":"upsertTodo","calendarId":")" + calendar + "\"," + kTodo + "}");
    if (failed(state, saved)) break;
    const auto at = saved.out.find("\"eventId\":\"") + 11;
    const std::string id = saved.out.substr(at, saved.out.find('"', at) - at);
    if (timeRemove) {
      state.ResumeTiming();
    } else {
      state.PauseTiming();
    }
    if (failed(state, helper(R"({"command":"removeEvent","eventId":")" + id + "\"}"))) break;
    if (!timeRemove) state.ResumeTiming();
  }
}

void BM_VdirUpsertTodo(benchmark::State& state) { upsertThenRemove(state, vdirHelper, "work", false); }
void BM_VdirRemoveEvent(benchmark::State& state) { upsertThenRemove(state, vdirHelper, "work", true); }
#ifdef VONDREL_CALENDAR_EDS_BENCH
void BM_EdsUpsertTodo(benchmark::State& state) {
  holdPersonalOpen();
  if (failed(state, edsHelper(kRequest))) return;
  upsertThenRemove(state, edsHelper, "system-calendar", false);
}
void BM_EdsRemoveEvent(benchmark::State& state) {
  holdPersonalOpen();
  if (failed(state, edsHelper(kRequest))) return;
  upsertThenRemove(state, edsHelper, "system-calendar", true);
}
#endif
BENCHMARK(BM_VdirUpsertTodo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_VdirRemoveEvent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
#ifdef VONDREL_CALENDAR_EDS_BENCH
BENCHMARK(BM_EdsUpsertTodo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_EdsRemoveEvent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
#endif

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
