// Date text from anywhere: the strict reader never crashes, and every moment it accepts is
// written in the one UTC form that reads back as the same moment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/iso8601.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto moment = vondrel::iso8601::parse(text);
  if (!moment) return 0;
  // Offsets can carry year 0000 or 9999 across a year boundary, out of the four-digit form.
  using namespace std::chrono;
  if (*moment < sys_days{year{0} / January / 1} || *moment >= sys_days{year{10000} / January / 1}) return 0;
  const std::string written = vondrel::iso8601::format(*moment);
  if (written.size() != 20 || written.back() != 'Z') std::abort();
  auto again = vondrel::iso8601::parse(written);
  if (!again || *again != *moment) std::abort();
  return 0;
}
