#pragma once

// Vector paths: the shapes, and the symbols the toolkit draws itself scaled to their point size.

#include <cairo.h>

#include "view/layout.h"
#include "view/node.h"

namespace vondrel::view {

// Appends the outline of a shape laid out in frame to the current path.
void shapePath(cairo_t* cr, Shape shape, Rect frame);

// The symbol's frame for its size; unknown names take a square of the size.
Size symbolSize(const SymbolNode& symbol);

// Draws the symbol into frame (user space in points). primary paints the main layer; secondary the
// filled layer of "checkmark.circle.fill" (none: that layer is cut out of the primary).
void drawSymbol(cairo_t* cr, const SymbolNode& symbol, Rect frame, cairo_pattern_t* primary,
                cairo_pattern_t* secondary);

bool isKnownSymbol(std::string_view name);

}  // namespace vondrel::view
