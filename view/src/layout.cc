/*
 * Turns a tree of view nodes into frames in two steps: measuring asks a node which size it takes
 * for a proposal, and placing gives it a frame and hands matching proposals to its children. Both
 * steps run in one engine that remembers sizes and text layouts by node address, so the tree must
 * stay unmoved and unchanged meanwhile, and alive for as long as the result's node pointers are
 * used. Placing lists a parent before its children and gathers link and button regions, which a
 * closing step reverses for hit testing. A scene lays out its background, then its content, into
 * one result.
 */
#include "view/layout.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <type_traits>
#include <utility>

#include "overloaded.h"
#include "paths.h"
#include "text_pango.h"

namespace vondrel::view {
namespace {

// The free length is negative when the child is larger than its frame: centred with -20 free it
// starts 10 before the frame and overhangs both ends equally, while leading keeps it at the start.
double alignOffset(HorizontalAlignment a, double free) {
  switch (a) {
    case HorizontalAlignment::leading: return 0;
    case HorizontalAlignment::center: return free / 2;
    case HorizontalAlignment::trailing: return free;
  }
  return 0;
}

double alignOffset(VerticalAlignment a, double free) {
  switch (a) {
    case VerticalAlignment::top: return 0;
    case VerticalAlignment::center: return free / 2;
    case VerticalAlignment::bottom: return free;
  }
  return 0;
}

// The child keeps its own size even where that exceeds the frame; only its position depends on the
// frame.
Rect alignIn(Rect frame, Size child, Alignment alignment) {
  return {frame.x + alignOffset(alignment.horizontal, frame.width - child.width),
          frame.y + alignOffset(alignment.vertical, frame.height - child.height), child.width, child.height};
}

// A missing or infinite length stays as it is, since taking a finite inset off it changes nothing.
// A finite one stops at 0: 10 less 16 gives 0, so a child isn't offered a negative length.
std::optional<double> inset(std::optional<double> length, double amount) {
  if (!length || std::isinf(*length)) return length;
  return std::max(0.0, *length - amount);
}

// The flexible frame's answer in one dimension: the proposal kept between the bounds, where a
// missing bound is the child's own length; without a proposal, the child's length kept between them.
double flexLength(std::optional<double> proposal, double child, std::optional<double> min, std::optional<double> max) {
  // With no bound at all the frame is rigid in this dimension and hugs the child.
  if (!min && !max) return child;
  if (!proposal) {
    double lower = min.value_or(-infinity);
    return std::clamp(child, lower, std::max(lower, max.value_or(infinity)));
  }
  // With only an infinite maximum, a child of 40 offered 100 gives bounds 40 and infinity, so the
  // frame takes 100. With only a minimum of 60, both bounds become 60 and the frame takes 60.
  // Raising the upper bound to at least the lower keeps std::clamp's precondition, so a minimum
  // above the maximum wins.
  double lower = min.value_or(std::min(child, max.value_or(infinity)));
  double upper = std::max(lower, max.value_or(std::max(child, lower)));
  return std::clamp(*proposal, lower, upper);
}

// What the child is offered inside a flexible frame. The minimum is applied last and wins over a
// smaller maximum, as in flexLength: 100 with minimum 60 and maximum 50 becomes 50, then 60. A
// missing proposal stays missing even when there are bounds.
std::optional<double> flexProposal(std::optional<double> proposal, std::optional<double> min, std::optional<double> max) {
  if (!proposal) return proposal;
  double value = *proposal;
  if (max) value = std::min(value, *max);
  if (min) value = std::max(value, *min);
  return value;
}

// What a stack decided for one child, at the child's index. The proposal is kept beside the size
// because placing must pass on the same proposal the size answered, or the child would arrange its
// contents for another size.
struct ChildLayout {
  ProposedSize proposal;
  Size size;
  bool omitted = false;  // left out of a stack that omits overflow
};

// Working state of laying out one root. Call finish after placing, because link and button regions
// reach the result only there.
class Engine {
 public:
  Engine(int scale, LayoutResult* out) : scale_(scale), out_(out) {}

