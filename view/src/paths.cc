/*
 * Builds the outlines of shapes and draws named symbols. shapePath just adds to the current path
 * and leaves clipping, filling or stroking to its caller, whereas drawSymbol does its own painting
 * between a save and a restore. The table of boxes gives each known symbol its proportions, from
 * which symbolSize makes a frame, and the drawing code places its points mostly as fractions of
 * that frame. A new symbol needs both a row in the table and a branch in drawSymbol, as a name
 * without a branch draws nothing.
 */
#include "paths.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace vondrel::view {
namespace {

// A continuous corner starts this many radii before the corner and bends through three cubics
// whose curvature rises gradually, unlike a circular arc that meets the straight side abruptly.
constexpr double continuousCornerExtent = 1.52866;

// The corner curve as (distance back along the incoming side, distance along the outgoing side),
// in radii: a start point, then three cubics of two control points and an end point each.
constexpr double cornerCurve[10][2] = {
    {1.52866, 0},       {1.08849, 0},       {0.86840, 0},       {0.63149, 0.07491}, {0.37282, 0.16905},
    {0.16905, 0.37282}, {0.07491, 0.63149}, {0, 0.86840},       {0, 1.08849},       {0, 1.52866},
};

// Limits the radius so that the curves of two neighbouring corners at most meet in the middle of
// the shorter side. A frame of 100 by 30 with radius 20 gets 15 / 1.52866, about 9.81.
void continuousRoundedRect(cairo_t* cr, Rect f, double radius) {
  const double r = std::clamp(radius, 0.0, std::min(f.width, f.height) / 2 / continuousCornerExtent);
  // A radius of zero or less ends up here, as does a frame with no width or no height.
  if (r <= 0) {
    cairo_rectangle(cr, f.x, f.y, f.width, f.height);
    return;
  }
  struct Corner {
    // The corner point, then the unit directions of travel into it and out of it.
    double x, y, inX, inY, outX, outY;
  };
  // Clockwise on screen from the top right, with y growing downwards. The order matters because
  // each corner is joined to the previous one by a straight side.
  const Corner corners[] = {
      {f.x + f.width, f.y, 1, 0, 0, 1},
      {f.x + f.width, f.y + f.height, 0, 1, -1, 0},
      {f.x, f.y + f.height, -1, 0, 0, -1},
      {f.x, f.y, 0, -1, 1, 0},
  };
  // Drops the current point, so the first line_to below acts as a move and doesn't connect to an
  // earlier outline.
  cairo_new_sub_path(cr);
  for (const Corner& c : corners) {
    double px[10], py[10];
    for (int i = 0; i < 10; ++i) {
      // Goes back along the incoming side and forward along the outgoing one. At the top right
      // with r 10, the entry {0.37282, 0.16905} lies 3.7282 left of the corner and 1.6905 below
      // it.
      px[i] = c.x + (-c.inX * cornerCurve[i][0] + c.outX * cornerCurve[i][1]) * r;
      py[i] = c.y + (-c.inY * cornerCurve[i][0] + c.outY * cornerCurve[i][1]) * r;
    }
    cairo_line_to(cr, px[0], py[0]);
    // Point 0 was reached by the straight side above. Points 1 to 3, 4 to 6 and 7 to 9 are the
    // three cubics, each starting where the last one ended.
    for (int i = 1; i < 10; i += 3) cairo_curve_to(cr, px[i], py[i], px[i + 1], py[i + 1], px[i + 2], py[i + 2]);
  }
  cairo_close_path(cr);
}

// Weights outside 100 to 900 are clamped. Size 20 at weight 400 gives 20 * (0.034 + 0.044) = 1.56.
double strokeWidth(const SymbolNode& s) {
  // Regular (400) strokes about 8 % of the size; each 100 of weight adds 1.1 %.
  return s.size * (0.034 + 0.00011 * std::clamp(s.weight, 100, 900));
}

struct SymbolBox {
  std::string_view name;
  double width, height;  // times the size
};

constexpr SymbolBox symbolBoxes[] = {
    {"checklist", 1.18, 0.92}, {"checkmark", 0.98, 0.86},         {"checkmark.circle", 1.0, 1.0},
    {"checkmark.circle.fill", 1.0, 1.0}, {"note.text", 0.86, 1.0}, {"chevron.right", 0.56, 0.94},
    {"lock", 0.8, 1.0},       {"exclamationmark.triangle", 1.1, 1.0},
};

// Points are fractions of f. Each call starts with a move, so several calls add separate open
// lines that one stroke can draw together.
void polyline(cairo_t* cr, Rect f, std::initializer_list<std::pair<double, double>> points) {
  bool first = true;
  for (auto [x, y] : points) {
    if (first) cairo_move_to(cr, f.x + x * f.width, f.y + y * f.height);
    else cairo_line_to(cr, f.x + x * f.width, f.y + y * f.height);
    first = false;
  }
}

// Consumes the current path, so the next part of a symbol starts from an empty one. The source and
// line settings stay changed until drawSymbol restores the context.
void strokeWith(cairo_t* cr, cairo_pattern_t* paint, double width) {
  cairo_set_source(cr, paint);
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
}

}  // namespace

