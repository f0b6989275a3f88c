// iCalendar files from anywhere, as the calendar backend reads them from a calendar folder:
// parsing never crashes; an event that parses is described and expanded over a month, and when it
// is changed as the calendar helper changes an event (title, times from a request, an alarm), the
// text written back for it reads again without crashing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "calendar_events_vdir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vondrel::platform;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto file = vdir::parseEventFile(text);
  if (!file) return 0;

  const StoreEvent event = vdir::describeEvent(*file, "cal");
  const std::chrono::sys_seconds start(std::chrono::seconds(1735689600));  // 2025-01-01
  std::vector<StoreEvent> occurrences;
  vdir::appendOccurrences(*file, "cal", start, start + std::chrono::days(31), occurrences);

  StoreEvent changed = event;
  changed.title = "Erledigen";
  changed.start = start + std::chrono::hours(8);
  changed.end = start + std::chrono::hours(9);
  changed.alarmOffsets = {-1800};
  const std::string written = vdir::writeEventText(changed, &*file, file->uid, start);
  // The store replaces a file only when this reads back with the same UID; reading it must not crash.
  auto again = vdir::parseEventFile(written);
  if (again) vdir::describeEvent(*again, "cal");
  return 0;
}
