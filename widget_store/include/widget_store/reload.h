// Asking the widget host to redraw every widget of the application.
#pragma once

#include "platform/widget_reloader.h"
#include "widget_store/constants.h"

namespace vondrel {

// One reload request per kind of `widgetKinds`, in its order; returns without waiting.
inline void reloadAllWidgetKinds(platform::WidgetReloader& reloader) {
  reloader.reloadTimelines(std::span<const std::string_view>(VondrelWidgetConstants::widgetKinds));
}

}  // namespace vondrel
