#include <cairo.h>
#include <png.h>
#include <zlib.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blur.h"
#include "overloaded.h"
#include "paths.h"
#include "text_pango.h"
#include "view/render.h"

namespace vondrel::view {
namespace {

struct PatternDeleter {
  void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
};
using Pattern = std::unique_ptr<cairo_pattern_t, PatternDeleter>;

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

struct DrawState {
  Color foreground = Color::black();
  bool privacySensitive = false;
};

Color levelOf(Color foreground, Level level) {
  switch (level) {
    case Level::primary: return foreground;
    case Level::secondary: return foreground.withOpacity(foreground.opacity * secondaryOpacity);
    case Level::tertiary: return foreground.withOpacity(foreground.opacity * tertiaryOpacity);
  }
  return foreground;
}

Pattern solid(Color c) { return Pattern(cairo_pattern_create_rgba(c.red, c.green, c.blue, c.opacity)); }

// Layers that do not change between redraws (a gradient, a blurred glow) rasterised once over
// the device pixels they cover and remembered by what they show and the device grid: a redraw
// then copies instead of computing each pixel again. Each pixel holds the value the drawing has
// at that pixel, so painting the raster is exactly painting the drawing.
class LayerCache {
 public:
  // A source for painting inside `area` on cr's target, drawn by `draw` (with the source
  // operator, in user space) on first use; none where the user space is not the device grid
  // scaled, or the area is larger than a widget (then the caller draws directly).
  Pattern source(cairo_t* cr, std::vector<double> key, Rect area, const std::function<void(cairo_t*)>& draw) {
    cairo_matrix_t user;
    cairo_get_matrix(cr, &user);
    if (user.xx != 1 || user.yy != 1 || user.xy != 0 || user.yx != 0 || user.x0 != 0 || user.y0 != 0) return nullptr;
    cairo_surface_t* target = cairo_get_group_target(cr);
    double offsetX = 0, offsetY = 0, scaleX = 1, scaleY = 1;
    cairo_surface_get_device_offset(target, &offsetX, &offsetY);
    cairo_surface_get_device_scale(target, &scaleX, &scaleY);
    if (scaleX != scaleY || !(area.width > 0 && area.height > 0) || area.width * scaleX > maximumCanvasPixels ||
        area.height * scaleY > maximumCanvasPixels || !std::isfinite(area.x) || !std::isfinite(area.y) ||
        std::abs(area.x * scaleX + offsetX) > maximumCanvasPixels || std::abs(area.y * scaleY + offsetY) > maximumCanvasPixels) {
      return nullptr;
    }
    key.insert(key.end(), {area.x, area.y, area.width, area.height, scaleX, offsetX, offsetY});
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (it == entries_.end()) {
      const int x0 = static_cast<int>(std::floor(area.x * scaleX + offsetX));
      const int y0 = static_cast<int>(std::floor(area.y * scaleY + offsetY));
      const int x1 = static_cast<int>(std::ceil((area.x + area.width) * scaleX + offsetX));
      const int y1 = static_cast<int>(std::ceil((area.y + area.height) * scaleY + offsetY));
      if (static_cast<double>(x1 - x0) * (y1 - y0) > largestEntry) return nullptr;
      Surface raster(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, x1 - x0), std::max(1, y1 - y0)));
      cairo_surface_set_device_scale(raster.get(), scaleX, scaleY);
      cairo_surface_set_device_offset(raster.get(), offsetX - x0, offsetY - y0);
      {
        Context c(cairo_create(raster.get()));
        cairo_set_operator(c.get(), CAIRO_OPERATOR_SOURCE);
        draw(c.get());
      }
      cairo_surface_flush(raster.get());
      entries_.push_front({std::move(key), std::move(raster)});
      if (entries_.size() > capacity) entries_.pop_back();
      it = entries_.begin();
    } else if (it != entries_.begin()) {
      entries_.splice(entries_.begin(), entries_, it);
      it = entries_.begin();
    }
    Pattern source(cairo_pattern_create_for_surface(it->raster.get()));
    cairo_pattern_set_filter(source.get(), CAIRO_FILTER_NEAREST);
    return source;
  }

 private:
  struct Entry {
    std::vector<double> key;
    Surface raster;
  };
  // The backgrounds and glows of a few widgets at both scales; rasters larger than a widget's are
  // not kept.
  static constexpr std::size_t capacity = 16;
  static constexpr double largestEntry = 1024 * 1024;
  std::mutex mutex_;
  std::list<Entry> entries_;
};

