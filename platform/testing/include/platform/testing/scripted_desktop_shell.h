// A desktop without windows: surfaces that record what they were given and whose pointer events
// a test sends itself, and a main loop that runs the test's script on the calling thread.
#pragma once

#include <poll.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop_surface.h"
#include "view/render.h"

namespace vondrel::platform::testing {

class ScriptedDesktopShell final : public DesktopShell {
 public:
  class Surface final : public DesktopSurface {
   public:
    explicit Surface(SurfaceOptions options) : options(std::move(options)) {}
    // Renders what it is given, as a window would draw it at the scene's scale.
    void show(std::shared_ptr<const view::Scene> scene, std::shared_ptr<const view::LayoutResult> layout) override {
      shown = view::render(*scene, *layout).value_or(view::RasterImage{});
      shownScale = scene->scale;
      ++frames;
    }
    void setAccessibleElements(std::vector<AccessibleElement> list) override { elements = std::move(list); }
    unsigned long windowId() const override { return 0; }
    void setVisible(bool shown) override { visible = shown; }
    void popupMenu(std::vector<MenuItem> items) override { menu = std::move(items); }
    void takeKeyboard(view::Rect ring) override { focusRing = ring; }
    void releaseKeyboard() override { focusRing.reset(); }
    // A key, as the keyboard gives it while the surface has it.
    void key(SurfaceKey pressed) { options.handlers.key(pressed); }

    // A press and its release, as the pointer gives them.
    PressResponse press(SurfacePoint point) { return options.handlers.press(point); }
    void release(SurfacePoint point) { options.handlers.release(point); }
    // The window manager's close: hidden, then reported.
    // The menu, as a secondary click asks for it; what it shows lands in `menu`.
    void askForMenu() { options.handlers.menu({}); }
    void close() {
      visible = false;
      options.handlers.closed();
    }

    SurfaceOptions options;
    view::RasterImage shown;
    int shownScale = 0;
    int frames = 0;
    bool visible = options.visible;
    std::vector<MenuItem> menu;  // the last menu shown
    std::optional<view::Rect> focusRing;  // set while the surface has the keyboard
    std::vector<AccessibleElement> elements;
  };

  // `script` runs inside run() on the loop's thread; run() returns when it returns.
  explicit ScriptedDesktopShell(std::function<void(ScriptedDesktopShell&)> script) : script_(std::move(script)) {}

  Backend backend() const override { return Backend::x11; }
  int scale() const override { return 1; }
  bool transparent() const override { return false; }
  bool placesSurfaces() const override { return true; }
  std::vector<MonitorArea> monitors() const override { return monitorAreas; }

  std::unique_ptr<DesktopSurface> createSurface(SurfaceOptions options) override {
    auto surface = std::make_unique<Surface>(std::move(options));
    surfaces_[surface->options.title] = surface.get();
    return surface;
  }
  void watch(int fd, std::function<void()> readable) override { watched_.emplace_back(fd, std::move(readable)); }
  // Timers never come due: a test runs far shorter than a timeline.
  void after(std::chrono::milliseconds, std::function<void()>) override {}
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  bool openUri(const std::string& uri) override {
    opened.push_back(uri);
    return true;
  }
  void run(std::stop_token) override { script_(*this); }

  // The surface titled `title`, or null.
  Surface* surface(const std::string& title) const {
    const auto found = surfaces_.find(title);
    return found == surfaces_.end() ? nullptr : found->second;
  }
  // Runs the loop's due work (readable descriptors, posted work) until `done` or `bound` passes.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
    for (const auto deadline = std::chrono::steady_clock::now() + bound; !done();) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      for (auto& [fd, readable] : watched_) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 0) > 0) readable();
      }
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(mutex_);
        work.swap(posted_);
      }
      for (auto& w : work) w();
      if (work.empty()) ::poll(nullptr, 0, 2);
    }
    return true;
  }

  std::vector<std::string> opened;
  // One 1280 × 800 monitor unless a test says otherwise.
  std::vector<MonitorArea> monitorAreas{{"screen", {0, 0, 1280, 800}, {0, 0, 1280, 800}, true}};

 private:
  std::function<void(ScriptedDesktopShell&)> script_;
  std::map<std::string, Surface*> surfaces_;
  std::vector<std::pair<int, std::function<void()>>> watched_;
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace vondrel::platform::testing
