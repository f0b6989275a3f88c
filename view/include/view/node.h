#pragma once

// The view tree: plain data describing stacks, spacers, texts, symbols, shapes and the modifiers
// wrapped around them. Building a tree does no measuring or drawing; layout.h and render.h do.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vondrel::view {

inline constexpr double infinity = std::numeric_limits<double>::infinity();

// sRGB components and an opacity, each from 0 to 1.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double opacity = 1;

  Color withOpacity(double value) const { return {red, green, blue, value}; }
  friend bool operator==(const Color&, const Color&) = default;

  static Color white() { return {1, 1, 1, 1}; }
  static Color black() { return {0, 0, 0, 1}; }
  static Color clear() { return {0, 0, 0, 0}; }
  // The platform's named green and red, as seen on a dark background.
  static Color systemGreen() { return {0.19, 0.82, 0.35, 1}; }
  static Color systemRed() { return {1.0, 0.27, 0.23, 1}; }
};

// A point in a node's own frame, in fractions of its width and height.
struct UnitPoint {
  double x = 0.5;
  double y = 0.5;
  static UnitPoint topLeading() { return {0, 0}; }
  static UnitPoint bottomTrailing() { return {1, 1}; }
  static UnitPoint top() { return {0.5, 0}; }
  static UnitPoint bottom() { return {0.5, 1}; }
};

struct LinearGradient {
  Color from;
  Color to;
  UnitPoint start = UnitPoint::topLeading();
  UnitPoint end = UnitPoint::bottomTrailing();
};

// Levels of the inherited foreground: primary is the foreground itself, the others the same
// colour at fixed lower opacities (render.h names them).
enum class Level { primary, secondary, tertiary };

// What a text, symbol or unfilled shape is painted with: the inherited foreground, a colour, a
// level of the inherited foreground, or (for fills) a gradient.
using Paint = std::variant<std::monostate, Color, Level, LinearGradient>;

enum class FontDesign { standard, rounded };

// Weights on the usual 100 to 900 scale.
namespace weight {
inline constexpr int light = 300;
inline constexpr int regular = 400;
inline constexpr int medium = 500;
inline constexpr int semibold = 600;
inline constexpr int bold = 700;
}  // namespace weight

struct Font {
  double size = 13;  // points
  int weight = weight::regular;
  FontDesign design = FontDesign::standard;

  static Font system(double size, int weight = weight::regular, FontDesign design = FontDesign::standard) {
    return {size, weight, design};
  }
  // The smallest caption style.
  static Font caption2() { return {10, weight::regular, FontDesign::standard}; }
};

enum class HorizontalAlignment { leading, center, trailing };
enum class VerticalAlignment { top, center, bottom };

struct Alignment {
  HorizontalAlignment horizontal = HorizontalAlignment::center;
  VerticalAlignment vertical = VerticalAlignment::center;

  static Alignment center() { return {}; }
  static Alignment leading() { return {HorizontalAlignment::leading, VerticalAlignment::center}; }
  static Alignment trailing() { return {HorizontalAlignment::trailing, VerticalAlignment::center}; }
  static Alignment top() { return {HorizontalAlignment::center, VerticalAlignment::top}; }
  static Alignment bottom() { return {HorizontalAlignment::center, VerticalAlignment::bottom}; }
  static Alignment topLeading() { return {HorizontalAlignment::leading, VerticalAlignment::top}; }
};

struct EdgeInsets {
  double top = 0;
  double leading = 0;
  double bottom = 0;
  double trailing = 0;

  static EdgeInsets all(double v) { return {v, v, v, v}; }
  static EdgeInsets horizontal(double v) { return {0, v, 0, v}; }
  static EdgeInsets vertical(double v) { return {v, 0, v, 0}; }
};

enum class ShapeKind { rectangle, roundedRectangle, capsule, circle };

struct Shape {
  ShapeKind kind = ShapeKind::rectangle;
  double cornerRadius = 0;  // rounded rectangle only; drawn with a continuous corner curve

  static Shape rectangle() { return {ShapeKind::rectangle, 0}; }
  static Shape roundedRectangle(double radius) { return {ShapeKind::roundedRectangle, radius}; }
  static Shape capsule() { return {ShapeKind::capsule, 0}; }
  static Shape circle() { return {ShapeKind::circle, 0}; }
};

struct Node;

enum class StackAxis { vertical, horizontal, overlay };

struct StackNode {
  StackAxis axis = StackAxis::vertical;
  // Cross-axis placement: horizontal part for vertical stacks, vertical part for horizontal
  // stacks, both for overlay stacks.
  Alignment alignment;
  double spacing = 0;
  // When the children need more than the stack is offered along its axis, the last ones are
  // left out whole (not drawn, not hit) until the rest fits.
  bool omitsOverflow = false;
};

struct SpacerNode {
  double minLength = 0;
};