LayerCache& layerCache() {
  static LayerCache cache;
  return cache;
}

Pattern linearGradient(const LinearGradient& g, Rect frame) {
  Pattern p(cairo_pattern_create_linear(frame.x + g.start.x * frame.width, frame.y + g.start.y * frame.height,
                                        frame.x + g.end.x * frame.width, frame.y + g.end.y * frame.height));
  cairo_pattern_add_color_stop_rgba(p.get(), 0, g.from.red, g.from.green, g.from.blue, g.from.opacity);
  cairo_pattern_add_color_stop_rgba(p.get(), 1, g.to.red, g.to.green, g.to.blue, g.to.opacity);
  return p;
}

// The gradient over the frame it fills, from the layer cache where it can be.
Pattern gradientFill(cairo_t* cr, const LinearGradient& g, Rect frame) {
  Pattern cached = layerCache().source(
      cr, {0, g.from.red, g.from.green, g.from.blue, g.from.opacity, g.to.red, g.to.green, g.to.blue, g.to.opacity,
           g.start.x, g.start.y, g.end.x, g.end.y, frame.x, frame.y, frame.width, frame.height},
      frame, [&](cairo_t* c) {
        Pattern gradient = linearGradient(g, frame);
        cairo_set_source(c, gradient.get());
        cairo_paint(c);
      });
  return cached ? std::move(cached) : linearGradient(g, frame);
}


Pattern makePattern(const Paint& paint, const DrawState& state, Rect frame) {
  return std::visit(overloaded{
                        [&](std::monostate) { return solid(state.foreground); },
                        [&](const Color& c) { return solid(c); },
                        [&](Level level) { return solid(levelOf(state.foreground, level)); },
                        [&](const LinearGradient& g) { return linearGradient(g, frame); },
                    },
                    paint);
}

// The colour a paint stands for where one colour is needed (placeholders, inherited foregrounds).
Color colorOf(const Paint& paint, const DrawState& state) {
  return std::visit(overloaded{
                        [&](std::monostate) { return state.foreground; },
                        [&](const Color& c) { return c; },
                        [&](Level level) { return levelOf(state.foreground, level); },
                        [&](const LinearGradient& g) { return g.from; },
                    },
                    paint);
}

// An offscreen surface covering area (in points) at the scene's scale, addressed in the same user
// coordinates as the canvas; none for an area that is not finite or larger than any canvas.
Surface offscreen(cairo_format_t format, Rect area, double scale) {
  const double limit = 2.0 * maximumCanvasPixels;
  if (!(std::isfinite(area.x) && std::isfinite(area.y) && area.width * scale <= limit && area.height * scale <= limit &&
        std::abs(area.x * scale) <= limit && std::abs(area.y * scale) <= limit)) {
    return nullptr;
  }
  int x0 = static_cast<int>(std::floor(area.x * scale));
  int y0 = static_cast<int>(std::floor(area.y * scale));
  int x1 = static_cast<int>(std::ceil((area.x + area.width) * scale));
  int y1 = static_cast<int>(std::ceil((area.y + area.height) * scale));
  Surface surface(cairo_image_surface_create(format, std::max(1, x1 - x0), std::max(1, y1 - y0)));
  cairo_surface_set_device_scale(surface.get(), scale, scale);
  cairo_surface_set_device_offset(surface.get(), -x0, -y0);
  return surface;
}

// Blurred masks remembered by their unblurred bytes and deviation: a redraw blurs the same
// shadows and glows again, and a mask found here is exactly what blurring it would give.
class BlurCache {
 public:
  void blur(std::uint8_t* data, int width, int height, int stride, double sigma) {
    const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    if (size > largestEntry) {
      boxBlurMask(data, width, height, stride, sigma);
      return;
    }
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->width == width && it->height == height && it->stride == stride && it->sigma == sigma &&
          std::equal(it->source.begin(), it->source.end(), data, data + size)) {
        std::copy(it->blurred.begin(), it->blurred.end(), data);
        if (it != entries_.begin()) entries_.splice(entries_.begin(), entries_, it);
        return;
      }
    }
    Entry entry{width, height, stride, sigma, std::vector<std::uint8_t>(data, data + size), {}};
    boxBlurMask(data, width, height, stride, sigma);
    entry.blurred.assign(data, data + size);
    entries_.push_front(std::move(entry));
    if (entries_.size() > capacity) entries_.pop_back();
  }

 private:
  struct Entry {
    int width, height, stride;
    double sigma;
    std::vector<std::uint8_t> source, blurred;
  };
  // A few widgets' worth of shadows and glows; larger masks than any widget's are not kept.
  static constexpr std::size_t capacity = 16;
  static constexpr std::size_t largestEntry = std::size_t{1} << 20;
  std::mutex mutex_;
  std::list<Entry> entries_;
};

