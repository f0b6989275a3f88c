/*
 * Builds the node tree of a widget from one entry and one look. body sets up the scene from
 * background and content; content picks the unavailable state or the mode's layout, and each of
 * these puts the header above its rows or its empty state. The language comes from the snapshot
 * or, without one, from the locale. Colours come from a palette worked out anew from look and
 * accent wherever it is needed. Only the decoded logo outlives a view: it is kept for the whole
 * process behind a mutex.
 */
#include "widget_extension/view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/program_info.h"
#include "view/render.h"
#include "widget_extension/date_texts.h"
#include "widget_extension/language.h"

namespace vondrel {
namespace {

using namespace view;

// Both prefixes end in a slash, since taskURL and noteURL append the percent-encoded id directly.
constexpr std::string_view taskPrefix = "vondrel-notes://task/";
constexpr std::string_view notePrefix = "vondrel-notes://note/";

// In each pair the English text comes first and the German second; swapping them compiles and
// shows the wrong language.
constexpr LocalizedText subtitleText{"Tasks and notes", "ToDos und Notizen"};
constexpr LocalizedText itemsWord{"ITEMS", "EINTRÄGE"};
constexpr LocalizedText allDone{"All done", "Alles erledigt"};
constexpr LocalizedText noOpenTasks{"No open tasks", "Keine offenen Aufgaben"};
constexpr LocalizedText noNotes{"No notes", "Keine Notizen"};
constexpr LocalizedText createNote{"Create a note in the app", "Erstelle eine Notiz in der App"};
constexpr LocalizedText tasksColumnTitle{"TO-DOS", "TO-DOS"};
constexpr LocalizedText notesColumnTitle{"NOTES", "NOTIZEN"};
// The English text equals noOpenTasks but the German one is shorter, so the two constants cannot
// be merged.
constexpr LocalizedText tasksColumnEmpty{"No open tasks", "Keine offenen ToDos"};
constexpr LocalizedText notesColumnEmpty{"No notes", "Keine Notizen"};
constexpr LocalizedText lockedTitle{"Locked", "Gesperrt"};
// Each line of the explanation is centred on its own.
constexpr LocalizedText lockedLines[] = {{"Open the app", "Öffne die App"}, {"to unlock", "zum Entsperren"}};
constexpr LocalizedText unreadableTitle{"Unreadable", "Nicht lesbar"};
// Must have as many lines as lockedLines: unavailableState picks one of the two arrays with a
// conditional and loops over it, which compiles only while both have the same array type.
constexpr LocalizedText unreadableLines[] = {{"Open the app,", "Öffne die App,"}, {"it writes it anew", "sie schreibt neu"}};
// Where a press on the locked or unreadable state leads: the application itself.
constexpr std::string_view applicationURL = "vondrel-notes://";

using Palette = VondrelNotesPalette;

// A to-do whose completed field is absent counts as open.
bool isDone(const VondrelWidgetTask& task) { return task.completed.value_or(false); }

// What a screen reader says for a to-do's button: what it does, and to which to-do (the title
// left out where private content is hidden).
std::string completeLabel(const VondrelWidgetTask& task, bool english, bool hideTitle) {
  if (hideTitle) return english ? "Mark as completed" : "Als erledigt markieren";
  // The title goes into the name whole, although the row may cut it to one line.
  const std::string title = task.title.str();
  // U+201C opens the English quotation but closes the German one, which opens with U+201E.
  return english ? "Mark \u201C" + title + "\u201D as completed" : "\u201E" + title + "\u201C als erledigt markieren";
}

// Callers that leave out the colour, such as the note title, get a default Paint and rely on the
// foreground that content sets for the whole tree.
Node oneLine(std::string content, Font font, Paint color = {}) {
  TextNode node;
  node.text = std::move(content);
  node.font = font;
  node.color = std::move(color);
  node.lineLimit = 1;
  return text(std::move(node));
}

// A to-do's title: green, struck through and crossed by a bar when done, white otherwise.
Node taskTitle(const Palette& p, const VondrelWidgetTask& task, double size, double barHeight) {
  // The title is drawn in an explicit colour in both states, so the foreground set by content does
  // not decide it.
  TextNode title;
  title.text = task.title;
  title.font = Font::system(size, weight::semibold, FontDesign::rounded);
  title.lineLimit = 1;
  const bool done = isDone(task);
  if (done) title.strikethrough = p.done;
  title.color = done ? p.done : p.foreground;
  Node node = text(std::move(title)).tagged("title");
  // The bar has a fixed height but no width of its own. It is laid over the title before
  // privacySensitive is applied, so that the mark covers title and bar together.
  if (done) node = std::move(node).overlay(fill(Shape::rectangle(), p.done).frame(std::nullopt, barHeight).tagged("doneBar"));
  return std::move(node).privacySensitive();
}

// Layers are stacked from back to front: fill, outline, then the check mark. A done box uses the
// same colour for fill and outline, so openFill matters only while the to-do is open.
Node checkbox(const Palette& p, bool done, double radius, double openFill, double lineWidth, double checkSize, double side) {
  const Shape box = Shape::roundedRectangle(radius);
  std::vector<Node> layers;
  layers.push_back(fill(box, done ? p.done : p.fill(openFill)));
  layers.push_back(stroke(box, done ? p.done : p.openOutline, lineWidth));
  if (done) layers.push_back(symbol("checkmark", checkSize, weight::bold, p.checkmark).tagged("checkmark"));
  return zstack(std::move(layers)).frame(side, side).tagged("checkbox");
}

std::string count(std::size_t n) { return std::to_string(n); }

}  // namespace

// The first of the three variables that is set and not empty decides alone, in the order in which
// POSIX ranks them. With LC_ALL empty and LANG "en_US.UTF-8" the answer is English; with LC_ALL
// "de_DE.UTF-8" it is German whatever LANG says. Other values, such as "C", and no value at all
// also give German.
bool localeIsEnglish() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return std::string_view(value).starts_with("en");
  }
  return false;
}

