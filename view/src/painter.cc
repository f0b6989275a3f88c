/*
 * Walks a scene's node tree and paints it with Cairo. Painter::draw finds a node's placement in
 * the layout, picks an action by the node's kind and recurses into its children, handing down
 * inherited state as a copy so that a change reaches just the subtree below. Paints become Cairo
 * patterns at the moment of drawing, resolved against the frame and the inherited foreground.
 * Blurs and shadows take a detour through offscreen surfaces that share the canvas's user
 * coordinates: coverage is drawn as a mask, blurred, and a colour is let through it. Gradient
 * fills and wide one-colour glows first ask the layer cache and are drawn directly when it gives
 * nothing.
 */
#include "painter.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "blur.h"
#include "cairo_handles.h"
#include "layer_cache.h"
#include "overloaded.h"
#include "paths.h"
#include "text_pango.h"
#include "view/render.h"

namespace vondrel::view {
namespace {

// What a subtree inherits from the nodes above it. The defaults are what the root of a tree starts
// with.
struct DrawState {
  Color foreground = Color::black();
  bool privacySensitive = false;
};

// Multiplies the opacity instead of replacing it, so levels compound: a foreground already at
// opacity 0.5 comes out at half the level's own opacity. The return after the switch serves a
// value outside the enumerators.
Color levelOf(Color foreground, Level level) {
  switch (level) {
    case Level::primary: return foreground;
    case Level::secondary: return foreground.withOpacity(foreground.opacity * secondaryOpacity);
    case Level::tertiary: return foreground.withOpacity(foreground.opacity * tertiaryOpacity);
  }
  return foreground;
}

Pattern solid(Color c) { return Pattern(cairo_pattern_create_rgba(c.red, c.green, c.blue, c.opacity)); }

// Start and end are fractions of the frame: start.x 0.5 in a frame with x 10 and width 40 gives 10
// + 0.5 * 40 = 30. The pattern therefore fits one frame, and has to be set as source while the
// context is in that frame's coordinates.
Pattern linearGradient(const LinearGradient& g, Rect frame) {
  Pattern p(cairo_pattern_create_linear(frame.x + g.start.x * frame.width, frame.y + g.start.y * frame.height,
                                        frame.x + g.end.x * frame.width, frame.y + g.end.y * frame.height));
  cairo_pattern_add_color_stop_rgba(p.get(), 0, g.from.red, g.from.green, g.from.blue, g.from.opacity);
  cairo_pattern_add_color_stop_rgba(p.get(), 1, g.to.red, g.to.green, g.to.blue, g.to.opacity);
  return p;
}

// The gradient over the frame it fills, from the layer cache where it can be.
Pattern gradientFill(cairo_t* cr, const LinearGradient& g, Rect frame) {
  // The key lists what linearGradient reads: both colours, both points and the frame. A new input
  // to the gradient has to join the key, or a layer drawn for other values could be reused.
  Pattern cached = cachedLayer(
      cr, GradientLayer{g.from, g.to, g.start.x, g.start.y, g.end.x, g.end.y, frame}, frame, [&](cairo_t* c) {
        Pattern gradient = linearGradient(g, frame);
        cairo_set_source(c, gradient.get());
        cairo_paint(c);
      });
  return cached ? std::move(cached) : linearGradient(g, frame);
}

// An unset paint takes the inherited foreground, and a level is derived from it, so the same paint
// can give different patterns in different subtrees.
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
  // A gradient is reduced to its starting colour, since the callers can carry just one.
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
  // The limits are tested in pixels before the casts to int below, because converting a double
  // outside int's range is undefined. Writing the test as a negated conjunction also turns away a
  // NaN width or height, as comparisons with NaN are false.
  const double limit = 2.0 * maximumCanvasPixels;
  if (!(std::isfinite(area.x) && std::isfinite(area.y) && area.width * scale <= limit && area.height * scale <= limit &&
        std::abs(area.x * scale) <= limit && std::abs(area.y * scale) <= limit)) {
    return nullptr;
  }
  // Edges round outwards so that partly covered pixels are kept. With x 3.3 and width 10 at scale
  // 2, the edges 6.6 and 26.6 become 6 and 27, which makes 21 pixels.
  int x0 = static_cast<int>(std::floor(area.x * scale));
  int y0 = static_cast<int>(std::floor(area.y * scale));
  int x1 = static_cast<int>(std::ceil((area.x + area.width) * scale));
  int y1 = static_cast<int>(std::ceil((area.y + area.height) * scale));
  // An empty area still gets one pixel in each direction.
  Surface surface(cairo_image_surface_create(format, std::max(1, x1 - x0), std::max(1, y1 - y0)));
  cairo_surface_set_device_scale(surface.get(), scale, scale);
  // The offset is in pixels and puts the area's rounded corner at pixel 0, 0. Callers can then
  // draw with unchanged frame coordinates, and the surface lands in the right place when used as a
  // source or mask at 0, 0.
  cairo_surface_set_device_offset(surface.get(), -x0, -y0);
  return surface;
}

// Blurs of at least this standard deviation (device pixels) are computed at half resolution, and
// from the second at a quarter; each differs from a full-resolution blur by at most 2/255.
constexpr double halfResolutionSigma = 8;
constexpr double quarterResolutionSigma = 32;

Rect expanded(Rect r, double by) { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

// How a shape is blurred: the deviation, the scale of the mask it is computed on (a wide blur on
// a reduced one) and how far the blur reaches beyond the frame, in points.
struct BlurGeometry {
  // In points; times a scale it becomes the deviation in that surface's pixels.
  double sigma;
  // Mask pixels per point, which can be below 1.
  double maskScale;
  double spread;
};

// At scale 2, a sigma of 5 points is 10 device pixels, between the two thresholds, so the mask has
// scale 1 and is blurred by 5 of its pixels. A sigma of 20 points is 40 device pixels, so the mask
// has scale 0.5 and is blurred by 10.
BlurGeometry blurGeometry(const ShapeNode& s, int scale) {
  const double sigma = s.blurRadius * blurSigmaPerRadius;
  // The divisors are doubles because scale is an int: 1 / 4 would truncate to 0, where 1 / 4.0
  // gives 0.25.
  const double maskScale = sigma * scale >= quarterResolutionSigma ? scale / 4.0
                           : sigma * scale >= halfResolutionSigma  ? scale / 2.0
                                                                   : scale;
  // blurSpread is given the deviation in mask pixels, and the division brings its result back to
  // points. The line width leaves room for a stroke, which is centred on the outline and so
  // reaches outside the frame.
  return {sigma, maskScale, blurSpread(sigma * maskScale) / maskScale + s.lineWidth};
}

// Draws one laid-out scene. It keeps a reference to the layout, which has to outlive it.
class Painter {
 public:
  Painter(const LayoutResult& layout, bool redacted) : layout_(layout), redacted_(redacted), scale_(layout.scale) {}

  // The state is taken by value: the foreground and privacy cases below edit this call's copy, and
  // siblings drawn later don't see the change.
  void draw(cairo_t* cr, const Node& node, DrawState state) {
    const PlacedNode* placed = layout_.find(node);
    // A node without a placement is skipped together with its children.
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
              // The second child is the background and goes first, so that the first child lies on
              // top. at() throws if the node has fewer than two children.
              draw(cr, node.children.at(1), state);
              draw(cr, node.children.at(0), state);
            },
            [&](const ClipNode& c) {
              // Cairo can only narrow a clip, so the save and restore pair is what ends it after
              // the children. The path is emptied first because shapePath appends, and leftovers
              // would join the clip.
              cairo_save(cr);
              cairo_new_path(cr);
              shapePath(cr, c.shape, frame);
              cairo_clip(cr);
              drawChildren(cr, node, state);
              cairo_restore(cr);
            },
            [&](const ShadowNode& s) { drawShadowed(cr, node, s, frame, state); },
            [&](const ForegroundNode& f) {
              // Resolved against the foreground inherited so far, so a level inside another level
              // fades further. A gradient passes on just its starting colour.
              state.foreground = colorOf(f.paint, state);
              drawChildren(cr, node, state);
            },
            [&](const PrivacySensitiveNode&) {
              // No case here sets this back to false, so it holds for the whole subtree.
              state.privacySensitive = true;
              drawChildren(cr, node, state);
            },
            [&](const auto&) { drawChildren(cr, node, state); },
        },
        node.kind);
  }

 private:
  // Children are drawn in order, so later ones cover earlier ones.
  void drawChildren(cairo_t* cr, const Node& node, const DrawState& state) {
    for (const Node& child : node.children) draw(cr, child, state);
  }

  // Content is replaced only when the scene is redacted and the node lies below a
  // privacy-sensitive one.
  bool hidden(const DrawState& state) const { return redacted_ && state.privacySensitive; }

  // Scales the colour's own opacity, so a faded text also gets a fainter bar.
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
    // Pango units per point. The text was laid out enlarged by its scale, so at scale 2 one point
    // is 2 * PANGO_SCALE units.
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
        // An empty line has no width and gets no bar.
        if (bar.width > 0) placeholder(cr, bar, colorOf(t.color, state));
      } while (pango_layout_iter_next_line(iter));
      pango_layout_iter_free(iter);
      return;
    }
    Pattern p = makePattern(t.color, state, placed.frame);
    cairo_save(cr);
    // The source is set before the translation and scaling below because Cairo ties a pattern to
    // the user space in force at this call. Set afterwards, a gradient would be shifted and shrunk
    // along with the text.
    cairo_set_source(cr, p.get());
    cairo_translate(cr, placed.frame.x - placed.text->origin.x, placed.frame.y - placed.text->origin.y);
    // Undoes the enlargement of the layout: at text scale 2, 40 layout pixels cover 20 points.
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
    // A palette takes the place of the symbol's colour and paints two layers. Without one the null
    // secondary tells drawSymbol to work with a single paint.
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
      // Any paint other than a gradient leaves p empty and goes to makePattern.
      if (const auto* gradient = std::get_if<LinearGradient>(&s.fill)) p = gradientFill(cr, *gradient, frame);
      if (!p) p = makePattern(s.fill, state, frame);
      cairo_new_path(cr);
      shapePath(cr, s.shape, frame);
      cairo_set_source(cr, p.get());
      cairo_fill(cr);
    }
    // The stroke comes after the fill and lies over its edge. Its path is built again because
    // cairo_fill has consumed the first one.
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
    const BlurGeometry blur = blurGeometry(s, scale_);
    // One paint colours the whole blurred shape: for a filled shape it is the fill's, even where a
    // stroke widens the mask.
    const Paint& paint = s.filled ? s.fill : *s.stroke;
    if (blur.maskScale != scale_ && !std::holds_alternative<LinearGradient>(paint)) {
      // A wide glow in one colour is the same layer on every redraw: its upscaled pixels are kept,
      // over the reduced mask's reach and one of its pixels more for the upscaling.
      const Color color = colorOf(paint, state);
      // The key holds the resolved colour, not the paint, because a level or an unset paint
      // depends on the inherited foreground. The extra margin of 1 / maskScale is one mask pixel
      // in points, for instance 2 points at mask scale 0.5.
      Pattern cached = cachedLayer(
          cr, GlowLayer{s.shape.kind, s.shape.cornerRadius, s.filled, s.stroke.has_value(), s.lineWidth, s.blurRadius, color, frame},
          expanded(frame, blur.spread + 1 / blur.maskScale), [&](cairo_t* c) { drawBlurredShapeDirectly(c, s, frame, state, blur); });
      if (cached) {
        cairo_set_source(cr, cached.get());
        cairo_paint(cr);
        return;
      }
    }
    drawBlurredShapeDirectly(cr, s, frame, state, blur);
  }

  // Runs on the canvas as well as inside the cache's callback, so it has to draw in the frame's
  // coordinates on whichever context it gets.
  void drawBlurredShapeDirectly(cairo_t* cr, const ShapeNode& s, Rect frame, const DrawState& state, const BlurGeometry& blur) {
    const double sigma = blur.sigma, maskScale = blur.maskScale, spread = blur.spread;
    Surface mask = offscreen(CAIRO_FORMAT_A8, expanded(frame, spread), maskScale);
    if (!mask) return;
    {
      Context m(cairo_create(mask.get()));
      shapePath(m.get(), s.shape, frame);
      if (s.filled) {
        // Keeps the path for the stroke below. The context's default source is opaque black, so
        // what lands in the A8 mask is plain coverage.
        cairo_fill_preserve(m.get());
      }
      if (s.stroke) {
        cairo_set_line_width(m.get(), s.lineWidth);
        cairo_stroke(m.get());
      }
    }
    // The deviation is converted to the mask's own pixels: 20 points at mask scale 0.5 are 10.
    blurSurface(mask.get(), sigma * maskScale);
    const Paint& paint = s.filled ? s.fill : *s.stroke;
    Pattern p = makePattern(paint, state, frame);
    // An exact comparison works here, as blurGeometry passes the scale through unchanged when it
    // doesn't reduce the mask.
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
      // The pattern was built in the frame's coordinates, which this surface shares, so a gradient
      // falls in the same place as on the canvas.
      cairo_set_source(c.get(), p.get());
      cairo_mask_surface(c.get(), mask.get(), 0, 0);
    }
    cairo_set_source_surface(cr, colored.get(), 0, 0);
    // The filter belongs to the source pattern, so it has to be set after the source. Bilinear
    // filtering smooths the enlarged pixels.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_paint(cr);
  }

  void drawImage(cairo_t* cr, const ImageNode& i, Rect frame, const DrawState& state) {
    // A missing or empty image draws nothing, not even a placeholder, and the divisions by width
    // and height below can't meet a zero.
    if (!i.image || i.image->width <= 0 || i.image->height <= 0) return;
    if (hidden(state)) {
      placeholder(cr, frame, state.foreground);
      return;
    }
    const RasterImage& img = *i.image;
    // Wraps the image's pixels without copying them, so the image has to stay alive while the
    // surface is in use. The const_cast suits Cairo's signature; the surface serves as a source
    // and isn't drawn on.
    Surface source(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(img.pixels.data())), CAIRO_FORMAT_ARGB32, img.width,
        img.height, img.width * 4));
    // The smaller ratio fits the whole image and keeps its proportions. An image of 200 by 100 in
    // a frame of 50 by 50 has ratios 0.25 and 0.5, is drawn 50 by 25, and is centred with 12.5
    // free above and below.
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
    // Grown on each side by the blur's reach plus the larger offset: a reach of 6 with offsets 0
    // and 4 adds 10 points.
    Rect area = expanded(frame, spread + std::max(std::abs(s.x), std::abs(s.y)));
    Surface content = offscreen(CAIRO_FORMAT_ARGB32, area, scale_);
    Surface mask = offscreen(CAIRO_FORMAT_A8, area, scale_);
    // Without the surfaces the children are still drawn, just with no shadow.
    if (!content || !mask) {
      drawChildren(cr, node, state);
      return;
    }
    {
      Context c(cairo_create(content.get()));
      // The state goes along, so redacted children draw their placeholders here and the shadow
      // follows those.
      drawChildren(c.get(), node, state);
    }
    // Cairo requires a flush before the pixels are accessed directly, so that pending drawing has
    // reached them.
    cairo_surface_flush(content.get());
    cairo_surface_flush(mask.get());
    {
      // Both surfaces come from the same area and scale, so one width and height serve both. Their
      // strides differ, with four bytes a pixel against one.
      const int w = cairo_image_surface_get_width(content.get());
      const int h = cairo_image_surface_get_height(content.get());
      const unsigned char* from = cairo_image_surface_get_data(content.get());
      unsigned char* to = cairo_image_surface_get_data(mask.get());
      const int fromStride = cairo_image_surface_get_stride(content.get());
      const int toStride = cairo_image_surface_get_stride(mask.get());
      for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(from + static_cast<std::ptrdiff_t>(y) * fromStride);
        // Alpha is the top byte of an ARGB32 word: 0x80402010 gives 0x80.
        for (int x = 0; x < w; ++x) to[static_cast<std::ptrdiff_t>(y) * toStride + x] = static_cast<unsigned char>(row[x] >> 24);
      }
    }
    // Tells Cairo that the pixels were changed behind its back, so it doesn't go on with stale
    // contents.
    cairo_surface_mark_dirty(mask.get());
    blurSurface(mask.get(), sigma * scale_);
    Pattern color = solid(s.color);
    cairo_set_source(cr, color.get());
    // The offset is applied here, when the blurred mask is placed; the content painted next stays
    // unshifted and covers it.
    cairo_mask_surface(cr, mask.get(), s.x, s.y);
    cairo_set_source_surface(cr, content.get(), 0, 0);
    cairo_paint(cr);
  }

  const LayoutResult& layout_;
  bool redacted_;
  int scale_;
};

}  // namespace

// The background is drawn first, under the content. Each tree starts from a fresh state, so a
// foreground set in one doesn't reach the other.
void paint(cairo_t* cr, const Scene& scene, const LayoutResult& layout) {
  Painter painter(layout, scene.redacted);
  if (scene.background) painter.draw(cr, *scene.background, {});
  painter.draw(cr, scene.content, {});
}

}  // namespace vondrel::view
