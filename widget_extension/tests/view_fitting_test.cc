// Crowded widgets, read back through the inspector: everything inside the content margins, rows
// whole or left out, texts within their line limits, every script drawn with real glyphs.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/iso8601.h"
#include "view/tree_json.h"
#include "view/layout.h"
#include "view/render.h"
#include "widget_extension/view.h"

namespace vondrel {
namespace {

using namespace view;
using Mode = VondrelNotesWidgetMode;

// The widgets below are drawn as of this instant, so their dates don't depend on the machine's
// clock.
const auto now = iso8601::parse("2025-03-14T09:00:00Z").value();

// The id is "t-" plus the title's first three bytes. A braced list is evaluated left to right, so
// substr reads the title before the next entry moves it away; swapping the two would build the id
// from a moved-from string. Titles with the same beginning share an id, as the five long to-dos do
// ("t-A v").
VondrelWidgetTask task(std::string title, std::optional<std::string> due = std::nullopt) {
  return {"t-" + title.substr(0, 3), std::move(title), std::move(due), false, 1, std::nullopt};
}

VondrelWidgetNote note(std::string title, std::string excerpt) {
  return {"n-" + title.substr(0, 3), std::move(title), std::move(excerpt), "2025-03-13T19:45:00Z"};
}

// The members from text to unknownGlyphs are filled in for the role "text" alone; other nodes keep
// the defaults shown here.
struct InspectedNode {
  std::string role;
  Rect frame;
  std::string text;
  std::vector<std::string> lines;
  bool truncated = false;
  int64_t unknownGlyphs = 0;
  std::vector<InspectedNode> children;
};

// Strings are copied out because simdjson's views point into memory the parser owns, and that
// parser is gone once Inspected is built. A missing field or a wrong type throws in these
// conversions, which fails the test.
InspectedNode read(simdjson::dom::element e) {
  InspectedNode n;
  n.role = std::string(std::string_view(e["role"]));
  n.frame = {double(e["x"]), double(e["y"]), double(e["width"]), double(e["height"])};
  if (n.role == "text") {
    n.text = std::string(std::string_view(e["text"]));
    for (auto line : simdjson::dom::array(e["lines"])) n.lines.emplace_back(std::string_view(line));
    n.truncated = bool(e["truncated"]);
    n.unknownGlyphs = int64_t(e["unknownGlyphs"]);
  }
  simdjson::dom::array children;
  // Asking for an error code instead of converting makes "children" optional: a leaf without it
  // ends the recursion rather than throwing.
  if (e["children"].get(children) == simdjson::SUCCESS) {
    for (auto child : children) n.children.push_back(read(child));
  }
  return n;
}

// The widget drawn and inspected as the host does it.
struct Inspected {
  // Members are initialised in the order they are declared, and layout(scene) reads the scene, so
  // scene has to stay ahead of laidOut.
  Scene scene;
  LayoutResult laidOut;
  InspectedNode root;