// Default of the view's resourceDirectory, so it runs for each view made without a directory of
// its own.
std::filesystem::path hostResourceDirectory() { return program_info::dataDirectory(); }

// Both sizes have the same height. Less the margin of 16 on each side, the content gets 138 by 138
// points when small and 332 by 138 when medium, which is what the row heights have to fit into.
Size widgetSize(WidgetFamily family) {
  return family == WidgetFamily::systemMedium ? Size{364, 170} : Size{170, 170};
}

WidgetFamily widgetFamily(VondrelNotesWidgetMode mode) {
  return mode == VondrelNotesWidgetMode::combined ? WidgetFamily::systemMedium : WidgetFamily::systemSmall;
}

// Works on bytes, not characters: "a b" becomes "a%20b", and "ü" in UTF-8 becomes "%C3%BC". The
// percent sign is not among the allowed marks and becomes "%25", so decoding gives back the exact
// id. "?" and "#" are encoded too, which keeps an id from starting a query or a fragment.
std::string percentEncodePath(std::string_view id) {
  static constexpr std::string_view allowedMarks = "!$&'()*+,-./:=@_~";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast the shift below
    // would give a negative index into hex.
    const auto byte = static_cast<unsigned char>(c);
    const bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
    if (alnum || (byte != 0 && allowedMarks.find(c) != std::string_view::npos)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // The high half of the byte comes first: 0x2F would give "2" and then "F".
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xF]);
    }
  }
  return out;
}