BlurCache& blurCache() {
  static BlurCache cache;
  return cache;
}

void blurSurface(cairo_surface_t* mask, double sigmaPixels) {
  cairo_surface_flush(mask);
  blurCache().blur(cairo_image_surface_get_data(mask), cairo_image_surface_get_width(mask),
                   cairo_image_surface_get_height(mask), cairo_image_surface_get_stride(mask), sigmaPixels);
  cairo_surface_mark_dirty(mask);
}

// Blurs of at least this standard deviation (device pixels) are computed at half resolution, and
// from the second at a quarter; each differs from a full-resolution blur by at most 2/255.
constexpr double halfResolutionSigma = 8;
constexpr double quarterResolutionSigma = 32;

Rect expanded(Rect r, double by) { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

class Painter {
 public:
  Painter(const LayoutResult& layout, bool redacted) : layout_(layout), redacted_(redacted), scale_(layout.scale) {}

  void draw(cairo_t* cr, const Node& node, DrawState state) {
    const PlacedNode* placed = layout_.find(node);
    if (placed == nullptr) return;
    const Rect frame = placed->frame;
    std::visit(
        overloaded{
            [&](const TextNode& t) { drawText(cr, t, *placed, state); },
            [&](const SymbolNode& s) { drawSymbolNode(cr, s, frame, state); },
            [&](const ShapeNode& s) { drawShape(cr, s, frame, state); },
            [&](const ImageNode& i) { drawImage(cr, i, frame, state); },
            [&](const SpacerNode&) {},
            [&](const BackgroundNode&) {
              draw(cr, node.children.at(1), state);
              draw(cr, node.children.at(0), state);
            },
            [&](const ClipNode& c) {
              cairo_save(cr);
              cairo_new_path(cr);
              shapePath(cr, c.shape, frame);
              cairo_clip(cr);
              drawChildren(cr, node, state);
              cairo_restore(cr);
            },
            [&](const ShadowNode& s) { drawShadowed(cr, node, s, frame, state); },
            [&](const ForegroundNode& f) {
              state.foreground = colorOf(f.paint, state);
              drawChildren(cr, node, state);
            },
            [&](const PrivacySensitiveNode&) {
              state.privacySensitive = true;
              drawChildren(cr, node, state);
            },
            [&](const auto&) { drawChildren(cr, node, state); },
        },
        node.kind);
  }

 private:
  void drawChildren(cairo_t* cr, const Node& node, const DrawState& state) {
    for (const Node& child : node.children) draw(cr, child, state);
  }

  bool hidden(const DrawState& state) const { return redacted_ && state.privacySensitive; }

  static void placeholder(cairo_t* cr, Rect bar, Color color) {
    cairo_new_path(cr);
    shapePath(cr, Shape::capsule(), bar);
    Pattern p = solid(color.withOpacity(color.opacity * redactionOpacity));
    cairo_set_source(cr, p.get());
    cairo_fill(cr);
  }

  void drawText(cairo_t* cr, const TextNode& t, const PlacedNode& placed, const DrawState& state) {
    if (!placed.text) return;
    PangoLayout* layout = placed.text->layout.get();
    const double unit = static_cast<double>(PANGO_SCALE) * placed.text->scale;
    if (hidden(state)) {
      // One rounded bar per line, as wide as the line's text.
      PangoLayoutIter* iter = pango_layout_get_iter(layout);
      do {
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(iter, nullptr, &logical);
        double height = logical.height / unit;
        double barHeight = height * 0.62;
        Rect bar{placed.frame.x + logical.x / unit - placed.text->origin.x,
                 placed.frame.y + logical.y / unit - placed.text->origin.y + (height - barHeight) / 2,
                 logical.width / unit, barHeight};
        if (bar.width > 0) placeholder(cr, bar, colorOf(t.color, state));
      } while (pango_layout_iter_next_line(iter));
      pango_layout_iter_free(iter);
      return;
    }
    Pattern p = makePattern(t.color, state, placed.frame);
    cairo_save(cr);
    cairo_set_source(cr, p.get());
    cairo_translate(cr, placed.frame.x - placed.text->origin.x, placed.frame.y - placed.text->origin.y);
    cairo_scale(cr, 1.0 / placed.text->scale, 1.0 / placed.text->scale);
    cairo_move_to(cr, 0, 0);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
  }

  void drawSymbolNode(cairo_t* cr, const SymbolNode& s, Rect frame, const DrawState& state) {
    if (hidden(state)) {
      placeholder(cr, frame, colorOf(s.color, state));
      return;
    }
    if (s.palette) {
      Pattern primary = solid(s.palette->first);
      Pattern secondary = solid(s.palette->second);
      drawSymbol(cr, s, frame, primary.get(), secondary.get());
    } else {
      Pattern primary = makePattern(s.color, state, frame);
      drawSymbol(cr, s, frame, primary.get(), nullptr);
    }
  }

  void drawShape(cairo_t* cr, const ShapeNode& s, Rect frame, const DrawState& state) {
    if (s.blurRadius > 0) {
      drawBlurredShape(cr, s, frame, state);
      return;
    }
    if (s.filled) {
      Pattern p;
      if (const auto* gradient = std::get_if<LinearGradient>(&s.fill)) p = gradientFill(cr, *gradient, frame);
      if (!p) p = makePattern(s.fill, state, frame);
      cairo_new_path(cr);
      shapePath(cr, s.shape, frame);
      cairo_set_source(cr, p.get());
      cairo_fill(cr);
    }
    if (s.stroke) {
      Pattern p = makePattern(*s.stroke, state, frame);
      cairo_new_path(cr);
      shapePath(cr, s.shape, frame);
      cairo_set_source(cr, p.get());
      cairo_set_line_width(cr, s.lineWidth);
      cairo_stroke(cr);
    }
  }

  // The shape's mask is drawn offscreen, blurred, and the paint shown through it. A wide blur is
  // computed on a mask of half the resolution and scaled up, which differs by at most 2/255.
  void drawBlurredShape(cairo_t* cr, const ShapeNode& s, Rect frame, const DrawState& state) {
    const double sigma = s.blurRadius * blurSigmaPerRadius;
    const double maskScale = sigma * scale_ >= quarterResolutionSigma ? scale_ / 4.0
                             : sigma * scale_ >= halfResolutionSigma  ? scale_ / 2.0
                                                                      : scale_;
    const double spread = blurSpread(sigma * maskScale) / maskScale + s.lineWidth;
    const Paint& paint = s.filled ? s.fill : *s.stroke;
    if (maskScale != scale_ && !std::holds_alternative<LinearGradient>(paint)) {
      // A wide glow in one colour is the same layer on every redraw: its upscaled pixels are kept,
      // over the reduced mask's reach and one of its pixels more for the upscaling.
      const Color color = colorOf(paint, state);
      Pattern cached = layerCache().source(
          cr, {1, static_cast<double>(s.shape.kind), s.shape.cornerRadius, s.filled ? 1.0 : 0.0, s.stroke ? 1.0 : 0.0,
               s.lineWidth, s.blurRadius, color.red, color.green, color.blue, color.opacity, frame.x, frame.y, frame.width,
               frame.height},
          expanded(frame, spread + 1 / maskScale), [&](cairo_t* c) { drawBlurredShapeDirectly(c, s, frame, state); });
      if (cached) {
        cairo_set_source(cr, cached.get());
        cairo_paint(cr);
        return;
      }
    }
    drawBlurredShapeDirectly(cr, s, frame, state);
  }

  void drawBlurredShapeDirectly(cairo_t* cr, const ShapeNode& s, Rect frame, const DrawState& state) {
    const double sigma = s.blurRadius * blurSigmaPerRadius;
    const double maskScale = sigma * scale_ >= quarterResolutionSigma ? scale_ / 4.0
                             : sigma * scale_ >= halfResolutionSigma  ? scale_ / 2.0
                                                                      : scale_;
    const double spread = blurSpread(sigma * maskScale) / maskScale + s.lineWidth;
    Surface mask = offscreen(CAIRO_FORMAT_A8, expanded(frame, spread), maskScale);
    if (!mask) return;
    {
      Context m(cairo_create(mask.get()));
      shapePath(m.get(), s.shape, frame);
      if (s.filled) {
        cairo_fill_preserve(m.get());
      }
      if (s.stroke) {
        cairo_set_line_width(m.get(), s.lineWidth);
        cairo_stroke(m.get());
      }
    }
    blurSurface(mask.get(), sigma * maskScale);
    const Paint& paint = s.filled ? s.fill : *s.stroke;
    Pattern p = makePattern(paint, state, frame);
    if (maskScale == scale_) {
      cairo_set_source(cr, p.get());
      cairo_mask_surface(cr, mask.get(), 0, 0);
      return;
    }
    // A reduced mask is coloured at its own size first: scaling a coloured image up is one of
    // pixman's fast paths, scaling a mask under a colour is not.
    Surface colored = offscreen(CAIRO_FORMAT_ARGB32, expanded(frame, spread), maskScale);
    if (!colored) return;
    {
      Context c(cairo_create(colored.get()));
      cairo_set_source(c.get(), p.get());
      cairo_mask_surface(c.get(), mask.get(), 0, 0);
    }
    cairo_set_source_surface(cr, colored.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_paint(cr);
  }

  void drawImage(cairo_t* cr, const ImageNode& i, Rect frame, const DrawState& state) {
    if (!i.image || i.image->width <= 0 || i.image->height <= 0) return;
    if (hidden(state)) {
      placeholder(cr, frame, state.foreground);
      return;
    }
    const RasterImage& img = *i.image;
    Surface source(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(img.pixels.data())), CAIRO_FORMAT_ARGB32, img.width,
        img.height, img.width * 4));
    double factor = std::min(frame.width / img.width, frame.height / img.height);
    double w = img.width * factor, h = img.height * factor;
    cairo_save(cr);
    cairo_translate(cr, frame.x + (frame.width - w) / 2, frame.y + (frame.height - h) / 2);
    cairo_scale(cr, factor, factor);
    cairo_set_source_surface(cr, source.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_rectangle(cr, 0, 0, img.width, img.height);
    cairo_fill(cr);
    cairo_restore(cr);
  }

  // The child is drawn offscreen; its blurred coverage, moved by the offset and painted in the
  // shadow's colour, goes underneath it.
  void drawShadowed(cairo_t* cr, const Node& node, const ShadowNode& s, Rect frame, const DrawState& state) {
    const double sigma = s.radius * blurSigmaPerRadius;
    const double spread = blurSpread(sigma * scale_) / static_cast<double>(scale_);
    Rect area = expanded(frame, spread + std::max(std::abs(s.x), std::abs(s.y)));
    Surface content = offscreen(CAIRO_FORMAT_ARGB32, area, scale_);
    Surface mask = offscreen(CAIRO_FORMAT_A8, area, scale_);
    if (!content || !mask) {
      drawChildren(cr, node, state);
      return;
    }
    {
      Context c(cairo_create(content.get()));
      drawChildren(c.get(), node, state);
    }
    cairo_surface_flush(content.get());
    cairo_surface_flush(mask.get());
    {
      const int w = cairo_image_surface_get_width(content.get());
      const int h = cairo_image_surface_get_height(content.get());
      const unsigned char* from = cairo_image_surface_get_data(content.get());
      unsigned char* to = cairo_image_surface_get_data(mask.get());
      const int fromStride = cairo_image_surface_get_stride(content.get());
      const int toStride = cairo_image_surface_get_stride(mask.get());
      for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(from + static_cast<std::ptrdiff_t>(y) * fromStride);
        for (int x = 0; x < w; ++x) to[static_cast<std::ptrdiff_t>(y) * toStride + x] = static_cast<unsigned char>(row[x] >> 24);
      }
    }
    cairo_surface_mark_dirty(mask.get());
    blurSurface(mask.get(), sigma * scale_);
    Pattern color = solid(s.color);
    cairo_set_source(cr, color.get());
    cairo_mask_surface(cr, mask.get(), s.x, s.y);
    cairo_set_source_surface(cr, content.get(), 0, 0);
    cairo_paint(cr);
  }

  const LayoutResult& layout_;
  bool redacted_;
  int scale_;
};

}  // namespace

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
  const double w = std::ceil(scene.canvas.width * scene.scale);
  const double h = std::ceil(scene.canvas.height * scene.scale);
  if (!(w >= 1 && h >= 1 && w <= maximumCanvasPixels && h <= maximumCanvasPixels)) {
    return std::unexpected(ViewError::invalidCanvas);
  }
  RasterImage image;
  image.width = static_cast<int>(w);
  image.height = static_cast<int>(h);
  image.pixels.assign(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height), 0);
  Surface surface(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image.pixels.data()),
                                                      CAIRO_FORMAT_ARGB32, image.width, image.height, image.width * 4));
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
  Painter painter(layout, scene.redacted);
  if (scene.background) painter.draw(cr, *scene.background, {});
  painter.draw(cr, scene.content, {});
  cairo_restore(cr);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) return std::unexpected(ViewError::drawingFailed);
  return {};
}

