#include "widget_desktop.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/files.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/process_io.h"
#include "common/program.h"
#include "intent_runner.h"
#include "platform/widget_reload_listener.h"
#include "redraw_schedule.h"
#include "view/layout.h"
#include "view/render.h"
#include "widget_extension/language.h"
#include "widget_extension/provider.h"
#include "widget_extension/view.h"
#include "widget_extension/widgets.h"
#include "widget_store/constants.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using Host = VondrelNotesWidgetHost;
using platform::DesktopShell;
using platform::DesktopSurface;
using platform::PressResponse;
using platform::SurfacePlacement;
using platform::SurfacePoint;
using Time = std::chrono::system_clock::time_point;

// The application itself, which a click on a widget's header or its menu opens.
constexpr std::string_view applicationURL = "vondrel-notes://";

// The rounded corners of a widget's container.
constexpr double containerCornerRadius = 20;
// Gap between the default placements and to the monitor's edges.
constexpr double placementGap = 16;

void report(const Host::Streams& streams, const std::string& message) {
  (void)program::reportFailure(streams.error, Host::failure, "VondrelNotesWidget: " + message);
}

// What the desktop remembers of one widget: where it was put, and whether it was closed.
struct Remembered {
  std::optional<SurfacePlacement> placement;
  bool hidden = false;
};

// The records remembered per kind. Each record is read on its own: one that cannot be read is
// left out and the others count; a file that cannot be read or parsed at all means none. Places
// are clamped later, against the monitors as they are.
std::map<std::string, Remembered> readRemembered(const fs::path& file) {
  std::map<std::string, Remembered> records;
  // Three small records; anything much larger is not ours.
  auto text = files::readFile(file, {.maxBytes = 64 * 1024});
  if (!text) return records;
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  if (parser.parse(*text).get(object) != simdjson::SUCCESS) return records;
  for (auto [kind, value] : object) {
    Remembered record;
    double top = 0, right = 0;
    if (value["top"].get(top) == simdjson::SUCCESS && value["right"].get(right) == simdjson::SUCCESS && std::isfinite(top) &&
        std::isfinite(right)) {
      std::string_view monitor;
      if (value["monitor"].get(monitor) != simdjson::SUCCESS) monitor = {};
      record.placement = SurfacePlacement{top, right, std::string(monitor)};
    }
    bool hidden = false;
    if (value["hidden"].get(hidden) == simdjson::SUCCESS) record.hidden = hidden;
    if (record.placement || record.hidden) records[std::string(kind)] = std::move(record);
  }
  return records;
}

std::string encodeRemembered(const std::map<std::string, Remembered>& records) {
  json::Writer writer;
  writer.beginObject();
  for (const auto& [kind, record] : records) {
    if (!record.placement && !record.hidden) continue;
    writer.key(kind).beginObject();
    if (record.placement) {
      writer.key("top").number(record.placement->top).key("right").number(record.placement->right);
      if (!record.placement->monitor.empty()) writer.key("monitor").string(record.placement->monitor);
    }
    if (record.hidden) writer.key("hidden").boolean(true);
    writer.endObject();
  }
  writer.endObject();
  return std::move(writer).take();
}

// The texts drawn inside `frame`, in drawing order: what a screen reader reads for a link.
std::string textsWithin(const view::LayoutResult& layout, const view::Rect& frame) {
  std::string texts;
  for (const auto& placed : layout.nodes) {
    const auto* text = std::get_if<view::TextNode>(&placed.node->kind);
    if (text == nullptr || text->text.empty()) continue;
    const auto& f = placed.frame;
    if (f.x < frame.x - 0.5 || f.y < frame.y - 0.5 || f.x + f.width > frame.x + frame.width + 0.5 ||
        f.y + f.height > frame.y + frame.height + 0.5) {
      continue;
    }
    if (!texts.empty()) texts += ", ";
    texts += text->text;
  }
  return texts;
}

// Reads the snapshot on a thread of its own, so that a keyring that is slow to answer never holds
// the main loop: one read serves every kind asked for since the last one began, and its entry is
// handed to the main loop through the shell. What is asked while a read runs waits for the next.
class SnapshotReader {
 public:
  using Delivery = std::function<void(std::set<std::string> kinds, Timeline timeline)>;

