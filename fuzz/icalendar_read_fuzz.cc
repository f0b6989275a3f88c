// iCalendar files from anywhere, as the calendar backend reads them from a calendar folder:
// parsing within the file limits never crashes and stays bounded; each event that parses is
// described and expanded over a month on a small occurrence budget, and when it is changed as
// the calendar helper changes an event (title, times from a request, an alarm) or removed, the
// text written back for the file reads again without crashing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "calendar_events_vdir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vondrel::platform;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Small limits reach every refusal of the scan that guards the parser.
  bool overLimit = false;
  (void)vdir::parseEventFile(text, {.maxBytes = 2048, .maxLineBytes = 96, .maxDateValues = 4, .maxZoneChanges = 64}, &overLimit);
  auto file = vdir::parseEventFile(text, vdir::defaultFileLimits(), &overLimit);
  if (!file) return 0;

  const std::chrono::sys_seconds start(std::chrono::seconds(1735689600));  // 2025-01-01
  vdir::OccurrenceBudget budget(20000, 2000);
  for (const auto& event : file->events) {
    const StoreEvent described = vdir::describeEvent(*file, event, "cal");
    std::vector<StoreEvent> occurrences;
    vdir::appendOccurrences(*file, event, "cal", start, start + std::chrono::days(31), budget, occurrences);

    StoreEvent changed = described;
    changed.title = "Erledigen";
    changed.start = start + std::chrono::hours(8);
    changed.end = start + std::chrono::hours(9);
    changed.alarmOffsets = {-1800};
    const std::string vevent = vdir::writeEventComponent(changed, &event, event.uid, start);
    // The store writes a file only when this reads back with the same events; reading must not crash.
    const std::string written = file->spliceable ? vdir::spliceEvent(text, event, vevent)
                                                 : vdir::newCalendarText(vevent, &*file);
    if (auto again = vdir::parseEventFile(written)) {
      for (const auto& reread : again->events) vdir::describeEvent(*again, reread, "cal");
    }
    if (file->spliceable) {
      const std::string removed = vdir::spliceEvent(text, event, "");
      (void)vdir::parseEventFile(removed);
      (void)vdir::holdsOnlyZones(removed);
    }
  }
  return 0;
}
