// The desktop surfaces with GTK 3: a gtk-layer-shell surface on the bottom layer where the
// Wayland compositor offers it, a kept-below sticky undecorated window on X11, a plain
// undecorated window elsewhere. Every GTK and GDK call of the project is in this file.
#include <gdk/gdk.h>
#include <glib-unix.h>
#include <gtk-layer-shell/gtk-layer-shell.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>

#include "desktop_accessible_gtk.h"
#include "desktop_module_linux.h"
#include "platform/desktop_surface.h"
#include "view/render.h"

namespace vondrel::platform {
namespace {

using Backend = DesktopShell::Backend;

// A callback owned by the GLib source that calls it.
struct Callback {
  std::function<void()> work;
  static gboolean once(gpointer data) {
    static_cast<Callback*>(data)->work();
    return G_SOURCE_REMOVE;
  }
  static gboolean always(gpointer data) {
    static_cast<Callback*>(data)->work();
    return G_SOURCE_CONTINUE;
  }
  static gboolean always(int, GIOCondition, gpointer data) { return always(data); }
  static void destroy(gpointer data) { delete static_cast<Callback*>(data); }
};

GdkRectangle monitorArea() {
  GdkRectangle area{0, 0, 1280, 1024};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

class GtkSurface final : public DesktopSurface {
 public:
  GtkSurface(Backend backend, bool transparent, SurfaceOptions options)
      : backend_(backend), transparent_(transparent), options_(std::move(options)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, options_.title.c_str());
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_widget_set_app_paintable(window_, TRUE);
    if (transparent) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) gtk_widget_set_visual(window_, visual);
    }
    const int width = static_cast<int>(std::ceil(options_.size.width));
    const int height = static_cast<int>(std::ceil(options_.size.height));
    placement_ = options_.placement.value_or(SurfacePlacement{});
    if (backend_ == Backend::layerShell) {
      gtk_layer_init_for_window(window);
      gtk_layer_set_namespace(window, g_get_prgname());
      gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_BOTTOM);
      gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
      gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_RIGHT, TRUE);
      applyMargins();
    } else if (backend_ == Backend::x11) {
      gtk_window_set_keep_below(window, TRUE);
      gtk_window_stick(window);
      gtk_window_set_skip_taskbar_hint(window, TRUE);
      gtk_window_set_skip_pager_hint(window, TRUE);
      if (options_.placement) {
        const GdkRectangle area = monitorArea();
        gtk_window_move(window, area.x + area.width - width - static_cast<int>(placement_.right),
                        area.y + static_cast<int>(placement_.top));
      }
    }

    area_ = desktopAreaNew(this, &GtkSurface::elementActivated);
    gtk_widget_set_size_request(area_, width, height);
    gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK);
    gtk_container_add(GTK_CONTAINER(window_), area_);
    g_signal_connect(area_, "draw", G_CALLBACK(&GtkSurface::draw), this);

    press_ = gtk_gesture_multi_press_new(area_);
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press_), GDK_BUTTON_PRIMARY);
    g_signal_connect(press_, "pressed", G_CALLBACK(&GtkSurface::pressed), this);
    g_signal_connect(press_, "released", G_CALLBACK(&GtkSurface::released), this);
    drag_ = gtk_gesture_drag_new(area_);
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(drag_), GDK_BUTTON_PRIMARY);
    g_signal_connect(drag_, "drag-begin", G_CALLBACK(&GtkSurface::dragBegin), this);
    g_signal_connect(drag_, "drag-update", G_CALLBACK(&GtkSurface::dragUpdate), this);
    g_signal_connect(drag_, "drag-end", G_CALLBACK(&GtkSurface::dragEnd), this);
    gtk_widget_show_all(window_);
  }

  ~GtkSurface() override {
    g_clear_object(&press_);
    g_clear_object(&drag_);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  void show(std::shared_ptr<const view::Scene> scene, std::shared_ptr<const view::LayoutResult> layout) override {
    scene_ = std::move(scene);
    layout_ = std::move(layout);
    gtk_widget_queue_draw(area_);
  }

  void setAccessibleElements(std::vector<AccessibleElement> elements) override {
    desktopAreaSetElements(area_, std::move(elements));
  }

  unsigned long windowId() const override {
#ifdef GDK_WINDOWING_X11
    GdkWindow* window = gtk_widget_get_window(window_);
    if (window != nullptr && GDK_IS_X11_WINDOW(window)) return GDK_WINDOW_XID(window);
#endif
    return 0;
  }

 private:
  static gboolean draw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* surface = static_cast<GtkSurface*>(self);
    const SurfaceOptions& o = surface->options_;
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    if (surface->transparent_) {
      cairo_set_source_rgba(cr, 0, 0, 0, 0);
    } else {
      cairo_set_source_rgba(cr, o.cornerColor.red, o.cornerColor.green, o.cornerColor.blue, 1);
    }
    cairo_paint(cr);
    if (!surface->scene_ || !surface->layout_) return TRUE;
    view::clipToRoundedWindow(cr, o.size, o.cornerRadius);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    (void)view::render(cr, *surface->scene_, *surface->layout_);
    return TRUE;
  }

  static void pressed(GtkGestureMultiPress*, int, double x, double y, gpointer self) {
    auto* surface = static_cast<GtkSurface*>(self);
    surface->response_ = surface->options_.handlers.press ? surface->options_.handlers.press({x, y}) : PressResponse::none;
  }
  static void released(GtkGestureMultiPress*, int, double x, double y, gpointer self) {
    auto* surface = static_cast<GtkSurface*>(self);
    if (surface->response_ != PressResponse::track) return;
    surface->response_ = PressResponse::none;
    if (surface->options_.handlers.release) surface->options_.handlers.release({x, y});
  }

  static bool rootPoint(double& x, double& y) {
    GdkEvent* event = gtk_get_current_event();
    if (event == nullptr) return false;
    const bool found = gdk_event_get_root_coords(event, &x, &y);
    gdk_event_free(event);
    return found;
  }
  static void dragBegin(GtkGestureDrag*, double, double, gpointer self) {
    auto* surface = static_cast<GtkSurface*>(self);
    if (surface->backend_ == Backend::x11) {
      gtk_window_get_position(GTK_WINDOW(surface->window_), &surface->dragWindowX_, &surface->dragWindowY_);
      surface->dragRooted_ = rootPoint(surface->dragRootX_, surface->dragRootY_);
    }
  }
  static void dragUpdate(GtkGestureDrag*, double offsetX, double offsetY, gpointer self) {
    auto* surface = static_cast<GtkSurface*>(self);
    if (surface->response_ != PressResponse::drag) return;
    if (surface->backend_ == Backend::x11 && surface->dragRooted_) {
      double x = 0, y = 0;
      if (!rootPoint(x, y)) return;
      const int left = surface->dragWindowX_ + static_cast<int>(std::lround(x - surface->dragRootX_));
      const int top = surface->dragWindowY_ + static_cast<int>(std::lround(y - surface->dragRootY_));
      gtk_window_move(GTK_WINDOW(surface->window_), left, top);
      const GdkRectangle area = monitorArea();
      surface->placement_ = {static_cast<double>(top - area.y),
                             static_cast<double>(area.x + area.width - left) - surface->options_.size.width};
    } else if (surface->backend_ == Backend::layerShell) {
      // The surface moves under the pointer, so each offset is the movement since the last one.
      surface->placement_.top = std::max(0.0, surface->placement_.top + offsetY);
      surface->placement_.right = std::max(0.0, surface->placement_.right - offsetX);
      surface->applyMargins();
    }
  }
  static void dragEnd(GtkGestureDrag*, double, double, gpointer self) {
    auto* surface = static_cast<GtkSurface*>(self);
    if (surface->response_ != PressResponse::drag) return;
    surface->response_ = PressResponse::none;
    if (surface->backend_ != Backend::plain && surface->options_.handlers.moved) surface->options_.handlers.moved(surface->placement_);
  }
  static void elementActivated(void* self, std::size_t index) {
    auto* surface = static_cast<GtkSurface*>(self);
    if (surface->options_.handlers.activate) surface->options_.handlers.activate(index);
  }

  void applyMargins() {
    gtk_layer_set_margin(GTK_WINDOW(window_), GTK_LAYER_SHELL_EDGE_TOP, static_cast<int>(std::lround(placement_.top)));
    gtk_layer_set_margin(GTK_WINDOW(window_), GTK_LAYER_SHELL_EDGE_RIGHT, static_cast<int>(std::lround(placement_.right)));
  }

  Backend backend_;
  bool transparent_;
  SurfaceOptions options_;
  SurfacePlacement placement_;
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  GtkGesture* press_ = nullptr;
  GtkGesture* drag_ = nullptr;
  std::shared_ptr<const view::Scene> scene_;
  std::shared_ptr<const view::LayoutResult> layout_;
  PressResponse response_ = PressResponse::none;
  int dragWindowX_ = 0, dragWindowY_ = 0;
  double dragRootX_ = 0, dragRootY_ = 0;
  bool dragRooted_ = false;
};