  SnapshotReader(const VondrelNotesProvider& provider, DesktopShell& shell, Delivery deliver)
      : state_(std::make_shared<State>(provider, shell, std::move(deliver))) {
    std::thread([state = state_] { state->serve(); }).detach();
  }
  SnapshotReader(const SnapshotReader&) = delete;
  SnapshotReader& operator=(const SnapshotReader&) = delete;
  // Nothing is delivered once this returns. A read that is over in a moment is waited for; one
  // still waiting on the keyring ends on its own (every keyring call is bounded), so the host's
  // end never waits for it.
  ~SnapshotReader() {
    std::unique_lock lock(state_->mutex);
    state_->open = false;
    state_->wake.notify_all();
    state_->wake.wait_for(lock, std::chrono::milliseconds(200), [this] { return state_->ended; });
  }

  void request(const std::string& kind) {
    std::lock_guard lock(state_->mutex);
    state_->asked.insert(kind);
    state_->wake.notify_all();
  }

 private:
  struct State {
    State(const VondrelNotesProvider& provider, DesktopShell& shell, Delivery deliver)
        : provider(provider), shell(shell), deliver(std::move(deliver)) {}

    void serve() {
      std::unique_lock lock(mutex);
      serveLocked(lock);
      ended = true;
      wake.notify_all();
    }

    void serveLocked(std::unique_lock<std::mutex>& lock) {
      while (true) {
        wake.wait(lock, [this] { return !open || !asked.empty(); });
        if (!open) return;
        std::set<std::string> kinds = std::exchange(asked, {});
        lock.unlock();
        Timeline timeline;
        provider.getTimeline(TimelineContext{}, [&](Timeline t) { timeline = std::move(t); });
        lock.lock();
        if (!open) return;
        // Posted under the lock, so that no delivery is handed to a shell the host has left.
        std::weak_ptr<bool> alive = deliveries;
        shell.post([this, alive, kinds = std::move(kinds), timeline = std::move(timeline)]() mutable {
          if (alive.lock()) deliver(std::move(kinds), std::move(timeline));
        });
      }
    }

    const VondrelNotesProvider provider;
    DesktopShell& shell;
    Delivery deliver;
    std::mutex mutex;
    std::condition_variable wake;
    std::set<std::string> asked;
    bool open = true;
    bool ended = false;
    // Deliveries run only while the reader is alive; reset on the main loop by the host's end.
    std::shared_ptr<bool> deliveries = std::make_shared<bool>(true);
  };

 public:
  // Deliveries already posted do nothing once the reader is gone. Main loop thread only.
  void closeDeliveries() {
    std::lock_guard lock(state_->mutex);
    state_->deliveries.reset();
  }

 private:
  std::shared_ptr<State> state_;
};

// What a screen reader finds in a widget, in reading order (the visual order: top to bottom, and
// left to right within a line, so a row's button comes before its link): the header's title,
// subtitle and count, section titles, empty and locked texts, and every button and link.
std::vector<platform::AccessibleElement> accessibleElements(const VondrelNotesWidgetView& widget,
                                                            const view::LayoutResult& layout) {
  using Element = platform::AccessibleElement;
  std::vector<Element> elements;
  for (const auto& placed : layout.nodes) {
    const std::string& tag = placed.node->tag;
    if (tag == "headerTitle" || tag == "headerSubtitle" || tag == "sectionTitle" || tag == "emptyState" ||
        tag == "compactEmpty") {
      elements.push_back({Element::Role::label, textsWithin(layout, placed.frame), placed.frame});
    } else if (tag == "counter") {
      elements.push_back({Element::Role::label, widget.counterDescription(), placed.frame});
    }
  }
  std::size_t action = 0;
  for (const auto& region : layout.hitRegions) {
    Element element;
    element.frame = region.frame;
    element.action = action++;
    if (region.kind == view::HitRegion::Kind::button) {
      element.role = region.checked ? Element::Role::checkBox : Element::Role::pushButton;
      element.checked = region.checked.value_or(false);
      element.label = region.accessibilityLabel;
    } else {
      element.role = Element::Role::link;
      element.label = textsWithin(layout, region.frame);
    }
    elements.push_back(std::move(element));
  }
  // Elements whose vertical extents overlap by half the smaller one share a line.
  auto sameLine = [](const Element& a, const Element& b) {
    const double overlap = std::min(a.frame.y + a.frame.height, b.frame.y + b.frame.height) - std::max(a.frame.y, b.frame.y);
    return overlap >= 0.5 * std::min(a.frame.height, b.frame.height);
  };
  // Two columns are read one after the other: the to-dos, then the notes.
  const auto notesColumn = layout.frameOf("notesColumn");
  auto column = [&](const Element& e) {
    return notesColumn && e.frame.x >= notesColumn->x - 0.5 && e.frame.y >= notesColumn->y - 0.5 ? 1 : 0;
  };
  std::stable_sort(elements.begin(), elements.end(), [&](const Element& a, const Element& b) {
    if (column(a) != column(b)) return column(a) < column(b);
    if (sameLine(a, b)) return a.frame.x < b.frame.x;
    return a.frame.y + a.frame.height / 2 < b.frame.y + b.frame.height / 2;
  });
  return elements;
}

