/*
 * Renders a scene into a new image or onto a given Cairo context. The overloads build on each
 * other: one computes the layout, the next checks the canvas and wraps the image's pixels in a
 * surface, and the one taking a context does the painting.
 */
#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "cairo_handles.h"
#include "painter.h"
#include "view/render.h"

namespace vondrel::view {

std::string_view describe(ViewError error) {
  switch (error) {
    case ViewError::invalidCanvas: return "invalid canvas";
    case ViewError::drawingFailed: return "drawing failed";
    case ViewError::notAnImage: return "not a PNG image";
  }
  return "unknown error";
}

std::expected<RasterImage, ViewError> render(const Scene& scene, const LayoutResult& layout) {
  if (scene.scale != 1 && scene.scale != 2) return std::unexpected(ViewError::invalidCanvas);
  // Rounds up so that a fraction of a pixel is kept: 100.5 points at scale 1 need 101 pixels.
  const double w = std::ceil(scene.canvas.width * scene.scale);
  const double h = std::ceil(scene.canvas.height * scene.scale);
  // Tested before the casts to int, and negated so that a NaN size is refused too.
  if (!(w >= 1 && h >= 1 && w <= maximumCanvasPixels && h <= maximumCanvasPixels)) {
    return std::unexpected(ViewError::invalidCanvas);
  }
  RasterImage image;
  image.width = static_cast<int>(w);
  image.height = static_cast<int>(h);
  image.pixels.assign(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height), 0);
  Surface surface(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image.pixels.data()),
                                                      CAIRO_FORMAT_ARGB32, image.width, image.height, image.width * 4));
  // Lets the painter work in points whatever the scale.
  cairo_surface_set_device_scale(surface.get(), scene.scale, scene.scale);
  Context cr(cairo_create(surface.get()));
  auto drawn = render(cr.get(), scene, layout);
  cairo_surface_flush(surface.get());
  if (!drawn) return std::unexpected(drawn.error());
  return image;
}

std::expected<void, ViewError> render(cairo_t* cr, const Scene& scene, const LayoutResult& layout) {
  if (scene.scale != 1 && scene.scale != 2) return std::unexpected(ViewError::invalidCanvas);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return std::unexpected(ViewError::drawingFailed);
  cairo_save(cr);
  paint(cr, scene, layout);
  cairo_restore(cr);
  // A Cairo context keeps its first error and ignores later drawing, so one check after painting
  // is enough.
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return std::unexpected(ViewError::drawingFailed);
  return {};
}

std::expected<RasterImage, ViewError> render(const Scene& scene) { return render(scene, layout(scene)); }

void clipToRoundedWindow(cairo_t* cr, Size size, double cornerRadius) {
  // At most half of either side: a window of 100 by 30 with radius 20 gets 15.
  const double r = std::min({cornerRadius, size.width / 2, size.height / 2});
  const double w = size.width, h = size.height;
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, w - r, h - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  // Narrows the clip already in force and leaves it so; ending it is up to the caller's save and
  // restore.
  cairo_clip(cr);
}

}  // namespace vondrel::view