// Chooses one of four fixed palettes. The accent passed in sets accentText in the plain dark look
// alone; the other looks bring their own violet for counts, so a changed accent reaches them only
// where the view draws with accent directly, as in the logo's shadow and the counter's background.
VondrelNotesPalette VondrelNotesPalette::of(VondrelNotesLook look, Color accent) {
  Palette p;
  if (look.dark && !look.highContrast) {
    // The specified palette: white ink over a near-black violet, the platform's levels of it.
    p.backgroundFrom = {0.055, 0.052, 0.072, 1};
    p.backgroundTo = {0.085, 0.071, 0.115, 1};
    p.glowOpacity = 0.2;
    p.foreground = Color::white();
    // A level instead of a fixed colour, as for tertiary below; the other three looks give both as
    // ink with an opacity. fillScale is not set in this branch and keeps its default of 1.
    p.secondary = Level::secondary;
    p.tertiary = Level::tertiary;
    p.ink = Color::white();
    p.openOutline = Color::white().withOpacity(0.42);
    p.done = Color::systemGreen();
    p.checkmark = Color::white();
    p.overdue = Color::systemRed().withOpacity(0.92);
    p.accentText = accent;
  } else if (!look.dark && !look.highContrast) {
    // The same palette turned to day: the violet-tinted greys lightened, near-black violet ink,
    // the same fills and outlines in it, green, red and violet deepened to read on white.
    const Color ink{0.1, 0.09, 0.14, 1};
    p.backgroundFrom = {0.972, 0.968, 0.985, 1};
    p.backgroundTo = {0.925, 0.912, 0.96, 1};
    p.glowOpacity = 0.14;
    p.foreground = ink;
    p.secondary = ink.withOpacity(0.66);
    p.tertiary = ink.withOpacity(0.5);
    p.ink = ink;
    // Scales the opacities passed to fill: a row fill of 0.052 is drawn here at 0.0572, in the
    // dark high-contrast look at 0.0832 and in the light one at 0.0728.
    p.fillScale = 1.1;
    p.openOutline = ink.withOpacity(0.42);
    p.done = {0.04, 0.4, 0.16, 1};
    p.checkmark = Color::white();
    p.overdue = {0.7, 0.12, 0.1, 1};
    p.accentText = {0.42, 0.22, 0.84, 1};
  } else if (look.dark) {
    // High contrast at night: black, white ink, every text of it at 7:1 or more.
    p.backgroundFrom = {0, 0, 0, 1};
    p.backgroundTo = {0.03, 0.025, 0.045, 1};
    // At zero opacity the glow adds nothing, so texts stand on the gradient alone; background
    // still puts the node into the tree.
    p.glowOpacity = 0;
    p.foreground = Color::white();
    p.secondary = Color::white().withOpacity(0.86);
    p.tertiary = Color::white().withOpacity(0.78);
    p.ink = Color::white();
    p.fillScale = 1.6;
    p.openOutline = Color::white().withOpacity(0.8);
    p.done = {0.4, 0.95, 0.52, 1};
    // The done green of this look is light, so the mark on it is black; the other looks have a
    // white one.
    p.checkmark = Color::black();
    p.overdue = {1.0, 0.62, 0.58, 1};
    p.accentText = {0.82, 0.75, 1.0, 1};
  } else {
    // High contrast by day: white, black ink.
    p.backgroundFrom = {1, 1, 1, 1};
    p.backgroundTo = {0.975, 0.972, 0.985, 1};
    p.glowOpacity = 0;
    p.foreground = Color::black();
    p.secondary = Color::black().withOpacity(0.84);
    p.tertiary = Color::black().withOpacity(0.76);
    p.ink = Color::black();
    p.fillScale = 1.4;
    p.openOutline = Color::black().withOpacity(0.8);
    p.done = {0.0, 0.33, 0.1, 1};
    p.checkmark = Color::white();
    p.overdue = {0.55, 0.03, 0.02, 1};
    p.accentText = {0.3, 0.11, 0.68, 1};
  }
  return p;
}

VondrelNotesPalette VondrelNotesWidgetView::palette() const { return VondrelNotesPalette::of(look, accent); }

bool VondrelNotesWidgetView::englishMode() const {
  // Without a readable snapshot its language is unknown, as the provider puts an empty one into
  // the entry, so the locale decides.
  if (entry.availability != VondrelNotesAvailability::available) return localeIsEnglish();
  // The qualification is needed: inside this method the plain name finds the member function,
  // which takes no argument.
  return vondrel::englishMode(entry.snapshot);
}

// Returns a view into entry, not a copy, so it holds only as long as this view and its list stay
// unchanged. Five to-dos give the first two, one gives one, and an empty list gives an empty span.
std::span<const VondrelWidgetTask> VondrelNotesWidgetView::visibleTasks() const {
  const auto& tasks = entry.snapshot.tasks;
  return {tasks.data(), std::min(tasks.size(), visibleRowLimit)};
}

