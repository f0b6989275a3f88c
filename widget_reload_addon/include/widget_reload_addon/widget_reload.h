// The reload addon's action for native callers: ask the widget host to redraw every widget of the
// application. Both functions are exported by VondrelNotesWidgetReload.node.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Asks for a reload of every widget kind, in the order tasks, notes, combined, and returns
// without waiting for the widgets. Reports nothing; without a widget host it does nothing.
__attribute__((visibility("default"))) void vondrel_notes_reload_widget(void);

#ifdef __cplusplus
}

// The routine behind vondrel_notes_reload_widget, for C++ callers.
__attribute__((visibility("default"))) void vondrelNotesReloadWidget() noexcept;
#endif