  // A node's answer to a proposal is computed once per layout and remembered, so the cost grows
  // with the number of nodes, not with how deeply stacks nest.
  Size measure(const Node& node, ProposedSize p, std::optional<StackAxis> parentAxis = std::nullopt) {
    // The parent's axis belongs to the key because a spacer answers the same proposal differently
    // in a vertical stack, a horizontal stack and elsewhere.
    const SizeKey key{&node, lengthBits(p.width), lengthBits(p.height), parentAxis ? static_cast<int>(*parentAxis) : -1};
    if (auto found = sizes_.find(key); found != sizes_.end()) return found->second;
    ++out_->measureCount;
    const Size size = computeSize(node, p, parentAxis);
    sizes_.emplace(key, size);
    return size;
  }

  // The caller chooses the frame, and p must be the proposal behind it: stacks and texts work out
  // their contents again from p, mostly out of the remembered answers.
  void place(const Node& node, Rect frame, ProposedSize p) {
    out_->index.emplace(&node, out_->nodes.size());
    out_->nodes.push_back({&node, frame, nullptr});
    std::size_t self = out_->nodes.size() - 1;
    std::visit(
        overloaded{
            [&](const StackNode& s) { placeStack(node, s, frame, p); },
            [&](const SpacerNode&) {},
            [&](const TextNode&) { out_->nodes[self].text = text(node, p.width, p.height); },
            [&](const SymbolNode&) {},
            [&](const ShapeNode&) {},
            [&](const ImageNode&) {},
            [&](const PaddingNode& pad) {
              // The same insets are applied to the proposal as in computeSize, so the child's
              // answer is already remembered. A child larger than the inner area stays at its
              // top-leading corner and overhangs the other sides.
              const EdgeInsets& e = pad.insets;
              ProposedSize cp{inset(p.width, e.leading + e.trailing), inset(p.height, e.top + e.bottom)};
              Rect inner{frame.x + e.leading, frame.y + e.top, std::max(0.0, frame.width - e.leading - e.trailing),
                         std::max(0.0, frame.height - e.top - e.bottom)};
              placeAligned(only(node), inner, cp, Alignment::topLeading());
            },
            [&](const FrameNode& f) {
              placeAligned(only(node), frame, {f.width ? f.width : p.width, f.height ? f.height : p.height}, f.alignment);
            },
            [&](const FlexFrameNode& f) { placeAligned(only(node), frame, flexChildProposal(f, p), f.alignment); },
            [&](const BackgroundNode& b) {
              // The decoration is offered the content's final frame, and going first puts it ahead
              // of the content in the node list and, after the reversal in finish, behind it in
              // the hit regions.
              placeAligned(node.children.at(1), frame, {frame.width, frame.height}, b.alignment);
              place(node.children.at(0), frame, p);
            },
            [&](const OverlayNode& o) {
              place(node.children.at(0), frame, p);
              placeAligned(node.children.at(1), frame, {frame.width, frame.height}, o.alignment);
            },
            [&](const OffsetNode& o) {
              // Only the placed frame moves. computeSize answers with the child's plain size, so
              // neighbours in a stack don't make room for the shift.
              place(only(node), {frame.x + o.x, frame.y + o.y, frame.width, frame.height}, p);
            },
            [&](const LinkNode& l) {
              place(only(node), frame, p);
              // Added after the subtree, so once finish has reversed the list this region comes
              // before those inside it.
              hits_.push_back({HitRegion::Kind::link, l.url, {}, frame});
            },
            [&](const ButtonNode& b) {
              place(only(node), frame, p);
              hits_.push_back({HitRegion::Kind::button, b.action, b.accessibilityLabel, frame, b.checked});
            },
            [&](const auto&) { place(only(node), frame, p); },
        },
        node.kind);
  }

  // Regions were gathered in placement order; reversing them puts later siblings and overlays
  // first, where hitTest finds them first. They go in front of the regions of roots laid out
  // earlier.
  void finish() {
    out_->hitRegions.insert(out_->hitRegions.begin(), hits_.rbegin(), hits_.rend());
    hits_.clear();
  }

