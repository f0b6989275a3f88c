/*
 * Checks that the families and weights chosen by fontFace() lead to the expected installed fonts.
 * Each case loads a font through Pango and compares the family and weight it reports, so the test
 * needs Inter and Quicksand where fontconfig can find them.
 */
#include <gtest/gtest.h>

#include <pango/pangocairo.h>

#include <string>

#include "text_pango.h"

namespace vondrel::view {
namespace {

// The face fontconfig actually opens for a font, as "Family Style" from the font file itself.
std::string loadedFace(const Font& font) {
  FontFace face = fontFace(font);
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  PangoFontDescription* description = pango_font_description_new();
  pango_font_description_set_family(description, face.family);
  pango_font_description_set_weight(description, face.weight);
  pango_font_description_set_absolute_size(description, 12 * PANGO_SCALE);
  PangoFont* loaded = pango_context_load_font(context, description);
  std::string result;
  // With no font loaded the result stays empty and matches no expected face.
  if (loaded != nullptr) {
    PangoFontDescription* actual = pango_font_describe(loaded);
    // The family string belongs to the description, so it is copied before that is freed.
    result = std::string(pango_font_description_get_family(actual)) + " " +
             std::to_string(static_cast<int>(pango_font_description_get_weight(actual)));
    pango_font_description_free(actual);
    g_object_unref(loaded);
  }
  pango_font_description_free(description);
  g_object_unref(context);
  return result;
}

TEST(Fonts, EachDesignAndWeightOpensTheIntendedFace) {
  struct Case {
    Font font;
    const char* face;
  };
  // Light and Medium are requested at normal weight from their own families, yet report their real
  // 300 and 500. Rounded semibold has no face of its own: 600 is past the 550 limit and gets Bold,
  // 700.
  for (const Case& c : {
           Case{Font::system(12, weight::regular), "Inter 400"},
           Case{Font::system(12, weight::medium), "Inter 500"},
           Case{Font::system(12, weight::semibold), "Inter 600"},
           Case{Font::system(12, weight::bold), "Inter 700"},
           Case{Font::system(12, weight::light, FontDesign::rounded), "Quicksand Light 300"},
           Case{Font::system(12, weight::regular, FontDesign::rounded), "Quicksand 400"},
           Case{Font::system(12, weight::medium, FontDesign::rounded), "Quicksand Medium 500"},
           Case{Font::system(12, weight::semibold, FontDesign::rounded), "Quicksand 700"},
           Case{Font::system(12, weight::bold, FontDesign::rounded), "Quicksand 700"},
       }) {
    EXPECT_EQ(loadedFace(c.font), c.face) << c.font.weight;
  }
}

}  // namespace
}  // namespace vondrel::view
