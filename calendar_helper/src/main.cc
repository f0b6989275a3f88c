#include <fcntl.h>
#include <unistd.h>

#include "calendar_helper/calendar_helper.h"
#include "common/process_io.h"

namespace vondrel {

int VondrelCalendarHelper::main() {
  // The helper's standard error stays empty even when a library prints a warning there.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, 2);
    ::close(null);
  }
  process_io::ignoreBrokenPipes();
  // Input that cannot be read, or that is longer than any request, is answered like empty input.
  const auto input = process_io::readAll(0, maxRequestBytes);
  return run(input ? *input : std::string(), 1, [] { return platform::CalendarStore::platformDefault(); });
}

}  // namespace vondrel

int main() { return vondrel::VondrelCalendarHelper::main(); }
