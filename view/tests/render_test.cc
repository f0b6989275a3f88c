/*
 * Draws small scenes into raster images and checks the resulting pixels, mostly at scales 1 and 2
 * with positions given in points. Simple cases go through draw, which builds a Scene and renders
 * it. Tests that need a node's frame call layout themselves and hand the result to render, so that
 * frame and pixels come from the same layout. Reads go through pixelAt, which undoes the
 * premultiplied alpha before colours are compared. A scene without a background stays transparent
 * where nothing is drawn, so many checks read alpha to tell drawn from empty.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "test_card.h"
#include "view/layout.h"
#include "view/render.h"

namespace vondrel::view {
namespace {

struct Pixel {
  int r, g, b, a;  // unpremultiplied, 0 to 255
};

// Pixels are stored row by row, one 32-bit value each, with alpha in the top byte and red, green
// and blue below it, already multiplied by alpha. An index past the end throws, but an x beyond
// the width lands in the next row, so callers must keep x in range.
Pixel pixelAt(const RasterImage& image, int x, int y) {
  std::uint32_t v = image.pixels.at(static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x));
  int a = static_cast<int>(v >> 24);
  auto channel = [&](int shift) {
    int c = static_cast<int>((v >> shift) & 0xFF);
    // Divides by alpha, rounding to nearest: a stored 64 at alpha 128 gives (16320 + 64) / 128 =
    // 128. Alpha 0 has no colour to recover and would divide by zero. The cap keeps a channel that
    // is larger than its alpha within 255.
    return a == 0 ? 0 : std::min(255, (c * 255 + a / 2) / a);
  };
  return {channel(16), channel(8), channel(0), a};
}

// The pixel under a point, in points.
Pixel at(const RasterImage& image, int scale, double x, double y) {
  // The cast truncates, which picks the pixel containing the point: 10.2 is pixel 10 at scale 1
  // and pixel 20 at scale 2.
  return pixelAt(image, static_cast<int>(x * scale), static_cast<int>(y * scale));
}

// The tolerance is in steps of 255 and absorbs the rounding of multiplying by alpha and dividing
// back. Opacity is compared too, so a faint red does not pass for an opaque one.
void expectColor(Pixel p, Color c, int tolerance = 2) {
  EXPECT_NEAR(p.r, c.red * 255, tolerance);
  EXPECT_NEAR(p.g, c.green * 255, tolerance);
  EXPECT_NEAR(p.b, c.blue * 255, tolerance);
  EXPECT_NEAR(p.a, c.opacity * 255, tolerance);
}

// A fatal assertion needs a function returning void, so a failed render is only recorded here and
// an empty image goes back to the caller, whose first pixel read then throws.
RasterImage draw(Node content, Size canvas, int scale, bool redacted = false, std::optional<Node> background = std::nullopt) {
  Scene scene;
  scene.canvas = canvas;
  scene.scale = scale;
  scene.redacted = redacted;
  scene.background = std::move(background);
  scene.content = std::move(content);
  auto image = render(scene);
  EXPECT_TRUE(image.has_value());
  return image.value_or(RasterImage{});
}

const Color red{1, 0, 0, 1};
const Color blue{0, 0, 1, 1};

TEST(Render, FillsShowTheirColourInsideTheShapeOnly) {
  struct Case {
    Shape shape;
    bool cornerEmpty;
  };
  // Each shape is 40 × 20 at (10, 10) on a 60 × 40 canvas.
  for (int scale : {1, 2}) {
    for (Case c : {Case{Shape::rectangle(), false}, Case{Shape::roundedRectangle(6), true},
                   Case{Shape::capsule(), true}, Case{Shape::circle(), true}}) {
      RasterImage image = draw(fill(c.shape, red).frame(40, 20), {60, 40}, scale);
      expectColor(at(image, scale, 30, 20), red);
      // Exact values work because the frame's edges fall on pixel boundaries and the corner pixel
      // lies fully outside the curves. With radius 6 the arc's centre is (16, 16), and even the
      // pixel's nearest point, (11, 11), is about 7.1 away.
      EXPECT_EQ(at(image, scale, 10.2, 10.2).a, c.cornerEmpty ? 0 : 255) << static_cast<int>(c.shape.kind);
      EXPECT_EQ(at(image, scale, 5, 20).a, 0);
    }
  }
}

TEST(Render, PaintsResolveAgainstTheInheritedForeground) {
  struct Case {
    Paint paint;
    Color expected;
  };
  const Color white = Color::white();
  for (const Case& c : {Case{Paint{}, white}, Case{Level::primary, white},
                        Case{Level::secondary, white.withOpacity(secondaryOpacity)},
                        Case{Level::tertiary, white.withOpacity(tertiaryOpacity)}, Case{blue, blue}}) {
    // An empty paint takes the foreground set around the shape, a level takes it with reduced
    // opacity, and a plain colour ignores it. Since colours are compared unpremultiplied, the
    // levels differ from white in alpha alone.
    RasterImage image = draw(fill(Shape::rectangle(), c.paint).frame(20, 20).foreground(white), {20, 20}, 1);
    expectColor(pixelAt(image, 10, 10), c.expected);
  }
}

TEST(Render, StrokeColoursTheEdgeAndNotTheInside) {
  for (int scale : {1, 2}) {
    RasterImage image = draw(stroke(Shape::roundedRectangle(4), blue, 2).frame(40, 40), {60, 60}, scale);
    // The frame spans 10 to 50 on both axes, so these two probes hit its outermost pixels, halfway
    // along the sides and away from the rounded corners. The probe at 13 is already further in
    // than the line width of 2.
    expectColor(at(image, scale, 10.2, 30), blue, 3);   // left edge
    expectColor(at(image, scale, 30, 49.6), blue, 3);   // bottom edge
    EXPECT_EQ(at(image, scale, 30, 30).a, 0);           // inside
    EXPECT_EQ(at(image, scale, 13, 30).a, 0);           // just inside the line
  }
}

TEST(Render, LinearGradientRunsBetweenItsCorners) {
  for (int scale : {1, 2}) {
    RasterImage image = draw(fill(Shape::rectangle(), LinearGradient{red, blue}), {100, 60}, scale);
    Pixel first = at(image, scale, 0, 0);
    // Addressed in pixels, because the point (100, 60) would fall just outside the image.
    Pixel last = pixelAt(image, image.width - 1, image.height - 1);
    EXPECT_GE(first.r, 250);
    EXPECT_LE(first.b, 5);
    EXPECT_LE(last.r, 5);
    EXPECT_GE(last.b, 250);
    // Halfway along the diagonal each end colour contributes half, 127.5 of 255.
    Pixel middle = at(image, scale, 50, 30);
    EXPECT_NEAR(middle.r, 128, 4);
    EXPECT_NEAR(middle.b, 128, 4);
  }
}

TEST(Render, BlurFallsOffSmoothlyFromTheShape) {
  const Color white = Color::white();
  for (int scale : {1, 2}) {
    Node blurred = shape(ShapeNode{Shape::circle(), white, true, std::nullopt, 1, 16}).frame(40, 40);
    // The opaque black behind the white circle keeps alpha at 255, so the red channel alone
    // measures how much of the blur reaches a pixel.
    RasterImage image = draw(std::move(blurred), {100, 100}, scale, false, fill(Shape::rectangle(), Color::black()));
    // The circle spans 30..70 around the centre (50, 50).
    int centre = at(image, scale, 50, 50).r;
    int edge = at(image, scale, 70, 50).r;
    int outside = at(image, scale, 76, 50).r;
    EXPECT_GT(centre, 200);
    EXPECT_LT(edge, centre - 40);
    EXPECT_GT(edge, 60);
    EXPECT_GT(outside, 5);
    EXPECT_LT(outside, edge);
    EXPECT_EQ(at(image, scale, 99, 50).r, 0);
    // No hard edge: neighbouring pixels along the radius differ by little, and never increase outward.
    int previous = centre;
    for (int x = 50 * scale; x < 100 * scale; ++x) {
      int value = pixelAt(image, x, 50 * scale).r;
      // Pixels at scale 2 are half as wide, so the allowed step shrinks from 18 to 10. The walk
      // starts on the centre pixel itself, which makes the first difference 0, and the check below
      // allows one step of rounding noise.
      EXPECT_LE(std::abs(value - previous), 16 / scale + 2) << x;
      EXPECT_LE(value, previous + 1) << x;
      previous = value;
    }
  }
}

TEST(Render, ShadowAndClip) {
  const Color white = Color::white();
  // Clipping comes before the shadow, so the shadow is cast by the circle and not by the square.
  // The circle spans 10 to 30; moved down by 6, its shadow spans 16 to 36 before blurring, which
  // puts the probe at 31.5 below the logo but still in the shadow.
  Node logo = fill(Shape::rectangle(), white).frame(20, 20).clipped(Shape::circle()).shadow(red, 4, 0, 6);
  RasterImage image = draw(std::move(logo), {40, 40}, 2, false, fill(Shape::rectangle(), Color::black()));
  expectColor(at(image, 2, 20, 20), white);
  EXPECT_EQ(at(image, 2, 11, 11).r, 0);          // clipped corner: no content, shadow is round too
  Pixel below = at(image, 2, 20, 31.5);           // under the circle's bottom edge
  EXPECT_GT(below.r, 40);
  EXPECT_LT(below.g, 5);
  EXPECT_EQ(at(image, 2, 20, 4).r, 0);           // the shadow is moved down, not up
}

// Whether some pixel row inside the frame is lit across nearly its whole width.
bool hasLineAcross(const RasterImage& image, Rect frame, int scale) {
  for (int y = static_cast<int>(frame.y * scale); y < static_cast<int>((frame.y + frame.height) * scale); ++y) {
    int lit = 0, total = 0;
    // Two pixels are skipped at either end, where a line may start late or fade out. A frame 60
    // pixels wide leaves 56, of which 50 must be lit.
    for (int x = static_cast<int>(frame.x * scale) + 2; x < static_cast<int>((frame.x + frame.width) * scale) - 2; ++x) {
      ++total;
      if (pixelAt(image, x, y).a > 100) ++lit;
    }
    // Without the check on total, a frame too narrow to leave a pixel would count as crossed,
    // since 0 >= 0.
    if (total > 0 && lit >= total * 9 / 10) return true;
  }
  return false;
}

TEST(Render, StrikethroughOnlyWhenAsked) {
  for (int scale : {1, 2}) {
    for (bool struck : {false, true}) {
      TextNode t;
      // Narrow letters with gaps between them leave much of each row empty, so the glyphs alone
      // should not look like a line.
      t.text = "ii ii ii ii";
      t.font = Font::system(14, weight::semibold, FontDesign::rounded);
      t.color = Color::white();
      if (struck) t.strikethrough = Color::white();
      Scene scene;
      scene.canvas = {120, 30};
      scene.scale = scale;
      scene.content = text(t).tagged("text");
      LayoutResult laid = layout(scene);
      auto image = render(scene, laid);
      ASSERT_TRUE(image);
      EXPECT_EQ(hasLineAcross(*image, *laid.frameOf("text"), scale), struck) << scale;
    }
  }
}

TEST(Render, EveryScriptDrawsRealGlyphsAndEmojiInColour) {
  struct Case {
    const char* text;
    bool colour;  // an emoji: some pixel is far from grey
  };
  for (const Case& c : {Case{"📝 Emoji ✅", true}, Case{"漢字とかな", false}, Case{"مرحبا بالعالم", false},
                        Case{"שלום עולם", false}, Case{"e\u0301 a\u0308 n\u0303", false}}) {
    for (FontDesign design : {FontDesign::rounded, FontDesign::standard}) {
      Scene scene;
      scene.canvas = {200, 30};
      scene.scale = 2;
      scene.content = text(c.text, Font::system(13, weight::semibold, design), Color::white()).tagged("text");
      LayoutResult laid = layout(scene);
      const PlacedNode* placed = laid.find(*laid.nodes.at(0).node);
      ASSERT_TRUE(placed && placed->text);
      // Counts characters for which no font had a glyph; a drawn placeholder box would otherwise
      // pass as text in the pixel checks.
      EXPECT_EQ(textLines(*placed->text).unknownGlyphs, 0) << c.text;
      RasterImage image = render(scene, laid).value();
      int mostChroma = 0;
      for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        Pixel p = pixelAt(image, static_cast<int>(i % static_cast<std::size_t>(image.width)),
                          static_cast<int>(i / static_cast<std::size_t>(image.width)));
        // The spread between the strongest and weakest channel is 0 for white or grey and 215 for
        // a pixel such as (255, 200, 40). Fainter pixels are skipped because dividing by a small
        // alpha magnifies rounding into false colour.
        if (p.a > 200) mostChroma = std::max(mostChroma, std::max({p.r, p.g, p.b}) - std::min({p.r, p.g, p.b}));
      }
      EXPECT_EQ(mostChroma > 100, c.colour) << c.text << " chroma " << mostChroma;
    }
  }
}

TEST(Render, RedactionHidesPrivateTextOnly) {
  for (int scale : {1, 2}) {
    for (bool redacted : {false, true}) {
      Scene scene;
      scene.canvas = {160, 50};
      scene.scale = scale;
      scene.redacted = redacted;
      scene.content = vstack(Alignment::leading(), 4,
                             {text("Secret title here", Font::system(13, weight::bold), Color::white()).privacySensitive().tagged("private"),
                              text("Public line", Font::system(13, weight::bold), Color::white()).tagged("public")});
      LayoutResult laid = layout(scene);
      auto image = render(scene, laid);
      ASSERT_TRUE(image);
      // Returns the highest alpha in a frame and the number of pixels that are not empty. The
      // first tells solid text from a faint bar, the second shows that something was drawn at all.
      auto maxAlpha = [&](Rect f) {
        int most = 0, lit = 0;
        for (int y = static_cast<int>(f.y * scale); y < static_cast<int>((f.y + f.height) * scale); ++y) {
          for (int x = static_cast<int>(f.x * scale); x < static_cast<int>((f.x + f.width) * scale); ++x) {
            int a = pixelAt(*image, x, y).a;
            most = std::max(most, a);
            if (a > 0) ++lit;
          }
        }
        return std::pair{most, lit};
      };
      auto [privateMost, privateLit] = maxAlpha(*laid.frameOf("private"));
      auto [publicMost, publicLit] = maxAlpha(*laid.frameOf("public"));
      // Checked in both passes, so redaction that spread from the private text to its neighbour
      // would fail here.
      EXPECT_GT(publicMost, 250);
      EXPECT_GT(privateLit, 0);  // the placeholder bar or the text
      if (redacted) {
        // The bar may be no stronger than its opacity, rounded up and with one step to spare: an
        // opacity of 0.3 would allow 77 + 1 = 78.
        EXPECT_LE(privateMost, static_cast<int>(std::ceil(redactionOpacity * 255)) + 1);
      } else {
        EXPECT_GT(privateMost, 250);
      }
    }
  }
}

TEST(Render, EverySymbolDrawsInsideItsFrame) {
  for (const char* name : {"checklist", "checkmark", "checkmark.circle", "checkmark.circle.fill", "note.text", "chevron.right"}) {
    for (int weightValue : {weight::regular, weight::bold}) {
      for (int scale : {1, 2}) {
        Scene scene;
        scene.canvas = {40, 40};
        scene.scale = scale;
        scene.content = symbol(name, 20, weightValue, Color::white()).tagged("symbol");
        LayoutResult laid = layout(scene);
        auto image = render(scene, laid);
        ASSERT_TRUE(image);
        Rect f = *laid.frameOf("symbol");
        int inside = 0, outside = 0;
        for (int y = 0; y < image->height; ++y) {
          for (int x = 0; x < image->width; ++x) {
            if (pixelAt(*image, x, y).a == 0) continue;
            // Pixel x covers x to x + 1 and counts as inside if it touches the frame, so a
            // softened edge on the border is accepted. For a frame from 10 to 30 at scale 1 that
            // means pixels 9 to 30.
            bool in = x + 1 >= f.x * scale && x <= (f.x + f.width) * scale && y + 1 >= f.y * scale && y <= (f.y + f.height) * scale;
            (in ? inside : outside) += 1;
          }
        }
        // Area grows with the square of the scale: more than 20 pixels at scale 1, more than 80 at
        // scale 2.
        EXPECT_GT(inside, 20 * scale * scale) << name;
        EXPECT_EQ(outside, 0) << name;
      }
    }
  }
  // The two-level palette: the disc in the second colour, the check mark in the first.
  SymbolNode filled{"checkmark.circle.fill", 40, weight::medium, {}, std::pair{red, blue}};
  RasterImage image = draw(symbol(filled), {40, 40}, 1);
  expectColor(pixelAt(image, 20, 6), blue, 3);
  Pixel check = pixelAt(image, 17, 26);  // on the check mark's lower corner
  EXPECT_GT(check.r, 200);
}

TEST(Render, PngRoundTripAndCanvasChecks) {
  for (int scale : {1, 2}) {
    auto image = render(testCard(scale));
    ASSERT_TRUE(image) << scale;
    EXPECT_EQ(image->width, 360 * scale);
    auto png = encodePng(*image);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->substr(1, 3), "PNG");
    auto back = decodePng(*png);
    ASSERT_TRUE(back);
    // Opaque pixels must survive exactly, since dividing by an alpha of 255 changes nothing.
    EXPECT_EQ(back->pixels, image->pixels);
    // Byte 25 of a PNG is the colour type: 8 bytes of signature, 8 of chunk length and name, 8 of
    // width and height, then the bit depth. Type 2 is RGB and type 6, expected further down, is
    // RGB with alpha.
    EXPECT_EQ(static_cast<int>((*png)[25]), 2) << "an opaque image is written as RGB";
  }
  // Translucent pixels keep their alpha and, unpremultiplied and back, their colour within one step.
  const RasterImage translucent = draw(fill(Shape::circle(), Color{0.2, 0.6, 0.9, 0.4}).frame(30, 30), {40, 40}, 2);
  const std::string png = encodePng(translucent).value();
  EXPECT_EQ(static_cast<int>(png[25]), 6);
  const RasterImage back = decodePng(png).value();
  ASSERT_EQ(back.pixels.size(), translucent.pixels.size());
  for (std::size_t i = 0; i < back.pixels.size(); ++i) {
    for (int shift : {24, 16, 8, 0}) {
      const int original = static_cast<int>((translucent.pixels[i] >> shift) & 0xFF);
      // The stored values are compared, still multiplied by alpha. At alpha 102 a blue of 92 is
      // written to the file as 230 and comes back as 92; other values may round one step away.
      ASSERT_NEAR(static_cast<int>((back.pixels[i] >> shift) & 0xFF), original, 1) << i;
    }
  }
  EXPECT_EQ(decodePng("not a png").error(), ViewError::notAnImage);
  Scene bad = testCard(3);
  EXPECT_EQ(render(bad).error(), ViewError::invalidCanvas);
  // Starts again from a valid scale, so that the zero width is the only reason left for the error.
  bad = testCard(1);
  bad.canvas = {0, 10};
  EXPECT_EQ(render(bad).error(), ViewError::invalidCanvas);
}

}  // namespace
}  // namespace vondrel::view