class DesktopHost {
 public:
  DesktopHost(const Host::Streams& streams, const Host::Services& services, DesktopShell& shell,
              platform::WidgetReloadListener& listener, std::optional<fs::path> placementsFile)
      : streams_(streams), services_(services), shell_(shell), listener_(listener), provider_(services.store),
        placementsFile_(std::move(placementsFile)), schedule_({}),
        reader_(provider_, shell_, [this](std::set<std::string> kinds, Timeline timeline) { drawRound(kinds, timeline); }) {
    if (placementsFile_) remembered_ = readRemembered(*placementsFile_);
  }
  ~DesktopHost() {
    reader_.closeDeliveries();
    // Intents that still run finish before the host goes; their completions are not drawn.
    for (auto& [number, intent] : intents_) intent.join();
  }

  // Shows the widgets of `kinds`; those closed before stay hidden unless `shown` names them.
  void show(const std::vector<std::string>& kinds, const std::vector<std::string>& shown) {
    schedule_ = RedrawSchedule(kinds);
    const auto monitors = shell_.monitors();
    const platform::MonitorArea* primary = platform::findMonitor(monitors, "");
    std::vector<view::Size> sizes;
    for (const auto& configuration : VondrelNotesWidgetBundle::configurations()) {
      if (std::find(kinds.begin(), kinds.end(), configuration.kind) != kinds.end()) {
        // On screen a widget is larger by the desktop's text scaling.
        const view::Size size = widgetSize(widgetFamily(configuration.mode));
        sizes.push_back({size.width * shell_.textScale(), size.height * shell_.textScale()});
      }
    }
    const std::vector<SurfacePlacement> defaults = defaultPlacements(primary, sizes);
    std::size_t index = 0;
    for (const auto& configuration : VondrelNotesWidgetBundle::configurations()) {
      if (std::find(kinds.begin(), kinds.end(), configuration.kind) == kinds.end()) continue;
      auto widget = std::make_unique<Widget>();
      widget->kind = configuration.kind;
      widget->mode = configuration.mode;
      Remembered& record = remembered_[configuration.kind];
      if (record.hidden && std::find(shown.begin(), shown.end(), configuration.kind) != shown.end()) {
        record.hidden = false;
        save();
      }
      widget->hidden = record.hidden;
      const view::Size size = widgetSize(widgetFamily(configuration.mode));
      platform::SurfaceOptions options;
      options.title = configuration.kind;
      options.size = size;
      options.cornerRadius = containerCornerRadius;
      options.cornerColor = cornerColor();
      options.visible = !widget->hidden;
      if (shell_.placesSurfaces()) options.placement = record.placement.value_or(defaults[index]);
      ++index;
      Widget* w = widget.get();
      options.handlers.press = [this, w](SurfacePoint point) { return press(*w, point); };
      options.handlers.release = [this, w](SurfacePoint point) { release(*w, point); };
      options.handlers.moved = [this, w](SurfacePlacement placement) { moved(*w, placement); };
      options.handlers.activate = [this, w](std::size_t index) {
        if (index < w->layout->hitRegions.size()) act(*w, w->layout->hitRegions[index]);
      };
      options.handlers.closed = [this, w] { setHidden(*w, true); };
      options.handlers.clicked = [this, w](SurfacePoint point) { clicked(*w, point); };
      options.handlers.menu = [this, w](SurfacePoint) { showMenu(*w); };
      options.handlers.key = [this, w](platform::SurfaceKey key) { keyPressed(*w, key); };
      widget->surface = shell_.createSurface(std::move(options));
      widgets_.push_back(std::move(widget));
      if (!widgets_.back()->hidden) reader_.request(configuration.kind);
    }
    shell_.watch(listener_.descriptor(), [this] { reloadRequested(); });
    // A new look redraws what was drawn last: the snapshot is not read again for it.
    shell_.watchLook([this](platform::DesktopLook look) {
      look_ = {look.dark, look.highContrast};
      for (auto& widget : widgets_) {
        widget->surface->setCornerColor(cornerColor());
        if (widget->entry) draw(*widget, *widget->entry);
      }
    });
  }