std::span<const VondrelWidgetNote> VondrelNotesWidgetView::visibleNotes() const {
  // An absent note list is treated like an empty one, as in noteCount.
  if (!entry.snapshot.notes) return {};
  const auto& notes = *entry.snapshot.notes;
  return {notes.data(), std::min(notes.size(), visibleRowLimit)};
}

std::string VondrelNotesWidgetView::counterDescription() const {
  // An empty description matches the header, which leaves the counter out in the same case.
  if (entry.availability != VondrelNotesAvailability::available) return {};
  const bool english = englishMode();
  if (mode == VondrelNotesWidgetMode::combined) {
    // The combined counter adds both lists in full, not just the visible rows: three to-dos and
    // four notes are read as "7 items".
    return count(taskCount() + noteCount()) + (english ? " items" : " Einträge");
  }
  if (mode == VondrelNotesWidgetMode::notes) return count(noteCount()) + (english ? " notes" : " Notizen");
  return count(taskCount()) + (english ? " to-dos" : " ToDos");
}

std::size_t VondrelNotesWidgetView::taskCount() const { return entry.snapshot.tasks.size(); }
std::size_t VondrelNotesWidgetView::noteCount() const { return entry.snapshot.notes ? entry.snapshot.notes->size() : 0; }

// Returns null when the file cannot be found, read or decoded, and header then draws a symbol
// instead. Failures are not remembered, so the next call tries again. The shared pointer keeps an
// image alive for a tree that still uses it after the cache has moved on to a newer one.
std::shared_ptr<const RasterImage> VondrelNotesWidgetView::logoImage() const {
  // The decoded logo is kept per process and decoded again only when its file changes, since
  // every header of every redraw shows it. A file replaced whole is a new inode, which a coarse
  // clock's equal time stamps and an equal size would not tell apart.
  struct Decoded {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
    struct timespec modified{};
    off_t size = -1;
    std::shared_ptr<const RasterImage> image;
  };
  static std::mutex mutex;
  // Holds one logo only; a view with another resource directory replaces it.
  static Decoded last;
  const std::filesystem::path path = resourceDirectory / "icon.png";
  struct stat info {};
  // The file's details are taken before its content is read. If it is replaced in between, the
  // stored details are those of the old file, and the next call sees a difference and decodes
  // again.
  if (::stat(path.c_str(), &info) != 0) return nullptr;
  // Held through reading and decoding as well, so that threads asking at the same time wait for
  // one decoding and then share its result.
  std::lock_guard lock(mutex);
  // The image is tested first because the cache starts out without one.
  if (last.image && last.path == path && last.device == info.st_dev && last.inode == info.st_ino &&
      last.size == info.st_size && last.modified.tv_sec == info.st_mtim.tv_sec &&
      last.modified.tv_nsec == info.st_mtim.tv_nsec) {
    return last.image;
  }
  auto bytes = files::readFile(path);
  if (!bytes) return nullptr;
  auto decoded = decodePng(*bytes);
  if (!decoded || decoded->width <= 0 || decoded->height <= 0) return nullptr;
  last = {path, info.st_dev, info.st_ino, info.st_mtim, info.st_size, std::make_shared<const RasterImage>(std::move(*decoded))};
  return last.image;
}

Scene VondrelNotesWidgetView::body(int scale, bool redacted) const {
  Scene scene;
  // The canvas follows from the mode alone: combined is medium, the other two are small.
  scene.canvas = widgetSize(widgetFamily(mode));
  scene.contentMargins = EdgeInsets::all(widgetContentMargin);
  scene.scale = scale;
  scene.redacted = redacted;
  scene.background = background();
  if (redacted && !redactedNames) {
    // Button names carry to-do titles; a redacted drawing names the action alone.
    VondrelNotesWidgetView hidden = *this;
    hidden.redactedNames = true;
    scene.content = hidden.content();
  } else {
    scene.content = content();
  }
  return scene;
}

// The gradient fills the canvas, and a circle of accent colour is laid over it, moved off centre
// by the offset.
Node VondrelNotesWidgetView::background() const {
  const Palette p = palette();
  return zstack({fill(Shape::rectangle(), LinearGradient{p.backgroundFrom, p.backgroundTo}),
                 shape(ShapeNode{Shape::circle(), accent.withOpacity(p.glowOpacity), true, std::nullopt, 1, 54})
                     .frame(190, 190)
                     .offset(58, -82)
                     .tagged("glow")});
}

