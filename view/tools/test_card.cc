/*
 * Builds a fixed scene that exercises the view toolkit, for drawing and for tests. testCard
 * assembles it from the inside out: row makes the task lines, sampleImage supplies the picture,
 * and the finished parts are moved into a header and two columns. Scale and redaction are only
 * stored in the Scene, so the tree is the same for each combination of them. nodeCount is
 * independent of the card and walks whatever tree it is given.
 */
#include "test_card.h"

#include <memory>

namespace vondrel::view {
namespace {

const Color accent{0.55, 0.34, 0.96, 1};

// Makes a 16 × 16 gradient in memory, so the card needs no image file. Red grows to the right and
// blue downwards.
std::shared_ptr<const RasterImage> sampleImage() {
  auto image = std::make_shared<RasterImage>();
  image->width = 16;
  image->height = 16;
  image->pixels.resize(256);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // 15 * 17 = 255, so the last column and row reach the full value without overflowing their
      // byte. Alpha is 255, which makes the premultiplied and plain values the same.
      std::uint32_t r = static_cast<std::uint32_t>(x * 17), b = static_cast<std::uint32_t>(y * 17);
      image->pixels[static_cast<std::size_t>(y * 16 + x)] = 0xFF000000u | (r << 16) | (0x60u << 8) | b;
    }
  }
  return image;
}

// The id goes into both the box's action and the link of the rest of the row. These two are
// siblings, so completing a task and opening it have separate areas.
Node row(std::string title, bool done, std::string id) {
  Node box = zstack({fill(Shape::roundedRectangle(5), done ? Paint{Color::systemGreen()} : Paint{Color::white().withOpacity(0.045)}),
                     stroke(Shape::roundedRectangle(5), done ? Paint{Color::systemGreen()} : Paint{Color::white().withOpacity(0.42)}, 1.1)});
  // Appended after the fill and the stroke so that it is painted over them.
  if (done) box.children.push_back(symbol("checkmark", 11, weight::bold, Color::white()));
  TextNode t;
  t.text = std::move(title);
  t.font = Font::system(12, weight::semibold, FontDesign::rounded);
  t.lineLimit = 1;
  // An open task sets no colour and so takes the foreground that testCard puts around the whole
  // content.
  if (done) {
    t.color = Color::systemGreen();
    t.strikethrough = Color::systemGreen();
  }
  // Padding comes before the background and the outline, so both surround the padded row and not
  // just its contents. Only the title is marked private; the box and the chevron stay visible when
  // redacted.
  return hstack(Alignment::center(), 8,
                {std::move(box).frame(20, 20).button("complete:" + id),
                 hstack(Alignment::center(), 6,
                        {text(std::move(t)).privacySensitive(), spacer(2),
                         symbol("chevron.right", 8, weight::bold, Level::tertiary)})
                     .link("demo://item/" + id)})
      .padding({6, 9, 6, 9})
      .background(fill(Shape::roundedRectangle(9), Color::white().withOpacity(0.052)))
      .overlay(stroke(Shape::roundedRectangle(9), Color::white().withOpacity(0.075), 0.7));
}

}  // namespace