 private:
  struct Widget {
    std::string kind;
    VondrelNotesWidgetMode mode{};
    std::unique_ptr<DesktopSurface> surface;
    // What was drawn last: presses are hit-tested against this layout, never a newer one.
    std::shared_ptr<const view::Scene> scene;
    std::shared_ptr<const view::LayoutResult> layout = std::make_shared<view::LayoutResult>();
    std::optional<view::HitRegion> pressed;
    std::set<std::string> running;  // to-dos whose intent runs now
    std::optional<VondrelNotesEntry> entry;  // what it was last drawn from
    bool hidden = false;
    bool headerPressed = false;  // a press on the header of a widget whose place is locked
    // What the keyboard moves through, in reading order: the header, then each row's button and
    // link (`action` indexes the hit regions; none for the header).
    struct Focusable {
      view::Rect frame;
      std::optional<std::size_t> action;
    };
    std::vector<Focusable> focusables;
    std::optional<std::size_t> focus;  // while the widget has the keyboard
  };

  // The default places: top-right of the primary monitor's work area, stacked downwards without
  // overlap, in a new column to the left where the next one would leave the work area.
  static std::vector<SurfacePlacement> defaultPlacements(const platform::MonitorArea* primary, const std::vector<view::Size>& sizes) {
    std::vector<SurfacePlacement> placements;
    const double height = primary != nullptr ? primary->workArea.height : std::numeric_limits<double>::infinity();
    double top = placementGap, right = placementGap, columnWidth = 0;
    for (const auto& size : sizes) {
      if (top > placementGap && top + size.height + placementGap > height) {
        top = placementGap;
        right += columnWidth + placementGap;
        columnWidth = 0;
      }
      placements.push_back({top, right, primary != nullptr ? primary->name : std::string()});
      top += size.height + placementGap;
      columnWidth = std::max(columnWidth, size.width);
    }
    return placements;
  }

  // Hides a widget (the window manager closed it) or shows it again, and remembers that.
  void setHidden(Widget& widget, bool hidden) {
    if (widget.hidden == hidden) return;
    widget.hidden = hidden;
    remembered_[widget.kind].hidden = hidden;
    save();
    if (!hidden) {
      if (widget.entry) draw(widget, *widget.entry);
      reader_.request(widget.kind);
    }
    widget.surface->setVisible(!hidden);
  }

  // Draws the widgets of `kinds` from one read of the snapshot; each asks to be drawn again at
  // the timeline's reload time.
  void drawRound(const std::set<std::string>& kinds, const Timeline& timeline) {
    for (auto& widget : widgets_) {
      if (!kinds.contains(widget->kind)) continue;
      draw(*widget, timeline.entries.at(0));
      schedule_.redrawAt(widget->kind, timeline.policy.date);
    }
    armTimer();
  }

  // Outside the rounded corners, where nothing is transparent: the darkest end of the background.
  view::Color cornerColor() const {
    const auto palette = VondrelNotesPalette::of(look_, VondrelNotesWidgetView{}.accent);
    return look_.dark ? palette.backgroundFrom : palette.backgroundTo;
  }

  void draw(Widget& widget, const VondrelNotesEntry& entry) {
    widget.entry = entry;
    // A hidden widget is drawn again when it shows.
    if (widget.hidden) return;
    VondrelNotesWidgetView view{entry, widget.mode};
    view.look = look_;
    auto scene = std::make_shared<const view::Scene>(view.body(shell_.scale()));
    auto layout = std::make_shared<const view::LayoutResult>(view::layout(*scene));
    widget.surface->show(scene, layout);
    auto elements = accessibleElements(view, *layout);
    widget.focusables.clear();
    if (const auto header = layout->frameOf("header")) widget.focusables.push_back({*header, std::nullopt});
    for (const auto& element : elements) {
      if (element.role != platform::AccessibleElement::Role::label) widget.focusables.push_back({element.frame, element.action});
    }
    widget.surface->setAccessibleElements(std::move(elements));
    widget.scene = std::move(scene);
    widget.layout = std::move(layout);
    if (widget.focus) moveFocus(widget, std::min(*widget.focus, widget.focusables.size() - 1));
  }

