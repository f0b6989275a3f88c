// The painter: draws a laid-out scene's nodes with Cairo and Pango.
#pragma once

#include <cairo.h>

#include "view/layout.h"
#include "view/node.h"

namespace vondrel::view {

// Draws the scene's background and content as `layout` placed them, in cr's user space.
void paint(cairo_t* cr, const Scene& scene, const LayoutResult& layout);

}  // namespace vondrel::view