// The scale is not checked here: testCard(3) builds a scene, and render then refuses it. The
// margins of 14 leave 332 × 202 points for the content.
Scene testCard(int scale, bool redacted) {
  Scene scene;
  scene.canvas = {360, 230};
  scene.contentMargins = EdgeInsets::all(14);
  scene.scale = scale;
  scene.redacted = redacted;
  // The gradient comes first because it is opaque and would hide the glow. The glow is a blurred
  // circle, shifted 90 to the right and 70 up.
  scene.background = zstack({
      fill(Shape::rectangle(), LinearGradient{{0.055, 0.052, 0.072, 1}, {0.085, 0.071, 0.115, 1}}),
      shape(ShapeNode{Shape::circle(), accent.withOpacity(0.2), true, std::nullopt, 1, 54}).frame(190, 190).offset(90, -70),
  });

  Node logo = symbol("checklist", 14, weight::bold, Color::white())
                  .background(fill(Shape::rectangle(), accent))
                  .frame(26, 26)
                  .clipped(Shape::roundedRectangle(7))
                  .shadow(accent.withOpacity(0.5), 8, 0, 2);
  TextNode tracked;
  tracked.text = "12 ITEMS";
  tracked.font = Font::system(9, weight::bold, FontDesign::rounded);
  tracked.color = accent.withOpacity(0.95);
  tracked.tracking = 0.45;
  // The spacer takes the width left over, which pushes the item count to the right end. The
  // badge's padding is applied first, so its capsule and outline enclose the text with room around
  // it.
  Node header = hstack(Alignment::center(), 10,
                       {std::move(logo),
                        vstack(Alignment::leading(), 1,
                               {text("View toolkit", Font::system(14, weight::bold, FontDesign::rounded)),
                                text("Every node type", Font::system(10, weight::medium), Level::secondary)}),
                        spacer(4),
                        text(std::move(tracked))
                            .padding({5, 8, 5, 8})
                            .background(fill(Shape::capsule(), accent.withOpacity(0.13)))
                            .overlay(stroke(Shape::capsule(), accent.withOpacity(0.23), 0.7))});

  TextNode wrapped;
  wrapped.text = "Two lines at most: a longer excerpt that wraps and then ends with an ellipsis when it runs out of room";
  wrapped.font = Font::system(9.5);
  wrapped.color = Level::secondary;
  wrapped.lineLimit = 2;
  // A line break together with a limit of one line, to exercise both the removal of the break and
  // the cut at the end.
  TextNode broken;
  broken.text = "One line\nwith a break removed and cut at the end";
  broken.font = Font::system(9, weight::medium);
  broken.color = Level::tertiary;
  broken.lineLimit = 1;

  // Both columns ask for the full width, so they share what the divider leaves: 332 less 1 for the
  // line and two gaps of 10, which is 311.
  Node left = vstack(Alignment::leading(), 5,
                     {row("Finished task with strike", true, "1"), row("Open task with a rather long title", false, "2"),
                      text(std::move(wrapped)).privacySensitive(), text(std::move(broken))})
                  .fullWidth(Alignment::topLeading());

  // The filled circle appears twice on purpose: once with a pair of colours for disc and check
  // mark, once with a single colour.
  Node symbols = hstack(Alignment::center(), 6,
                        {symbol("checklist", 13), symbol("checkmark", 13, weight::bold),
                         symbol("checkmark.circle", 13, weight::regular, accent),
                         symbol(SymbolNode{"checkmark.circle.fill", 20, weight::medium, {}, std::pair{accent, accent.withOpacity(0.16)}}),
                         symbol("checkmark.circle.fill", 15, weight::medium, Color::systemGreen()),
                         symbol("note.text", 15, weight::medium, accent), symbol("chevron.right", 10, weight::bold)});
  // The red dot lies on the 16-point circle. Centred it would span 5 to 11; the offset moves it to
  // 10 to 16 across and 0 to 6 down, into the upper right corner.
  Node shapes = hstack(Alignment::center(), 6,
                       {fill(Shape::rectangle(), Color::systemRed()).frame(18, 18),
                        fill(Shape::roundedRectangle(6), LinearGradient{accent, Color::systemGreen()}).frame(28, 18),
                        stroke(Shape::capsule(), Color::white(), 1.5).frame(30, 14),
                        fill(Shape::circle(), Color::white().withOpacity(0.8)).frame(16, 16).overlay(
                            fill(Shape::circle(), Color::systemRed()).frame(6, 6).offset(5, -5)),
                        shape(ShapeNode{Shape::circle(), accent, true, std::nullopt, 1, 6}).frame(18, 18),
                        image(sampleImage()).frame(18, 18).clipped(Shape::roundedRectangle(4))});
  Node right = vstack(Alignment::leading(), 7,
                      {text("SYMBOLS", Font::system(8.5, weight::bold, FontDesign::rounded), Level::secondary),
                       std::move(symbols),
                       text("SHAPES", Font::system(8.5, weight::bold, FontDesign::rounded), Level::secondary),
                       std::move(shapes),
                       text("Label", Font::system(9.5, weight::medium, FontDesign::rounded), Level::secondary)
                           .fullWidth(Alignment::center(), 30)
                           .background(fill(Shape::roundedRectangle(6), Color::white().withOpacity(0.05)))})
                   .fullWidth(Alignment::topLeading());

  // The last spacer absorbs the remaining height and so keeps the header and columns at the top.
  // The foreground around everything is the white that unset paints use and that the secondary and
  // tertiary levels fade. The divider has a width but no height of its own.
  scene.content = vstack(Alignment::leading(), 10,
                         {std::move(header),
                          hstack(Alignment::top(), 10,
                                 {std::move(left), fill(Shape::rectangle(), Color::white().withOpacity(0.1)).frame(1, std::nullopt),
                                  std::move(right)}),
                          spacer(0)})
                      .foreground(Color::white());
  return scene;
}

// Counts the node itself and then its children recursively, so a leaf gives 1 and a stack of two
// leaves gives 3.
std::size_t nodeCount(const Node& node) {
  std::size_t count = 1;
  for (const Node& child : node.children) count += nodeCount(child);
  return count;
}

}  // namespace vondrel::view
