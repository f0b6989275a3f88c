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
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop_accessible_gtk.h"
#include "desktop_pointer_wayland.h"
#include "desktop_module_linux.h"
#include "platform/desktop_surface.h"
#include "view/render.h"

namespace vondrel::platform {
namespace {

using Backend = DesktopShell::Backend;

// A callback owned by the GLib source that calls it.
struct Callback {
  // Runs on the thread of the main loop. The object lives exactly as long as its GLib source,
  // because destroy() is handed over as the source's destroy notify.
  std::function<void()> work;
  // G_SOURCE_REMOVE makes GLib drop the source after this one call and then run destroy(), so
  // after() and post() need not keep an id.
  static gboolean once(gpointer data) {
    static_cast<Callback*>(data)->work();
    return G_SOURCE_REMOVE;
  }
  // Keeps the source alive after each call; it ends only when its id is removed, which ~GtkShell
  // does for what watch() added.
  static gboolean always(gpointer data) {
    static_cast<Callback*>(data)->work();
    return G_SOURCE_CONTINUE;
  }
  // The shape GUnixFDSourceFunc asks for. Descriptor and condition are dropped, since the work
  // already knows what it reads.
  static gboolean always(int, GIOCondition, gpointer data) { return always(data); }
  static void destroy(gpointer data) { delete static_cast<Callback*>(data); }
};

// A monitor's name: its connector ("HDMI-1", "HEADLESS-1"), else its maker and model, else its
// number.
std::string monitorName(GdkDisplay* display, int index) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // GTK 3 names the connector only through the screen (X11 output, Wayland xdg-output name).
  gchar* plug = gdk_screen_get_monitor_plug_name(gdk_display_get_default_screen(display), index);
  G_GNUC_END_IGNORE_DEPRECATIONS
  std::string name = plug != nullptr ? plug : "";
  g_free(plug);
  if (!name.empty()) return name;
  GdkMonitor* monitor = gdk_display_get_monitor(display, index);
  const char* maker = gdk_monitor_get_manufacturer(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  if (maker != nullptr) name = maker;
  // Maker "Acme" and model "X1" give "Acme X1"; with no maker the name is "X1" alone, without a
  // leading space.
  if (model != nullptr) name += (name.empty() ? "" : " ") + std::string(model);
  // Counted from one for people to read: index 0 becomes "#1". Such a name depends on the order of
  // the monitors, unlike a connector's.
  return name.empty() ? "#" + std::to_string(index + 1) : name;
}

view::Rect rectOf(const GdkRectangle& r) { return {double(r.x), double(r.y), double(r.width), double(r.height)}; }

// Asked of GDK anew on each call and never cached, so that placing and dragging work with the
// monitors as they are at that moment.
std::vector<MonitorArea> currentMonitors() {
  std::vector<MonitorArea> monitors;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle geometry{}, workArea{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workArea);
    monitors.push_back({monitorName(display, i), rectOf(geometry), rectOf(workArea), gdk_monitor_is_primary(monitor) != FALSE});
  }
  // Where no monitor says it is primary (Wayland), the first one counts as the primary one.
  if (!monitors.empty() && std::none_of(monitors.begin(), monitors.end(), [](const auto& m) { return m.primary; })) {
    monitors.front().primary = true;
  }
  return monitors;
}

// Finds a monitor by the same name currentMonitors() gave it, so both must go through
// monitorName(). The first match wins. The result belongs to GDK and must not be unreferenced;
// nullptr means that no such monitor is connected now.
GdkMonitor* gdkMonitorNamed(const std::string& name) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    if (monitorName(display, i) == name) return gdk_display_get_monitor(display, i);
  }
  return nullptr;
}

