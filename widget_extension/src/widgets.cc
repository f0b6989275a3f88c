/*
 * Describes the three desktop widgets as configuration values, each with its kind, German texts,
 * one widget family and a mode, and gathers them into one list for the bundle.
 */
#include "widget_extension/widgets.h"

namespace vondrel {

VondrelNotesWidgetConfiguration VondrelNotesTasksWidget::body() const {
  return {kind, "Vondrel Notes \u2013 ToDos", "Offene ToDos direkt auf dem Schreibtisch.",
          {WidgetFamily::systemSmall}, VondrelNotesWidgetMode::tasks};
}

VondrelNotesWidgetConfiguration VondrelNotesNotesWidget::body() const {
  return {kind, "Vondrel Notes \u2013 Notizen", "Die neuesten Notizen direkt auf dem Schreibtisch.",
          {WidgetFamily::systemSmall}, VondrelNotesWidgetMode::notes};
}

VondrelNotesWidgetConfiguration VondrelNotesCombinedWidget::body() const {
  return {kind, "Vondrel Notes \u2013 \u00DCbersicht", "ToDos und Notizen gemeinsam auf dem Schreibtisch.",
          {WidgetFamily::systemMedium}, VondrelNotesWidgetMode::combined};
}

std::vector<VondrelNotesWidgetConfiguration> VondrelNotesWidgetBundle::configurations() {
  // Unpacks the bundle's body() and calls body() on each widget in turn. The vector keeps the
  // order of that tuple, so a widget added there appears here without a change.
  return std::apply([](const auto&... widget) { return std::vector<VondrelNotesWidgetConfiguration>{widget.body()...}; },
                    body());
}

}  // namespace vondrel