class GtkShell final : public DesktopShell {
 public:
  GtkShell(Backend backend, int scale, bool transparent)
      : backend_(backend), scale_(scale), transparent_(transparent), loop_(g_main_loop_new(nullptr, FALSE)) {
    closed_ = g_signal_connect(gdk_display_get_default(), "closed", G_CALLBACK(&GtkShell::displayClosed), loop_);
  }
  ~GtkShell() override {
    g_signal_handler_disconnect(gdk_display_get_default(), closed_);
    for (guint source : sources_) g_source_remove(source);
    g_main_loop_unref(loop_);
  }

  Backend backend() const override { return backend_; }
  int scale() const override { return scale_; }
  bool transparent() const override { return transparent_; }
  bool placesSurfaces() const override { return backend_ != Backend::plain; }

  std::unique_ptr<DesktopSurface> createSurface(SurfaceOptions options) override {
    return std::make_unique<GtkSurface>(backend_, transparent_, std::move(options));
  }

  void watch(int fd, std::function<void()> readable) override {
    sources_.push_back(g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN,
                                          static_cast<GUnixFDSourceFunc>(&Callback::always), new Callback{std::move(readable)},
                                          &Callback::destroy));
  }
  void after(std::chrono::milliseconds delay, std::function<void()> due) override {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(0, delay.count())),
                       static_cast<GSourceFunc>(&Callback::once), new Callback{std::move(due)}, &Callback::destroy);
  }
  void post(std::function<void()> work) override {
    g_idle_add_full(G_PRIORITY_DEFAULT, static_cast<GSourceFunc>(&Callback::once), new Callback{std::move(work)},
                    &Callback::destroy);
  }
  bool openUri(const std::string& uri) override {
    GError* error = nullptr;
    const bool opened = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error);
    g_clear_error(&error);
    return opened;
  }

  void run(std::stop_token stop) override {
    if (stop.stop_requested()) return;
    GMainLoop* loop = loop_;
    // g_main_loop_quit may be called from any thread.
    const std::stop_callback quit(stop, [loop] { g_main_loop_quit(loop); });
    g_main_loop_run(loop_);
  }

 private:
  static void displayClosed(GdkDisplay*, gboolean, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

  Backend backend_;
  int scale_;
  bool transparent_;
  GMainLoop* loop_;
  gulong closed_ = 0;
  std::vector<guint> sources_;
};

