// The pointer's movement as a Wayland compositor reports it with the relative-pointer protocol:
// the sum of every motion since the desktop opened, whatever surface the pointer is over and
// wherever that surface has moved meanwhile.
#pragma once

#include <gdk/gdk.h>

#include <optional>

#include "view/layout.h"

namespace vondrel::platform::wayland_pointer {

// Follows the pointer of the display's first seat from now on, also once the seat gains a pointer
// later (a headless compositor's virtual pointer) or gets a new one; false where the display is
// no Wayland display, the compositor offers no relative pointer or the seat has no pointer now.
// Main loop thread; calls after the first only answer.
bool follow(GdkDisplay* display);

// The sum of the relative motion received since the seat's pointer appeared, in logical points
// (the cursor's movement, acceleration included), or nothing while no pointer is followed. Main
// loop thread.
std::optional<view::Point> motion();
// The sum as it was at the last button press, and at the release that followed it (nothing while
// the button is down); GDK delivers its own press and release later than they happened.
std::optional<view::Point> motionAtPress();
std::optional<view::Point> motionAtRelease();

}  // namespace vondrel::platform::wayland_pointer
