/*
 * Turns a text node into a Pango layout and reads figures back from it. `measureText` takes a face
 * from `fontFace`, sets size, tracking, strikethrough, width and line limit on a new layout, and
 * returns it with its logical size; `textLines` counts lines and glyphs on such a layout. Lengths
 * are multiplied by `scale` and `PANGO_SCALE` on the way in, and the size is divided by both on
 * the way out.
 */
#include "text_pango.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace vondrel::view {
namespace {

// One Pango context per thread and scale: contexts are not thread-safe, and their font options
// (no hinting, unrounded glyph positions) make measurement independent of the scale.
PangoContext* contextFor() {
  struct Holder {
    PangoContext* context = nullptr;
    ~Holder() {
      if (context != nullptr) g_object_unref(context);
    }
  };
  // Made on a thread's first call and released when the thread ends. The same context serves all
  // scales, since `measureText` puts the scale into the lengths. A layout holds its own reference
  // to the context.
  thread_local Holder holder;
  if (holder.context == nullptr) {
    holder.context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(holder.context, options);
    // Pango keeps its own copy of the options, so they can be freed here.
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(holder.context, FALSE);
  }
  return holder.context;
}

// Line breaks would show as glyphs in a one-line layout; each run of them becomes one space.
std::string withoutLineBreaks(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool inBreak = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain `char` may be signed, and then a byte such as 0xC2 would be negative and match none of
    // the tests below.
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t breakLength = 0;
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      breakLength = 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      breakLength = 2;  // NEL
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      breakLength = 3;  // line and paragraph separators
    }
    if (breakLength > 0) {
      if (!inBreak) out.push_back(' ');
      inBreak = true;
      // The loop adds the last step: a 3-byte separator at index 4 moves `i` to 6, and the next
      // round starts at 7. So "a\r\nb" becomes "a b".
      i += breakLength - 1;
    } else {
      out.push_back(text[i]);
      inBreak = false;
    }
  }
  return out;
}

// Maps 0..1 to 0..65535, so 0.5 gives 32768. Without the clamp, 1.2 would give 78642 and wrap to
// 13106.
guint16 channel(double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); }

}  // namespace

FontFace fontFace(const Font& font) {
  if (font.design == FontDesign::rounded) {
    // Quicksand's Light and Medium faces are separate families; the main family has Regular and Bold.
    if (font.weight < 350) return {"Quicksand Light", PANGO_WEIGHT_NORMAL};
    if (font.weight < 450) return {"Quicksand", PANGO_WEIGHT_NORMAL};
    if (font.weight < 550) return {"Quicksand Medium", PANGO_WEIGHT_NORMAL};
    return {"Quicksand", PANGO_WEIGHT_BOLD};
  }
  // Pango takes numeric weights between its named ones; 950 becomes 900.
  return {"Inter", static_cast<PangoWeight>(std::clamp(font.weight, 100, 900))};
}

std::shared_ptr<TextLayout> measureText(const TextNode& text, std::optional<double> width, int scale) {
  PangoLayout* raw = pango_layout_new(contextFor());
  auto result = std::make_shared<TextLayout>();
  result->layout = std::shared_ptr<PangoLayout>(raw, [](PangoLayout* l) { g_object_unref(l); });
  result->scale = scale;

  // A limit of 0 or less also counts as one line.
  const bool oneLine = text.lineLimit && *text.lineLimit <= 1;
  const std::string content = oneLine ? withoutLineBreaks(text.text) : text.text;
  pango_layout_set_text(raw, content.data(), static_cast<int>(content.size()));

  FontFace face = fontFace(text.font);
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family_static(description, face.family);
  pango_font_description_set_weight(description, face.weight);
  // An absolute size is in device units, so the font map's resolution plays no part: size 12 at
  // scale 2 gives 12 * 2 * 1024 = 24576.
  pango_font_description_set_absolute_size(description, text.font.size * scale * PANGO_SCALE);
  pango_layout_set_font_description(raw, description);
  pango_font_description_free(description);

  PangoAttrList* attributes = pango_attr_list_new();
  if (text.tracking != 0) {
    pango_attr_list_insert(attributes,
                           pango_attr_letter_spacing_new(static_cast<int>(std::lround(text.tracking * scale * PANGO_SCALE))));
  }
  if (text.strikethrough) {
    pango_attr_list_insert(attributes, pango_attr_strikethrough_new(TRUE));
    const Color& c = *text.strikethrough;
    pango_attr_list_insert(attributes, pango_attr_strikethrough_color_new(channel(c.red), channel(c.green), channel(c.blue)));
  }
  pango_layout_set_attributes(raw, attributes);
  // The layout holds its own reference to the list, and the list owns the attributes inserted
  // above.
  pango_attr_list_unref(attributes);

  if (width && std::isfinite(*width)) {
    // Pango reads a width of -1 as unlimited, so negative widths become 0. Rounding down keeps
    // lines from exceeding the given width.
    pango_layout_set_width(raw, static_cast<int>(std::floor(std::max(0.0, *width) * scale * PANGO_SCALE)));
    pango_layout_set_wrap(raw, PANGO_WRAP_WORD_CHAR);
    if (text.lineLimit) {
      pango_layout_set_ellipsize(raw, PANGO_ELLIPSIZE_END);
      // A negative height is a number of lines per paragraph, not a length: a limit of 2 gives -2.
      // It works only together with a width and ellipsizing.
      pango_layout_set_height(raw, -std::max(1, *text.lineLimit));
    }
  }
  if (oneLine) pango_layout_set_single_paragraph_mode(raw, TRUE);

  PangoRectangle logical;
  // The logical rectangle covers line height and advances, not just inked pixels, so the height
  // does not depend on which letters occur.
  pango_layout_get_extents(raw, nullptr, &logical);
  const double unit = static_cast<double>(PANGO_SCALE) * scale;
  result->size = {logical.width / unit, logical.height / unit};
  return result;
}

TextLines textLines(const TextLayout& text) {
  TextLines lines;
  PangoLayout* layout = text.layout.get();
  lines.lineCount = pango_layout_get_line_count(layout);
  lines.ellipsized = pango_layout_is_ellipsized(layout);
  PangoLayoutIter* iter = pango_layout_get_iter(layout);
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
    // Pango gives a null run at the end of each line, which holds no glyphs.
    if (run != nullptr) lines.glyphCount += run->glyphs->num_glyphs;
  } while (pango_layout_iter_next_run(iter));
  pango_layout_iter_free(iter);
  return lines;
}

}  // namespace vondrel::view