void shapePath(cairo_t* cr, Shape shape, Rect f) {
  switch (shape.kind) {
    case ShapeKind::rectangle:
      cairo_rectangle(cr, f.x, f.y, f.width, f.height);
      return;
    case ShapeKind::roundedRectangle:
      continuousRoundedRect(cr, f, shape.cornerRadius);
      return;
    case ShapeKind::capsule: {
      double r = std::min(f.width, f.height) / 2;
      cairo_new_sub_path(cr);
      // Cairo joins each arc to the end of the previous one with a line, which makes the straight
      // sides. Angles grow clockwise on screen, from the right towards the bottom.
      cairo_arc(cr, f.x + f.width - r, f.y + r, r, -M_PI / 2, 0);
      cairo_arc(cr, f.x + f.width - r, f.y + f.height - r, r, 0, M_PI / 2);
      cairo_arc(cr, f.x + r, f.y + f.height - r, r, M_PI / 2, M_PI);
      cairo_arc(cr, f.x + r, f.y + r, r, M_PI, 3 * M_PI / 2);
      cairo_close_path(cr);
      return;
    }
    case ShapeKind::circle: {
      // The diameter is the shorter side and the circle is centred: a frame of 40 by 20 leaves 10
      // free at the left and right.
      double r = std::min(f.width, f.height) / 2;
      cairo_new_sub_path(cr);
      cairo_arc(cr, f.x + f.width / 2, f.y + f.height / 2, r, 0, 2 * M_PI);
      cairo_close_path(cr);
      return;
    }
  }
}

bool isKnownSymbol(std::string_view name) {
  return std::any_of(std::begin(symbolBoxes), std::end(symbolBoxes), [&](const SymbolBox& b) { return b.name == name; });
}

// A "checklist" of size 20 measures 23.6 by 18.4.
Size symbolSize(const SymbolNode& symbol) {
  for (const SymbolBox& box : symbolBoxes) {
    if (box.name == symbol.name) return {box.width * symbol.size, box.height * symbol.size};
  }
  return {symbol.size, symbol.size};
}

