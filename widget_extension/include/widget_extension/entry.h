// What a widget draws: one timeline entry, and the fixed mode of the widget drawing it.
#pragma once

#include <chrono>

#include "widget_store/records.h"

namespace vondrel {

// Which lists a widget shows; each widget passes its fixed mode to the shared view.
enum class VondrelNotesWidgetMode { tasks, notes, combined };

// One timeline entry: the moment it was built and the snapshot read then (or the empty snapshot).
struct VondrelNotesEntry {
  std::chrono::system_clock::time_point date;
  VondrelWidgetSnapshot snapshot;

  bool operator==(const VondrelNotesEntry&) const = default;
};

}  // namespace vondrel
