#pragma once

// Drawing a laid-out scene with Cairo and Pango, and PNG encoding.

#include <expected>
#include <string>
#include <string_view>

#include "view/layout.h"
#include "view/node.h"

typedef struct _cairo cairo_t;

namespace vondrel::view {

// Opacities of the hierarchical foreground levels, relative to the foreground's own.
inline constexpr double secondaryOpacity = 0.6;
inline constexpr double tertiaryOpacity = 0.32;

// A blur of radius r spreads like a Gaussian whose standard deviation is r times this; the box
// passes that approximate it reach three standard deviations out.
inline constexpr double blurSigmaPerRadius = 0.5;

// Opacity of the placeholder bars that stand for privacy-sensitive content when redacted,
// relative to the content's own colour.
inline constexpr double redactionOpacity = 0.28;

// The canvas is at most this many device pixels on a side.
inline constexpr int maximumCanvasPixels = 8192;

enum class ViewError {
  invalidCanvas,  // scale not 1 or 2, or a canvas that is empty or too large
  drawingFailed,
  notAnImage,
};

std::string_view describe(ViewError error);

// Draws the scene as laid out by layout(scene) into a canvas of canvas × scale device pixels,
// transparent where nothing is drawn.
std::expected<RasterImage, ViewError> render(const Scene& scene, const LayoutResult& layout);
// Layout and drawing in one.
std::expected<RasterImage, ViewError> render(const Scene& scene);
// Draws the scene as laid out by layout(scene) over what `cr` holds, in cr's user space in points
// (a window's own surface, for example); on a transparent canvas of the scene's scale the pixels
// are those of render().
std::expected<void, ViewError> render(cairo_t* cr, const Scene& scene, const LayoutResult& layout);

// Limits what `cr` draws next to a window's rounded container: the rectangle of `size` points at
// the origin with corners of `cornerRadius` (at most half a side), in cr's user space.
void clipToRoundedWindow(cairo_t* cr, Size size, double cornerRadius);

// How zlib compresses a PNG's rows: a level from 0 to 9, a zlib strategy (0 default, 1 filtered,
// 2 Huffman only, 3 run lengths) and libpng's row filters (PNG_FILTER_* bits; 0 none).
struct PngCompression {
  int level = 6;
  int strategy = 0;
  int filters = 0;
};

// The compression encodePng uses unless told otherwise, chosen by file size against time on
// the widgets' art.
PngCompression defaultPngCompression();

// An 8-bit RGBA PNG, or RGB when every pixel is opaque (libpng); decodePng reads any PNG back.
std::expected<std::string, ViewError> encodePng(const RasterImage& image, PngCompression compression = defaultPngCompression());
std::expected<RasterImage, ViewError> decodePng(std::string_view bytes);

}  // namespace vondrel::view