Node VondrelNotesWidgetView::content() const {
  // Checked before the mode, so that all three widgets show the same state when there is no
  // snapshot; the mode then only affects the header's subtitle.
  if (entry.availability != VondrelNotesAvailability::available) {
    return vstack(Alignment::leading(), 10, {header(), unavailableState()}).omittingOverflow().foreground(palette().foreground);
  }
  Node chosen = mode == VondrelNotesWidgetMode::notes      ? smallNotesContent()
                : mode == VondrelNotesWidgetMode::combined ? mediumContent()
                                                           : smallContent();
  // Sets the colour for every text and symbol below that has none of its own, such as the header
  // title or the headings of the empty states.
  return std::move(chosen).foreground(palette().foreground);
}

Node VondrelNotesWidgetView::header() const {
  const bool english = englishMode();
  const Palette p = palette();
  Node logo = [&] {
    if (auto image = logoImage()) return view::image(std::move(image)).tagged("logoImage");
    return symbol("checklist", 15, weight::bold, Color::white())
        .background(fill(Shape::rectangle(), accent))
        .tagged("logoFallback");
  }();
  // The order matters: clipping rounds the corners first and the shadow is added to the clipped
  // shape; the other way round, the clip would cut the shadow away.
  logo = std::move(logo).frame(27, 27).clipped(Shape::roundedRectangle(7)).shadow(accent.withOpacity(0.35), 8, 0, 2).tagged("logo");

  std::vector<Node> titles;
  titles.push_back(text("Vondrel Notes", Font::system(14, weight::bold, FontDesign::rounded)).tagged("headerTitle"));
  if (mode == VondrelNotesWidgetMode::combined) {
    titles.push_back(text(std::string(subtitleText.in(english)), Font::system(10, weight::medium), p.secondary)
                         .tagged("headerSubtitle"));
  }

  Node counter = [&] {
    if (mode == VondrelNotesWidgetMode::combined) {
      TextNode label;
      label.text = count(taskCount() + noteCount()) + " " + std::string(itemsWord.in(english));
      label.font = Font::system(9, weight::bold, FontDesign::rounded);
      label.color = p.accentText.withOpacity(0.95 * p.accentText.opacity);
      label.tracking = 0.45;
      return text(std::move(label))
          .tagged("counterText")
          .padding({5, 8, 5, 8})
          .background(fill(Shape::capsule(), accent.withOpacity(0.13)))
          .overlay(stroke(Shape::capsule(), accent.withOpacity(0.23), 0.7));
    }
    // The full number of to-dos or notes, which may be larger than the number of rows shown.
    const std::string digits = count(mode == VondrelNotesWidgetMode::notes ? noteCount() : taskCount());
    Font font = Font::system(10, weight::bold, FontDesign::rounded);
    if (digits.size() >= 3) {
      // Long counts shrink until their text box lies inside the disc, a point from its edge.
      constexpr double reachable = 22.0 / 2 - 1;
      const Node measured = text(digits, font);
      const Size natural = sizeThatFits(measured, {});
      // Half the diagonal of the text box is the distance from its centre to a corner. A box of 24
      // by 10 points reaches 13, more than the 10 allowed, so the font shrinks from 10 to about
      // 7.7. One or two digits skip this and keep size 10.
      const double reach = std::hypot(natural.width / 2, natural.height / 2);
      if (reach > reachable) font.size *= reachable / reach;
    }
    return text(digits, font, p.accentText)
        .tagged("counterText")
        .frame(22, 22)
        .background(fill(Shape::circle(), accent.withOpacity(0.13)));
  }();

  std::vector<Node> parts;
  parts.push_back(std::move(logo));
  parts.push_back(vstack(Alignment::leading(), 1, std::move(titles)));
  // Without a snapshot there is nothing to count: a 0 would say "nothing to do".
  if (entry.availability == VondrelNotesAvailability::available) {
    parts.push_back(spacer(4));
    parts.push_back(std::move(counter).tagged("counter"));
  }
  return hstack(Alignment::center(), 10, std::move(parts)).tagged("header");
}

