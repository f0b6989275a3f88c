// ISO 8601 internet date-time text, the one form every component writes and reads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vondrel::iso8601 {

// Writes `moment` in UTC to the whole second with the letter Z, e.g. "2025-03-14T08:30:00Z".
// Takes whole seconds, so every moment `parse` gives (years 0000 to 9999 and their offsets)
// formats without overflow; the year has four digits between 0000 and 9999.
std::string format(std::chrono::sys_seconds moment);

// The same for a finer or coarser moment; fractions of a second are dropped.
template <typename Duration>
std::string format(std::chrono::sys_time<Duration> moment) {
  return format(std::chrono::floor<std::chrono::seconds>(moment));
}

// Reads "YYYY-MM-DDTHH:MM:SS" followed by "Z" or an offset "+HH:MM" / "-HH:MM", and nothing
// else: no fractional seconds, no lower-case "t" or "z", no offset without its colon, no date
// alone. Fields out of range (month 13, 30 February, hour 24, second 60) are unparseable.
std::optional<std::chrono::sys_seconds> parse(std::string_view text);

}  // namespace vondrel::iso8601
