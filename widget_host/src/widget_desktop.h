// The host's `desktop` command: each widget kind in a window of its own on the user's desktop.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "widget_host/widget_host.h"

namespace vondrel {

// What a reload datagram holds to ask a running host to give a kind's widget the keyboard:
// this prefix and the kind ("focus VondrelNotesTasksWidget"). Hosts that do not know it take it
// for a kind they do not show, and ignore it.
inline constexpr std::string_view focusRequestPrefix = "focus ";

// Shows `kinds` until `stop` is requested or the display goes, redrawing on reload requests and
// at each timeline's reload time; gives the exit status. A widget closed through the window
// manager stays hidden, also in later runs, unless `shown` names its kind.
int runDesktop(const std::vector<std::string>& kinds, const std::vector<std::string>& shown, std::optional<int> scale,
               const VondrelNotesWidgetHost::Streams& streams, const VondrelNotesWidgetHost::Services& services,
               std::stop_token stop);

}  // namespace vondrel
