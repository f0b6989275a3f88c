#include "widget_desktop.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/files.h"
#include "common/json_writer.h"
#include "common/process_io.h"
#include "platform/widget_reload_listener.h"
#include "view/layout.h"
#include "view/render.h"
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

// The rounded corners of a widget's container, and the darkest colour of its background.
constexpr double containerCornerRadius = 20;
constexpr view::Color backgroundDarkest{0.055, 0.052, 0.072, 1};
// Gap between the default placements and to the monitor's edges.
constexpr double placementGap = 16;

void report(const Host::Streams& streams, const std::string& message) {
  (void)process_io::writeAll(streams.error, "VondrelNotesWidget: " + message + "\n");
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

class DesktopHost {
 public:
  DesktopHost(const Host::Streams& streams, const Host::Services& services, DesktopShell& shell,
              platform::WidgetReloadListener& listener, std::optional<fs::path> placementsFile)
      : streams_(streams), services_(services), shell_(shell), listener_(listener), provider_(services.store),
        placementsFile_(std::move(placementsFile)) {
    if (placementsFile_) remembered_ = readRemembered(*placementsFile_);
  }
  ~DesktopHost() {
    // Intents that still run finish before the host goes; their completions are not drawn.
    for (auto& [number, intent] : intents_) intent.join();
  }

  // Shows the widgets of `kinds`; those closed before stay hidden unless `shown` names them.
  void show(const std::vector<std::string>& kinds, const std::vector<std::string>& shown) {
    const auto monitors = shell_.monitors();
    const platform::MonitorArea* primary = platform::findMonitor(monitors, "");
    std::vector<view::Size> sizes;
    for (const auto& configuration : VondrelNotesWidgetBundle::configurations()) {
      if (std::find(kinds.begin(), kinds.end(), configuration.kind) != kinds.end()) {
        sizes.push_back(widgetSize(widgetFamily(configuration.mode)));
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
      const view::Size size = sizes[index];
      platform::SurfaceOptions options;
      options.title = configuration.kind;
      options.size = size;
      options.cornerRadius = containerCornerRadius;
      options.cornerColor = backgroundDarkest;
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
      widget->surface = shell_.createSurface(std::move(options));
      widgets_.push_back(std::move(widget));
      if (!widgets_.back()->hidden) draw(*widgets_.back());
    }
    shell_.watch(listener_.descriptor(), [this] { reloadRequested(); });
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
    std::uint64_t generation = 0;
    bool hidden = false;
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
    if (!hidden) draw(widget);
    widget.surface->setVisible(!hidden);
  }

  void draw(Widget& widget) {
    // A hidden widget is drawn again when it shows.
    if (widget.hidden) return;
    Timeline timeline;
    provider_.getTimeline(TimelineContext{widgetFamily(widget.mode), false}, [&](Timeline t) { timeline = std::move(t); });
    const VondrelNotesWidgetView view{timeline.entries.at(0), widget.mode};
    auto scene = std::make_shared<const view::Scene>(view.body(shell_.scale()));
    auto layout = std::make_shared<const view::LayoutResult>(view::layout(*scene));
    widget.surface->show(scene, layout);
    std::vector<platform::AccessibleElement> elements;
    for (const auto& region : layout->hitRegions) {
      const bool button = region.kind == view::HitRegion::Kind::button;
      elements.push_back({button ? platform::AccessibleElement::Role::pushButton : platform::AccessibleElement::Role::link,
                          button ? region.accessibilityLabel : textsWithin(*layout, region.frame), region.frame});
    }
    widget.surface->setAccessibleElements(std::move(elements));
    widget.scene = std::move(scene);
    widget.layout = std::move(layout);
    const std::uint64_t generation = ++widget.generation;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(timeline.policy.date - std::chrono::system_clock::now());
    shell_.after(std::max(wait, std::chrono::milliseconds(0)), [this, &widget, generation] {
      if (widget.generation == generation) draw(widget);
    });
  }

  void reloadRequested() {
    // Every request waiting now is served by one drawing of its kind.
    std::vector<std::string> kinds = listener_.receive();
    for (auto& widget : widgets_) {
      if (std::find(kinds.begin(), kinds.end(), widget->kind) != kinds.end()) draw(*widget);
    }
  }

  PressResponse press(Widget& widget, SurfacePoint point) {
    widget.pressed.reset();
    if (const view::HitRegion* hit = view::hitTest(*widget.layout, {point.x, point.y})) {
      widget.pressed = *hit;
      return PressResponse::track;
    }
    const auto header = widget.layout->frameOf("header");
    if (header && point.y <= header->y + header->height) return PressResponse::drag;
    return PressResponse::none;
  }

  // A press acts on its release inside the same region, as buttons do.
  void release(Widget& widget, SurfacePoint point) {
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
    std::vector<std::string> arguments = intent->arguments();
    arguments.insert(arguments.begin(), services_.intentsHost.string());
    const std::uint64_t number = ++intentsStarted_;
    intents_[number] = std::jthread([this, &widget, id, number, arguments = std::move(arguments)] {
      auto ended = services_.launcher.run(arguments);
      std::string failure;
      if (!ended) {
        failure = ended.error();
      } else if (!ended->succeeded()) {
        failure = "the complete-task intent failed: " + ended->errorOutput.substr(0, ended->errorOutput.find('\n'));
      }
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
  std::map<std::uint64_t, std::jthread> intents_;
  std::uint64_t intentsStarted_ = 0;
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