 private:
  // Answers a proposal without placing anything. Kinds without a branch of their own take their
  // first child's size, so a background's or overlay's decoration has no influence on it.
  Size computeSize(const Node& node, ProposedSize p, std::optional<StackAxis> parentAxis) {
    return std::visit(
        overloaded{
            [&](const StackNode& s) { return stackSize(s, stackChildren(node, s, p)); },
            [&](const SpacerNode& s) { return spacerSize(s, p, parentAxis); },
            [&](const TextNode&) { return text(node, p.width, p.height)->size; },
            [&](const SymbolNode& s) { return symbolSize(s); },
            [&](const ShapeNode&) { return Size{p.width.value_or(10), p.height.value_or(10)}; },
            [&](const ImageNode& i) { return imageSize(i, p); },
            [&](const PaddingNode& pad) {
              const EdgeInsets& e = pad.insets;
              Size c = measure(only(node), {inset(p.width, e.leading + e.trailing), inset(p.height, e.top + e.bottom)});
              return Size{c.width + e.leading + e.trailing, c.height + e.top + e.bottom};
            },
            [&](const FrameNode& f) {
              ProposedSize cp{f.width ? f.width : p.width, f.height ? f.height : p.height};
              // With both lengths fixed the child can't affect the answer, so it isn't measured
              // until it is placed.
              if (f.width && f.height) return Size{*f.width, *f.height};
              Size c = measure(only(node), cp);
              return Size{f.width.value_or(c.width), f.height.value_or(c.height)};
            },
            [&](const FlexFrameNode& f) {
              Size c = measure(only(node), flexChildProposal(f, p));
              return Size{flexLength(p.width, c.width, f.minWidth, f.maxWidth),
                          flexLength(p.height, c.height, f.minHeight, f.maxHeight)};
            },
            [&](const auto&) { return measure(node.children.at(0), p); },
        },
        node.kind);
  }


  static const Node& only(const Node& node) { return node.children.at(0); }

  // Shared by measuring and placing so that both offer the child the same size.
  static ProposedSize flexChildProposal(const FlexFrameNode& f, ProposedSize p) {
    return {flexProposal(p.width, f.minWidth, f.maxWidth), flexProposal(p.height, f.minHeight, f.maxHeight)};
  }

  void placeAligned(const Node& child, Rect frame, ProposedSize p, Alignment alignment) {
    place(child, alignIn(frame, measure(child, p), alignment), p);
  }

  // A text broken at the width; offered less height than it needs, a text of several lines gives
  // up lines down to one, ending with an ellipsis.
  std::shared_ptr<TextLayout> text(const Node& node, std::optional<double> width, std::optional<double> height) {
    // An infinite width means no wrapping, the same as no width, and so shares its remembered
    // layout.
    if (width && std::isinf(*width)) width.reset();
    std::shared_ptr<TextLayout> natural = measured(node, width, std::nullopt);
    const TextNode& t = std::get<TextNode>(node.kind);
    // The tolerance keeps rounding in the stack arithmetic from costing a text its last line when
    // the height offered is the height it needs.
    if (!height || std::isinf(*height) || (t.lineLimit && *t.lineLimit <= 1) || natural->size.height <= *height + 1e-9) {
      return natural;
    }
    // At least one line is kept, even when the height is less than a single line.
    const int fitting = std::max(1, linesWithin(*natural, *height));
    if (fitting >= textLines(*natural).lineCount) return natural;
    return measured(node, width, fitting);
  }

  // Measuring and placing share one layout object per key. The 0 standing for no line limit can't
  // clash with a real one, because text passes a limit of at least 1.
  std::shared_ptr<TextLayout> measured(const Node& node, std::optional<double> width, std::optional<int> maxLines) {
    TextKey key{&node, lengthBits(width), maxLines.value_or(0)};
    auto found = texts_.find(key);
    if (found != texts_.end()) return found->second;
    auto made = measureText(std::get<TextNode>(node.kind), width, scale_, maxLines);
    texts_.emplace(key, made);
    return made;
  }

  // In a stack a spacer stretches along the axis and is 0 across it, so it doesn't widen the
  // stack. In an overlay or inside a wrapper it stretches both ways. With minimum 8, an offer of 3
  // or none gives 8, and an offer of 20 gives 20.
  static Size spacerSize(const SpacerNode& s, ProposedSize p, std::optional<StackAxis> axis) {
    auto along = [&](std::optional<double> v) { return std::max(s.minLength, v.value_or(s.minLength)); };
    if (axis == StackAxis::vertical) return {0, along(p.height)};
    if (axis == StackAxis::horizontal) return {along(p.width), 0};
    return {along(p.width), along(p.height)};
  }

