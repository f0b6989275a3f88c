#pragma once

// A laid-out scene as data a person or a test can read: why something is where it is.

#include <string>

#include "view/layout.h"
#include "view/node.h"

namespace vondrel::view {

// The scene's laid-out tree as compact JSON, one object per node with its "role" ("widget",
// "stack", "text", "symbol", "image", "shape", "spacer", "button" or "link"), its frame "x", "y",
// "width", "height" in points from the canvas's top-left corner, and "children" when it has any.
// Modifiers (padding, frames, backgrounds, overlays, clips, shadows, colours) are not nodes of
// their own: what they wrap appears in their place. The root is the "widget" node of the whole
// canvas, holding the background's nodes, then the content's; nodes left out of a stack do not
// appear. Texts add "text", "lines" (as drawn, an ellipsis as U+2026), "truncated" and
// "unknownGlyphs" (glyphs no font had); in a redacted scene private texts leave out "text" and
// "lines". Buttons add "action" and "label", links "url".
std::string inspect(const Scene& scene, const LayoutResult& layout);

}  // namespace vondrel::view