std::expected<RasterImage, ViewError> render(const Scene& scene) { return render(scene, layout(scene)); }

namespace {

void appendPngBytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// libpng reports errors by jumping back here; the frame holds nothing that needs destroying.
bool writePngRows(png_structp png, png_infop info, png_bytepp rows, int width, int height, bool opaque,
                  PngCompression compression, std::string* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, appendPngBytes, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, compression.filters == 0 ? PNG_FILTER_NONE : compression.filters);
  png_set_compression_level(png, compression.level);
  png_set_compression_strategy(png, compression.strategy);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

}  // namespace

// Level 2 with the "up" row filter: for the combined widget at scale 2 2.1x faster than level 6
// without filters for a fifth more bytes; at level 1 the "up" filter is as fast as none and smaller.
PngCompression defaultPngCompression() { return {2, Z_DEFAULT_STRATEGY, PNG_FILTER_UP}; }

std::expected<std::string, ViewError> encodePng(const RasterImage& image, PngCompression compression) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height)) {
    return std::unexpected(ViewError::invalidCanvas);
  }
  // Premultiplied ARGB words become straight-alpha RGBA bytes, or RGB bytes when every pixel is
  // opaque (a quarter less for zlib to compress).
  const bool opaque = std::all_of(image.pixels.begin(), image.pixels.end(), [](std::uint32_t p) { return (p >> 24) == 255; });
  const std::size_t channels = opaque ? 3 : 4;
  std::vector<unsigned char> bytes(image.pixels.size() * channels);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    const std::uint32_t p = image.pixels[i];
    const unsigned alpha = p >> 24;
    unsigned char* out = &bytes[i * channels];
    if (alpha == 255) {
      out[0] = static_cast<unsigned char>(p >> 16);
      out[1] = static_cast<unsigned char>(p >> 8);
      out[2] = static_cast<unsigned char>(p);
      if (!opaque) out[3] = 255;
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      const unsigned value = (p >> (16 - 8 * c)) & 0xFF;
      out[c] = alpha == 0 ? 0 : static_cast<unsigned char>(std::min(255u, (value * 255 + alpha / 2) / alpha));
    }
    out[3] = static_cast<unsigned char>(alpha);
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = &bytes[y * static_cast<std::size_t>(image.width) * channels];

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, [](png_structp, png_const_charp) {});
  if (png == nullptr) return std::unexpected(ViewError::drawingFailed);
  png_infop info = png_create_info_struct(png);
  std::string out;
  out.reserve(bytes.size() / 8);
  const bool written = info != nullptr && writePngRows(png, info, rows.data(), image.width, image.height, opaque, compression, &out);
  png_destroy_write_struct(&png, &info);
  if (!written) return std::unexpected(ViewError::drawingFailed);
  return out;
}

