// Fixed names of the shared places and of the widget kinds.
#pragma once

#include <array>
#include <string_view>

namespace vondrel::VondrelWidgetConstants {

inline constexpr std::string_view appGroup = "group.com.vondrel.notes";
inline constexpr std::string_view keychainGroup = "Z9KD4HT1WM.com.vondrel.notes.widget";
inline constexpr std::string_view keychainService = "com.vondrel.notes.widget.snapshot";
inline constexpr std::string_view keychainAccount = "snapshot-key";
// The name under which keyrings that list their items show the key.
inline constexpr std::string_view keychainLabel = "Vondrel Notes widget snapshot key";
inline constexpr std::string_view snapshotName = "widget-snapshot.vdenc";
inline constexpr std::string_view commandsDirectory = "widget-commands";
inline constexpr std::string_view testKeyName = "widget-test-key";
inline constexpr std::string_view testDirectoryVariable = "VONDREL_NOTES_WIDGET_DIR";

inline constexpr std::string_view tasksWidgetKind = "VondrelNotesTasksWidget";
inline constexpr std::string_view notesWidgetKind = "VondrelNotesNotesWidget";
inline constexpr std::string_view combinedWidgetKind = "VondrelNotesCombinedWidget";
// Every widget kind, in the order in which reloads walk them.
inline constexpr std::array<std::string_view, 3> widgetKinds = {tasksWidgetKind, notesWidgetKind,
                                                                combinedWidgetKind};

}  // namespace vondrel::VondrelWidgetConstants
