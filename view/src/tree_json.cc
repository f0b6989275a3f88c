/*
 * Writes a laid-out scene as nested JSON objects with role, frame and the details of each kind of
 * node. The walk follows the scene tree and looks each node up in the layout result; a node
 * without an entry there is dropped with everything below it. Modifiers write no object, so their
 * children appear directly in the nearest object above. The layout must come from the same scene,
 * or the lookups find nothing to write.
 */
#include "view/tree_json.h"

#include <string_view>

#include "common/json_writer.h"
#include "overloaded.h"
#include "text_pango.h"

namespace vondrel::view {
namespace {

// The role of a node that shows up in the inspection; none for the modifiers.
std::optional<std::string_view> roleOf(const Node& node) {
  // A kind with its own lambda is an exact match and wins over the generic one, so a new node kind
  // counts as a modifier until it gets a lambda here.
  return std::visit(overloaded{
                        [](const StackNode&) -> std::optional<std::string_view> { return "stack"; },
                        [](const SpacerNode&) -> std::optional<std::string_view> { return "spacer"; },
                        [](const TextNode&) -> std::optional<std::string_view> { return "text"; },
                        [](const SymbolNode&) -> std::optional<std::string_view> { return "symbol"; },
                        [](const ShapeNode&) -> std::optional<std::string_view> { return "shape"; },
                        [](const ImageNode&) -> std::optional<std::string_view> { return "image"; },
                        [](const LinkNode&) -> std::optional<std::string_view> { return "link"; },
                        [](const ButtonNode&) -> std::optional<std::string_view> { return "button"; },
                        [](const auto&) -> std::optional<std::string_view> { return std::nullopt; },
                    },
                    node.kind);
}

class Inspector {
 public:
  Inspector(const LayoutResult& layout, bool redacted) : layout_(layout), redacted_(redacted) {}

  void root(const Scene& scene) {
    out_.beginObject().key("role").string("widget");
    frame({0, 0, scene.canvas.width, scene.canvas.height});
    out_.key("children").beginArray();
    if (scene.background) node(*scene.background, false);
    node(scene.content, false);
    out_.endArray().endObject();
  }

  // Callable only on an expiring Inspector, because it moves the document out of the writer.
  std::string take() && { return std::move(out_).take(); }

 private:
  // Whether the node, or what it wraps, shows up as at least one object.
  bool shows(const Node& n) const {
    // Mirrors the tests in node(), so the answer is true exactly when node() would write an
    // object.
    if (layout_.find(n) == nullptr) return false;
    if (roleOf(n)) return true;
    for (const Node& child : n.children) {
      if (shows(child)) return true;
    }
    return false;
  }

  void node(const Node& n, bool privacySensitive) {
    const PlacedNode* placed = layout_.find(n);
    if (placed == nullptr) return;
    // The flag is passed by value: it holds for everything below this node and never reaches its
    // siblings.
    if (std::holds_alternative<PrivacySensitiveNode>(n.kind)) privacySensitive = true;
    const auto role = roleOf(n);
    if (!role) {
      for (const Node& child : n.children) node(child, privacySensitive);
      return;
    }
    out_.beginObject().key("role").string(*role);
    frame(placed->frame);
    if (const auto* t = std::get_if<TextNode>(&n.kind)) text(*t, *placed, privacySensitive);
    if (const auto* b = std::get_if<ButtonNode>(&n.kind)) out_.key("action").string(b->action).key("label").string(b->accessibilityLabel);
    if (const auto* l = std::get_if<LinkNode>(&n.kind)) out_.key("url").string(l->url);
    // Looking ahead avoids an empty "children" array when the children are all left out or wrap
    // nothing with a role.
    bool any = false;
    for (const Node& child : n.children) any = any || shows(child);
    if (any) {
      out_.key("children").beginArray();
      for (const Node& child : n.children) node(child, privacySensitive);
      out_.endArray();
    }
    out_.endObject();
  }

  // Written as placed, in the coordinates of the whole layout and not relative to the enclosing
  // object.
  void frame(Rect r) {
    out_.key("x").number(r.x).key("y").number(r.y).key("width").number(r.width).key("height").number(r.height);
  }

  void text(const TextNode& t, const PlacedNode& placed, bool privacySensitive) {
    const TextLines lines = placed.text ? textLines(*placed.text) : TextLines{};
    // Redaction leaves out both the source text and the drawn lines, since either would reveal the
    // content; the truncation and glyph figures stay.
    if (!(redacted_ && privacySensitive)) {
      out_.key("text").string(t.text).key("lines").beginArray();
      for (const std::string& line : lines.lines) out_.string(line);
      out_.endArray();
    }
    out_.key("truncated").boolean(lines.ellipsized).key("unknownGlyphs").integer(lines.unknownGlyphs);
  }

  const LayoutResult& layout_;
  bool redacted_;
  json::Writer out_;
};

}  // namespace

std::string inspect(const Scene& scene, const LayoutResult& layout) {
  Inspector inspector(layout, scene.redacted);
  inspector.root(scene);
  return std::move(inspector).take();
}

}  // namespace vondrel::view
