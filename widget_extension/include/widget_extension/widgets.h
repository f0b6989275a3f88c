// The three widgets of the extension and the bundle that declares them to the widget host.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "widget_extension/entry.h"
#include "widget_extension/timeline.h"
#include "widget_store/constants.h"

namespace vondrel {

// What the host reads of one widget. The gallery texts are German whatever the snapshot's
// language. The host gives each configuration its own `VondrelNotesProvider` and draws every
// entry with the widget's `mode`.
struct VondrelNotesWidgetConfiguration {
  std::string kind;
  std::string_view displayName;
  std::string_view description;
  std::vector<WidgetFamily> supportedFamilies;
  VondrelNotesWidgetMode mode;
};

// Open to-dos, small only.
struct VondrelNotesTasksWidget {
  std::string kind{VondrelWidgetConstants::tasksWidgetKind};

  VondrelNotesWidgetConfiguration body() const;
};

// Latest notes, small only.
struct VondrelNotesNotesWidget {
  std::string kind{VondrelWidgetConstants::notesWidgetKind};

  VondrelNotesWidgetConfiguration body() const;
};

// To-dos and notes side by side, medium only.
struct VondrelNotesCombinedWidget {
  std::string kind{VondrelWidgetConstants::combinedWidgetKind};

  VondrelNotesWidgetConfiguration body() const;
};

struct VondrelNotesWidgetBundle {
  using Body = std::tuple<VondrelNotesTasksWidget, VondrelNotesNotesWidget, VondrelNotesCombinedWidget>;

  // The three widgets: to-dos, notes, combined.
  static Body body() { return {}; }
  // Their configurations, in the same order.
  static std::vector<VondrelNotesWidgetConfiguration> configurations();
};

}  // namespace vondrel
