// Layers and blurred masks kept between redraws: a redraw of the same widget copies what an
// earlier one computed instead of computing each pixel again.
#pragma once

#include <functional>
#include <variant>

#include "cairo_handles.h"
#include "view/layout.h"
#include "view/node.h"

namespace vondrel::view {

// A linear gradient filling a frame.
struct GradientLayer {
  Color from, to;
  double startX, startY, endX, endY;  // unit points of the frame
  Rect frame;
  friend bool operator==(const GradientLayer&, const GradientLayer&) = default;
};

// A widely blurred shape in one colour.
struct GlowLayer {
  ShapeKind kind;
  double cornerRadius;
  bool filled, stroked;
  double lineWidth, blurRadius;
  Color color;
  Rect frame;
  friend bool operator==(const GlowLayer&, const GlowLayer&) = default;
};

using Layer = std::variant<GradientLayer, GlowLayer>;

// A source for painting `layer` inside `area` on cr's target, drawn by `draw` (with the source
// operator, in user space) on first use and remembered by the layer and the device grid; none
// where the user space is not the device grid scaled, or the area is larger than a widget (then
// the caller draws directly).
Pattern cachedLayer(cairo_t* cr, const Layer& layer, Rect area, const std::function<void(cairo_t*)>& draw);

// Blurs an A8 mask with a standard deviation of `sigmaPixels` device pixels; a mask blurred
// before with the same bytes and deviation is copied from the blur cache.
void blurSurface(cairo_surface_t* mask, double sigmaPixels);

}  // namespace vondrel::view
