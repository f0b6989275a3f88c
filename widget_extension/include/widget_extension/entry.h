// What a widget draws: one timeline entry, and the fixed mode of the widget drawing it.
#pragma once

#include <chrono>

#include "widget_store/records.h"

namespace vondrel {

// Which lists a widget shows; each widget passes its fixed mode to the shared view.
enum class VondrelNotesWidgetMode { tasks, notes, combined };

// Whether the snapshot could be read. A missing snapshot is `available` (the empty snapshot);
// the other two draw a state of their own instead of an empty list.
enum class VondrelNotesAvailability {
  available,
  locked,      // a snapshot exists but its key is out of reach: locked, unreadable or foreign
  unreadable,  // the snapshot file itself is damaged
};

// One timeline entry: the moment it was built and the snapshot read then (or the empty snapshot).
struct VondrelNotesEntry {
  std::chrono::system_clock::time_point date;
  VondrelWidgetSnapshot snapshot;
  VondrelNotesAvailability availability = VondrelNotesAvailability::available;

  bool operator==(const VondrelNotesEntry&) const = default;
};

}  // namespace vondrel
