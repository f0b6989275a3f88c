#pragma once

// Layout: a parent proposes a size to each child and the child answers with its own. The result is
// every node's frame in canvas points, plus the hit regions of links and buttons.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "view/node.h"

namespace vondrel::view {

struct Point {
  double x = 0;
  double y = 0;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A proposal per dimension: none asks for the ideal size, infinity for the largest.
struct ProposedSize {
  std::optional<double> width;
  std::optional<double> height;
};

// A text measured and broken into lines; the renderer draws exactly this.
struct TextLayout;

struct PlacedNode {
  const Node* node = nullptr;
  Rect frame;
  std::shared_ptr<const TextLayout> text;  // text nodes only
};

struct HitRegion {
  enum class Kind { link, button };
  Kind kind = Kind::link;
  std::string value;  // the link's URL or the button's action
  std::string accessibilityLabel;  // buttons only
  Rect frame;
  std::optional<bool> checked = std::nullopt;  // buttons only: done or not, where it stands for that
};

struct LayoutResult {
  int scale = 1;
  std::vector<PlacedNode> nodes;       // in drawing order, back to front
  std::vector<HitRegion> hitRegions;   // front-most first
  std::unordered_map<const Node*, std::size_t> index;
  std::size_t measureCount = 0;  // sizes computed for a node and a proposal, for benchmarks

  const PlacedNode* find(const Node& node) const;
  // The frame of the first node carrying the tag, in drawing order.
  std::optional<Rect> frameOf(std::string_view tag) const;
};

// What the measured text shows: its lines as drawn (an ellipsis as U+2026), whether it was cut
// with an ellipsis, how many glyphs it draws (the ellipsis counts as one) and how many of them no
// font had, drawn as boxes.
struct TextLines {
  int lineCount = 0;
  bool ellipsized = false;
  int glyphCount = 0;
  int unknownGlyphs = 0;
  std::vector<std::string> lines;
};
TextLines textLines(const TextLayout& layout);

// The view of a canvas: a background laid out at the whole canvas, and the content laid out inside
// the content margins and centred there. Scale 1 or 2 device pixels per point.
struct Scene {
  Size canvas;
  EdgeInsets contentMargins;
  int scale = 1;
  bool redacted = false;  // privacy-sensitive content drawn as placeholders
  std::optional<Node> background;
  Node content;
};

// Lays out root for the bounds' size and centres its answer in the bounds (an answer larger than
// the bounds starts at their top-leading corner; a scene's background stays centred on the
// canvas). Text is measured at the given scale.
// The result points into the tree, which must outlive it, and holds Pango layouts of this
// thread's context: draw it on the same thread.
LayoutResult layout(const Node& root, Rect bounds, int scale = 1);
LayoutResult layout(const Scene& scene);
LayoutResult layout(Node&& root, Rect bounds, int scale = 1) = delete;
LayoutResult layout(Scene&& scene) = delete;

// The size a node answers for a proposal, without placing anything.
Size sizeThatFits(const Node& node, ProposedSize proposal, int scale = 1);

// The front-most link or button containing the point, or none.
const HitRegion* hitTest(const LayoutResult& layout, Point point);

}  // namespace vondrel::view