  explicit Inspected(VondrelNotesWidgetView view, int scale = 1) : scene(view.body(scale)), laidOut(layout(scene)) {
    simdjson::dom::parser parser;
    root = read(parser.parse(inspect(scene, laidOut)).value());
  }
  // The margin checks start from the root's second child, so what lies beside it, such as a
  // background filling the canvas, isn't held to the margins. With fewer than two children at()
  // throws.
  const InspectedNode& content() const { return root.children.at(1); }
};

// A parent is visited before its children and siblings in order, so texts() returns them in tree
// order. The row check further down relies on that to find a row's title first.
void walk(const InspectedNode& n, const std::function<void(const InspectedNode&)>& visit) {
  visit(n);
  for (const auto& child : n.children) walk(child, visit);
}

// The pointers lead into the tree passed in, so it must outlive the result.
std::vector<const InspectedNode*> texts(const InspectedNode& n) {
  std::vector<const InspectedNode*> found;
  walk(n, [&](const InspectedNode& t) {
    if (t.role == "text") found.push_back(&t);
  });
  return found;
}

bool inside(Rect inner, Rect outer) {
  // Touching edges count as inside, and the slack absorbs rounding: with an outer x of 16, an
  // inner x of 15.9999995 still passes.
  constexpr double slack = 1e-6;
  return inner.x >= outer.x - slack && inner.y >= outer.y - slack && inner.x + inner.width <= outer.x + outer.width + slack &&
         inner.y + inner.height <= outer.y + outer.height + slack;
}

const std::string longExcerpt =
    "Ein sehr langer Auszug einer Notiz, der weit mehr Text enthält, als in zwei Zeilen eines kleinen Widgets passt.";
const std::string title300 = [] {
  std::string t;
  while (t.size() < 300) t += "A very long to-do title ";
  // The phrase is 24 bytes long, so the loop stops after 13 rounds at 312, and this cuts the title
  // to exactly 300. It is plain ASCII, so no character can be split.
  return t.substr(0, 300);
}();

struct Crowded {
  const char* name;
  std::vector<VondrelWidgetTask> tasks;
  std::vector<VondrelWidgetNote> notes;
};

std::vector<Crowded> crowdedCases() {
  std::vector<VondrelWidgetTask> five;
  // The titles are 60, 70, 80, 90 and 100 bytes long. Different lengths keep them distinct, so
  // each gets its own entry in the limits map of the test below.
  for (int i = 0; i < 5; ++i) five.push_back(task(title300.substr(0, 60 + 10 * i), "2025-03-13T10:00:00Z"));
  return {
      {"two long-excerpt notes", {}, {note("Einkauf", longExcerpt), note("Urlaub", longExcerpt)}},
      {"five long to-dos", five, {note("Kurz", "")}},
      {"300-character title", {task(title300, "2025-03-14T17:00:00Z"), task("Zwei")}, {note("Notiz " + title300, "Auszug " + title300), note("B", "b")}},
      {"line feeds", {task("Milch\nund\nBrot", "2025-03-15T10:00:00Z"), task("\n\n")},
       {note("Urlaub\nplanen", "eins\nzwei\ndrei\nvier\nfünf"), note("Zwei\r\nZeilen", "a\n\nb")}},
  };
}

TEST(WidgetFitting, CrowdedWidgetsStayInsideTheirMarginsWithWholeRowsAndLimitedLines) {
  for (const Crowded& c : crowdedCases()) {
    for (const char* language : {"de", "en"}) {
      for (const Mode mode : {Mode::tasks, Mode::notes, Mode::combined}) {
        SCOPED_TRACE(std::string(c.name) + " " + language + " mode " + std::to_string(static_cast<int>(mode)));
        VondrelWidgetSnapshot snapshot{1, "2025-03-14T08:30:00Z", language, c.tasks, c.notes};
        const Inspected widget({{now, snapshot}, mode, {0.55, 0.34, 0.96, 1}, "/nonexistent"});
        // A margin of 16 on both sides takes 32 off the width and the height.
        const Rect margins{16, 16, widget.scene.canvas.width - 32, widget.scene.canvas.height - 32};
        walk(widget.content(), [&](const InspectedNode& n) { EXPECT_TRUE(inside(n.frame, margins)) << n.role << " " << n.text; });
        // The background still covers the whole canvas.
        const RasterImage image = render(widget.scene, widget.laidOut).value();
        // The top byte of a pixel is its alpha, so 255 means opaque.
        EXPECT_TRUE(std::all_of(image.pixels.begin(), image.pixels.end(), [](std::uint32_t p) { return p >> 24 == 255; }));
        // Titles draw one line and excerpts their row's limit; a line feed never shows.
        std::map<std::string, std::size_t> limits;
        // The key is the text as drawn, which is how the inspected texts are matched to their
        // limit.
        for (const auto& t : c.tasks) limits[t.title.str()] = 1;
        for (const auto& n : c.notes) {
          // Two lines belong to the small note row of the notes mode, one to the row of the
          // combined mode. The title is written afterwards, so a text that serves as both gets the
          // stricter limit.
          limits[n.excerpt.str()] = mode == Mode::notes ? 2 : 1;
          limits[n.title.str()] = 1;
        }
        for (const InspectedNode* t : texts(widget.content())) {
          EXPECT_FALSE(t->lines.empty()) << t->text;
          for (const std::string& line : t->lines) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << t->text;
          // Texts that match no title or excerpt, such as the header's, have no limit here.
          if (auto limit = limits.find(t->text); limit != limits.end()) {
            EXPECT_LE(t->lines.size(), limit->second) << t->text;
          }
        }
        // A row that is shown is whole: a note's link holds its title, its excerpt unless empty, and its date.
        std::size_t rows = 0;
        walk(widget.content(), [&](const InspectedNode& n) {
          if (n.role != "link") return;
          ++rows;
          const auto inRow = texts(n);
          for (const auto& x : c.notes) {
            // The title is a row's first text, which is how a link is matched to its note; to-do
            // rows are skipped because their title matches none.
            if (x.title == inRow.at(0)->text) {
              EXPECT_EQ(inRow.size(), x.excerpt.empty() ? 2u : 3u) << x.title;
            }
          }
        });
        // Without to-dos the tasks mode shows its empty state, which has no rows to ask for. That
        // applies to the first case, which has notes alone.
        if (mode != Mode::tasks || !c.tasks.empty()) {
          EXPECT_GE(rows, 1u);
        }
      }
    }
  }
}

TEST(WidgetFitting, TwoLongExcerptNotesKeepTheHeaderAtTheMarginAndOneWholeRow) {
  VondrelWidgetSnapshot snapshot{1, "2025-03-14T08:30:00Z", "de", {}, std::vector{note("Einkauf", longExcerpt), note("Urlaub", longExcerpt)}};
  const VondrelNotesWidgetView view{{now, snapshot}, Mode::notes, {0.55, 0.34, 0.96, 1}, "/nonexistent"};
  const Scene scene = view.body();
  const LayoutResult laidOut = layout(scene);
  EXPECT_GE(laidOut.frameOf("logo")->y, 16);
  std::size_t rows = 0;
  // The comparison adds 0 or 1, so this counts the nodes with the tag. Of the two notes one must
  // fit whole and the other be left out.
  for (const PlacedNode& placed : laidOut.nodes) rows += placed.node->tag == "smallNoteRow";
  EXPECT_EQ(rows, 1u);
}

TEST(WidgetFitting, EveryScriptDrawsRealGlyphsAndEmojiInColour) {
  struct Case {
    const char* title;
    bool colour;
  };
  for (const Case& c : {Case{"📝 Emoji ✅ und 漢字", true}, Case{"漢字とひらがな", false}, Case{"مرحبا بالعالم", false},
                        Case{"שלום עולם", false}}) {
    for (const Mode mode : {Mode::tasks, Mode::combined}) {
      SCOPED_TRACE(c.title);
      VondrelWidgetSnapshot snapshot{1, "2025-03-14T08:30:00Z", "de", {task(c.title)}, std::vector{note(c.title, c.title)}};
      const Inspected widget({{now, snapshot}, mode, {0.55, 0.34, 0.96, 1}, "/nonexistent"}, 2);
      // This starts at the root, so the header's texts are checked along with the rows.
      for (const InspectedNode* t : texts(widget.root)) EXPECT_EQ(t->unknownGlyphs, 0) << t->text;
      const RasterImage image = render(widget.scene, widget.laidOut).value();
      const Rect title = widget.laidOut.frameOf("title").value();
      int mostChroma = 0;
      // Frames are in points and the image was drawn at scale 2, hence the doubling of both edges.
      for (int y = static_cast<int>(title.y * 2); y < static_cast<int>((title.y + title.height) * 2); ++y) {
        for (int x = static_cast<int>(title.x * 2); x < static_cast<int>((title.x + title.width) * 2); ++x) {
          const std::uint32_t p = image.pixels.at(static_cast<std::size_t>(y * image.width + x));
          const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
          // The spread between the strongest and weakest channel measures colour: white or grey
          // gives 0, pure red 255.
          mostChroma = std::max(mostChroma, std::max({r, g, b}) - std::min({r, g, b}));
        }
      }
      // Comparing the two booleans tests both directions: emoji must bring a spread above 100, and
      // a title without them must stay at or below it.
      EXPECT_EQ(mostChroma > 100, c.colour) << mostChroma;
    }
  }
}

}  // namespace
}  // namespace vondrel