// Shown when the snapshot was read and holds no to-dos. The spacers at both ends centre the block
// in the height left under the header, as in the other two full-size states.
Node VondrelNotesWidgetView::emptyState() const {
  const bool english = englishMode();
  const Palette p = palette();
  return vstack(Alignment::center(), 7,
                {spacer(0),
                 symbol(SymbolNode{"checkmark.circle.fill", 28, weight::medium, {}, std::pair{accent, accent.withOpacity(0.16)}})
                     .tagged("emptyIcon"),
                 text(std::string(allDone.in(english)), Font::system(13, weight::semibold, FontDesign::rounded)),
                 text(std::string(noOpenTasks.in(english)), Font::caption2(), p.secondary), spacer(0)})
      .fullWidth(Alignment::center())
      .tagged("emptyState");
}

Node VondrelNotesWidgetView::unavailableState() const {
  const bool english = englishMode();
  const Palette p = palette();
  const bool locked = entry.availability == VondrelNotesAvailability::locked;
  std::vector<Node> lines;
  for (const auto& line : locked ? lockedLines : unreadableLines) {
    lines.push_back(oneLine(std::string(line.in(english)), Font::caption2(), p.secondary));
  }
  return vstack(Alignment::center(), 7,
                {spacer(0), symbol(locked ? "lock" : "exclamationmark.triangle", 24, weight::medium, accent).tagged("stateIcon"),
                 text(std::string((locked ? lockedTitle : unreadableTitle).in(english)),
                      Font::system(13, weight::semibold, FontDesign::rounded))
                     .tagged("stateTitle"),
                 vstack(Alignment::center(), 1, std::move(lines)).tagged("stateLines"), spacer(0)})
      .fullWidth(Alignment::center())
      .link(std::string(applicationURL))
      .tagged(locked ? "lockedState" : "unreadableState");
}

Node VondrelNotesWidgetView::notesEmptyState() const {
  const bool english = englishMode();
  const Palette p = palette();
  return vstack(Alignment::center(), 7,
                {spacer(0), symbol("note.text", 26, weight::medium, accent).tagged("emptyIcon"),
                 text(std::string(noNotes.in(english)), Font::system(13, weight::semibold, FontDesign::rounded)),
                 text(std::string(createNote.in(english)), Font::caption2(), p.secondary), spacer(0)})
      .fullWidth(Alignment::center())
      .tagged("emptyState");
}

Node VondrelNotesWidgetView::smallContent() const {
  std::vector<Node> children;
  children.push_back(header());
  // At most two rows, while the header counts every to-do.
  const auto tasks = visibleTasks();
  if (tasks.empty()) {
    children.push_back(emptyState());
  } else {
    std::vector<Node> rows;
    for (const auto& task : tasks) rows.push_back(taskRow(task));
    children.push_back(vstack(Alignment::center(), 7, std::move(rows)).omittingOverflow());
  }
  // omittingOverflow is set on the rows and again on the stack around them, so both levels follow
  // the same rule when the height runs out.
  return vstack(Alignment::leading(), 10, std::move(children)).omittingOverflow();
}

Node VondrelNotesWidgetView::smallNotesContent() const {
  std::vector<Node> children;
  children.push_back(header());
  const auto notes = visibleNotes();
  if (notes.empty()) {
    children.push_back(notesEmptyState());
  } else {
    std::vector<Node> rows;
    for (const auto& note : notes) rows.push_back(smallNoteRow(note));
    children.push_back(vstack(Alignment::center(), 7, std::move(rows)).omittingOverflow());
  }
  return vstack(Alignment::leading(), 10, std::move(children)).omittingOverflow();
}

