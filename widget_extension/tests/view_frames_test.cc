// The widget views laid out and drawn: frames inside the widget, cut titles, and the pixels that
// tell done from open and the logo from its fallback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "common/files.h"
#include "common/iso8601.h"
#include "testing/temp_dir.h"
#include "view/layout.h"
#include "view/render.h"
#include "widget_extension/view.h"

namespace vondrel {
namespace {

using namespace view;
using Mode = VondrelNotesWidgetMode;

const auto now = iso8601::parse("2025-03-14T09:00:00Z").value();

// The default folder holds no icon, so tests that don't pass one draw the fallback logo.
VondrelNotesWidgetView widget(Mode mode, VondrelWidgetSnapshot snapshot, std::filesystem::path resources = "/nonexistent") {
  return {{now, std::move(snapshot)}, mode, {0.55, 0.34, 0.96, 1}, std::move(resources)};
}

// The first to-do is done, the second open and overdue, and the third is there to be left out, as
// two are shown. Later tests index the first two in this order. The notes start as an empty list
// rather than as absent, because push_back through the optional needs a value.
VondrelWidgetSnapshot full() {
  VondrelWidgetSnapshot snapshot{1, "2025-03-14T08:30:00Z", "de", {}, std::vector<VondrelWidgetNote>{}};
  snapshot.tasks = {{"t1", "Brot", "2025-03-14T17:00:00Z", false, 1, true},
                    {"t2", "Steuererklärung abgeben", "2025-03-10T12:00:00Z", true, 2, std::nullopt},
                    {"t3", "Dritte", std::nullopt, false, 1, std::nullopt}};
  snapshot.notes->push_back({"n1", "Urlaub", "Berge, See, Hütte", "2025-03-13T19:45:00Z"});
  return snapshot;
}

bool inside(Rect inner, Rect outer) {
  constexpr double slack = 1e-6;
  return inner.x >= outer.x - slack && inner.y >= outer.y - slack && inner.x + inner.width <= outer.x + outer.width + slack &&
         inner.y + inner.height <= outer.y + outer.height + slack;
}

// Frames come back in the order of the laid out nodes, so index 0 is taken for the first to-do and
// index 1 for the second.
std::vector<Rect> framesTagged(const LayoutResult& laidOut, std::string_view tag) {
  std::vector<Rect> frames;
  for (const PlacedNode& placed : laidOut.nodes) {
    if (placed.node->tag == tag) frames.push_back(placed.frame);
  }
  return frames;
}

struct Rgb {
  int red, green, blue;
};

// The colour of the device pixel under a point, at the image's scale.
Rgb pixelAt(const RasterImage& image, Point point, int scale) {
  // Coordinates are scaled and then cut to whole pixels: the point (10.6, 20) at scale 2 is column
  // 21 of row 40, found at 40 * width + 21. An x beyond the right edge would land in the next row
  // without an error, so points have to lie inside the canvas.
  const std::uint32_t p = image.pixels.at(static_cast<std::size_t>(static_cast<int>(point.y * scale) * image.width +
                                                                   static_cast<int>(point.x * scale)));
  return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
}

// The upper bounds on red and blue rule out white, which has a high green too; the lower bound on
// green rules out a dark background.
bool isGreen(Rgb c) { return c.green > 150 && c.red < 120 && c.blue < 150; }

Point centre(Rect r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

TEST(WidgetFrames, HeaderPiecesHaveTheirSizesAndRowsStayInsideTheWidget) {
  for (const Mode mode : {Mode::tasks, Mode::notes, Mode::combined}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const auto view = widget(mode, full());
    const Scene scene = view.body();
    const LayoutResult laidOut = layout(scene);
    const Rect content{16, 16, scene.canvas.width - 32, scene.canvas.height - 32};
    EXPECT_EQ(laidOut.frameOf("logo")->width, 27);
    EXPECT_EQ(laidOut.frameOf("logo")->height, 27);
    // The combined header is left out because its counter is a number with a word, not a disc of
    // fixed size.
    if (mode != Mode::combined) {
      EXPECT_EQ(laidOut.frameOf("counter")->width, 22);
      EXPECT_EQ(laidOut.frameOf("counter")->height, 22);
    }
    EXPECT_TRUE(inside(laidOut.frameOf("header").value(), content));
    std::size_t rows = 0;
    // A mode uses some of these tags and yields no frames for the rest, so one loop serves the
    // three modes.
    for (const std::string_view tag : {"taskRow", "mediumTaskRow", "smallNoteRow", "noteRow"}) {
      for (const Rect& row : framesTagged(laidOut, tag)) {
        ++rows;
        EXPECT_TRUE(inside(row, content)) << tag;
      }
    }
    // Two of the three to-dos are shown and the one note; the combined mode has both, so 2 + 1 =
    // 3.
    EXPECT_EQ(rows, mode == Mode::tasks ? 2u : mode == Mode::notes ? 1u : 3u);
  }
}

TEST(WidgetFrames, CountersOfThreeOrMoreDigitsShrinkInsideTheirDisc) {
  struct Case {
    std::size_t count;
    bool shrunk;  // three digits already fit at the usual size
  };
  for (const Case c : {Case{7, false}, Case{42, false}, Case{135, false}, Case{1354, true}, Case{99999, true}}) {
    for (const Mode mode : {Mode::tasks, Mode::notes}) {
      SCOPED_TRACE(c.count);
      VondrelWidgetSnapshot snapshot = full();
      // The smallest count is 7, so this grows the list with copies of the first to-do; the same
      // goes for the notes.
      snapshot.tasks.resize(c.count, snapshot.tasks[0]);
      snapshot.notes->resize(c.count, snapshot.notes->at(0));
      const auto view = widget(mode, snapshot);
      const Scene scene = view.body(2);
      const LayoutResult laidOut = layout(scene);
      const Rect disc = laidOut.frameOf("counter").value();
      const Rect digits = laidOut.frameOf("counterText").value();
      const PlacedNode* placed = nullptr;
      for (const PlacedNode& p : laidOut.nodes) {
        // The frame alone isn't enough here: the node gives the font size that was chosen, and its
        // laid out text the lines.
        if (p.node->tag == "counterText") placed = &p;
      }
      const double size = std::get<TextNode>(placed->node->kind).font.size;
      // The usual size is 10, so anything below it means the digits were shrunk: 135 must stay at
      // 10 or more, 1354 must fall below.
      EXPECT_EQ(size < 10, c.shrunk) << size;
      // One line holding the whole number shows that the digits are neither wrapped nor cut.
      EXPECT_EQ(textLines(*placed->text).lines, std::vector<std::string>{std::to_string(c.count)});
      if (c.count < 100) continue;
      for (const Point corner : {Point{digits.x, digits.y}, Point{digits.x + digits.width, digits.y + digits.height}}) {
        // The disc is round, so digits could fit its square and still cross its edge. The distance
        // from its centre to a corner is therefore held against the radius, 11 for a disc 22 wide:
        // 8 across and 7 up gives about 10.6 and passes, 9 and 7 gives about 11.4 and fails.
        EXPECT_LE(std::hypot(corner.x - centre(disc).x, corner.y - centre(disc).y), disc.width / 2);
      }
    }
  }
}

TEST(WidgetFrames, LongTitleIsCutWithAnEllipsisInsideItsRow) {
  VondrelWidgetSnapshot snapshot = full();
  // The first title stays "Brot", which serves as the control: it must come out without an
  // ellipsis.
  snapshot.tasks[1].title = "Eine sehr lange Aufgabe, die niemals in eine Zeile des kleinen Widgets passt";
  for (const Mode mode : {Mode::tasks, Mode::combined}) {
    const auto view = widget(mode, snapshot);
    const Scene scene = view.body();
    const LayoutResult laidOut = layout(scene);
    const auto rows = framesTagged(laidOut, mode == Mode::tasks ? "taskRow" : "mediumTaskRow");
    std::vector<const PlacedNode*> titles;
    for (const PlacedNode& placed : laidOut.nodes) {
      if (placed.node->tag == "title") titles.push_back(&placed);
    }
    // This has to stop the test on a wrong count, because titles[1] is read without a bounds check
    // below.
    ASSERT_EQ(titles.size(), 2u);
    const TextLines lines = textLines(*titles[1]->text);
    EXPECT_EQ(lines.lineCount, 1);
    EXPECT_TRUE(lines.ellipsized);
    // Titles and rows are both gathered in node order, so the same index means the same to-do.
    EXPECT_TRUE(inside(titles[1]->frame, rows.at(1)));
    EXPECT_FALSE(textLines(*titles[0]->text).ellipsized);
  }
}

TEST(WidgetFrames, DoneCheckboxIsGreenAtItsCentreAndAnOpenOneIsNot) {
  for (const Mode mode : {Mode::tasks, Mode::combined}) {
    const auto view = widget(mode, full());
    const Scene scene = view.body(2);
    const LayoutResult laidOut = layout(scene);
    const RasterImage image = render(scene, laidOut).value();
    const auto boxes = framesTagged(laidOut, "checkbox");
    ASSERT_EQ(boxes.size(), 2u);
    // Just beside the centre, off the white check mark's stroke.
    const Point done = {centre(boxes[0]).x, boxes[0].y + boxes[0].height * 0.2};
    EXPECT_TRUE(isGreen(pixelAt(image, done, 2)));
    EXPECT_FALSE(isGreen(pixelAt(image, centre(boxes[1]), 2)));
  }
}

TEST(WidgetFrames, FallbackLogoUnlessTheResourceIsAnImage) {
  testing::TempDir dir;
  // Setup steps are asserted, so a file that could not be written isn't mistaken for a missing
  // icon. The "missing" folder is deliberately not created, while "broken" has a file that isn't a
  // picture.
  ASSERT_TRUE(files::createDirectories(dir / "broken"));
  ASSERT_TRUE(files::replaceFile(dir / "broken" / "icon.png", "not a picture"));
  RasterImage red;
  red.width = red.height = 8;
  // Eight by eight makes 64 pixels, each opaque red: FF alpha, FF red, then no green or blue.
  red.pixels.assign(64, 0xFFFF0000u);
  ASSERT_TRUE(files::createDirectories(dir / "good"));
  ASSERT_TRUE(files::replaceFile(dir / "good" / "icon.png", encodePng(red).value()));

  for (const auto& [folder, fallback] : std::vector<std::pair<std::filesystem::path, bool>>{
           {dir / "missing", true}, {dir / "broken", true}, {dir / "good", false}}) {
    SCOPED_TRACE(folder);
    const auto view = widget(Mode::tasks, full(), folder);
    EXPECT_EQ(view.logoImage() == nullptr, fallback);
    const Scene scene = view.body(2);
    const LayoutResult laidOut = layout(scene);
    // frameOf is empty when no node has the tag, so this tells whether the fallback symbol is in
    // the tree.
    EXPECT_EQ(laidOut.frameOf("logoFallback").has_value(), fallback);
    const RasterImage image = render(scene, laidOut).value();
    const Rect logo = laidOut.frameOf("logo").value();
    // Near the top edge of the frame the fallback shows the dark background (its accent covers
    // only the symbol), the image its own red.
    const Rgb top = pixelAt(image, {logo.x + logo.width / 2, logo.y + 2}, 2);
    if (fallback) {
      EXPECT_LT(top.red, 60);
      const Rect symbol = laidOut.frameOf("logoFallback").value();
      // The symbol must be narrower than the 27 of the logo's frame and share its centre, which
      // leaves the background visible where the pixel above was taken.
      EXPECT_LT(symbol.width, 27);
      EXPECT_NEAR(centre(symbol).x, centre(logo).x, 0.01);
      EXPECT_NEAR(centre(symbol).y, centre(logo).y, 0.01);
    } else {
      EXPECT_GT(top.red, 200);
      EXPECT_LT(top.green, 40);
    }
  }
}

}  // namespace
}  // namespace vondrel
