#pragma once

// Text measurement with Pango. Sizes are absolute (points times scale), with hint metrics and
// glyph-position rounding off, so that line breaks and ellipsizing agree at every scale.

#include <pango/pango.h>

#include <memory>
#include <optional>

#include "view/layout.h"
#include "view/node.h"

namespace vondrel::view {

struct TextLayout {
  std::shared_ptr<PangoLayout> layout;  // in device pixels at the scale it was measured for
  int scale = 1;
  Size size;  // points
  Point origin;  // where the logical extents start inside the Pango layout, in points
  bool redactable = true;
  bool truncated = false;  // cut at a line break with an ellipsis of its own
};

// The Pango families and weight that draw a font: Quicksand for the rounded design, Inter otherwise,
// each followed by the faces for what they cannot draw.
struct FontFace {
  const char* family;
  PangoWeight weight;
};
FontFace fontFace(const Font& font);

// The text broken at `width`; limited texts (by their own limit, or by `maxLines` where that is
// lower) draw at most that many lines, counting each line break, and end the last with an
// ellipsis when more follows.
std::shared_ptr<TextLayout> measureText(const TextNode& text, std::optional<double> width, int scale,
                                        std::optional<int> maxLines = std::nullopt);

// How many of the layout's lines end within `height` points of its top.
int linesWithin(const TextLayout& text, double height);

}  // namespace vondrel::view