struct TextNode {
  std::string text;
  Font font;
  Paint color;                     // monostate: the inherited foreground
  std::optional<int> lineLimit;    // none: as many lines as it needs
  double tracking = 0;             // extra points after each character
  std::optional<Color> strikethrough;  // a solid line in this colour
};

struct SymbolNode {
  std::string name;
  double size = 13;  // points, like a font size
  int weight = weight::regular;
  Paint color;  // monostate: the inherited foreground
  // Two-level palette: the symbol's primary layer and its secondary layer (the filled disc of
  // "checkmark.circle.fill"). Without it the secondary layer is cut out of the primary colour.
  std::optional<std::pair<Color, Color>> palette;
};

struct ShapeNode {
  Shape shape;
  Paint fill;  // monostate: the inherited foreground, unless only stroked
  bool filled = true;
  std::optional<Paint> stroke;
  double lineWidth = 1;
  double blurRadius = 0;
};

// Decoded image pixels: premultiplied ARGB, one 32-bit word per pixel, row after row.
struct RasterImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// An image scaled to fit its frame with its aspect ratio kept.
struct ImageNode {
  std::shared_ptr<const RasterImage> image;
};

struct PaddingNode {
  EdgeInsets insets;
};

// A fixed frame: the child is laid out in exactly this size (per given dimension) and placed by
// the alignment.
struct FrameNode {
  std::optional<double> width;
  std::optional<double> height;
  Alignment alignment;
};

// A flexible frame: bounds on the size the frame answers; a maximum of infinity takes the whole
// proposed length.
struct FlexFrameNode {
  std::optional<double> minWidth;
  std::optional<double> maxWidth;
  std::optional<double> minHeight;
  std::optional<double> maxHeight;
  Alignment alignment;
};

// The second child is laid out in the first child's size, behind (background) or in front of it.
struct BackgroundNode {
  Alignment alignment;
};
struct OverlayNode {
  Alignment alignment;
};

struct OffsetNode {
  double x = 0;
  double y = 0;  // positive is down
};

struct ClipNode {
  Shape shape;
};

struct ShadowNode {
  Color color;
  double radius = 0;
  double x = 0;
  double y = 0;
};

struct ForegroundNode {
  Paint paint;  // a colour or level, inherited by everything inside
};

struct PrivacySensitiveNode {};

struct LinkNode {
  std::string url;
};

struct ButtonNode {
  std::string action;
  std::string accessibilityLabel;  // what assistive technology announces for the button
  std::optional<bool> checked;     // a button that stands for something done or not: which
};

using NodeKind = std::variant<StackNode, SpacerNode, TextNode, SymbolNode, ShapeNode, ImageNode, PaddingNode,
                              FrameNode, FlexFrameNode, BackgroundNode, OverlayNode, OffsetNode, ClipNode,
                              ShadowNode, ForegroundNode, PrivacySensitiveNode, LinkNode, ButtonNode>;

// One node of the tree. Stacks hold any number of children, modifiers exactly one (background and
// overlay two: the content, then the decoration). The tag is free text for finding a node's frame.
struct Node {
  NodeKind kind;
  std::vector<Node> children;
  std::string tag;

  // Modifiers wrap this node and return the wrapper; they consume the node.
  Node padding(EdgeInsets insets) &&;
  Node padding(double all) &&;
  Node frame(std::optional<double> width, std::optional<double> height, Alignment alignment = {}) &&;
  Node flexibleFrame(FlexFrameNode frame) &&;
  // Shorthand for a flexible frame with an infinite maximum width.
  Node fullWidth(Alignment alignment = {}, std::optional<double> minHeight = std::nullopt) &&;
  Node background(Node decoration, Alignment alignment = {}) &&;
  Node overlay(Node decoration, Alignment alignment = {}) &&;
  Node offset(double x, double y) &&;
  Node clipped(Shape shape) &&;
  Node shadow(Color color, double radius, double x = 0, double y = 0) &&;
  Node foreground(Paint paint) &&;
  Node privacySensitive() &&;
  Node link(std::string url) &&;
  Node button(std::string action, std::string accessibilityLabel = {}, std::optional<bool> checked = std::nullopt) &&;
  Node tagged(std::string name) &&;
  // Sets a stack's omitsOverflow; other nodes are returned unchanged.
  Node omittingOverflow() &&;
};

Node vstack(Alignment alignment, double spacing, std::vector<Node> children);
Node hstack(Alignment alignment, double spacing, std::vector<Node> children);
Node zstack(std::vector<Node> children, Alignment alignment = {});
Node spacer(double minLength = 0);
Node text(std::string content, Font font, Paint color = {});
Node text(TextNode node);
Node symbol(std::string name, double size, int weight = weight::regular, Paint color = {});
Node symbol(SymbolNode node);
Node shape(ShapeNode node);
Node fill(Shape shape, Paint paint);
Node stroke(Shape shape, Paint paint, double lineWidth);
Node image(std::shared_ptr<const RasterImage> image);

}  // namespace vondrel::view
