#include "text_pango.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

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
  thread_local Holder holder;
  if (holder.context == nullptr) {
    holder.context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(holder.context, options);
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
      i += breakLength - 1;
    } else {
      out.push_back(text[i]);
      inBreak = false;
    }
  }
  return out;
}

guint16 channel(double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); }

// Characters our two faces lack are drawn from Noto: colour emoji before any monochrome symbol
// face, then the faces of the other scripts; fontconfig's own fallback comes after these.
#define FALLBACK_FAMILIES "Noto Sans,Noto Sans Arabic,Noto Sans Hebrew,Noto Sans CJK JP,Noto Sans Symbols 2"

}  // namespace

FontFace fontFace(const Font& font) {
  if (font.design == FontDesign::rounded) {
    // Quicksand's Light and Medium faces are separate families; the main family has Regular and Bold.
    if (font.weight < 350) return {"Quicksand Light," FALLBACK_FAMILIES, PANGO_WEIGHT_NORMAL};
    if (font.weight < 450) return {"Quicksand," FALLBACK_FAMILIES, PANGO_WEIGHT_NORMAL};
    if (font.weight < 550) return {"Quicksand Medium," FALLBACK_FAMILIES, PANGO_WEIGHT_NORMAL};
    return {"Quicksand," FALLBACK_FAMILIES, PANGO_WEIGHT_BOLD};
  }
  return {"Inter," FALLBACK_FAMILIES, static_cast<PangoWeight>(std::clamp(font.weight, 100, 900))};
}

namespace {

constexpr std::string_view lineSeparator = "\u2028";
constexpr std::string_view ellipsis = "\u2026";

// The length of the line break starting at text[i] ("\r\n" counts as one), or 0.
std::size_t breakAt(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
    return 3;
  }
  return 0;
}

// Every line break as U+2028 and none at the end: Pango keeps such a text one paragraph, so a
// negative layout height limits the lines drawn, not the lines of each paragraph.
std::string withLineSeparators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pendingBreaks = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t length = breakAt(text, i); length > 0) {
      ++pendingBreaks;
      i += length;
      continue;
    }
    for (; pendingBreaks > 0; --pendingBreaks) out += lineSeparator;
    out.push_back(text[i++]);
  }
  return out;
}

void setContent(PangoLayout* layout, std::string_view content) {
  pango_layout_set_text(layout, content.data(), static_cast<int>(content.size()));
}

