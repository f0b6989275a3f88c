/*
 * Checks layout from outside: small trees are laid out in given bounds, then tagged frames, text
 * lines, sizing counts and hit regions are compared with values worked out by hand. Most trees are
 * made of fixed-size boxes, so their positions follow from arithmetic alone, while the text cases
 * depend on real font measurements and mostly compare one measurement with another. A layout
 * result points into its tree, so each tree has to stay alive and in place while its result is
 * read. Results list a wrapping node before what it wraps, which is why tests pick nodes by index.
 */
#include <gtest/gtest.h>

#include <string>

#include "view/layout.h"
#include "view/node.h"

namespace vondrel::view {
namespace {

// A tree kept beside its layout, which points into it.
struct TreeHolder {
  Node tree;
};
// Bases are initialized in the order they are listed, so the tree exists before layout() reads it.
// As a member of Laid it would be constructed only after the LayoutResult base.
struct Laid : TreeHolder, LayoutResult {
  Laid(Node root, Rect bounds, int scale = 1) : TreeHolder{std::move(root)}, LayoutResult(layout(tree, bounds, scale)) {}
  // A copy would carry a layout that still points into the tree of the original. Deleting this
  // constructor also keeps the compiler from adding a move.
  Laid(const Laid&) = delete;
};

// The shape alone would take whatever size it is offered; the frame makes it rigid. The tag comes
// after the frame, so looking it up gives the fixed size.
Node box(double w, double h, std::string tag) { return fill(Shape::rectangle(), Color::white()).frame(w, h).tagged(std::move(tag)); }

// A missing tag is reported and the test goes on with an empty rectangle. The fatal ASSERT macros
// cannot be used here, as they need a function returning void.
Rect frameOf(const LayoutResult& result, std::string_view tag) {
  auto frame = result.frameOf(tag);
  EXPECT_TRUE(frame.has_value()) << tag;
  return frame.value_or(Rect{});
}

void expectRect(Rect actual, Rect expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
  EXPECT_NEAR(actual.width, expected.width, 1e-9);
  EXPECT_NEAR(actual.height, expected.height, 1e-9);
}

// The limit of one sends the text down the one-line path of measureText, where line breaks turn
// into spaces and excess text gets an ellipsis.
Node oneLine(std::string content, double size = 13) {
  TextNode t;
  t.text = std::move(content);
  t.font = Font::system(size, weight::semibold, FontDesign::rounded);
  t.lineLimit = 1;
  return text(std::move(t)).tagged("text");
}

TEST(StackLayout, PlacesChildrenWithSpacingAndCrossAlignment) {
  struct Case {
    HorizontalAlignment alignment;
    double narrowX;
  };
  // A 40 × 25 stack centred in 100 × 100 starts at (30, 37.5).
  for (Case c : {Case{HorizontalAlignment::leading, 30}, Case{HorizontalAlignment::center, 40},
                 Case{HorizontalAlignment::trailing, 50}}) {
    // The second box starts at 37.5 + 10 + 5 = 52.5. The narrow box has 20 points to spare in the
    // 40 of the stack: none, half or all of it goes before the box, giving x = 30, 40 or 50.
    Node root = vstack({c.alignment, VerticalAlignment::center}, 5, {box(20, 10, "narrow"), box(40, 10, "wide")});
    LayoutResult result = layout(root, {0, 0, 100, 100});
    expectRect(frameOf(result, "narrow"), {c.narrowX, 37.5, 20, 10});
    expectRect(frameOf(result, "wide"), {30, 52.5, 40, 10});
  }
  struct RowCase {
    VerticalAlignment alignment;
    double lowY;
  };
  for (RowCase c : {RowCase{VerticalAlignment::top, 40}, RowCase{VerticalAlignment::center, 45},
                    RowCase{VerticalAlignment::bottom, 50}}) {
    // The row is 10 + 4 + 10 = 24 wide and 20 high, so it starts at (38, 40) and the second box at
    // 38 + 14 = 52. The low box has 10 points to spare, which gives y = 40, 45 or 50.
    Node root = hstack({HorizontalAlignment::center, c.alignment}, 4, {box(10, 20, "tall"), box(10, 10, "low")});
    LayoutResult result = layout(root, {0, 0, 100, 100});
    expectRect(frameOf(result, "tall"), {38, 40, 10, 20});
    expectRect(frameOf(result, "low"), {52, c.lowY, 10, 10});
  }
}

TEST(StackLayout, SpacersTakeWhatIsLeftButNeverLessThanTheirMinimum) {
  struct Case {
    double width;
    double spacerWidth;
  };
  // The boxes use 60 points. At 200 the spacer gets the other 140; at 70 only 10 are left and at
  // 60 none, so it keeps its minimum of 20 and the row is wider than its bounds.
  for (Case c : {Case{200, 140}, Case{70, 20}, Case{60, 20}}) {
    Node root = hstack(Alignment::center(), 0, {box(30, 10, "a"), spacer(20).tagged("spacer"), box(30, 10, "b")});
    LayoutResult result = layout(root, {0, 0, c.width, 50});
    EXPECT_DOUBLE_EQ(frameOf(result, "spacer").width, c.spacerWidth) << c.width;
    EXPECT_DOUBLE_EQ(frameOf(result, "b").x - frameOf(result, "a").x, 30 + c.spacerWidth);
  }
  // Two spacers share what is left equally: (110 - 10) / 2 = 50 each. The leading alignment works
  // only inside the column; the column itself, 10 wide, is centred in 50 and so starts at x = 20.
  Node column = vstack(Alignment::leading(), 0, {spacer(0).tagged("top"), box(10, 10, "mid"), spacer(0).tagged("bottom")});
  LayoutResult result = layout(column, {0, 0, 50, 110});
  expectRect(frameOf(result, "mid"), {20, 50, 10, 10});
  EXPECT_DOUBLE_EQ(frameOf(result, "top").height, 50);
}

TEST(StackLayout, TextGetsItsRoomBeforeTheSpacerAndRigidChildrenKeepTheirSize) {
  const std::string title = "Buy milk, bread and a dozen eggs";
  Node root = hstack(Alignment::center(), 8, {oneLine(title), spacer(2).tagged("spacer"), box(22, 22, "counter")});
  // Just enough room for the whole title: it must not be cut to share the room with the spacer.
  Size ideal = sizeThatFits(oneLine(title), {});
  // Text, two gaps of 8, the spacer's minimum of 2, the counter, and one point over. That spare
  // point must go to the spacer, which is then 3 wide.
  const double width = ideal.width + 8 + 2 + 8 + 22 + 1;
  LayoutResult wide = layout(root, {0, 0, width, 40});
  EXPECT_NEAR(frameOf(wide, "text").width, ideal.width, 1e-9);
  EXPECT_NEAR(frameOf(wide, "spacer").width, 3, 1e-9);
  EXPECT_DOUBLE_EQ(frameOf(wide, "counter").width, 22);

  LayoutResult narrow = layout(root, {0, 0, 60, 40});
  EXPECT_DOUBLE_EQ(frameOf(narrow, "counter").width, 22);
  EXPECT_DOUBLE_EQ(frameOf(narrow, "spacer").width, 2);
  // Only an upper bound of 20 points, because a text cut with an ellipsis may end short of the
  // width it was offered.
  EXPECT_LE(frameOf(narrow, "text").width, 60 - 22 - 2 - 16 + 1e-9);
}

TEST(FrameLayout, FixedFramesPaddingAndFlexibleFrames) {
  // Fixed frame: exactly its size, the child centred.
  Laid fixed(box(10, 6, "child").frame(50, 30).tagged("frame"), {0, 0, 50, 30});
  expectRect(frameOf(fixed, "frame"), {0, 0, 50, 30});
  // The child is centred with (50 - 10) / 2 = 20 and (30 - 6) / 2 = 12.
  expectRect(frameOf(fixed, "child"), {20, 12, 10, 6});

  // A frame with only a width passes the height on: a rectangle takes the proposed height.
  Laid bar(fill(Shape::rectangle(), Color::white()).frame(1, std::nullopt).tagged("bar"), {0, 0, 9, 70});
  expectRect(frameOf(bar, "bar"), {4, 0, 1, 70});

  // The insets are top, leading, bottom, trailing: the width is 2 + 10 + 4 = 16, the height 1 + 10
  // + 3 = 14, and the child starts at (2, 1).
  Laid padded(box(10, 10, "child").padding({1, 2, 3, 4}).tagged("pad"), {0, 0, 16, 14});
  expectRect(frameOf(padded, "pad"), {0, 0, 16, 14});
  expectRect(frameOf(padded, "child"), {2, 1, 10, 10});

  // The flexible frame fills the width of 100 and is as high as its child unless a minimum height
  // asks for more.
  struct Case {
    Alignment alignment;
    std::optional<double> minHeight;
    Rect frame;
    Rect child;
  };
  for (const Case& c : {Case{Alignment::leading(), std::nullopt, {0, 20, 100, 10}, {0, 20, 20, 10}},
                        Case{Alignment::center(), std::nullopt, {0, 20, 100, 10}, {40, 20, 20, 10}},
                        Case{Alignment::trailing(), std::nullopt, {0, 20, 100, 10}, {80, 20, 20, 10}},
                        Case{Alignment::center(), 44, {0, 3, 100, 44}, {40, 20, 20, 10}},
                        Case{Alignment::topLeading(), 44, {0, 3, 100, 44}, {0, 3, 20, 10}}}) {
    // Without a minimum the frame is 10 high and centred at y = (50 - 10) / 2 = 20. With 44 it
    // starts at (50 - 44) / 2 = 3; a centred child is then at 3 + 17 = 20, a top one at 3.
    Laid result(box(20, 10, "child").fullWidth(c.alignment, c.minHeight).tagged("flex"), {0, 0, 100, 50});
    expectRect(frameOf(result, "flex"), c.frame);
    expectRect(frameOf(result, "child"), c.child);
  }
}

TEST(FrameLayout, OverlaysBackgroundsAndOffsets) {
  Laid z(zstack({box(40, 40, "big"), box(10, 10, "small")}), {0, 0, 40, 40});
  expectRect(frameOf(z, "small"), {15, 15, 10, 10});

  // The decorations take their room from the content and do not enlarge it: the capsule fills the
  // 30 × 12 of the box, and the dot sits in its top leading corner.
  Node decorated = box(30, 12, "content")
                       .background(fill(Shape::capsule(), Color::white()).tagged("behind"))
                       .overlay(fill(Shape::circle(), Color::white()).frame(4, 4).tagged("dot"), Alignment::topLeading());
  Laid d(std::move(decorated), {0, 0, 30, 12});
  expectRect(frameOf(d, "behind"), {0, 0, 30, 12});
  expectRect(frameOf(d, "dot"), {0, 0, 4, 4});

  // An offset moves only where the box is placed, not the room it holds in the row. The second box
  // stays at x = 10 although the first now covers 5 to 15, and the first may leave the bounds at y
  // = -3.
  Laid moved(hstack(Alignment::center(), 0, {box(10, 10, "a").offset(5, -3), box(10, 10, "b")}), {0, 0, 20, 10});
  expectRect(frameOf(moved, "a"), {5, -3, 10, 10});
  expectRect(frameOf(moved, "b"), {10, 0, 10, 10});
}

TEST(StackLayout, DividerTakesTheHeightTheRowOffers) {
  Node row = hstack(Alignment::top(), 10,
                    {vstack(Alignment::leading(), 5, {box(40, 12, "r1"), box(40, 12, "r2"), box(40, 12, "r3")}).tagged("left"),
                     fill(Shape::rectangle(), Color::white()).frame(1, std::nullopt).tagged("divider"),
                     box(40, 12, "right")})
                .tagged("row");
  // The row is offered 100 - 20 - 8 = 72 points. Its left column needs only 3 × 12 + 2 × 5 = 46,
  // so the divider, which has no height of its own, is what makes the row take all 72.
  Laid result(vstack(Alignment::leading(), 8, {box(100, 20, "header"), std::move(row)}), {0, 0, 120, 100});
  Rect rowFrame = frameOf(result, "row");
  EXPECT_DOUBLE_EQ(rowFrame.height, 100 - 20 - 8);
  EXPECT_DOUBLE_EQ(frameOf(result, "divider").height, rowFrame.height);
  EXPECT_DOUBLE_EQ(frameOf(result, "divider").y, rowFrame.y);
  EXPECT_DOUBLE_EQ(frameOf(result, "right").y, rowFrame.y);
}

TEST(StackLayout, TooLittleRoomTakesLinesFromTextsThenLeavesOutTheLastChildrenWhole) {
  struct Case {
    double height;
    int textLines;
    bool lastShown;
  };
  // 10 + three lines of about 12.1 + 10 points.
  for (Case c : {Case{100, 3, true}, Case{45, 2, true}, Case{33, 1, true}, Case{30, 1, false}, Case{15, 0, false}}) {
    // The text has no line limit, so lines are lost only for want of room. At 45, 25 points remain
    // for two lines (24.2); at 33, 13 remain for one. At 30, the 10 left are too few for a line,
    // so the last box goes and the text has 20, again one line. At 15 only the first box fits.
    TextNode t;
    t.text = "eins\nzwei\ndrei";
    t.font = Font::system(10);
    Laid result(vstack(Alignment::leading(), 0, {box(50, 10, "first"), text(t).tagged("text"), box(50, 10, "last")}).omittingOverflow(),
                {0, 0, 100, c.height});
    const auto placed = result.frameOf("text");
    EXPECT_EQ(result.frameOf("last").has_value(), c.lastShown) << c.height;
    ASSERT_EQ(placed.has_value(), c.textLines > 0) << c.height;
    if (!placed) continue;
    // The tag lookup gives only a frame, so the measured text is found by going through the placed
    // nodes.
    for (const PlacedNode& node : result.nodes) {
      if (node.node->tag != "text") continue;
      TextLines lines = textLines(*node.text);
      EXPECT_EQ(lines.lineCount, c.textLines) << c.height;
      EXPECT_EQ(lines.ellipsized, c.textLines < 3) << c.height;
    }
    // The first node is the stack itself: after leaving children out it must fit the height and
    // not start above the bounds.
    EXPECT_LE(result.nodes.at(0).frame.height, c.height) << c.height;
    EXPECT_GE(result.nodes.at(0).frame.y, 0) << c.height;
  }
  // Content that cannot fit starts at the top of its bounds, not above them.
  Laid tall(box(20, 80, "tall"), {0, 10, 100, 50});
  EXPECT_EQ(frameOf(tall, "tall").y, 10);
}

TEST(TextLayout, TrackingSpacesLettersButNotTheDigitsOfLongNumbers) {
  struct Case {
    const char* text;
    double widerBy;  // points that 0.5 points of tracking add
  };
  // Tracking goes between characters: three gaps in "ABCD", half a gap where " AB" meets "1354".
  for (Case c : {Case{"1354", 0}, Case{"ABCD", 1.5}, Case{"12", 0.5}, Case{"1354 AB", 1.25}}) {
    for (int scale : {1, 2}) {
      TextNode plain;
      plain.text = c.text;
      plain.font = Font::system(9, weight::bold, FontDesign::rounded);
      // A copy that differs only in tracking, so the difference in width comes from the tracking
      // alone.
      TextNode tracked = plain;
      tracked.tracking = 0.5;
      const double extra = sizeThatFits(text(tracked), {}, scale).width - sizeThatFits(text(plain), {}, scale).width;
      // The tolerance is just over half a gap (0.25) but well under a whole one (0.5), so one gap
      // too many or too few still fails.
      EXPECT_NEAR(extra, c.widerBy, 0.26) << c.text << " at scale " << scale;
    }
  }
}

TEST(StackLayout, SizesComputedGrowWithTheNodesNotWithTheNesting) {
  // Stacks nested `depth` deep, each holding a text, a spacer and the next stack.
  auto nested = [](int depth) {
    Node inner = box(10, 10, "leaf");
    for (int level = 0; level < depth; ++level) {
      std::vector<Node> children;
      children.push_back(oneLine("Level"));
      children.push_back(spacer(2));
      // The stack built so far becomes the last child of the next one, so the innermost box ends
      // up at full depth.
      children.push_back(std::move(inner));
      inner = level % 2 == 0 ? vstack(Alignment::leading(), 2, std::move(children)).omittingOverflow()
                             : hstack(Alignment::center(), 2, std::move(children));
    }
    return inner;
  };
  // Without remembering sizes each two levels cost about four times the two before; with it a
  // node is sized a bounded number of times (once per distinct proposal), here at most 20.
  const Node deep = nested(12);
  // Each of the 12 levels adds a text, a spacer and a stack; the innermost box counts as two, its
  // shape and its frame. That makes 38 nodes and a bound of 760 sizes. The 12 must match the depth
  // passed to nested().
  const std::size_t nodes = 12 * 3 + 2;
  const std::size_t sizes = layout(deep, {0, 0, 300, 300}).measureCount;
  EXPECT_LE(sizes, 20 * nodes) << sizes;
}

TEST(TextLayout, OneLineTextEllipsizesInsteadOfOverflowing) {
  const std::string title = "A to-do with a title far too long for the row it sits in";
  Laid result(oneLine(title).frame(90, 20), {0, 0, 90, 20});
  // Node 0 is the frame and node 1 the text inside it.
  const PlacedNode* placed = result.find(*result.nodes.at(1).node);
  ASSERT_NE(placed, nullptr);
  ASSERT_TRUE(placed->text);
  EXPECT_LE(placed->frame.width, 90);
  TextLines lines = textLines(*placed->text);
  EXPECT_EQ(lines.lineCount, 1);
  EXPECT_TRUE(lines.ellipsized);

  // Without a line limit the same text wraps onto several lines.
  TextNode free;
  free.text = title;
  free.font = Font::system(13);
  // The frame fixes only the width, so the text can grow downwards into the 200 points offered.
  Laid wrapped(text(free).frame(90, std::nullopt), {0, 0, 90, 200});
  EXPECT_GT(textLines(*wrapped.nodes.at(1).text).lineCount, 2);

  // A limit of two lines ends the second line with an ellipsis.
  free.lineLimit = 2;
  Laid two(text(free).frame(90, std::nullopt), {0, 0, 90, 200});
  TextLines twoLines = textLines(*two.nodes.at(1).text);
  EXPECT_EQ(twoLines.lineCount, 2);
  EXPECT_TRUE(twoLines.ellipsized);
}

TEST(TextLayout, LineLimitsCountDrawnLinesAndLineBreaks) {
  const std::string wide = "A first line long enough to wrap at ninety points";
  struct Case {
    std::string text;
    int limit;
    std::optional<double> width;
    std::vector<std::string> lines;  // "…" at the end: cut there
  };
  // "\r\n" is one break, an empty line between breaks counts as a line, and a break at the very
  // end adds none, so the third case has exactly three lines and no ellipsis. U+2029 and NEL break
  // lines too. A limit of one joins the lines with a space instead of cutting. The NEL literal is
  // split because "\x85d" would be read as one longer escape.
  const std::vector<Case> cases = {
      {"eins\nzwei\ndrei\nvier\nfünf", 2, 200, {"eins", "zwei…"}},
      {"eins\nzwei", 2, 200, {"eins", "zwei"}},
      {"eins\r\n\r\nzwei\n", 3, 200, {"eins", "", "zwei"}},
      {"eins\u2029zwei\xC2\x85" "drei", 2, std::nullopt, {"eins", "zwei…"}},
      {"Milk\nand bread", 1, 200, {"Milk and bread"}},
      {"eins\n", 2, 200, {"eins"}},
  };
  for (const Case& c : cases) {
    for (int scale : {1, 2}) {
      TextNode t;
      t.text = c.text;
      t.font = Font::system(10);
      t.lineLimit = c.limit;
      Node node = text(t);
      // A case without a width gets 400 points, ample for these short texts, so only the line
      // breaks divide them.
      LayoutResult result = layout(node, {0, 0, c.width.value_or(400), 100}, scale);
      TextLines lines = textLines(*result.nodes.at(0).text);
      EXPECT_EQ(lines.lines, c.lines) << c.text;
      EXPECT_EQ(lines.lineCount, static_cast<int>(c.lines.size())) << c.text;
      EXPECT_EQ(lines.ellipsized, c.lines.back().ends_with("…")) << c.text;
      // The separators put in for line breaks stay in the layout's text and must not be drawn as
      // missing glyphs.
      EXPECT_EQ(lines.unknownGlyphs, 0) << c.text;
    }
  }
  // A wrapped line that reaches the last allowed line ends there, before the line break.
  TextNode t;
  // The first line wraps at 90 points, so the break before "zwei" comes no earlier than the end of
  // the second drawn line.
  t.text = wide + "\nzwei";
  t.font = Font::system(10);
  t.lineLimit = 2;
  Node node = text(t);
  LayoutResult result = layout(node, {0, 0, 90, 100});
  TextLines lines = textLines(*result.nodes.at(0).text);
  // Fatal, because the second line is indexed next.
  ASSERT_EQ(lines.lineCount, 2);
  EXPECT_TRUE(lines.lines[1].ends_with("…")) << lines.lines[1];
  // Pango would otherwise run the text after the break into the last allowed line.
  EXPECT_EQ(lines.lines[1].find("zwei"), std::string::npos);
  EXPECT_EQ(lines.unknownGlyphs, 0);
}

TEST(TextLayout, TextOfferedExactlyItsIdealWidthKeepsEveryCharacter) {
  for (const char* content : {"Vondrel", "Wäsche waschen", "Call Anna at 3 pm", "iiiii WWWWW"}) {
    for (int scale : {1, 2}) {
      // The ideal width returns as the offered width, and measureText rounds it down to whole
      // Pango units. Losing even one unit on the way could replace the last letters with an
      // ellipsis.
      Size ideal = sizeThatFits(oneLine(content), {}, scale);
      Node node = oneLine(content);
      LayoutResult result = layout(node, {0, 0, ideal.width, 40}, scale);
      EXPECT_FALSE(textLines(*result.nodes.at(0).text).ellipsized) << content << " at scale " << scale;
    }
  }
}

TEST(TextLayout, LineBreaksInOneLineTextAreRemovedFirst) {
  // A run such as "\r\n\n" becomes a single space, so all three must measure the same as the plain
  // text. The last literal is split to keep the "a" out of the hex escape.
  for (const char* broken : {"Milk\nand bread", "Milk\r\n\nand bread", "Milk\xE2\x80\xA8" "and bread"}) {
    Size withBreak = sizeThatFits(oneLine(broken), {});
    Size plain = sizeThatFits(oneLine("Milk and bread"), {});
    EXPECT_NEAR(withBreak.width, plain.width, 1e-9) << broken;
    EXPECT_NEAR(withBreak.height, plain.height, 1e-9) << broken;
    Laid result(oneLine(broken), {0, 0, 300, 40});
    EXPECT_EQ(textLines(*result.nodes.at(0).text).lineCount, 1);
  }
}

TEST(TextLayout, EllipsizingIsTheSameAtScaleOneAndTwo) {
  const std::string texts[] = {"Call the plumber about the kitchen sink", "Wochenbericht für das Projektteam schreiben",
                               "Short"};
  for (const std::string& content : texts) {
    // Some widths fall between pixels: 73.5 is a half pixel at scale 1 but a whole 147 at scale 2.
    // Glyphs snapped to pixels would differ in width between the scales and could move the
    // ellipsis.
    for (double width : {40.0, 73.5, 96.0, 121.25, 180.0}) {
      Node node = oneLine(content, 12.5).frame(width, 20);
      LayoutResult one = layout(node, {0, 0, width, 20}, 1);
      LayoutResult two = layout(node, {0, 0, width, 20}, 2);
      TextLines a = textLines(*one.nodes.at(1).text);
      TextLines b = textLines(*two.nodes.at(1).text);
      // Equal glyph counts show that both scales kept the same amount of text.
      EXPECT_EQ(a.glyphCount, b.glyphCount) << content << " at " << width;
      EXPECT_EQ(a.ellipsized, b.ellipsized) << content << " at " << width;
      EXPECT_NEAR(one.nodes.at(1).frame.width, two.nodes.at(1).frame.width, 0.01) << content << " at " << width;
    }
  }
}

TEST(HitRegions, FrontMostLinkOrButtonAtAPoint) {
  // The card's link lies at the back of the stack and covers all of it; the button and the title
  // link are in front, with a 10-point gap between them.
  Node card = zstack({fill(Shape::rectangle(), Color::white()).frame(100, 60).link("demo://card"),
                      hstack(Alignment::center(), 10,
                             {box(20, 20, "check").button("complete:7", "Mark as completed"), box(50, 20, "title").link("demo://task/7")})});
  Scene scene;
  scene.canvas = {120, 80};
  scene.contentMargins = EdgeInsets::all(10);
  scene.content = std::move(card);
  LayoutResult result = layout(scene);
  // One region each for the card, the button and the title.
  ASSERT_EQ(result.hitRegions.size(), 3u);

  struct Case {
    Point point;
    const char* value;  // null: nothing there
  };
  // The card spans (10, 10)-(110, 70); the row of 80 × 20 starts at (20, 30).
  for (Case c : {Case{{25, 35}, "complete:7"}, Case{{80, 40}, "demo://task/7"}, Case{{45, 35}, "demo://card"},
                 Case{{12, 12}, "demo://card"}, Case{{5, 5}, nullptr}, Case{{110, 40}, nullptr}}) {
    // The button covers x from 20 to 40 and the title 50 to 100. A point at x = 45 is in the gap
    // and falls through to the card. (5, 5) lies in the margin, and x = 110 is the card's right
    // edge, which no longer counts as inside.
    const HitRegion* hit = hitTest(result, c.point);
    if (c.value == nullptr) {
      EXPECT_EQ(hit, nullptr) << c.point.x << "," << c.point.y;
    } else {
      // Fatal, because the region is dereferenced next.
      ASSERT_NE(hit, nullptr) << c.point.x << "," << c.point.y;
      EXPECT_EQ(hit->value, c.value);
    }
  }
  EXPECT_EQ(hitTest(result, {25, 35})->kind, HitRegion::Kind::button);
  EXPECT_EQ(hitTest(result, {25, 35})->accessibilityLabel, "Mark as completed");
  EXPECT_EQ(hitTest(result, {80, 40})->kind, HitRegion::Kind::link);
}

}  // namespace
}  // namespace vondrel::view
