/*
 * Both exports share one routine; being noexcept, it lets no exception reach a C caller.
 */
#include "widget_reload_addon/widget_reload.h"

#include "platform/widget_reloader.h"
#include "widget_store/reload.h"

void vondrelNotesReloadWidget() noexcept {
  vondrel::reloadAllWidgetKinds(vondrel::platform::WidgetReloader::platformDefault());
}

extern "C" void vondrel_notes_reload_widget(void) { vondrelNotesReloadWidget(); }
