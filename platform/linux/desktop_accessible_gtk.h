// The drawing area of a desktop surface, with one accessible child per element a screen reader
// can use (role, name, extents, and a default action).
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <vector>

#include "platform/desktop_surface.h"

namespace vondrel::platform {

using ElementActivated = void (*)(void* owner, std::size_t index);

// A new drawing area (floating reference) whose accessible children call `activated` with
// `owner` and the child's index when their action runs.
GtkWidget* desktopAreaNew(void* owner, ElementActivated activated);
// Replaces the area's accessible children by one per element.
void desktopAreaSetElements(GtkWidget* area, std::vector<AccessibleElement> elements);

}  // namespace vondrel::platform
