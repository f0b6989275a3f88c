// The one view that draws every widget: a header with logo, title and counter over a dark
// gradient, then the first to-dos, the first notes, or both side by side. Built as a tree of the
// view toolkit; the widget host lays it out, draws it and hit-tests it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "intents/complete_task_intent.h"
#include "view/layout.h"
#include "view/node.h"
#include "widget_extension/entry.h"
#include "widget_extension/timeline.h"

namespace vondrel {

// Where the widget host keeps its resources: the data folder "share/vondrel-notes" of the prefix
// (or build tree) whose program folder "libexec/vondrel-notes" holds the running executable.
std::filesystem::path hostResourceDirectory();

// Points of each widget size, and the content margins every widget keeps.
view::Size widgetSize(WidgetFamily family);
inline constexpr double widgetContentMargin = 16;
// The size each mode is placed at: to-dos and notes small, both together medium.
WidgetFamily widgetFamily(VondrelNotesWidgetMode mode);

// The id with every byte outside the characters allowed in a URL path (ASCII letters and digits
// and "!$&'()*+,-./:=@_~") written as "%" and two upper-case hexadecimal digits.
std::string percentEncodePath(std::string_view id);

// One look of the widgets: the desktop's colour scheme, and whether it asks for high contrast.
struct VondrelNotesLook {
  bool dark = true;
  bool highContrast = false;
  bool operator==(const VondrelNotesLook&) const = default;
};

// The colours a look draws with. The dark look is the specified palette; the light one is made
// from it; in both high-contrast looks every text stands at 7:1 or more against what lies
// behind it.
struct VondrelNotesPalette {
  view::Color backgroundFrom;  // the gradient's top-leading corner
  view::Color backgroundTo;    // its bottom-trailing corner
  double glowOpacity = 0.2;    // of the accent
  view::Color foreground;      // primary texts and symbols
  view::Paint secondary;       // secondary texts
  view::Paint tertiary;        // tertiary texts (note dates, chevrons)
  view::Color ink;             // what row fills, outlines and the divider are drawn in, thinly
  double fillScale = 1;        // multiplies those fills' opacities
  view::Color openOutline;     // a checkbox not done
  view::Color done;            // a done to-do's box, title and strike
  view::Color checkmark;       // the check mark on a done box
  view::Color overdue;         // an overdue due text
  view::Color accentText;      // counts in the accent

  view::Color fill(double opacity) const { return ink.withOpacity(std::min(1.0, opacity * fillScale)); }
  static VondrelNotesPalette of(VondrelNotesLook look, view::Color accent);
};

struct VondrelNotesWidgetView {
  VondrelNotesEntry entry;
  VondrelNotesWidgetMode mode = VondrelNotesWidgetMode::tasks;
  // The violet of every widget.
  view::Color accent{0.55, 0.34, 0.96, 1};
  // Where the logo "icon.png" is looked up.
  std::filesystem::path resourceDirectory = hostResourceDirectory();
  VondrelNotesLook look = {};
  // Buttons are named without the to-do's title (as `body` does for a redacted drawing).
  bool redactedNames = false;

  static constexpr std::size_t visibleRowLimit = 2;

  bool englishMode() const;
  // The counter as a screen reader says it ("2 ToDos", "4 items"); empty when there is none.
  std::string counterDescription() const;
  VondrelNotesPalette palette() const;
  std::span<const VondrelWidgetTask> visibleTasks() const;
  std::span<const VondrelWidgetNote> visibleNotes() const;
  std::size_t taskCount() const;
  std::size_t noteCount() const;
  // The decoded logo, or none when the resource is missing or not an image.
  std::shared_ptr<const view::RasterImage> logoImage() const;

  // The whole widget: the background over the whole canvas and the content inside the margins.
  view::Scene body(int scale = 1, bool redacted = false) const;
  view::Node background() const;
  view::Node content() const;

  view::Node header() const;
  view::Node emptyState() const;
  // The locked or unreadable state: what went wrong and that opening the application mends it;
  // a press opens the application.
  view::Node unavailableState() const;
  view::Node notesEmptyState() const;
  view::Node smallContent() const;
  view::Node smallNotesContent() const;
  view::Node mediumContent() const;
  view::Node sectionTitle(std::string_view title, std::size_t count) const;
  view::Node compactEmpty(std::string_view text, std::string_view icon) const;

  view::Node taskRow(const VondrelWidgetTask& task) const;
  view::Node mediumTaskRow(const VondrelWidgetTask& task) const;
  view::Node smallNoteRow(const VondrelWidgetNote& note) const;
  view::Node noteRow(const VondrelWidgetNote& note) const;

  static std::string taskURL(const VondrelWidgetTask& task);
  static std::string noteURL(const VondrelWidgetNote& note);
};

}  // namespace vondrel