// One widget's window. GTK's signals arrive in the static methods, which get the object back from
// `self`, turn widget coordinates into layout points by dividing by zoom_, and call the host's
// handlers. What the press handler answers is kept in response_ and decides which of the later
// release and drag signals count. Placement goes the other way: placement_ is what is wanted, and
// applyPlacement() fits it to the monitors. As `self` is registered with GTK, the object must not
// move in memory.
class GtkSurface final : public DesktopSurface {
 public:
  GtkSurface(Backend backend, bool transparent, double zoom, SurfaceOptions options)
      : backend_(backend), transparent_(transparent), zoom_(zoom), options_(std::move(options)) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Takes a reference of its own, so that window_ stays a valid pointer until the g_object_unref
    // in the destructor, even after gtk_widget_destroy.
    g_object_ref_sink(window_);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, options_.title.c_str());
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    // The widget takes no keyboard focus by itself; takeKeyboard() lifts this for as long as it is
    // needed.
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_widget_set_app_paintable(window_, TRUE);
    if (transparent) {
      // The visual has to be set before the window is realized. Without an RGBA visual the window
      // keeps the default one.
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) gtk_widget_set_visual(window_, visual);
    }
    // The desktop's text scaling enlarges the whole widget, so its texts grow with the desktop's.
    const int width = static_cast<int>(std::ceil(options_.size.width * zoom_));
    // Rounded up so that the scaled drawing is never cut off: 90 points at a zoom of 1.25 are
    // 112.5, which asks for 113.
    const int height = static_cast<int>(std::ceil(options_.size.height * zoom_));
    placement_ = options_.placement.value_or(SurfacePlacement{});
    if (backend_ == Backend::layerShell) {
      // Has to come before the window is realized, since a Wayland surface cannot change its role
      // afterwards. The window is first shown at the end of this constructor.
      gtk_layer_init_for_window(window);
      gtk_layer_set_namespace(window, g_get_prgname());
      gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_BOTTOM);
      // Anchored to the top and right edges alone, so that the two margins applyPlacement() sets
      // are the distances from that corner, just as SurfacePlacement counts them.
      gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
      gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_RIGHT, TRUE);
    } else if (backend_ == Backend::x11) {
      // A desktop window: window managers keep it when the desktop is shown (Openbox unmaps every
      // normal window then, kept-below ones too), below ordinary windows and out of task bars.
      gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DESKTOP);
      gtk_window_set_keep_below(window, TRUE);
      gtk_window_stick(window);
      gtk_window_set_skip_taskbar_hint(window, TRUE);
      gtk_window_set_skip_pager_hint(window, TRUE);
    }
    if (options_.placement) applyPlacement();
    // The window manager's close hides the widget; the host decides what follows.
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkSurface::deleted), this);
    // Monitors that come, go or change size move the surface back into its monitor's work area.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    // The screen outlives this surface, so the handler ids are kept for the destructor. The
    // handlers on the window and the area go with those widgets.
    screenSignals_[0] = g_signal_connect_swapped(screen, "monitors-changed", G_CALLBACK(&GtkSurface::monitorsChanged), this);
    screenSignals_[1] = g_signal_connect_swapped(screen, "size-changed", G_CALLBACK(&GtkSurface::monitorsChanged), this);

    area_ = desktopAreaNew(this, &GtkSurface::elementActivated);
    gtk_widget_set_size_request(area_, width, height);
    gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK);
    gtk_container_add(GTK_CONTAINER(window_), area_);
    g_signal_connect(area_, "draw", G_CALLBACK(&GtkSurface::draw), this);

    // A GTK 3 widget does not own the gestures made for it, so each one is kept in a field and
    // released in the destructor.
    press_ = gtk_gesture_multi_press_new(area_);
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(press_), GDK_BUTTON_PRIMARY);
    g_signal_connect(press_, "pressed", G_CALLBACK(&GtkSurface::pressed), this);
    g_signal_connect(press_, "released", G_CALLBACK(&GtkSurface::released), this);
    secondary_ = gtk_gesture_multi_press_new(area_);
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(secondary_), GDK_BUTTON_SECONDARY);
    g_signal_connect(secondary_, "pressed", G_CALLBACK(&GtkSurface::secondaryPressed), this);
    longPress_ = gtk_gesture_long_press_new(area_);
    g_signal_connect(longPress_, "pressed", G_CALLBACK(&GtkSurface::longPressed), this);
    g_signal_connect(area_, "popup-menu", G_CALLBACK(&GtkSurface::menuKey), this);
    g_signal_connect(area_, "key-press-event", G_CALLBACK(&GtkSurface::keyPressed), this);
    gtk_widget_add_events(area_, GDK_KEY_PRESS_MASK);
    drag_ = gtk_gesture_drag_new(area_);
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(drag_), GDK_BUTTON_PRIMARY);
    g_signal_connect(drag_, "drag-begin", G_CALLBACK(&GtkSurface::dragBegin), this);
    g_signal_connect(drag_, "drag-update", G_CALLBACK(&GtkSurface::dragUpdate), this);
    g_signal_connect(drag_, "drag-end", G_CALLBACK(&GtkSurface::dragEnd), this);
    // The area is always shown within the window; whether the widget can be seen depends on the
    // window alone, which is what setVisible() switches.
    gtk_widget_show_all(area_);
    if (options_.visible) gtk_widget_show(window_);
  }

  // The screen's handlers go first, while window_ can still be asked for its screen, so no monitor
  // change can reach a half-destroyed surface. The gestures are released before the area they
  // listen to, and the window's last reference held here is dropped at the end.
  ~GtkSurface() override {
    for (gulong handler : screenSignals_) g_signal_handler_disconnect(gtk_widget_get_screen(window_), handler);
    g_clear_object(&press_);
    g_clear_object(&secondary_);
    g_clear_object(&longPress_);
    g_clear_object(&drag_);
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  // Only stores the new content and asks for a redraw; draw() renders it when GTK next paints.
  // Several calls before that paint cost one rendering, of the latest scene.
  void show(std::shared_ptr<const view::Scene> scene, std::shared_ptr<const view::LayoutResult> layout) override {
    scene_ = std::move(scene);
    layout_ = std::move(layout);
    gtk_widget_queue_draw(area_);
  }

  // The frames come in layout points, while the area is zoom_ times larger: at a zoom of 1.5 a
  // frame at x 20 with width 100 becomes x 30 with width 150.
  void setAccessibleElements(std::vector<AccessibleElement> elements) override {
    for (auto& element : elements) {
      element.frame = {element.frame.x * zoom_, element.frame.y * zoom_, element.frame.width * zoom_,
                       element.frame.height * zoom_};
    }
    desktopAreaSetElements(area_, std::move(elements));
  }

  // The size the surface takes on screen, in points: larger by the desktop's text scaling.
  view::Size screenSize() const { return {options_.size.width * zoom_, options_.size.height * zoom_}; }

  void setCornerColor(view::Color color) override {
    if (options_.cornerColor == color) return;
    options_.cornerColor = color;
    gtk_widget_queue_draw(area_);
  }

  // The X11 window exists only once the widget is realized, so the answer is 0 before that, and on
  // Wayland at any time.
  unsigned long windowId() const override {
#ifdef GDK_WINDOWING_X11
    GdkWindow* window = gtk_widget_get_window(window_);
    if (window != nullptr && GDK_IS_X11_WINDOW(window)) return GDK_WINDOW_XID(window);
#endif
    return 0;
  }

  // Asking for the state the window already has does nothing, so a repeated call does not place
  // the window again.
  void setVisible(bool visible) override {
    if (visible == (gtk_widget_get_visible(window_) != FALSE)) return;
    if (!visible) {
      gtk_widget_hide(window_);
      return;
    }
    // A window shown again is placed again: the window manager may have forgotten where it was.
    if (options_.placement) applyPlacement();
    gtk_widget_show(window_);
  }

 private:
  // Forgets a press in progress, so that its release or drag end reports nothing after the widget
  // was closed. The handler is called last, when nothing of the surface is touched any more.
  static gboolean deleted(GtkWidget* window, GdkEvent*, gpointer self) {
    auto* surface = static_cast<GtkSurface*>(self);
    gtk_widget_hide(window);
    surface->response_ = PressResponse::none;
    if (surface->options_.handlers.closed) surface->options_.handlers.closed();
    return TRUE;  // never destroyed: the surface owns its window until the host drops it
  }
  static void monitorsChanged(gpointer self) {
    auto* surface = static_cast<GtkSurface*>(self);
    if (surface->options_.placement) surface->applyPlacement();
  }

  // The background is painted with SOURCE, which replaces the pixels, alpha included, so the
  // corners outside the rounded clip end up clear or in the corner colour. Scaling comes after
  // that and before the clip, so that clip, scene and ring are all given in layout points.
  // Returning TRUE keeps the area's own draw handler from running.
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
    // Before the first show() there is only the background.
    if (!surface->scene_ || !surface->layout_) return TRUE;
    cairo_scale(cr, surface->zoom_, surface->zoom_);
    view::clipToRoundedWindow(cr, o.size, o.cornerRadius);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    (void)view::render(cr, *surface->scene_, *surface->layout_);
    if (surface->ring_) {
      // The focus ring: the accent, two points wide, just outside the focused part.
      const view::Rect& r = *surface->ring_;
      // Drops any path left on the context, which the stroke below would otherwise draw as well.
      cairo_new_path(cr);
      // The stroke lies half on each side of this rectangle, so it covers from one to three points
      // outside the part: for a part starting at x 10 the line is centred on 8 and reaches from 7
      // to 9.
      cairo_rectangle(cr, r.x - 2, r.y - 2, r.width + 4, r.height + 4);
      cairo_set_source_rgba(cr, 0.55, 0.34, 0.96, 1);
      cairo_set_line_width(cr, 2);
      cairo_stroke(cr);
    }
    return TRUE;
  }

  static void pressed(GtkGestureMultiPress*, int, double x, double y, gpointer self) {
    auto* surface = static_cast<GtkSurface*>(self);
    const SurfacePoint point{x / surface->zoom_, y / surface->zoom_};
    // The answer steers the rest of this press: `track` leads to released(), `drag` to
    // dragUpdate() and dragEnd(), and `none` lets both pass without effect. Without a handler a
    // press is ignored.
    surface->response_ = surface->options_.handlers.press ? surface->options_.handlers.press(point) : PressResponse::none;
  }
  static void released(GtkGestureMultiPress*, int, double x, double y, gpointer self) {
    auto* surface = static_cast<GtkSurface*>(self);
    if (surface->response_ != PressResponse::track) return;
    // Cleared before the handler runs, so that one press gives at most one release.
    surface->response_ = PressResponse::none;
    if (surface->options_.handlers.release) surface->options_.handlers.release({x / surface->zoom_, y / surface->zoom_});
  }

  // The pointer in root coordinates, taken from the event being handled. False outside an event or
  // for one without such coordinates. gtk_get_current_event returns a copy, which is freed here.
  static bool rootPoint(double& x, double& y) {
    GdkEvent* event = gtk_get_current_event();
    if (event == nullptr) return false;
    const bool found = gdk_event_get_root_coords(event, &x, &y);
    gdk_event_free(event);
    return found;
  }
  // Records the fixed starting points of a drag. dragPlacement() measures the whole movement from
  // them each time instead of adding up steps, so rounding and clamping along the way do not pile
  // up.
  static void dragBegin(GtkGestureDrag*, double, double, gpointer self) {
    auto* surface = static_cast<GtkSurface*>(self);
    // Starts from where the surface really is, not from the wanted place: with a stored margin
    // beyond the work area the drag would otherwise first have to make up the difference before
    // anything moved.
    surface->dragStart_ = clampPlacement(currentMonitors(), surface->placement_, surface->screenSize());
    if (surface->backend_ == Backend::x11) {
      gtk_window_get_position(GTK_WINDOW(surface->window_), &surface->dragWindowX_, &surface->dragWindowY_);
      surface->dragRooted_ = rootPoint(surface->dragRootX_, surface->dragRootY_);
    } else if (surface->backend_ == Backend::layerShell) {
      wayland_pointer::follow(gtk_widget_get_display(surface->window_));
      // Taken as of the press itself, because the pointer may have moved on before GDK reports the
      // drag. Nothing here means that dragPlacement() has to do without relative motion.
      surface->dragMotion_ = wayland_pointer::motionAtPress();
    }
  }
  // Where the pointer's whole movement since the press puts the surface. A layer surface moves
  // under the pointer while the compositor still sends motion relative to where it was, so
  // surface-relative positions never add up to the movement: the X11 root position and the
  // compositor's relative pointer motion do. Without either, `offset` is the movement against a
  // surface that has not moved yet (the drag then lands at its end).
  std::optional<SurfacePlacement> dragPlacement(double offsetX, double offsetY, bool ended) {
    const auto monitors = currentMonitors();
    const view::Size size = screenSize();
    if (backend_ == Backend::x11) {
      double x = 0, y = 0;
      // Without a root position at both ends there is no movement to measure; the callers then
      // leave the surface where it is.
      if (!dragRooted_ || !rootPoint(x, y)) return std::nullopt;
      // With the window at x 500, the press at root x 620 and the pointer now at 650, the new x is
      // 500 + (650 - 620) = 530.
      return placementAt(monitors, {dragWindowX_ + (x - dragRootX_), dragWindowY_ + (y - dragRootY_)}, size);
    }
    if (backend_ != Backend::layerShell) return std::nullopt;
    if (dragMotion_) {
      // At the end the sum at the release counts, so that motion made between the real release and
      // GDK's report of it does not carry the surface further. If no sum is known, the start
      // stands in for it and the movement is zero.
      const auto released = ended ? wayland_pointer::motionAtRelease() : std::nullopt;
      const auto now = released ? *released : wayland_pointer::motion().value_or(*dragMotion_);
      // The given offset is replaced here. The right margin shrinks as the pointer goes right:
      // from a sum of 100 to one of 130 the offset is 30, and a margin of 40 becomes 10.
      offsetX = now.x - dragMotion_->x;
      offsetY = now.y - dragMotion_->y;
    } else if (!ended) {
      return std::nullopt;
    }
    // Margins are whole points.
    return clampPlacement(monitors, {std::round(dragStart_.top + offsetY), std::round(dragStart_.right - offsetX), dragStart_.monitor},
                          size);
  }
  // Moves the surface live, but only when the press was answered with `drag`. The host is not told
  // until dragEnd().
  static void dragUpdate(GtkGestureDrag*, double offsetX, double offsetY, gpointer self) {
    auto* surface = static_cast<GtkSurface*>(self);
    if (surface->response_ != PressResponse::drag) return;
    if (auto placement = surface->dragPlacement(offsetX, offsetY, false)) {
      surface->placement_ = std::move(*placement);
      surface->applyPlacement();
    }
  }
  static void secondaryPressed(GtkGestureMultiPress*, int, double x, double y, gpointer self) {
    static_cast<GtkSurface*>(self)->askForMenu(x, y);
  }
  static void longPressed(GtkGestureLongPress*, double x, double y, gpointer self) {
    auto* surface = static_cast<GtkSurface*>(self);
    // A long press is the menu, not a drag or a click.
    surface->response_ = PressResponse::none;
    // response_ is cleared before this reset, so if the reset ends a running drag, dragEnd() finds
    // `none` and reports neither a click nor a move.
    gtk_event_controller_reset(GTK_EVENT_CONTROLLER(surface->drag_));
    surface->askForMenu(x, y);
  }
  static gboolean keyPressed(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* surface = static_cast<GtkSurface*>(self);
    // Keys count only while the focus ring is shown and someone handles them; FALSE passes the key
    // on to GTK.
    if (!surface->ring_ || !surface->options_.handlers.key) return FALSE;
    std::optional<SurfaceKey> key;
    switch (event->keyval) {
      case GDK_KEY_Tab:
      // Shift+Tab can arrive either as Tab with the Shift state or as a key symbol of its own,
      // ISO_Left_Tab; both step back.
      case GDK_KEY_KP_Tab: key = (event->state & GDK_SHIFT_MASK) ? SurfaceKey::previous : SurfaceKey::next; break;
      case GDK_KEY_ISO_Left_Tab: key = SurfaceKey::previous; break;
      case GDK_KEY_space:
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter: key = SurfaceKey::activate; break;
      case GDK_KEY_Escape: key = SurfaceKey::leave; break;
      default: return FALSE;
    }
    surface->options_.handlers.key(*key);
    return TRUE;
  }

  // The first call asks for the focus; while the surface already has a ring, further calls only
  // move it. The order matters: the window must accept focus before it is presented, and the area
  // must be focusable before it can grab the focus.
  void takeKeyboard(view::Rect ring) override {
    const bool already = ring_.has_value();
    ring_ = ring;
    gtk_widget_queue_draw(area_);
    if (already) return;
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_accept_focus(window, TRUE);
    // On layer shell the keyboard comes only on demand, and only while asked for.
    if (backend_ == Backend::layerShell) gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND);
    gtk_widget_set_can_focus(area_, TRUE);
    gtk_widget_grab_focus(area_);
    gtk_window_present(window);
    if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
  }

  // Undoes takeKeyboard() and does nothing without it. With ring_ empty, keyPressed() lets every
  // key pass.
  void releaseKeyboard() override {
    if (!ring_) return;
    ring_.reset();
    gtk_widget_queue_draw(area_);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_accept_focus(window, FALSE);
    if (backend_ == Backend::layerShell) gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
#ifdef GDK_WINDOWING_X11
    // The focus goes back where the pointer is, as the desktop's own focus rules then decide.
    GdkDisplay* display = gdk_display_get_default();
    // The macro only says that GDK was built with X11; the display in use may still be a Wayland
    // one, for which the Xlib calls must not run.
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
      XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), PointerRoot, RevertToPointerRoot, CurrentTime);
    }