Node VondrelNotesWidgetView::mediumContent() const {
  const bool english = englishMode();
  std::vector<Node> taskColumn;
  taskColumn.push_back(sectionTitle(tasksColumnTitle.in(english), taskCount()));
  const auto tasks = visibleTasks();
  // With no to-dos the loop below adds nothing, so the column holds its title and this text.
  if (tasks.empty()) taskColumn.push_back(compactEmpty(tasksColumnEmpty.in(english), "checkmark.circle"));
  for (const auto& task : tasks) taskColumn.push_back(mediumTaskRow(task));

  std::vector<Node> noteColumn;
  noteColumn.push_back(sectionTitle(notesColumnTitle.in(english), noteCount()));
  const auto notes = visibleNotes();
  if (notes.empty()) noteColumn.push_back(compactEmpty(notesColumnEmpty.in(english), "note.text"));
  for (const auto& note : notes) noteColumn.push_back(noteRow(note));

  // The header stands over both columns. Each column asks for the full width and top-leading
  // alignment, so a short list stays at the top beside a longer one; the divider has a fixed width
  // of 1 and no height of its own.
  return vstack(Alignment::leading(), 8,
                {header(),
                 hstack(Alignment::top(), 10,
                        {vstack(Alignment::leading(), 5, std::move(taskColumn)).omittingOverflow().fullWidth(Alignment::topLeading()).tagged("tasksColumn"),
                         fill(Shape::rectangle(), palette().fill(0.1)).frame(1, std::nullopt).tagged("divider"),
                         vstack(Alignment::leading(), 5, std::move(noteColumn)).omittingOverflow().fullWidth(Alignment::topLeading()).tagged("notesColumn")})})
      .omittingOverflow();
}

// n is the length of the whole list, so the number can exceed the rows below it.
Node VondrelNotesWidgetView::sectionTitle(std::string_view title, std::size_t n) const {
  const Palette p = palette();
  TextNode label;
  label.text = std::string(title);
  label.font = Font::system(8.5, weight::bold, FontDesign::rounded);
  label.color = p.secondary;
  label.tracking = 0.7;
  return hstack(Alignment::center(), 5,
                {text(std::move(label)), spacer(2), text(count(n), Font::system(8.5, weight::bold, FontDesign::rounded), p.accentText)})
      .tagged("sectionTitle");
}

Node VondrelNotesWidgetView::compactEmpty(std::string_view label, std::string_view icon) const {
  const Font font = Font::system(9.5, weight::medium, FontDesign::rounded);
  // Symbol and text get no colour here and take the secondary one from the foreground set on the
  // stack.
  return hstack(Alignment::center(), 4, {symbol(std::string(icon), font.size, font.weight), text(std::string(label), font)})
      .foreground(palette().secondary)
      .fullWidth(Alignment::center(), 44)
      .tagged("compactEmpty");
}

Node VondrelNotesWidgetView::taskRow(const VondrelWidgetTask& task) const {
  const Palette p = palette();
  const bool done = isDone(task);
  // The row has two separate targets: the box carries the button that completes the to-do, and
  // only the label carries the link that opens it. The intent gets the id as stored, while taskURL
  // encodes it.
  Node box = checkbox(p, done, 6, 0.045, 1.2, 13, 24)
                 .button(CompleteVondrelTaskIntent(task.id.str()).action(), completeLabel(task, englishMode(), redactedNames), done);
  Node label = hstack(Alignment::center(), 8,
                      {vstack(Alignment::leading(), 2, {taskTitle(p, task, 13, 1.5)}), spacer(2),
                       symbol("chevron.right", 9, weight::bold, p.tertiary)})
                   .link(taskURL(task));
  return hstack(Alignment::center(), 10, {std::move(box), std::move(label)})
      .padding({7, 10, 7, 10})
      .background(fill(Shape::roundedRectangle(11), p.fill(0.052)))
      .overlay(stroke(Shape::roundedRectangle(11), p.fill(0.075), 0.7))
      .tagged("taskRow");
}