  // The keyboard, only when asked for: the menu's "Use keyboard" or `focus KIND`.
  void takeFocus(Widget& widget) {
    if (widget.hidden || widget.focusables.empty()) return;
    for (auto& other : widgets_) {
      if (other.get() != &widget && other->focus) {
        other->focus.reset();
        other->surface->releaseKeyboard();
      }
    }
    moveFocus(widget, 0);
  }
  void moveFocus(Widget& widget, std::size_t index) {
    widget.focus = index;
    widget.surface->takeKeyboard(widget.focusables[index].frame);
  }
  void keyPressed(Widget& widget, platform::SurfaceKey key) {
    if (!widget.focus || widget.focusables.empty()) return;
    const std::size_t count = widget.focusables.size();
    switch (key) {
      case platform::SurfaceKey::next: moveFocus(widget, (*widget.focus + 1) % count); break;
      case platform::SurfaceKey::previous: moveFocus(widget, (*widget.focus + count - 1) % count); break;
      case platform::SurfaceKey::activate: {
        const auto& target = widget.focusables[*widget.focus];
        if (!target.action) {
          clicked(widget, {});
        } else if (*target.action < widget.layout->hitRegions.size()) {
          act(widget, widget.layout->hitRegions[*target.action]);
        }
        break;
      }
      case platform::SurfaceKey::leave:
        widget.focus.reset();
        widget.surface->releaseKeyboard();
        break;
    }
  }