#endif
  }

  static gboolean menuKey(GtkWidget*, gpointer self) {
    // The keyboard gives no position, so a negative one stands for it. askForMenu() divides it by
    // the zoom, so at a zoom of 2 the handler gets -0.5: test for a negative value, not for -1.
    static_cast<GtkSurface*>(self)->askForMenu(-1, -1);
    return TRUE;
  }
  void askForMenu(double x, double y) {
    if (options_.handlers.menu) options_.handlers.menu({x / zoom_, y / zoom_});
  }

  // Belongs to the signal connection of one menu entry, which deletes it through destroy() when
  // the connection ends.
  struct MenuAction {
    std::function<void()> action;
    static void run(GtkMenuItem*, gpointer data) {
      // Runs once the menu is gone, so an action may change the widgets the menu belongs to.
      auto* copy = new std::function<void()>(static_cast<MenuAction*>(data)->action);
      // The idle source owns its copy of the function, so the action still runs if the menu, and
      // the MenuAction with it, is destroyed in between. The last argument frees the copy after
      // the call.
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer work) {
            (*static_cast<std::function<void()>*>(work))();
            return G_SOURCE_REMOVE;
          },
          copy, [](gpointer work) { delete static_cast<std::function<void()>*>(work); });
    }
    static void destroy(gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }
  };

  // Calls itself for submenus. An entry with a submenu only opens it, and an action given along
  // with one is not connected.
  static GtkWidget* buildMenu(const std::vector<MenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* entry = item.checked ? gtk_check_menu_item_new_with_label(item.label.c_str())
                                      : gtk_menu_item_new_with_label(item.label.c_str());
      // Set before "activate" is connected below: changing the state of a check item activates it,
      // which would run the action while the menu is still being built.
      if (item.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), *item.checked);
      gtk_widget_set_sensitive(entry, item.enabled);
      if (!item.submenu.empty()) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), buildMenu(item.submenu));
      } else if (item.action) {
        g_signal_connect_data(entry, "activate", G_CALLBACK(&MenuAction::run), new MenuAction{item.action},
                              &MenuAction::destroy, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    return menu;
  }

  void popupMenu(std::vector<MenuItem> items) override {
    // A menu is not destroyed when it closes but here, when the next one replaces it, or with the
    // surface.
    if (menu_ != nullptr) gtk_widget_destroy(menu_);
    menu_ = buildMenu(items);
    gtk_menu_attach_to_widget(GTK_MENU(menu_), area_, nullptr);
    GdkEvent* event = gtk_get_current_event();
    // Only a button press or the start of a touch gives the menu a place at the pointer. For
    // anything else, such as the menu key or a call outside event handling, it opens at the area's
    // top left corner.
    if (event != nullptr && (event->type == GDK_BUTTON_PRESS || event->type == GDK_TOUCH_BEGIN)) {
      gtk_menu_popup_at_pointer(GTK_MENU(menu_), event);
    } else {
      gtk_menu_popup_at_widget(GTK_MENU(menu_), area_, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, event);
    }
    if (event != nullptr) gdk_event_free(event);
  }

  // Ends a press that was answered with `drag`, either as a click or as a move. response_ is
  // cleared before any handler is called.
  static void dragEnd(GtkGestureDrag*, double offsetX, double offsetY, gpointer self) {
    auto* surface = static_cast<GtkSurface*>(self);
    if (surface->response_ != PressResponse::drag) return;
    surface->response_ = PressResponse::none;
    // A press that hardly moved is a click where it began.
    if (std::abs(offsetX) < 4 && std::abs(offsetY) < 4 && surface->options_.handlers.clicked) {
      // The limit is measured in widget points, before the zoom: offsets of 3 and -2 are a click,
      // 5 and 0 a move. The click is reported where the press began, in layout points. Without a
      // click handler even a tiny movement counts as a move.
      double startX = 0, startY = 0;
      gtk_gesture_drag_get_start_point(GTK_GESTURE_DRAG(surface->drag_), &startX, &startY);
      surface->options_.handlers.clicked({startX / surface->zoom_, startY / surface->zoom_});
      return;
    }
    // Without a new placement the surface keeps the one the last dragUpdate() gave it, and that
    // one is reported below.
    if (auto placement = surface->dragPlacement(offsetX, offsetY, true)) {
      surface->placement_ = std::move(*placement);
      surface->applyPlacement();
    }
    // A plain window cannot be placed by the program, so there is no place to report.
    if (surface->backend_ != Backend::plain && surface->options_.handlers.moved) surface->options_.handlers.moved(surface->placement_);
  }
  static void elementActivated(void* self, std::size_t index) {
    auto* surface = static_cast<GtkSurface*>(self);
    if (surface->options_.handlers.activate) surface->options_.handlers.activate(index);
  }

  // Puts the surface at its place, clamped into the work area of its monitor as it is now; the
  // place itself is kept, so a monitor that comes back gets the widget back where it was.
  void applyPlacement() {
    // Reads placement_ but never changes it. For a plain window nothing below applies.
    const auto monitors = currentMonitors();
    GtkWindow* window = GTK_WINDOW(window_);
    if (backend_ == Backend::x11) {
      // X11 moves windows in root coordinates, so the margins from the monitor's corner are turned
      // into the window's origin first.
      const view::Point origin = placementOrigin(monitors, placement_, screenSize());
      gtk_window_move(window, static_cast<int>(std::lround(origin.x)), static_cast<int>(std::lround(origin.y)));
    } else if (backend_ == Backend::layerShell) {
      const SurfacePlacement clamped = clampPlacement(monitors, placement_, screenSize());
      // Choosing another output remaps the surface: only when it changes.
      GdkMonitor* monitor = clamped.monitor.empty() ? nullptr : gdkMonitorNamed(clamped.monitor);
      // With nullptr, for a placement without a monitor or one whose monitor is not found, the
      // compositor chooses the output.
      if (monitor != gtk_layer_get_monitor(window)) gtk_layer_set_monitor(window, monitor);
      gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_TOP, static_cast<int>(std::lround(clamped.top)));
      gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_RIGHT, static_cast<int>(std::lround(clamped.right)));
    }
  }

  Backend backend_;
  bool transparent_;
  // Widget points per layout point. Handlers, scenes and frames use layout points, GTK uses widget
  // points, and each crossing multiplies or divides by this.
  double zoom_;
  SurfaceOptions options_;
  // The wanted place, which may lie outside the present work area until a drag replaces it.
  SurfacePlacement placement_;
  GtkWidget* window_ = nullptr;
  GtkWidget* area_ = nullptr;
  GtkGesture* press_ = nullptr;
  GtkGesture* secondary_ = nullptr;
  GtkGesture* longPress_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::optional<view::Rect> ring_;  // set while the surface has the keyboard
  GtkGesture* drag_ = nullptr;
  // Shared with the caller and const, so a scene must not be changed after it was handed to
  // show(); draw() needs both this and the layout.
  std::shared_ptr<const view::Scene> scene_;
  std::shared_ptr<const view::LayoutResult> layout_;
  // What the current press is for; `none` between presses and after a close or a long press.
  PressResponse response_ = PressResponse::none;
  // The place on a layer surface when the drag began; the X11 drag uses the window and root
  // positions below instead.
  SurfacePlacement dragStart_;
  int dragWindowX_ = 0, dragWindowY_ = 0;
  double dragRootX_ = 0, dragRootY_ = 0;
  bool dragRooted_ = false;
  std::optional<view::Point> dragMotion_;
  gulong screenSignals_[2] = {0, 0};
};