  // Scales the image to fit the offer and keeps its proportions: 200 by 100 offered 50 by 50 takes
  // the smaller factor 0.25 and becomes 50 by 25. Infinite lengths count as missing; with neither
  // length the pixel size is used. A missing or empty image has no proportions and takes what it
  // is offered.
  static Size imageSize(const ImageNode& i, ProposedSize p) {
    double w = i.image ? i.image->width : 0;
    double h = i.image ? i.image->height : 0;
    if (w <= 0 || h <= 0) return {p.width.value_or(0), p.height.value_or(0)};
    auto finite = [](std::optional<double> v) { return v && std::isfinite(*v) ? v : std::nullopt; };
    std::optional<double> pw = finite(p.width), ph = finite(p.height);
    double factor = 1;
    if (pw && ph) factor = std::min(*pw / w, *ph / h);
    else if (pw) factor = *pw / w;
    else if (ph) factor = *ph / h;
    return {w * factor, h * factor};
  }

  // Sizes of a stack's children. Along the axis, the least flexible children are offered their
  // share of the space first and spacers last, so that rigid content keeps its size. A stack that
  // omits overflow leaves out its last children, one at a time, until the others fit.
  std::vector<ChildLayout> stackChildren(const Node& node, const StackNode& s, ProposedSize p) {
    std::vector<ChildLayout> result(node.children.size());
    if (s.axis == StackAxis::overlay) {
      for (std::size_t i = 0; i < node.children.size(); ++i) result[i] = {p, measure(node.children[i], p, s.axis)};
      return result;
    }
    const bool vertical = s.axis == StackAxis::vertical;
    auto propose = [&](std::optional<double> along) {
      return vertical ? ProposedSize{p.width, along} : ProposedSize{along, p.height};
    };
    std::optional<double> along = vertical ? p.height : p.width;
    const std::size_t n = node.children.size();
    // Without a finite length there is nothing to share or overflow, so each child gets the same
    // open proposal and none is omitted.
    if (!along || std::isinf(*along)) {
      for (std::size_t i = 0; i < n; ++i) result[i] = {propose(along), measure(node.children[i], propose(along), s.axis)};
      return result;
    }
    auto isSpacer = [&](std::size_t i) { return std::holds_alternative<SpacerNode>(node.children[i].kind); };
    std::vector<double> flexibility(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Flexibility is the gap between a child's answers to 0 and to infinity: 0 for a fixed
      // frame, infinite for a plain shape.
      double smallest = alongOf(s.axis, measure(node.children[i], propose(0.0), s.axis));
      double largest = alongOf(s.axis, measure(node.children[i], propose(infinity), s.axis));
      flexibility[i] = largest - smallest;
    }
    std::size_t present = n;
    // Each omission frees a length and a gap, so the space is shared afresh among the children
    // left. Three rigid children of 40 with spacing 10 need 140; offered 100, the last goes and
    // the others take 90.
    while (true) {
      distribute(node, s, *along, propose, flexibility, result);
      if (!s.omitsOverflow || alongOf(s.axis, stackSize(s, result)) <= *along + 1e-9) break;
      std::size_t last = n;
      // Spacers are passed over, as they already shrink to their minimum. Even the first child
      // goes if it doesn't fit; the loop ends when only spacers remain.
      for (std::size_t i = n; i-- > 0;) {
        if (!result[i].omitted && !isSpacer(i)) {
          last = i;
          break;
        }
      }
      if (last == n || present == 0) break;
      result[last].omitted = true;
      --present;
    }
    return result;
  }

  static double alongOf(StackAxis axis, Size size) { return axis == StackAxis::vertical ? size.height : size.width; }

