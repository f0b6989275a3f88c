/*
 * Builds view trees by value: free functions make leaves and stacks, and most modifiers move the
 * node they are called on into a new parent and return that. The order of a chain is therefore the
 * nesting, with the last call outermost. Moving changes a node's address, so a tree must be
 * finished before it is laid out.
 */
#include "view/node.h"

#include <utility>

namespace vondrel::view {
namespace {

// The child becomes child 0, where the layout looks for a wrapper's content. Its tag moves along
// with it, and the wrapper starts untagged.
Node wrap(NodeKind kind, Node&& child) {
  Node node{std::move(kind), {}, {}};
  node.children.push_back(std::move(child));
  return node;
}

// Leaf kinds have no children; the layout handles each of them without reading child 0.
Node leaf(NodeKind kind) { return Node{std::move(kind), {}, {}}; }

Node stack(StackAxis axis, Alignment alignment, double spacing, std::vector<Node> children) {
  return Node{StackNode{axis, alignment, spacing}, std::move(children), {}};
}

}  // namespace

Node Node::padding(EdgeInsets insets) && { return wrap(PaddingNode{insets}, std::move(*this)); }
Node Node::padding(double all) && { return wrap(PaddingNode{EdgeInsets::all(all)}, std::move(*this)); }

Node Node::frame(std::optional<double> width, std::optional<double> height, Alignment alignment) && {
  return wrap(FrameNode{width, height, alignment}, std::move(*this));
}

Node Node::flexibleFrame(FlexFrameNode frame) && { return wrap(frame, std::move(*this)); }

// An infinite maximum fills the width offered: a child of 120 offered 300 gives 300. Offered 80, a
// child that stays at 120 keeps the frame at 120.
Node Node::fullWidth(Alignment alignment, std::optional<double> minHeight) && {
  return wrap(FlexFrameNode{std::nullopt, infinity, minHeight, std::nullopt, alignment}, std::move(*this));
}

Node Node::background(Node decoration, Alignment alignment) && {
  Node node = wrap(BackgroundNode{alignment}, std::move(*this));
  // The decoration must be child 1, because the layout sizes the node by child 0 alone and fits
  // child 1 to the resulting frame.
  node.children.push_back(std::move(decoration));
  return node;
}

Node Node::overlay(Node decoration, Alignment alignment) && {
  Node node = wrap(OverlayNode{alignment}, std::move(*this));
  // Same child order as in background; the layout places child 1 last here.
  node.children.push_back(std::move(decoration));
  return node;
}

Node Node::offset(double x, double y) && { return wrap(OffsetNode{x, y}, std::move(*this)); }
Node Node::clipped(Shape shape) && { return wrap(ClipNode{shape}, std::move(*this)); }
Node Node::shadow(Color color, double radius, double x, double y) && {
  return wrap(ShadowNode{color, radius, x, y}, std::move(*this));
}
Node Node::foreground(Paint paint) && { return wrap(ForegroundNode{std::move(paint)}, std::move(*this)); }
Node Node::privacySensitive() && { return wrap(PrivacySensitiveNode{}, std::move(*this)); }
Node Node::link(std::string url) && { return wrap(LinkNode{std::move(url)}, std::move(*this)); }
Node Node::button(std::string action, std::string accessibilityLabel, std::optional<bool> checked) && {
  return wrap(ButtonNode{std::move(action), std::move(accessibilityLabel), checked}, std::move(*this));
}
// Names the node itself without wrapping it, so the place in the chain matters: after padding the
// tag covers the padded frame, before it only the content.
Node Node::tagged(std::string name) && {
  tag = std::move(name);
  return std::move(*this);
}

// Works only directly on a stack. Once a modifier such as padding has wrapped it, the kind is no
// longer a stack and the call changes nothing.
Node Node::omittingOverflow() && {
  if (auto* stack = std::get_if<StackNode>(&kind)) stack->omitsOverflow = true;
  return std::move(*this);
}

Node vstack(Alignment alignment, double spacing, std::vector<Node> children) {
  return stack(StackAxis::vertical, alignment, spacing, std::move(children));
}
Node hstack(Alignment alignment, double spacing, std::vector<Node> children) {
  return stack(StackAxis::horizontal, alignment, spacing, std::move(children));
}
Node zstack(std::vector<Node> children, Alignment alignment) {
  return stack(StackAxis::overlay, alignment, 0, std::move(children));
}
// A stack recognises only a direct spacer child; one wrapped by a modifier is sized among the
// ordinary children.
Node spacer(double minLength) { return leaf(SpacerNode{minLength}); }
Node text(std::string content, Font font, Paint color) {
  TextNode node;
  node.text = std::move(content);
  node.font = font;
  node.color = std::move(color);
  return leaf(std::move(node));
}
Node text(TextNode node) { return leaf(std::move(node)); }
Node symbol(std::string name, double size, int weight, Paint color) {
  SymbolNode node;
  node.name = std::move(name);
  node.size = size;
  node.weight = weight;
  node.color = std::move(color);
  return leaf(std::move(node));
}
Node symbol(SymbolNode node) { return leaf(std::move(node)); }
Node shape(ShapeNode node) { return leaf(std::move(node)); }
Node fill(Shape shape, Paint paint) {
  ShapeNode node;
  node.shape = shape;
  node.fill = std::move(paint);
  return leaf(std::move(node));
}
Node stroke(Shape shape, Paint paint, double lineWidth) {
  ShapeNode node;
  node.shape = shape;
  // Turned off explicitly so that only the outline is requested.
  node.filled = false;
  node.stroke = std::move(paint);
  node.lineWidth = lineWidth;
  return leaf(std::move(node));
}
Node image(std::shared_ptr<const RasterImage> image) { return leaf(ImageNode{std::move(image)}); }

}  // namespace vondrel::view