// The desktop's look, followed live: the Settings portal where one runs, GTK's settings (and the
// theme a settings manager gives) otherwise, GNOME's high-contrast switch where it exists.
class LookSource {
 public:
  // Connects every source first and computes the look at the end from what is known at once. The
  // portal answers only later, from the main loop, and take() then corrects the look and reports
  // it. `changed` is not called for the first look, which has to be read with look().
  explicit LookSource(std::function<void()> changed) : changed_(std::move(changed)) {
    settings_ = gtk_settings_get_default();
    if (settings_ != nullptr) {
      for (const char* name : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"}) {
        handlers_.push_back(g_signal_connect_swapped(settings_, name, G_CALLBACK(&LookSource::recompute), this));
      }
    }
    if (GSettingsSchemaSource* source = g_settings_schema_source_get_default()) {
      // g_settings_new ends the program when a schema is not installed, and so does reading a key
      // the schema lacks; both are therefore looked up beforehand.
      if (GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.a11y.interface", TRUE)) {
        if (g_settings_schema_has_key(schema, "high-contrast")) {
          a11y_ = g_settings_new("org.gnome.desktop.a11y.interface");
          g_signal_connect_swapped(a11y_, "changed::high-contrast", G_CALLBACK(&LookSource::recompute), this);
        }
        g_settings_schema_unref(schema);
      }
    }
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (bus_ != nullptr) {
      // Subscribed before the current values are asked for, so that a change in between is not
      // missed. The match on the first argument leaves out other namespaces of the portal.
      subscription_ = g_dbus_connection_signal_subscribe(bus_, kPortal, kSettings, "SettingChanged", kPortalPath,
                                                         kAppearance, G_DBUS_SIGNAL_FLAGS_NONE, &LookSource::settingChanged,
                                                         this, nullptr);
      for (const char* key : {"color-scheme", "contrast"}) readPortal(key, "ReadOne");
    }
    look_ = compute();
  }
  // `this` is registered with GTK, GIO and D-Bus as callback data, so a copy would not be the
  // object they call.
  LookSource(const LookSource&) = delete;
  LookSource& operator=(const LookSource&) = delete;
  ~LookSource() {
    // Answers still on their way come back as cancelled, possibly after this object is gone;
    // portalAnswered() then frees its Read without touching `self`.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (bus_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      g_object_unref(bus_);
    }
    // GTK owns the settings object, which lives on, so only the handlers are taken off it.
    for (gulong handler : handlers_) g_signal_handler_disconnect(settings_, handler);
    if (a11y_ != nullptr) g_object_unref(a11y_);
  }

  DesktopLook look() const { return look_; }

 private:
  static constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
  static constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
  static constexpr const char* kSettings = "org.freedesktop.portal.Settings";
  static constexpr const char* kAppearance = "org.freedesktop.appearance";

  // What one portal call has to remember until its answer; made in readPortal() and freed in
  // portalAnswered(). `self` may be used only if the call was not cancelled.
  struct Read {
    LookSource* self;
    std::string key;
    std::string method;
  };

  // Asks the portal for one appearance key without waiting: ReadOne, or Read on portals older
  // than version 2, whose answer wraps the value once more.
  void readPortal(const std::string& key, const char* method) {
    g_dbus_connection_call(bus_, kPortal, kPortalPath, kSettings, method, g_variant_new("(ss)", kAppearance, key.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, cancellable_, &LookSource::portalAnswered,
                           new Read{this, key, method});
  }
  static void portalAnswered(GObject* bus, GAsyncResult* result, gpointer data) {
    // Takes ownership first, so that every return below frees it.
    std::unique_ptr<Read> read(static_cast<Read*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply == nullptr) {
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      const bool unknownMethod = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
      g_clear_error(&error);
      // An old portal does not know ReadOne and is asked once more with Read. As the check is for
      // ReadOne, a failed Read ends there. Any other failure, such as no portal or a timeout,
      // leaves the value unset, and compute() goes by the theme.
      if (!cancelled && unknownMethod && read->method == "ReadOne") read->self->readPortal(read->key, "Read");
      return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    read->self->take(read->key, value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  static void settingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                             gpointer data) {
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The two strings point into `parameters` and are not freed; the value is a new reference,
    // released below.
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    if (g_strcmp0(space, kAppearance) == 0) static_cast<LookSource*>(data)->take(key, value);
    g_variant_unref(value);
  }
  void take(const std::string& key, GVariant* value) {
    while (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) value = g_variant_get_variant(value);
    // A value of another type is ignored, and the one known before stays in force.
    if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return;
    const guint32 number = g_variant_get_uint32(value);
    if (key == "color-scheme") portalScheme_ = number;
    if (key == "contrast") portalContrast_ = number;
    recompute(this);
  }

  // Called by each source on any change, but watchers hear only of a different result: going from
  // one dark theme to another is silent. look_ is stored before changed_() runs, because the
  // shell's callback reads it back through look().
  static void recompute(LookSource* self) {
    const DesktopLook now = self->compute();
    if (now == self->look_) return;
    self->look_ = now;
    self->changed_();
  }

  std::string themeName() const {
    gchar* name = nullptr;
    if (settings_ != nullptr) g_object_get(settings_, "gtk-theme-name", &name, nullptr);
    std::string theme = name != nullptr ? name : "";
    // g_object_get hands out a copy of the string; g_free accepts nullptr when there was none.
    g_free(name);
    return theme;
  }

  // Whether a desktop's settings manager gives GTK its settings (an XSETTINGS owner on X11), so
  // that the theme name is the user's choice rather than GTK's default.
  static bool settingsManaged() {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
      Display* x = GDK_DISPLAY_XDISPLAY(display);
      // The selection is named after the screen's number, so for screen 0 it is "_XSETTINGS_S0".
      const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(x));
      return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
    }
#endif
    return false;
  }

  // Works out the look from everything known, the more explicit choice first: the portal's colour
  // scheme, then GTK's dark preference or the theme's name, then a default.
  DesktopLook compute() const {
    const std::string theme = themeName();
    std::string lower(theme.size(), ' ');
    // Lowercased so that the searches below ignore case: "HighContrastInverse" becomes
    // "highcontrastinverse", which gives both high contrast and dark. The parameter is unsigned
    // char because std::tolower is undefined for negative values.
    std::transform(theme.begin(), theme.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    gboolean preferDark = FALSE;
    if (settings_ != nullptr) g_object_get(settings_, "gtk-application-prefer-dark-theme", &preferDark, nullptr);
    const bool contrastTheme = lower.find("highcontrast") != std::string::npos;

    DesktopLook look;
    // An unset value or one other than 1 and 2, such as the portal's 0 for no preference, falls
    // through to the theme.
    if (portalScheme_ == 1u) {
      look.dark = true;
    } else if (portalScheme_ == 2u) {
      look.dark = false;
    } else if (preferDark || lower.find("dark") != std::string::npos || lower.find("inverse") != std::string::npos) {
      look.dark = true;
    } else {
      // A theme name without a hint of dark means light only where a settings manager supplied it.
      // Otherwise, and so on every Wayland display, the name may be GTK's default and the look is
      // dark.
      look.dark = !(settingsManaged() && !theme.empty());
    }
    // One source is enough: a portal that reports no contrast does not switch off what the theme
    // or GNOME's setting asks for.
    look.highContrast = portalContrast_ == 1u || contrastTheme ||
                        (a11y_ != nullptr && g_settings_get_boolean(a11y_, "high-contrast"));
    return look;
  }

  std::function<void()> changed_;
  GtkSettings* settings_ = nullptr;
  std::vector<gulong> handlers_;
  GSettings* a11y_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  GCancellable* cancellable_ = g_cancellable_new();
  // Empty until the portal has answered for this key, which compute() treats as no preference.
  std::optional<guint32> portalScheme_;
  std::optional<guint32> portalContrast_;
  DesktopLook look_;
};

// Holds the main loop and everything that feeds it: descriptors, timers, posted work and changes
// of the look. The backend, scale and zoom are fixed when it is made and handed on to each
// surface.
class GtkShell final : public DesktopShell {
 public:
  GtkShell(Backend backend, int scale, double zoom, bool transparent)
      : backend_(backend), scale_(scale), zoom_(zoom), transparent_(transparent), loop_(g_main_loop_new(nullptr, FALSE)),
        looks_([this] {
          for (const auto& watcher : lookWatchers_) watcher(looks_.look());
        }) {
    // When the display goes away the loop ends and run() returns. The handler gets the loop alone,
    // not the shell.
    closed_ = g_signal_connect(gdk_display_get_default(), "closed", G_CALLBACK(&GtkShell::displayClosed), loop_);
  }
  ~GtkShell() override {
    g_signal_handler_disconnect(gdk_display_get_default(), closed_);
    // Only the sources of watch() are listed here. They never remove themselves, so their ids are
    // still valid.
    for (guint source : sources_) g_source_remove(source);
    g_main_loop_unref(loop_);
  }

  Backend backend() const override { return backend_; }
  int scale() const override { return scale_; }
  double textScale() const override { return zoom_; }
  bool transparent() const override { return transparent_; }
  bool placesSurfaces() const override { return backend_ != Backend::plain; }
  DesktopLook look() const override { return looks_.look(); }
  // The watcher is not called with the present look, only with later changes; read look() for the
  // start.
  void watchLook(std::function<void(DesktopLook)> changed) override { lookWatchers_.push_back(std::move(changed)); }
  std::vector<MonitorArea> monitors() const override { return currentMonitors(); }

  std::unique_ptr<DesktopSurface> createSurface(SurfaceOptions options) override {
    return std::make_unique<GtkSurface>(backend_, transparent_, zoom_, std::move(options));
  }

  void watch(int fd, std::function<void()> readable) override {
    // Called again and again as long as the descriptor has something to read, so `readable` must
    // take it out, or the loop keeps calling.
    sources_.push_back(g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN,
                                          static_cast<GUnixFDSourceFunc>(&Callback::always), new Callback{std::move(readable)},
                                          &Callback::destroy));
  }
  void after(std::chrono::milliseconds delay, std::function<void()> due) override {
    // A negative delay counts as zero, as the cast to unsigned would otherwise turn it into a very
    // long one.
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(0, delay.count())),
                       static_cast<GSourceFunc>(&Callback::once), new Callback{std::move(due)}, &Callback::destroy);
  }
  void post(std::function<void()> work) override {
    // GLib lets any thread add a source, and the work then runs on the main loop's thread. Default
    // priority puts it on a level with timers and descriptors rather than behind redraws, where
    // idle work usually waits.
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
    // Quitting a loop that does not run yet has no effect, so a stop requested earlier must be
    // caught here.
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
  double zoom_;
  bool transparent_;
  GMainLoop* loop_;
  gulong closed_ = 0;
  std::vector<guint> sources_;
  std::vector<std::function<void(DesktopLook)>> lookWatchers_;
  // Declared after lookWatchers_, which its callback walks, so it is built later and destroyed
  // earlier than the list.
  LookSource looks_;
};

