// What passes between the widget host and the widget extension: sizes, the context of a content
// request, and the timeline the provider answers with.
#pragma once

#include <chrono>
#include <vector>

#include "widget_extension/entry.h"

namespace vondrel {

// The sizes at which a widget can be placed.
enum class WidgetFamily { systemSmall, systemMedium };

// What the host says about a content request. The provider does not read it.
struct TimelineContext {
  WidgetFamily family = WidgetFamily::systemSmall;
  bool isPreview = false;
};

// When the host asks for the next timeline: at or after `date` (or earlier on a reload request).
struct TimelineReloadPolicy {
  enum class Kind { after };

  Kind kind = Kind::after;
  std::chrono::system_clock::time_point date;

  static TimelineReloadPolicy after(std::chrono::system_clock::time_point date) { return {Kind::after, date}; }
  bool operator==(const TimelineReloadPolicy&) const = default;
};

struct Timeline {
  std::vector<VondrelNotesEntry> entries;
  TimelineReloadPolicy policy;
};

}  // namespace vondrel
