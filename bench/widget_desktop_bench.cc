// The widgets on the desktop: a warm redraw of each kind into a window surface at scale 2 (view
// tree, layout, and drawing straight into the surface inside the rounded corners), and
// the desktop host under an Xvfb of its own from a reload request to the new frame on screen.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/testing/fixed_container_locator.h"
#include "platform/testing/in_memory_key_store.h"
#include "platform/testing/recording_reloader.h"
#include "platform/widget_reloader.h"
#include "sample_snapshot.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"
#include "view/render.h"
#include "widget_extension/view.h"
#include "widget_store/widget_store.h"

namespace vondrel {
namespace {

using Mode = VondrelNotesWidgetMode;
using Clock = std::chrono::steady_clock;

// What a desktop window does with a new frame: clear, then draw the scene straight into its own
// surface inside the rounded corners of the widget's container.
void drawIntoWindow(const view::Scene& scene, const view::LayoutResult& layout, view::Size size, cairo_surface_t* window) {
  cairo_t* cr = cairo_create(window);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  view::clipToRoundedWindow(cr, size, 20);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  (void)view::render(cr, scene, layout).value();
  cairo_destroy(cr);
  cairo_surface_flush(window);
}

void BM_WarmWindowRedraw(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  const VondrelNotesEntry entry{std::chrono::system_clock::now(), decodeSnapshot(bench::sampleSnapshotJson(5, 5)).value()};
  const view::Size size = widgetSize(widgetFamily(mode));
  cairo_surface_t* window = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(size.width * 2),
                                                       static_cast<int>(size.height * 2));
  cairo_surface_set_device_scale(window, 2, 2);
  auto redraw = [&] {
    const VondrelNotesWidgetView widget{entry, mode};
    const view::Scene scene = widget.body(2);
    const view::LayoutResult layout = view::layout(scene);
    drawIntoWindow(scene, layout, size, window);
  };
  redraw();  // fonts and the logo's folder warmed
  for (auto _ : state) redraw();
  cairo_surface_destroy(window);
}
BENCHMARK(BM_WarmWindowRedraw)->Arg(0)->Arg(1)->Arg(2)->ArgName("mode")->Unit(benchmark::kMillisecond);

// One reload request, timed until the window on the X server shows the new snapshot: the first
// to-do's checkbox turns green or back. The median is reported as "median_ms".
void BM_DesktopReloadToFrame(benchmark::State& state) {
  auto x = testing::Xvfb::start();
  if (!x) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  testing::TempDir dir;
  const std::string store = (dir / "store").string(), runtime = (dir / "runtime").string();
  setenv("VONDREL_NOTES_WIDGET_DIR", store.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  platform::testing::FixedContainerLocator container(dir / "container");
  platform::testing::InMemoryKeyStore keys;
  platform::testing::RecordingReloader quiet;  // the snapshot writes below ask for no reload themselves
  const VondrelWidgetStore::Platform platform{container, keys, quiet};
  auto writeSnapshot = [&](bool done) {
    auto snapshot = decodeSnapshot(bench::sampleSnapshotJson(5, 5)).value();
    snapshot.tasks.at(0).completed = done;
    return VondrelWidgetStore::writeSnapshot(platform, encodeSnapshot(snapshot)).has_value();
  };
  if (!writeSnapshot(false)) {
    state.SkipWithError("cannot write the snapshot");
    return;
  }
  testing::ProcessOptions options;
  options.environment = {{"VONDREL_NOTES_WIDGET_DIR", store}, {"XDG_RUNTIME_DIR", runtime}, {"DISPLAY", x->display()},
                         {"WAYLAND_DISPLAY", std::nullopt}, {"GDK_BACKEND", "x11"}, {"NO_AT_BRIDGE", "1"},
                         {"XDG_STATE_HOME", (dir / "state").string()}};
  testing::ChildProcess host({VONDREL_VONDRELNOTESWIDGET_PATH, "desktop", "--kind", "VondrelNotesTasksWidget", "--scale", "2"},
                             options);

  Display* display = XOpenDisplay(x->display().c_str());
  std::string id;
  for (const auto deadline = Clock::now() + std::chrono::seconds(10); id.empty() && Clock::now() < deadline;) {
    id = testing::runProcess({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^VondrelNotesTasksWidget$"}, options).out;
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (display == nullptr || id.empty()) {
    state.SkipWithError("no window");
    if (display != nullptr) XCloseDisplay(display);
    return;
  }
  const Window window = std::stoul(id);
  const VondrelNotesWidgetView widget{{std::chrono::system_clock::now(), decodeSnapshot(bench::sampleSnapshotJson(5, 5)).value()},
                                      Mode::tasks};
  const view::Scene scene = widget.body(2);
  const view::Rect box = *view::layout(scene).frameOf("checkbox");
  const int px = static_cast<int>((box.x + box.width / 2) * 2), py = static_cast<int>((box.y + box.height / 2) * 2);
  auto isGreen = [&] {
    XImage* image = XGetImage(display, window, px, py, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return ((pixel >> 8) & 0xFF) > 150 && ((pixel >> 16) & 0xFF) < 120;
  };

  std::vector<double> milliseconds;
  bool done = false;
  auto& reloader = platform::WidgetReloader::platformDefault();
  for (auto _ : state) {
    done = !done;
    if (!writeSnapshot(done)) {
      state.SkipWithError("cannot write the snapshot");
      break;
    }
    const auto asked = Clock::now();
    reloader.reloadTimelines("VondrelNotesTasksWidget");
    while (isGreen() != done && Clock::now() - asked < std::chrono::seconds(2)) {
    }
    const std::chrono::duration<double, std::milli> took = Clock::now() - asked;
    if (isGreen() != done) {
      state.SkipWithError("no new frame");
      break;
    }
    milliseconds.push_back(took.count());
    state.SetIterationTime(took.count() / 1000);
  }
  if (!milliseconds.empty()) {
    std::sort(milliseconds.begin(), milliseconds.end());
    state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
  }
  XCloseDisplay(display);
}
BENCHMARK(BM_DesktopReloadToFrame)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vondrel