// GTK prints its own complaint about a display it cannot open; the caller reports that in its
// one line instead.
void quietLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Starts GTK, then finds out what the display can do and fixes it for the life of the shell. The
// environment and the names must be set before gtk_init_check, which reads them; the questions
// about monitors and screen need the open display.
std::expected<std::unique_ptr<DesktopShell>, std::string> openGtkShell(const std::string& className,
                                                                       std::optional<int> scale) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool hasWayland = wayland != nullptr && wayland[0] != '\0';
  const char* x11 = std::getenv("DISPLAY");
  // X11 draws at GDK_SCALE; it is read when GTK starts.
  if (scale) setenv("GDK_SCALE", std::to_string(*scale).c_str(), 1);
  // Read back by GtkSurface as the namespace of its layer surfaces.
  g_set_prgname(className.c_str());
  gdk_set_program_class(className.c_str());
  const guint handler = g_log_set_handler("Gdk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_WARNING), quietLog, nullptr);
  // The widgets draw with Cairo alone: without this GDK's X11 backend loads the whole GL stack
  // (Mesa, LLVM) only to choose a visual. Programs the widgets start get the caller's value back.
  const char* gl = std::getenv("GDK_GL");
  // Copied, because the setenv below may invalidate the pointer getenv returned.
  const std::optional<std::string> callerGl = gl != nullptr ? std::optional<std::string>(gl) : std::nullopt;
  setenv("GDK_GL", "disable", 1);
  const bool started = gtk_init_check(nullptr, nullptr);
  if (callerGl) {
    setenv("GDK_GL", callerGl->c_str(), 1);
  } else {
    // A variable that was not set must be removed again; an empty value would not be the same.
    unsetenv("GDK_GL");
  }
  g_log_remove_handler("Gdk", handler);
  if (!started || gdk_display_get_default() == nullptr) {
    // Relies on DesktopShell::open having checked that one of the two variables is set: x11 is
    // used only when there is no Wayland name, and is then not null.
    return std::unexpected(std::string("cannot open the display ") + (hasWayland ? wayland : x11));
  }

  GdkDisplay* display = gdk_display_get_default();
  Backend backend = Backend::plain;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) backend = Backend::x11;