  // One timer, for the earliest time the schedule names; a timer armed before it does nothing.
  void armTimer() {
    const auto next = schedule_.next();
    if (!next) return;
    const std::uint64_t generation = ++timerGeneration_;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::system_clock::now());
    shell_.after(std::max(wait, std::chrono::milliseconds(0)), [this, generation] {
      if (timerGeneration_ == generation) redrawDue();
    });
  }

  // What is due is read once for all its kinds.
  void redrawDue() {
    for (const auto& kind : schedule_.takeDue(std::chrono::system_clock::now())) reader_.request(kind);
    armTimer();
  }

  void reloadRequested() {
    // Every request waiting now is served by the next read, one for all kinds.
    std::vector<std::string> kinds = listener_.receive();
    for (auto& widget : widgets_) {
      if (std::find(kinds.begin(), kinds.end(), widget->kind) != kinds.end()) reader_.request(widget->kind);
      if (std::find(kinds.begin(), kinds.end(), std::string(focusRequestPrefix) + widget->kind) != kinds.end()) takeFocus(*widget);
    }
  }

  // A click on the header (its logo and title) opens the application; a drag there moves the widget.
  void clicked(Widget&, SurfacePoint) {
    if (!shell_.openUri(std::string(applicationURL))) report(streams_, "no handler opened " + std::string(applicationURL));
  }

  // The widget's menu, in the widget's language: open the application, hide this widget, show
  // the hidden ones, lock the places.
  void showMenu(Widget& widget) {
    const bool english = widget.entry ? VondrelNotesWidgetView{*widget.entry, widget.mode}.englishMode() : localeIsEnglish();
    auto text = [english](std::string_view en, std::string_view de) { return std::string(english ? en : de); };
    std::vector<platform::MenuItem> items;
    items.push_back({text("Open Vondrel Notes", "Vondrel Notes öffnen"), [this] { clicked(*widgets_.front(), {}); }});
    items.push_back({text("Hide this widget", "Dieses Widget ausblenden"), [this, &widget] { setHidden(widget, true); }});
    platform::MenuItem hidden{text("Show hidden widgets", "Ausgeblendete Widgets anzeigen"), {}};
    for (const auto& configuration : VondrelNotesWidgetBundle::configurations()) {
      for (auto& other : widgets_) {
        if (other->kind != configuration.kind || !other->hidden) continue;
        Widget* shown = other.get();
        hidden.submenu.push_back({std::string(configuration.displayName), [this, shown] { setHidden(*shown, false); }});
      }
    }
    hidden.enabled = !hidden.submenu.empty();
    // A submenu with nothing in it cannot open; the entry stands disabled instead.
    if (hidden.submenu.empty()) hidden.action = [] {};
    items.push_back(std::move(hidden));
    platform::MenuItem lock{text("Lock places", "Positionen sperren"), [this] { placesLocked_ = !placesLocked_; }};
    lock.checked = placesLocked_;
    items.push_back(std::move(lock));
    items.push_back({text("Use keyboard", "Mit der Tastatur bedienen"), [this, &widget] { takeFocus(widget); }});
    widget.surface->popupMenu(std::move(items));
  }

  PressResponse press(Widget& widget, SurfacePoint point) {
    widget.pressed.reset();
    if (const view::HitRegion* hit = view::hitTest(*widget.layout, {point.x, point.y})) {
      widget.pressed = *hit;
      return PressResponse::track;
    }
    const auto header = widget.layout->frameOf("header");
    if (header && point.y <= header->y + header->height) {
      // Locked places: the header is only clicked, never dragged.
      if (!placesLocked_) return PressResponse::drag;
      widget.headerPressed = true;
      return PressResponse::track;
    }
    return PressResponse::none;
  }

  // A press acts on its release inside the same region, as buttons do.
  void release(Widget& widget, SurfacePoint point) {
    if (std::exchange(widget.headerPressed, false)) {
      const auto header = widget.layout->frameOf("header");
      if (header && point.y <= header->y + header->height) clicked(widget, point);
      return;
    }
    const std::optional<view::HitRegion> pressed = std::exchange(widget.pressed, std::nullopt);
    const view::HitRegion* hit = view::hitTest(*widget.layout, {point.x, point.y});
    if (!pressed || hit == nullptr || hit->kind != pressed->kind || hit->value != pressed->value) return;
    act(widget, *hit);
  }

  void act(Widget& widget, const view::HitRegion& region) {
    if (region.kind == view::HitRegion::Kind::link) {
      if (!shell_.openUri(region.value)) report(streams_, "no handler opened " + region.value);
      return;
    }
    auto intent = CompleteVondrelTaskIntent::fromAction(region.value);
    if (!intent) return;
    const std::string id = intent->taskID.value.value_or("");
    // A second press while the to-do's intent runs does nothing.
    if (!widget.running.insert(id).second) return;
    const std::uint64_t number = ++intentsStarted_;
    intents_[number] = std::jthread([this, &widget, id, number, intent = *intent] {
      auto ran = runIntent(services_.launcher, services_.intentsHost, intent);
      std::string failure = ran ? std::string() : std::move(ran.error());
      shell_.post([this, &widget, id, number, failure] {
        // The run has ended; its thread is about to return.
        intents_.erase(number);
        widget.running.erase(id);
        if (!failure.empty()) report(streams_, failure);
      });
    });
  }

  void moved(Widget& widget, SurfacePlacement placement) {
    remembered_[widget.kind].placement = std::move(placement);
    save();
  }

  void save() {
    if (!placementsFile_) return;
    if (auto made = files::createDirectories(placementsFile_->parent_path(), 0700); !made) {
      report(streams_, made.error().message);
      return;
    }
    if (auto written = files::replaceFile(*placementsFile_, encodeRemembered(remembered_), 0600); !written) {
      report(streams_, written.error().message);
    }
  }

  const Host::Streams& streams_;
  const Host::Services& services_;
  DesktopShell& shell_;
  platform::WidgetReloadListener& listener_;
  const VondrelNotesProvider provider_;
  std::optional<fs::path> placementsFile_;
  std::map<std::string, Remembered> remembered_;
  std::vector<std::unique_ptr<Widget>> widgets_;
  RedrawSchedule schedule_;
  std::uint64_t timerGeneration_ = 0;
  std::map<std::uint64_t, std::jthread> intents_;
  std::uint64_t intentsStarted_ = 0;
  VondrelNotesLook look_{shell_.look().dark, shell_.look().highContrast};
  bool placesLocked_ = false;
  SnapshotReader reader_;
};

}  // namespace

int runDesktop(const std::vector<std::string>& kinds, const std::vector<std::string>& shown, std::optional<int> scale,
               const Host::Streams& streams, const Host::Services& services, std::stop_token stop) {
  // One host listens at a time; the listener is bound before any window shows.
  auto listener = platform::WidgetReloadListener::listen();
  if (!listener) {
    report(streams, listener.error().message);
    return Host::failure;
  }
  auto shell = services.openDesktop("VondrelNotesWidget", scale);
  if (!shell) {
    report(streams, shell.error());
    return Host::failure;
  }
  {
    DesktopHost host(streams, services, **shell, **listener, platform::desktopPlacementsPath());
    host.show(kinds, shown);
    (*shell)->run(stop);
  }
  return Host::success;
}

}  // namespace vondrel
