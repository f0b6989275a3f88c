// The short date texts of the widget rows: when a to-do is due and when a note was changed.
//
// Both read strict ISO 8601 date-time text ("2025-03-14T08:30:00Z" or with a numeric offset;
// fractions of a second, a missing zone or a date alone do not read). Today, tomorrow and
// yesterday are days of the user's calendar in the user's time zone (ICU's default zone, which
// follows TZ), counted at local midnight, never in UTC. Times and dates are written in "en_US"
// in English mode and in "de_DE" otherwise. Each thread keeps its calendar and formatters per
// locale and template for as long as ICU's default zone and locale stay the same, so a text is
// always what a fresh formatter would write.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vondrel {

// "Heute, 09:30" / "Today, 9:30 AM" (short time style), "Morgen, …" / "Tomorrow, …", and for
// every other day, past or future, the localized "E d MMM HH:mm" ("Fr., 14. März, 09:30" /
// "Fri, Mar 14, 09:30"). No text, or one that does not read, gives nothing (no due line).
std::optional<std::string> dueText(std::optional<std::string_view> text, bool englishMode,
                                   std::chrono::system_clock::time_point now);

// "Heute, 09:30" / "Today, 9:30 AM" for today, "Gestern" / "Yesterday" alone for yesterday, else
// the localized "d MMM" in the current year ("14. März" / "Mar 14") and "d MMM yy" in any other
// ("30. Dez. 25" / "Dec 30, 25"); later days take the same date forms. Unreadable text gives "".
std::string modifiedText(std::string_view text, bool englishMode, std::chrono::system_clock::time_point now);

// The first moment after `now` at which the user's local day changes (local midnight, or the
// first moment of the day where a zone skips midnight), when "Heute", "Morgen", "Gestern" and the
// year of these texts move on; nothing when the calendar cannot say.
std::optional<std::chrono::system_clock::time_point> nextDayStart(std::chrono::system_clock::time_point now);

}  // namespace vondrel
