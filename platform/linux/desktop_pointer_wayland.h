// The pointer's movement as a Wayland compositor reports it with the relative-pointer protocol:
// the sum of every motion since the desktop opened, whatever surface the pointer is over and
// wherever that surface has moved meanwhile.
#pragma once

#include <gdk/gdk.h>

#include <optional>

#include "view/layout.h"

namespace vondrel::platform::wayland_pointer {

// Follows the pointer of `display`'s default seat from now on (again when the seat's pointer
// changes); false where the display is no Wayland display, the compositor offers no relative
// pointer or the seat has no pointer yet. Main loop thread; cheap to call again.
bool follow(GdkDisplay* display);

// The sum of the relative motion received so far, in logical points (the cursor's movement,
// acceleration included), or nothing when the pointer is not followed. Main loop thread.
std::optional<view::Point> motion();

}  // namespace vondrel::platform::wayland_pointer