  template <class Propose>
  void distribute(const Node& node, const StackNode& s, double along, const Propose& propose,
                  const std::vector<double>& flexibility, std::vector<ChildLayout>& result) {
    const std::size_t n = node.children.size();
    auto isSpacer = [&](std::size_t i) { return std::holds_alternative<SpacerNode>(node.children[i].kind); };
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < n; ++i) {
      if (!result[i].omitted) order.push_back(i);
    }
    // Spacers sort behind the other children whatever their flexibility, and the stable sort keeps
    // equally flexible children in their given order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (isSpacer(a) != isSpacer(b)) return isSpacer(b);
      return flexibility[a] < flexibility[b];
    });
    // Spacers keep their minimum lengths in reserve while the other children are sized, then share
    // what is left.
    double reserved = 0;
    std::size_t spacersLeft = 0;
    for (std::size_t i : order) {
      if (isSpacer(i)) {
        reserved += std::get<SpacerNode>(node.children[i].kind).minLength;
        ++spacersLeft;
      }
    }
    std::size_t othersLeft = order.size() - spacersLeft;
    // Gaps come off first, counted between the children still present, spacers included.
    double remaining = along - s.spacing * static_cast<double>(order.empty() ? 0 : order.size() - 1);
    for (std::size_t i : order) {
      // Each child is offered an equal part of what is left, so space a rigid child declines
      // passes to later ones. With 80 left, a reserve of 8, a fixed child of 30 and a shape: the
      // first is offered 36 and takes 30, the shape takes 42, and the spacer gets the last 8. The
      // lower limit of 0 covers children that took more than their share.
      double share = isSpacer(i) ? std::max(0.0, remaining) / static_cast<double>(spacersLeft--)
                                 : std::max(0.0, remaining - reserved) / static_cast<double>(othersLeft--);
      ProposedSize cp = propose(share);
      Size size = measure(node.children[i], cp, s.axis);
      result[i] = {cp, size, false};
      remaining -= alongOf(s.axis, size);
    }
  }

  // Lengths add up along the axis and the largest counts across it. An omitted child adds neither
  // its size nor a gap, and an overlay has no gaps.
  static Size stackSize(const StackNode& s, const std::vector<ChildLayout>& children) {
    Size total;
    std::size_t present = 0;
    for (const ChildLayout& c : children) {
      if (c.omitted) continue;
      ++present;
      switch (s.axis) {
        case StackAxis::vertical:
          total.height += c.size.height;
          total.width = std::max(total.width, c.size.width);
          break;
        case StackAxis::horizontal:
          total.width += c.size.width;
          total.height = std::max(total.height, c.size.height);
          break;
        case StackAxis::overlay:
          total.width = std::max(total.width, c.size.width);
          total.height = std::max(total.height, c.size.height);
          break;
      }
    }
    double gaps = s.spacing * static_cast<double>(present == 0 ? 0 : present - 1);
    if (s.axis == StackAxis::vertical) total.height += gaps;
    if (s.axis == StackAxis::horizontal) total.width += gaps;
    return total;
  }

  void placeStack(const Node& node, const StackNode& s, Rect frame, ProposedSize p) {
    // Repeats the division made while measuring; the same proposal yields the same shares and
    // omissions, with the sizes taken from the cache.
    std::vector<ChildLayout> children = stackChildren(node, s, p);
    double cursor = s.axis == StackAxis::vertical ? frame.y : frame.x;
    for (std::size_t i = 0; i < children.size(); ++i) {
      // An omitted child is not placed, so neither it nor its descendants get a frame, a hit
      // region or an entry for find.
      if (children[i].omitted) continue;
      const Size& size = children[i].size;
      Rect child;
      switch (s.axis) {
        case StackAxis::vertical:
          child = {frame.x + alignOffset(s.alignment.horizontal, frame.width - size.width), cursor, size.width, size.height};
          cursor += size.height + s.spacing;
          break;
        case StackAxis::horizontal:
          child = {cursor, frame.y + alignOffset(s.alignment.vertical, frame.height - size.height), size.width, size.height};
          cursor += size.width + s.spacing;
          break;
        case StackAxis::overlay:
          child = alignIn(frame, size, s.alignment);
          break;
      }
      place(node.children[i], child, children[i].proposal);
    }
  }

  // Lengths are compared by their bits. All ones is a NaN pattern, so a missing length can't be
  // mistaken for a finite or infinite one.
  static std::uint64_t lengthBits(std::optional<double> length) {
    return length ? std::bit_cast<std::uint64_t>(*length) : ~std::uint64_t{0};
  }

  struct SizeKey {
    const Node* node;
    std::uint64_t width;
    std::uint64_t height;
    int axis;
    friend bool operator==(const SizeKey&, const SizeKey&) = default;
  };
  struct SizeKeyHash {
    std::size_t operator()(const SizeKey& k) const {
      std::size_t h = std::hash<const void*>()(k.node);
      // The axis is -1 without a parent stack; adding 1 makes it nonnegative before the
      // conversion.
      for (std::uint64_t part : {k.width, k.height, static_cast<std::uint64_t>(k.axis + 1)}) {
        h ^= std::hash<std::uint64_t>()(part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      }
      return h;
    }
  };

  struct TextKey {
    const Node* node;
    std::uint64_t width;
    int maxLines;
    friend bool operator==(const TextKey&, const TextKey&) = default;
  };
  struct TextKeyHash {
    std::size_t operator()(const TextKey& k) const {
      return std::hash<const void*>()(k.node) ^ (std::hash<std::uint64_t>()(k.width) * 31) ^ (static_cast<std::size_t>(k.maxLines) << 7);
    }
  };

  int scale_;
  // Not owned; it must outlive the engine. Measuring only raises its count, while placing and
  // finish fill it.
  LayoutResult* out_;
  std::vector<HitRegion> hits_;
  // Both maps rely on node addresses, so an engine must not outlast the tree it measured.
  std::unordered_map<TextKey, std::shared_ptr<TextLayout>, TextKeyHash> texts_;
  std::unordered_map<SizeKey, Size, SizeKeyHash> sizes_;
};

