// The host's `desktop` command: each widget kind in a window of its own on the user's desktop.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "widget_host/widget_host.h"

namespace vondrel {

// Shows `kinds` until `stop` is requested or the display goes, redrawing on reload requests and
// at each timeline's reload time; gives the exit status.
int runDesktop(const std::vector<std::string>& kinds, std::optional<int> scale, const VondrelNotesWidgetHost::Streams& streams,
               const VondrelNotesWidgetHost::Services& services, std::stop_token stop);

}  // namespace vondrel
