#include "widget_desktop.h"

#include <algorithm>
#include <cmath>
#include <chrono>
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
  (void)program::reportFailure(streams.error, Host::failure, "VondrelNotesWidget: " + message);
}

// The placements remembered per kind; a file that cannot be read or parsed means none at all.
std::map<std::string, SurfacePlacement> readPlacements(const fs::path& file) {
  static constexpr json::Names<2> members{{"top", "right"}};
  std::map<std::string, SurfacePlacement> placements;
  // Three small records; anything much larger is not ours.
  auto text = files::readFile(file, {.maxBytes = 64 * 1024});
  if (!text) return placements;
  const auto read = json::DocumentReader::forThisThread().read(*text, [&](json::Object kinds) -> json::Checked {
    for (auto member : kinds) {
      if (const auto error = member.error(); error != simdjson::SUCCESS) return json::notJson(error);
      simdjson::ondemand::field& field = member.value_unsafe();
      std::string_view kind;
      if (const auto error = field.unescaped_key().get(kind); error != simdjson::SUCCESS) return json::notJson(error);
      const json::Path root;
      const json::Path at = root.child(kind);
      json::Object object;
      if (auto status = json::read(field.value(), at, object); !status) return status;
      SurfacePlacement placement;
      auto status = json::members(object, at, members, 0b11, [&](std::size_t index, json::Value& value, const json::Path& p) {
        return json::read(value, p, index == 0 ? placement.top : placement.right);
      });
      if (!status) return status;
      if (!std::isfinite(placement.top) || !std::isfinite(placement.right) || placement.top < 0 || placement.right < 0) {
        return json::failure(at, "not a placement on the monitor");
      }
      placements[std::string(kind)] = placement;
    }
    return {};
  });
  if (!read) return {};
  return placements;
}

std::string encodePlacements(const std::map<std::string, SurfacePlacement>& placements) {
  json::Writer writer;
  writer.beginObject();
  for (const auto& [kind, placement] : placements) {
    writer.key(kind).beginObject().key("top").number(placement.top).key("right").number(placement.right).endObject();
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
        placementsFile_(std::move(placementsFile)), schedule_({}) {
    if (placementsFile_) placements_ = readPlacements(*placementsFile_);
  }
  ~DesktopHost() {
    // Intents that still run finish before the host goes; their completions are not drawn.
    for (auto& [number, intent] : intents_) intent.join();
  }

  void show(const std::vector<std::string>& kinds) {
    schedule_ = RedrawSchedule(kinds);
    double stackedTop = placementGap;
    for (const auto& configuration : VondrelNotesWidgetBundle::configurations()) {
      if (std::find(kinds.begin(), kinds.end(), configuration.kind) == kinds.end()) continue;
      auto widget = std::make_unique<Widget>();
      widget->kind = configuration.kind;
      widget->mode = configuration.mode;
      const view::Size size = widgetSize(widgetFamily(configuration.mode));
      platform::SurfaceOptions options;
      options.title = configuration.kind;
      options.size = size;
      options.cornerRadius = containerCornerRadius;
      options.cornerColor = backgroundDarkest;
      if (shell_.placesSurfaces()) {
        const auto remembered = placements_.find(configuration.kind);
        options.placement = remembered != placements_.end() ? remembered->second : SurfacePlacement{stackedTop, placementGap};
      }
      stackedTop += size.height + placementGap;
      Widget* w = widget.get();
      options.handlers.press = [this, w](SurfacePoint point) { return press(*w, point); };
      options.handlers.release = [this, w](SurfacePoint point) { release(*w, point); };
      options.handlers.moved = [this, w](SurfacePlacement placement) { moved(*w, placement); };
      options.handlers.activate = [this, w](std::size_t index) {
        if (index < w->layout->hitRegions.size()) act(*w, w->layout->hitRegions[index]);
      };
      widget->surface = shell_.createSurface(std::move(options));
      widgets_.push_back(std::move(widget));
      draw(*widgets_.back());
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
  };

  void draw(Widget& widget) {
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
    schedule_.redrawAt(widget.kind, timeline.policy.date);
    armTimer();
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

  void redrawDue() {
    for (const auto& kind : schedule_.takeDue(std::chrono::system_clock::now())) {
      for (auto& widget : widgets_) {
        if (widget->kind == kind) draw(*widget);
      }
    }
    armTimer();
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
    placements_[widget.kind] = placement;
    if (!placementsFile_) return;
    if (auto made = files::createDirectories(placementsFile_->parent_path(), 0700); !made) {
      report(streams_, made.error().message);
      return;
    }
    if (auto written = files::replaceFile(*placementsFile_, encodePlacements(placements_), 0600); !written) {
      report(streams_, written.error().message);
    }
  }

  const Host::Streams& streams_;
  const Host::Services& services_;
  DesktopShell& shell_;
  platform::WidgetReloadListener& listener_;
  const VondrelNotesProvider provider_;
  std::optional<fs::path> placementsFile_;
  std::map<std::string, SurfacePlacement> placements_;
  std::vector<std::unique_ptr<Widget>> widgets_;
  RedrawSchedule schedule_;
  std::uint64_t timerGeneration_ = 0;
  std::map<std::uint64_t, std::jthread> intents_;
  std::uint64_t intentsStarted_ = 0;
};

}  // namespace

int runDesktop(const std::vector<std::string>& kinds, std::optional<int> scale, const Host::Streams& streams,
               const Host::Services& services, std::stop_token stop) {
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
    host.show(kinds);
    (*shell)->run(stop);
  }
  return Host::success;
}

}  // namespace vondrel
