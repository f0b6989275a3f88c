/*
 * Runs the calendar helper as a one-shot process: one request comes in on standard input, one
 * reply goes out on standard output, and the value of run becomes the exit status. The arguments
 * are looked at first, then standard error is silenced and broken pipes are dealt with, and only
 * after that is the input read and handed to run.
 */
#include <fcntl.h>
#include <unistd.h>

#include "calendar_helper/calendar_helper.h"
#include <string>
#include <vector>

#include "common/process_io.h"
#include "common/program_info.h"

namespace vondrel {

int VondrelCalendarHelper::main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  // A value here means the arguments were already answered, so the process ends before it waits
  // for input.
  if (auto introduced = program_info::introduce(arguments, "VondrelCalendarHelper",
                                                "usage: VondrelCalendarHelper < REQUEST.json\n"
                                                "One JSON request object on standard input, one JSON reply on standard output.\n"
                                                "Commands (the request's \"command\"):\n"
                                                "  status          the calendar access status\n"
                                                "  requestAccess   asks for calendar access\n"
                                                "  calendars       the writable calendars\n"
                                                "  events          events of \"calendarIds\" between \"start\" and \"end\"\n"
                                                "  upsertTodo      writes the event of \"todoId\" (\"calendarId\", \"title\", \"start\",\n"
                                                "                  \"end\", \"alarmMinutes\")\n"
                                                "  removeEvent     removes the event \"eventId\"\n"))
    return *introduced;
  // The helper's standard error stays empty even when a library prints a warning there.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, 2);
    ::close(null);
  }
  process_io::ignoreBrokenPipes();
  // Input that cannot be read, or that is longer than any request, is answered like empty input.
  const auto input = process_io::readAll(0, maxRequestBytes);
  // The store goes in as a callable, so nothing is opened here; 1 is standard output, where the
  // reply goes.
  return run(input ? *input : std::string(), 1, [] { return platform::CalendarStore::platformDefault(); });
}

}  // namespace vondrel

int main(int argc, char** argv) { return vondrel::VondrelCalendarHelper::main(argc, argv); }