#endif
#ifdef GDK_WINDOWING_WAYLAND
  // A Wayland compositor without layer shell leaves the backend at `plain`.
  if (GDK_IS_WAYLAND_DISPLAY(display) && gtk_layer_is_supported()) backend = Backend::layerShell;
#endif
  // Started now rather than at the first drag, so that the sum at the very first press is already
  // known.
  if (backend == Backend::layerShell) wayland_pointer::follow(display);
  int monitorScale = 1;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Wayland names no primary monitor, so the first one stands in, as in currentMonitors(). With no
  // monitor at all the scale stays 1.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor != nullptr) monitorScale = gdk_monitor_get_scale_factor(monitor);
  GdkScreen* screen = gdk_display_get_default_screen(display);
  // An RGBA visual alone is not enough: without a compositing manager the clear corners would not
  // show what lies behind.
  const bool transparent = gdk_screen_get_rgba_visual(screen) != nullptr && gdk_screen_is_composited(screen);
  // The desktop's text scaling (GDK_DPI_SCALE, the settings manager's Xft/DPI) as the screen's
  // resolution against 96 dpi; an explicit --scale draws exactly at that scale instead.
  const double resolution = gdk_screen_get_resolution(screen);
  // 120 dpi gives 1.25; 72 dpi would give 0.75 and is raised to 1; 384 dpi would give 4 and is
  // held at 3. GDK reports -1 when no resolution is set, which also gives 1.
  const double zoom = scale || !(resolution > 0) ? 1.0 : std::clamp(resolution / 96.0, 1.0, 3.0);
  // Only the monitor's own scale is limited, so 3 becomes 2; an explicit scale is passed on as it
  // is.
  return std::make_unique<GtkShell>(backend, scale.value_or(std::clamp(monitorScale, 1, 2)), zoom, transparent);
}

}  // namespace

}  // namespace vondrel::platform

// The one symbol DesktopShell::open looks up with dlsym: C linkage keeps its name unmangled, and
// default visibility exports it. The caller casts the address to desktop_module::Entry with no
// check by compiler or linker, so a change of the name or the signature has to be made on both
// sides.
extern "C" __attribute__((visibility("default"))) std::expected<std::unique_ptr<vondrel::platform::DesktopShell>, std::string>
vondrel_desktop_open(const std::string& className, std::optional<int> scale) {
  return vondrel::platform::openGtkShell(className, scale);
}