std::expected<RasterImage, ViewError> decodePng(std::string_view bytes) {
  struct Reader {
    std::string_view rest;
  } reader{bytes};
  auto read = [](void* closure, unsigned char* data, unsigned int length) {
    auto* r = static_cast<Reader*>(closure);
    if (r->rest.size() < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, r->rest.data(), length);
    r->rest.remove_prefix(length);
    return CAIRO_STATUS_SUCCESS;
  };
  Surface decoded(cairo_image_surface_create_from_png_stream(read, &reader));
  if (cairo_surface_status(decoded.get()) != CAIRO_STATUS_SUCCESS) return std::unexpected(ViewError::notAnImage);
  RasterImage image;
  image.width = cairo_image_surface_get_width(decoded.get());
  image.height = cairo_image_surface_get_height(decoded.get());
  if (image.width <= 0 || image.height <= 0 || image.width > maximumCanvasPixels || image.height > maximumCanvasPixels) {
    return std::unexpected(ViewError::notAnImage);
  }
  image.pixels.assign(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height), 0);
  // Painting onto an ARGB surface converts whatever format the file decoded to.
  Surface target(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image.pixels.data()),
                                                     CAIRO_FORMAT_ARGB32, image.width, image.height, image.width * 4));
  Context cr(cairo_create(target.get()));
  cairo_set_source_surface(cr.get(), decoded.get(), 0, 0);
  cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr.get());
  cairo_surface_flush(target.get());
  return image;
}

}  // namespace vondrel::view
