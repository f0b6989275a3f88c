// Requests to the calendar helper from anywhere: decoding never crashes, and a whole run over the
// input, against a store in memory with a calendar and an event, writes exactly one reply line
// (a JSON object or array) and ends with status 0 or 1.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "calendar_helper/calendar_helper.h"
#include "platform/testing/scripted_calendar_store.h"

namespace {

using vondrel::VondrelCalendarHelper;
using vondrel::platform::testing::ScriptedCalendarStore;

std::unique_ptr<vondrel::platform::CalendarStore> openStore() {
  auto store = std::make_unique<ScriptedCalendarStore>();
  store->accessAnswer.granted = true;
  store->accessAnswer.fromOtherThread = false;
  store->calendars = {{"cal-1", "Arbeit", std::vector<double>{0.5, 0.25, 1.0}, true},
                      {"cal-2", "Feiertage", std::nullopt, false}};
  vondrel::platform::StoreEvent event;
  event.identifier = "ev-1";
  event.calendarIdentifier = "cal-1";
  event.title = "Termin";
  event.start = std::chrono::sys_seconds(std::chrono::seconds(1741940000));
  event.end = std::chrono::sys_seconds(std::chrono::seconds(1741943600));
  event.alarmOffsets = {-900};
  store->events = {event};
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)VondrelCalendarHelper::decode(input);

  static const int output = ::memfd_create("reply", MFD_CLOEXEC);
  if (output < 0 || ::ftruncate(output, 0) != 0 || ::lseek(output, 0, SEEK_SET) != 0) std::abort();
  const int status = VondrelCalendarHelper::run(input, output, openStore);
  if (status != VondrelCalendarHelper::success && status != VondrelCalendarHelper::failure) std::abort();

  std::string reply(static_cast<std::size_t>(::lseek(output, 0, SEEK_CUR)), '\0');
  if (::pread(output, reply.data(), reply.size(), 0) != static_cast<ssize_t>(reply.size())) std::abort();
  if (reply.size() < 3 || (reply.front() != '{' && reply.front() != '[') || !reply.ends_with('\n')) std::abort();
  if (reply.find('\n') != reply.size() - 1) std::abort();
  return 0;
}