void drawSymbol(cairo_t* cr, const SymbolNode& s, Rect f, cairo_pattern_t* primary, cairo_pattern_t* secondary) {
  const double w = strokeWidth(s);
  // A stroke reaches half its width to both sides of its path, so the branches below inset their
  // outlines by this much to keep them within the frame.
  const double half = w / 2;
  cairo_save(cr);
  cairo_new_path(cr);
  if (s.name == "checkmark") {
    Rect in{f.x + half, f.y + half, f.width - w, f.height - w};
    polyline(cr, in, {{0.04, 0.56}, {0.36, 0.94}, {0.96, 0.04}});
    strokeWith(cr, primary, w);
  } else if (s.name == "chevron.right") {
    Rect in{f.x + half, f.y + half, f.width - w, f.height - w};
    polyline(cr, in, {{0.08, 0.02}, {0.92, 0.5}, {0.08, 0.98}});
    strokeWith(cr, primary, w);
  } else if (s.name == "checkmark.circle") {
    double r = std::min(f.width, f.height) / 2 - half;
    cairo_arc(cr, f.x + f.width / 2, f.y + f.height / 2, r, 0, 2 * M_PI);
    strokeWith(cr, primary, w);
    polyline(cr, f, {{0.3, 0.53}, {0.44, 0.67}, {0.71, 0.35}});
    strokeWith(cr, primary, w);
  } else if (s.name == "checkmark.circle.fill") {
    const double r = std::min(f.width, f.height) / 2;
    if (secondary != nullptr) {
      cairo_arc(cr, f.x + f.width / 2, f.y + f.height / 2, r, 0, 2 * M_PI);
      cairo_set_source(cr, secondary);
      cairo_fill(cr);
      polyline(cr, f, {{0.29, 0.52}, {0.44, 0.67}, {0.72, 0.35}});
      strokeWith(cr, primary, w * 1.15);
    } else {
      // One colour: the disc with the check mark cut out of it.
      cairo_push_group(cr);
      cairo_arc(cr, f.x + f.width / 2, f.y + f.height / 2, r, 0, 2 * M_PI);
      cairo_set_source(cr, primary);
      cairo_fill(cr);
      // Clearing erases whatever it covers, so it is done inside the group, where that is just the
      // disc; on the canvas itself it would also erase what lies behind the symbol. Popping the
      // group brings back the earlier operator, so the final paint blends normally.
      cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
      polyline(cr, f, {{0.29, 0.52}, {0.44, 0.67}, {0.72, 0.35}});
      cairo_set_line_width(cr, w * 1.15);
      cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
      cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
      cairo_stroke(cr);
      cairo_pop_group_to_source(cr);
      cairo_paint(cr);
    }
  } else if (s.name == "checklist") {
    Rect in{f.x + half, f.y + half, f.width - w, f.height - w};
    for (int row = 0; row < 3; ++row) {
      // The rows sit at 0.12, 0.50 and 0.88 of the height.
      double y = 0.12 + 0.38 * row;
      polyline(cr, in, {{0.0, y + 0.02}, {0.09, y + 0.12}, {0.25, y - 0.1}});
      polyline(cr, in, {{0.42, y}, {1.0, y}});
    }
    strokeWith(cr, primary, w);
  } else if (s.name == "lock") {
    // A shackle over a rounded body with a keyhole.
    Rect in{f.x + half, f.y + half, f.width - w, f.height - w};
    const double cx = in.x + in.width / 2, shackle = in.width * 0.3;
    const double bodyTop = in.y + in.height * 0.44;
    cairo_move_to(cr, cx - shackle, bodyTop);
    cairo_line_to(cr, cx - shackle, in.y + shackle);
    // The centre lies one radius below the top, so the arc just touches it. From pi to 2 pi it
    // runs over the top, left to right, linking the two legs.
    cairo_arc(cr, cx, in.y + shackle, shackle, M_PI, 2 * M_PI);
    cairo_line_to(cr, cx + shackle, bodyTop);
    strokeWith(cr, primary, w);
    // The body takes the height left below the shackle, 56 % of the inset frame.
    continuousRoundedRect(cr, {in.x, bodyTop, in.width, in.y + in.height - bodyTop}, s.size * 0.14);
    strokeWith(cr, primary, w);
    polyline(cr, in, {{0.5, 0.66}, {0.5, 0.8}});
    strokeWith(cr, primary, w);
  } else if (s.name == "exclamationmark.triangle") {
    Rect in{f.x + half, f.y + half, f.width - w, f.height - w};
    polyline(cr, in, {{0.5, 0.02}, {0.98, 0.96}, {0.02, 0.96}});
    cairo_close_path(cr);
    strokeWith(cr, primary, w);
    polyline(cr, in, {{0.5, 0.36}, {0.5, 0.64}});
    strokeWith(cr, primary, w);
    // A line of no length with round caps comes out as a dot as wide as the stroke.
    polyline(cr, in, {{0.5, 0.8}, {0.5, 0.8}});
    strokeWith(cr, primary, w * 1.2);
  } else if (s.name == "note.text") {
    Rect page{f.x + half, f.y + half, f.width - w, f.height - w};
    continuousRoundedRect(cr, page, s.size * 0.16);
    strokeWith(cr, primary, w);
    polyline(cr, f, {{0.28, 0.33}, {0.72, 0.33}});
    polyline(cr, f, {{0.28, 0.51}, {0.72, 0.51}});
    polyline(cr, f, {{0.28, 0.69}, {0.56, 0.69}});
    strokeWith(cr, primary, w * 0.9);
  }
  cairo_restore(cr);
}

}  // namespace vondrel::view