// GTK prints its own complaint about a display it cannot open; the caller reports that in its
// one line instead.
void quietLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

std::expected<std::unique_ptr<DesktopShell>, std::string> openGtkShell(const std::string& className,
                                                                       std::optional<int> scale) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool hasWayland = wayland != nullptr && wayland[0] != '\0';
  const char* x11 = std::getenv("DISPLAY");
  // X11 draws at GDK_SCALE; it is read when GTK starts.
  if (scale) setenv("GDK_SCALE", std::to_string(*scale).c_str(), 1);
  g_set_prgname(className.c_str());
  gdk_set_program_class(className.c_str());
  const guint handler = g_log_set_handler("Gdk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_WARNING), quietLog, nullptr);
  const bool started = gtk_init_check(nullptr, nullptr);
  g_log_remove_handler("Gdk", handler);
  if (!started || gdk_display_get_default() == nullptr) {
    return std::unexpected(std::string("cannot open the display ") + (hasWayland ? wayland : x11));
  }

  GdkDisplay* display = gdk_display_get_default();
  Backend backend = Backend::plain;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) backend = Backend::x11;
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display) && gtk_layer_is_supported()) backend = Backend::layerShell;
#endif
  int monitorScale = 1;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) monitorScale = gdk_monitor_get_scale_factor(monitor);
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const bool transparent = gdk_screen_get_rgba_visual(screen) != nullptr && gdk_screen_is_composited(screen);
  return std::make_unique<GtkShell>(backend, scale.value_or(std::clamp(monitorScale, 1, 2)), transparent);
}

}  // namespace

}  // namespace vondrel::platform

extern "C" __attribute__((visibility("default"))) std::expected<std::unique_ptr<vondrel::platform::DesktopShell>, std::string>
vondrel_desktop_open(const std::string& className, std::optional<int> scale) {
  return vondrel::platform::openGtkShell(className, scale);
}