// Pango lays out everything after the last allowed line into that line; it must end at the
// first line break there, with an ellipsis, as must a last line that more lines follow.
std::optional<std::size_t> cutOfLastLine(PangoLayout* layout, std::string_view content, int limit) {
  const int count = pango_layout_get_line_count(layout);
  if (count < limit) return std::nullopt;
  PangoLayoutLine* last = pango_layout_get_line_readonly(layout, limit - 1);
  const auto start = static_cast<std::size_t>(last->start_index);
  const std::size_t found = content.find(lineSeparator, start);
  if (found != std::string_view::npos) return found;
  if (count > limit) {
    std::size_t next = static_cast<std::size_t>(pango_layout_get_line_readonly(layout, limit)->start_index);
    if (content.substr(0, next).ends_with(lineSeparator)) next -= lineSeparator.size();
    return next;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<TextLayout> measureText(const TextNode& text, std::optional<double> width, int scale,
                                        std::optional<int> maxLines) {
  PangoLayout* raw = pango_layout_new(contextFor());
  auto result = std::make_shared<TextLayout>();
  result->layout = std::shared_ptr<PangoLayout>(raw, [](PangoLayout* l) { g_object_unref(l); });
  result->scale = scale;

  const bool oneLine = text.lineLimit && *text.lineLimit <= 1;
  std::optional<int> limit = text.lineLimit;
  if (maxLines && (!limit || *maxLines < *limit)) limit = maxLines;
  if (limit) limit = std::max(1, *limit);
  std::string content = oneLine ? withoutLineBreaks(text.text) : limit ? withLineSeparators(text.text) : text.text;
  setContent(raw, content);

  FontFace face = fontFace(text.font);
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family_static(description, face.family);
  pango_font_description_set_weight(description, face.weight);
  pango_font_description_set_absolute_size(description, text.font.size * scale * PANGO_SCALE);
  pango_layout_set_font_description(raw, description);
  pango_font_description_free(description);

  PangoAttrList* attributes = pango_attr_list_new();
  if (text.tracking != 0) {
    // Tracking spaces letters, never the digits of a number of three or more (shorter numbers
    // keep the spacing they always had).
    const int spacing = static_cast<int>(std::lround(text.tracking * scale * PANGO_SCALE));
    auto track = [&](std::size_t from, std::size_t to) {
      if (to <= from) return;
      PangoAttribute* attribute = pango_attr_letter_spacing_new(spacing);
      attribute->start_index = static_cast<guint>(from);
      attribute->end_index = static_cast<guint>(to);
      pango_attr_list_insert(attributes, attribute);
    };
    auto isDigit = [&](std::size_t i) { return content[i] >= '0' && content[i] <= '9'; };
    std::size_t tracked = 0;
    for (std::size_t i = 0; i < content.size();) {
      std::size_t end = i;
      while (end < content.size() && isDigit(end)) ++end;
      if (end - i >= 3) {
        track(tracked, i);
        tracked = end;
      }
      i = end > i ? end : i + 1;
    }
    track(tracked, content.size());
  }
  if (text.strikethrough) {
    pango_attr_list_insert(attributes, pango_attr_strikethrough_new(TRUE));
    const Color& c = *text.strikethrough;
    pango_attr_list_insert(attributes, pango_attr_strikethrough_color_new(channel(c.red), channel(c.green), channel(c.blue)));
  }
  pango_layout_set_attributes(raw, attributes);
  pango_attr_list_unref(attributes);

  if (width && std::isfinite(*width)) {
    pango_layout_set_width(raw, static_cast<int>(std::floor(std::max(0.0, *width) * scale * PANGO_SCALE)));
    pango_layout_set_wrap(raw, PANGO_WRAP_WORD_CHAR);
    if (limit) {
      pango_layout_set_ellipsize(raw, PANGO_ELLIPSIZE_END);
      pango_layout_set_height(raw, -*limit);
    }
  }
  if (oneLine) pango_layout_set_single_paragraph_mode(raw, TRUE);
  if (limit && !oneLine) {
    if (auto cut = cutOfLastLine(raw, content, *limit)) {
      content.resize(*cut);
      content += ellipsis;
      setContent(raw, content);
      result->truncated = true;
    }
  }

  PangoRectangle logical;
  pango_layout_get_extents(raw, nullptr, &logical);
  const double unit = static_cast<double>(PANGO_SCALE) * scale;
  result->size = {logical.width / unit, logical.height / unit};
  // Right-to-left lines sit at the right end of the layout's width, not at its start.
  result->origin = {logical.x / unit, logical.y / unit};
  return result;
}

int linesWithin(const TextLayout& text, double height) {
  PangoLayoutIter* iter = pango_layout_get_iter(text.layout.get());
  const double unit = static_cast<double>(PANGO_SCALE) * text.scale;
  int count = 0;
  do {
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(iter, nullptr, &logical);
    if ((logical.y + logical.height) / unit > height + 1e-6) break;
    ++count;
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
  return count;
}

TextLines textLines(const TextLayout& text) {
  TextLines lines;
  PangoLayout* layout = text.layout.get();
  lines.lineCount = pango_layout_get_line_count(layout);
  lines.ellipsized = text.truncated || pango_layout_is_ellipsized(layout);
  lines.unknownGlyphs = pango_layout_get_unknown_glyphs_count(layout);
  const std::string_view content = pango_layout_get_text(layout);
  for (GSList* l = pango_layout_get_lines_readonly(layout); l != nullptr; l = l->next) {
    const auto* line = static_cast<const PangoLayoutLine*>(l->data);
    // Runs in the order of the text, not of the display, so right-to-left words read forwards.
    std::vector<const PangoGlyphItem*> runs;
    for (GSList* r = line->runs; r != nullptr; r = r->next) runs.push_back(static_cast<const PangoGlyphItem*>(r->data));
    std::sort(runs.begin(), runs.end(), [](auto* a, auto* b) { return a->item->offset < b->item->offset; });
    std::string drawn;
    for (const PangoGlyphItem* run : runs) {
      lines.glyphCount += run->glyphs->num_glyphs;
      if (run->item->analysis.flags & PANGO_ANALYSIS_FLAG_IS_ELLIPSIS) {
        drawn += ellipsis;
      } else {
        drawn += content.substr(static_cast<std::size_t>(run->item->offset), static_cast<std::size_t>(run->item->length));
      }
    }
    for (std::size_t at; (at = drawn.find(lineSeparator)) != std::string::npos;) drawn.erase(at, lineSeparator.size());
    while (!drawn.empty() && (drawn.back() == ' ' || drawn.back() == '\n')) drawn.pop_back();
    lines.lines.push_back(std::move(drawn));
  }
  return lines;
}

}  // namespace vondrel::view