// Lays out root centred in bounds; a root that keeps inside them starts at their top-leading
// corner when it is larger, rather than before it.
void layoutInto(LayoutResult& result, const Node& root, Rect bounds, bool keepInside) {
  // Each root gets a fresh engine, so nothing remembered carries over from one root to the next.
  Engine engine(result.scale, &result);
  ProposedSize proposal{bounds.width, bounds.height};
  Size size = engine.measure(root, proposal);
  Rect frame = alignIn(bounds, size, Alignment::center());
  if (keepInside) {
    // A root 140 wide in bounds 100 wide is centred at 20 before their start; this moves it to the
    // start, so the overflow falls on the trailing side.
    frame.x = std::max(frame.x, bounds.x);
    frame.y = std::max(frame.y, bounds.y);
  }
  engine.place(root, frame, proposal);
  engine.finish();
}

}  // namespace

// Looks up by address, so a copy of a node isn't found, and an omitted node gives null. The
// pointer leads into the node list and holds only while that list is unchanged.
const PlacedNode* LayoutResult::find(const Node& node) const {
  auto found = index.find(&node);
  return found == index.end() ? nullptr : &nodes[found->second];
}

// If several nodes share a tag, the first one placed wins: an outer node before those inside it,
// and a scene's background before its content.
std::optional<Rect> LayoutResult::frameOf(std::string_view tag) const {
  for (const PlacedNode& placed : nodes) {
    if (placed.node->tag == tag) return placed.frame;
  }
  return std::nullopt;
}

// The result points at the nodes of root, so root must outlive it.
LayoutResult layout(const Node& root, Rect bounds, int scale) {
  LayoutResult result;
  result.scale = scale;
  layoutInto(result, root, bounds, true);
  return result;
}

LayoutResult layout(const Scene& scene) {
  LayoutResult result;
  result.scale = scene.scale;
  // Each root's hit regions go in front of the earlier roots', so the content's come first.
  // The background may reach beyond the canvas (a glow off its corner) and stays centred on it.
  if (scene.background) layoutInto(result, *scene.background, {0, 0, scene.canvas.width, scene.canvas.height}, false);
  // Margins wider than the canvas leave an empty area at their top-leading corner rather than a
  // negative size.
  const EdgeInsets& m = scene.contentMargins;
  layoutInto(result, scene.content,
             {m.leading, m.top, std::max(0.0, scene.canvas.width - m.leading - m.trailing),
              std::max(0.0, scene.canvas.height - m.top - m.bottom)},
             true);
  return result;
}

// Only measures, so the scratch result gets no nodes and nothing refers to the tree afterwards.
Size sizeThatFits(const Node& node, ProposedSize proposal, int scale) {
  LayoutResult scratch;
  Engine engine(scale, &scratch);
  return engine.measure(node, proposal);
}

// The first region containing the point wins, so the order of the list decides between overlapping
// ones. Null means no link or button was hit; otherwise the pointer lives as long as the layout.
const HitRegion* hitTest(const LayoutResult& layout, Point point) {
  for (const HitRegion& region : layout.hitRegions) {
    if (region.frame.contains(point)) return &region;
  }
  return nullptr;
}

}  // namespace vondrel::view
