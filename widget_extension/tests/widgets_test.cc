/*
 * Checks the bundle's widget configurations position by position against a table of expected
 * texts, families and modes and against the store's kind list, so reordering either side fails
 * here.
 */
#include "widget_extension/widgets.h"

#include <gtest/gtest.h>

namespace vondrel {
namespace {

TEST(WidgetBundle, DeclaresTheStoresKindsInOrderWithGermanGalleryTextsAndOneFamilyEach) {
  const struct {
    std::string_view displayName;
    std::string_view description;
    WidgetFamily family;
    VondrelNotesWidgetMode mode;
  } expected[] = {
      {"Vondrel Notes \u2013 ToDos", "Offene ToDos direkt auf dem Schreibtisch.", WidgetFamily::systemSmall,
       VondrelNotesWidgetMode::tasks},
      {"Vondrel Notes \u2013 Notizen", "Die neuesten Notizen direkt auf dem Schreibtisch.", WidgetFamily::systemSmall,
       VondrelNotesWidgetMode::notes},
      {"Vondrel Notes \u2013 \u00DCbersicht", "ToDos und Notizen gemeinsam auf dem Schreibtisch.",
       WidgetFamily::systemMedium, VondrelNotesWidgetMode::combined},
  };
  const auto widgets = VondrelNotesWidgetBundle::configurations();
  // An assertion that ends the test, because the loop indexes the store's list by the bundle's
  // size: a longer bundle would read past that list.
  ASSERT_EQ(widgets.size(), VondrelWidgetConstants::widgetKinds.size());
  for (std::size_t i = 0; i < widgets.size(); ++i) {
    SCOPED_TRACE(widgets[i].kind);
    // A reload request addresses a widget by the store's kind string, so they must be the same.
    EXPECT_EQ(widgets[i].kind, VondrelWidgetConstants::widgetKinds[i]);
    EXPECT_EQ(widgets[i].displayName, expected[i].displayName);
    EXPECT_EQ(widgets[i].description, expected[i].description);
    // Compares whole vectors, so a second supported family fails just as a wrong one does.
    EXPECT_EQ(widgets[i].supportedFamilies, std::vector<WidgetFamily>{expected[i].family});
    EXPECT_EQ(widgets[i].mode, expected[i].mode);
  }
  // The loop only compares the bundle with the store's constants; renaming a kind in both would
  // pass there. These literals pin the strings themselves, and the tuple order of body().
  EXPECT_EQ(std::get<0>(VondrelNotesWidgetBundle::body()).kind, "VondrelNotesTasksWidget");
  EXPECT_EQ(std::get<1>(VondrelNotesWidgetBundle::body()).kind, "VondrelNotesNotesWidget");
  EXPECT_EQ(std::get<2>(VondrelNotesWidgetBundle::body()).kind, "VondrelNotesCombinedWidget");
}

}  // namespace
}  // namespace vondrel
