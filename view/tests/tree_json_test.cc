/*
 * Checks the JSON that inspect produces for a scene and its layout. Each test builds a scene with
 * sceneOf, runs layout on it and passes both to inspect, so the expected coordinates are those of
 * the layout in points. One test compares the entire output, the other searches it for the lines
 * of public and private texts.
 */
#include "view/tree_json.h"

#include <gtest/gtest.h>

#include <string>

#include "view/layout.h"
#include "view/node.h"

namespace vondrel::view {
namespace {

// The margins of 10 leave an area of 80 × 30 at (10, 10) on the default canvas. The background
// ignores them and is listed before the content at the full canvas size.
Scene sceneOf(Node content, bool redacted = false, Size canvas = {100, 50}) {
  Scene scene;
  scene.canvas = canvas;
  scene.contentMargins = EdgeInsets::all(10);
  scene.redacted = redacted;
  scene.background = fill(Shape::rectangle(), Color::black());
  scene.content = std::move(content);
  return scene;
}

TEST(Inspect, ModifiersGiveWayToWhatTheyWrapAndLeftOutNodesDoNotAppear) {
  // A row of 80 × 20 inside the margins: a button, a spacer, a padded link; the stack below it
  // has no room for its second child.
  const Scene scene = sceneOf(
      vstack(Alignment::leading(), 0,
             {hstack(Alignment::center(), 0,
                     {fill(Shape::circle(), Color::white()).frame(20, 20).button("complete:7", "Mark as completed"),
                      spacer(),
                      fill(Shape::rectangle(), Color::white()).frame(16, 16).padding(2).foreground(Color::white()).link("demo://7")}),
              fill(Shape::rectangle(), Color::white()).frame(10, 10).background(fill(Shape::rectangle(), Color::black())),
              fill(Shape::rectangle(), Color::white()).frame(80, 20)})
          .omittingOverflow());
  // The row takes 20 of the 30 points of height and the small square the other 10; the last
  // rectangle would need 50 in total and is dropped. In the row, the button and the link take 20
  // each, which leaves 40 for the spacer.
  const LayoutResult laid = layout(scene);
  // The comparison is exact, so key order and the escaped slashes count. The link's shape sits at
  // (72, 12) because of its padding of 2, and the square's background comes before the square, in
  // the same place.
  EXPECT_EQ(inspect(scene, laid),
            R"({"role":"widget","x":0,"y":0,"width":100,"height":50,"children":[)"
            R"({"role":"shape","x":0,"y":0,"width":100,"height":50},)"
            R"({"role":"stack","x":10,"y":10,"width":80,"height":30,"children":[)"
            R"({"role":"stack","x":10,"y":10,"width":80,"height":20,"children":[)"
            R"({"role":"button","x":10,"y":10,"width":20,"height":20,"action":"complete:7","label":"Mark as completed","children":[)"
            R"({"role":"shape","x":10,"y":10,"width":20,"height":20}]},)"
            R"({"role":"spacer","x":30,"y":20,"width":40,"height":0},)"
            R"({"role":"link","x":70,"y":10,"width":20,"height":20,"url":"demo:\/\/7","children":[)"
            R"({"role":"shape","x":72,"y":12,"width":16,"height":16}]}]},)"
            R"({"role":"shape","x":10,"y":30,"width":10,"height":10},)"
            R"({"role":"shape","x":10,"y":30,"width":10,"height":10}]}]})");
}

TEST(Inspect, TextsShowTheirLinesUnlessPrivateInARedactedScene) {
  TextNode excerpt;
  excerpt.text = "eins\nzwei\ndrei";
  excerpt.font = Font::system(10);
  excerpt.lineLimit = 2;
  for (bool redacted : {false, true}) {
    const Scene scene = sceneOf(vstack(Alignment::leading(), 0, {text(excerpt).privacySensitive(), text("Public", Font::system(10))}), redacted, {100, 80});
    const LayoutResult laid = layout(scene);
    const std::string json = inspect(scene, laid);
    EXPECT_NE(json.find(R"("text":"Public","lines":["Public"],"truncated":false,"unknownGlyphs":0)"), std::string::npos) << json;
    const bool shown = json.find(R"("text":"eins\nzwei\ndrei","lines":["eins","zwei…"],"truncated":true,"unknownGlyphs":0)") != std::string::npos;
    // Three lines against a limit of two: the second line gets the ellipsis and the text counts as
    // truncated.
    EXPECT_EQ(shown, !redacted) << json;
    // Looks for the word alone, so a private text that leaked in some other form would also be
    // caught.
    EXPECT_EQ(json.find("eins") == std::string::npos, redacted) << json;
  }
}

}  // namespace
}  // namespace vondrel::view