Node VondrelNotesWidgetView::mediumTaskRow(const VondrelWidgetTask& task) const {
  const Palette p = palette();
  const bool done = isDone(task);
  Node box = checkbox(p, done, 4, 0.035, 1, 10, 18)
                 .button(CompleteVondrelTaskIntent(task.id.str()).action(), completeLabel(task, englishMode(), redactedNames), done);
  std::vector<Node> lines;
  lines.push_back(taskTitle(p, task, 10.5, 1.2));
  // A view into the task's own text, not a copy, so it must not be kept beyond this call.
  std::optional<std::string_view> dueAt;
  if (task.dueAt) dueAt = *task.dueAt;
  // Today and tomorrow are judged against the entry's date, not the clock at drawing time, so one
  // entry gives the same words however late it is drawn. A missing or unparsable due date gives no
  // text, and the row then has the title alone.
  if (auto due = dueText(dueAt, englishMode(), entry.date)) {
    lines.push_back(oneLine(std::move(*due), Font::system(8, weight::medium),
                            task.overdue ? Paint{p.overdue} : p.secondary)
                        .tagged("due"));
  }
  Node label = vstack(Alignment::leading(), 1, std::move(lines)).fullWidth(Alignment::leading()).link(taskURL(task));
  return hstack(Alignment::center(), 7, {std::move(box), std::move(label)})
      .padding({5, 7, 5, 7})
      .background(fill(Shape::roundedRectangle(8), p.fill(0.05)))
      .tagged("mediumTaskRow");
}

namespace {

// Callers fill this by position, as in {2, 12.5, 10, 9}: two excerpt lines, then the font sizes of
// title, excerpt and date. Reordering the fields would mix these up without an error.
struct NoteSizes {
  int excerptLines;
  double title;
  double excerpt;
  double date;
};

std::vector<Node> noteContent(const Palette& p, const VondrelWidgetNote& note, NoteSizes sizes, bool english,
                              std::chrono::system_clock::time_point now) {
  std::vector<Node> lines;
  lines.push_back(oneLine(note.title.str(), Font::system(sizes.title, weight::semibold, FontDesign::rounded)).tagged("noteTitle"));
  // An empty excerpt adds no node, so title and date move together without a gap.
  if (!note.excerpt.empty()) {
    TextNode excerpt;
    excerpt.text = note.excerpt;
    excerpt.font = Font::system(sizes.excerpt);
    excerpt.color = p.secondary;
    excerpt.lineLimit = sizes.excerptLines;
    lines.push_back(text(std::move(excerpt)).tagged("excerpt"));
  }
  // Always added, even when modifiedText returns an empty string for a date it cannot parse.
  lines.push_back(oneLine(modifiedText(note.modifiedAt, english, now), Font::system(sizes.date, weight::medium), p.tertiary)
                      .tagged("modified"));
  return lines;
}

}  // namespace

Node VondrelNotesWidgetView::smallNoteRow(const VondrelWidgetNote& note) const {
  const Palette p = palette();
  // The privacy mark is put on the whole text block, so it covers title, excerpt and date alike.
  // Padding, fill and outline are added afterwards, around the linked block.
  return vstack(Alignment::leading(), 4, noteContent(p, note, {2, 12.5, 10, 9}, englishMode(), entry.date))
      .privacySensitive()
      .fullWidth(Alignment::leading())
      .link(noteURL(note))
      .padding({7, 9, 7, 9})
      .background(fill(Shape::roundedRectangle(10), p.fill(0.052)))
      .overlay(stroke(Shape::roundedRectangle(10), p.fill(0.075), 0.7))
      .tagged("smallNoteRow");
}

Node VondrelNotesWidgetView::noteRow(const VondrelWidgetNote& note) const {
  const Palette p = palette();
  // The same content as smallNoteRow, but with one excerpt line, smaller fonts, tighter padding
  // and no outline, for the narrower column.
  return vstack(Alignment::leading(), 1, noteContent(p, note, {1, 10.5, 8.5, 8}, englishMode(), entry.date))
      .privacySensitive()
      .fullWidth(Alignment::leading())
      .link(noteURL(note))
      .padding({4, 7, 4, 7})
      .background(fill(Shape::roundedRectangle(8), p.fill(0.05)))
      .tagged("noteRow");
}

std::string VondrelNotesWidgetView::taskURL(const VondrelWidgetTask& task) {
  // An id "7 b" ends the address as "7%20b". A slash in an id stays as it is, so whatever reads
  // the address must take everything after the prefix as the id.
  return std::string(taskPrefix) + percentEncodePath(task.id);
}

std::string VondrelNotesWidgetView::noteURL(const VondrelWidgetNote& note) {
  return std::string(notePrefix) + percentEncodePath(note.id);
}

}  // namespace vondrel
