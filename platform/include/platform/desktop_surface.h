// Small windows on the user's desktop that show a drawn picture and report pointer presses: the
// desktop's windowing toolkit and its main loop behind one narrow interface.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/desktop_placement.h"
#include "view/layout.h"
#include "view/node.h"

namespace vondrel::platform {

// A point or size in points, from a surface's top-left corner.
struct SurfacePoint {
  double x = 0;
  double y = 0;
};

// What a screen reader sees of one part of a surface, in reading order.
struct AccessibleElement {
  enum class Role {
    pushButton,
    checkBox,  // a button that stands for something done or not, `checked` saying which
    link,
    label,     // text that is read but does nothing
  };
  Role role = Role::pushButton;
  std::string label;
  view::Rect frame;  // in points, from the surface's top-left corner
  bool checked = false;
  // Where this element's action is: its index in the list of elements that act (buttons and
  // links, in reading order); `activate` receives it.
  std::size_t action = 0;
};

// What a press on a surface starts.
enum class PressResponse {
  none,   // nothing: the release is not reported
  track,  // the release is reported through `release`
  drag,   // the surface follows the pointer until the release, then `moved` reports where it is
};

// What a key does while a surface has the keyboard.
enum class SurfaceKey {
  next,      // Tab
  previous,  // Shift+Tab
  activate,  // Space, Enter
  leave,     // Escape
};

// Calls from a surface, always on the main loop's thread.
struct SurfaceHandlers {
  std::function<PressResponse(SurfacePoint)> press;
  std::function<void(SurfacePoint)> release;
  // A press that started a drag ended where it began (the pointer moved less than a few points):
  // a click, not a move; `moved` is not called.
  std::function<void(SurfacePoint)> clicked;
  // The surface's menu is asked for: a secondary click, a long press, or the Menu key.
  std::function<void(SurfacePoint)> menu;
  // A key pressed while the surface has the keyboard (see `takeKeyboard`).
  std::function<void(SurfaceKey)> key;
  std::function<void(SurfacePlacement)> moved;
  // A screen reader asked for the default action of element `index` of the last set list.
  std::function<void(std::size_t index)> activate;
  // The desktop closed the surface (its window manager's close button, Alt+F4): the surface is
  // hidden, not destroyed, and shows again with setVisible(true).
  std::function<void()> closed;
};

struct SurfaceOptions {
  std::string title;       // the window title
  view::Size size;         // in points; the surface's content is exactly this size
  // The container's rounded corners: outside them the surface is transparent where the shell is,
  // else filled with `cornerColor`.
  double cornerRadius = 0;
  view::Color cornerColor{0, 0, 0, 1};
  // Nothing: the desktop's choice. A place is always kept inside its monitor's work area (or the
  // primary monitor's when that monitor is gone), also when monitors or the screen size change.
  std::optional<SurfacePlacement> placement;
  bool visible = true;  // false: created hidden
  SurfaceHandlers handlers;
};

// One entry of a surface's menu: an action, a check item, or a submenu (`submenu` not empty).
struct MenuItem {
  std::string label;
  std::function<void()> action;
  std::optional<bool> checked = std::nullopt;  // a check item, and whether it is checked
  bool enabled = true;
  std::vector<MenuItem> submenu = {};
};

class DesktopSurface {
 public:
  virtual ~DesktopSurface() = default;

  // Shows the scene as laid out in `layout` from the next frame on, drawn straight into the
  // surface by the view renderer at the surface's own scale; the surface keeps both for redraws.
  virtual void show(std::shared_ptr<const view::Scene> scene, std::shared_ptr<const view::LayoutResult> layout) = 0;
  // The screen reader's view of the surface: one element per part that can be pressed.
  virtual void setAccessibleElements(std::vector<AccessibleElement> elements) = 0;
  // The surface's id in the windowing system (an X11 window id), or 0 where there is none.
  virtual unsigned long windowId() const = 0;
  // The colour outside the rounded corners where the shell has no transparency.
  virtual void setCornerColor(view::Color color) { (void)color; }
  // Shows or hides the surface; a hidden surface keeps its place and what it was given to show.
  virtual void setVisible(bool visible) = 0;
  // Shows `items` as a menu at the pointer (or at the surface's corner when no pointer asked);
  // an item's action runs on the main loop once the menu has closed.
  virtual void popupMenu(std::vector<MenuItem> items) { (void)items; }
  // Takes the keyboard focus (only ever when asked: a pointer press never does) and draws a
  // focus ring around `ring`, in points; keys then reach `handlers.key`. Called again, it moves
  // the ring.
  virtual void takeKeyboard(view::Rect ring) { (void)ring; }
  // Gives the keyboard back (the desktop's own focus rules pick who gets it) and drops the ring.
  virtual void releaseKeyboard() {}
};

// What the desktop asks of the widgets' look: its colour scheme and whether it wants high contrast.
struct DesktopLook {
  bool dark = true;
  bool highContrast = false;
  bool operator==(const DesktopLook&) const = default;
};

class DesktopShell {
 public:
  enum class Backend {
    layerShell,  // a surface on the compositor's bottom layer (wlroots compositors, KDE Plasma)
    x11,         // an undecorated window kept below, sticky, skipping taskbar and pager
    plain,       // an undecorated window placed by the compositor (GNOME on Wayland)
  };

  virtual ~DesktopShell() = default;

  virtual Backend backend() const = 0;
  // Device pixels per point of the surfaces.
  virtual int scale() const = 0;
  // How much larger than its size in points the desktop's text scaling shows a surface (1 when
  // it has none, or when the scale was given): surfaces are that much larger on screen, and
  // everything a surface reports stays in the widget's own points.
  virtual double textScale() const { return 1; }
  // Whether surfaces may be drawn with transparent pixels (an alpha channel that is composited).
  virtual bool transparent() const = 0;
  // Whether a surface's placement is honoured (false where the compositor places windows itself).
  virtual bool placesSurfaces() const = 0;
  // The monitors as they are now, in points; empty where the desktop does not say.
  virtual std::vector<MonitorArea> monitors() const = 0;

  // The desktop's look now. Light only where the desktop asks for it: the Settings portal's
  // "color-scheme" where a portal runs, else GTK's prefer-dark setting and the theme name a
  // desktop's settings manager gives; dark (the widgets' own look) otherwise. High contrast from
  // the portal's "contrast", GNOME's high-contrast setting or a high-contrast theme.
  virtual DesktopLook look() const { return {}; }
  // Calls `changed` on the main loop whenever the look changes, for the shell's lifetime.
  virtual void watchLook(std::function<void(DesktopLook)> changed) { (void)changed; }

  // A new surface, shown at once. Main loop thread only.
  virtual std::unique_ptr<DesktopSurface> createSurface(SurfaceOptions options) = 0;

  // Calls `readable` on the main loop whenever `fd` is readable, for the shell's lifetime.
  virtual void watch(int fd, std::function<void()> readable) = 0;
  // Calls `due` on the main loop once, after `delay`.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> due) = 0;
  // Calls `work` on the main loop soon. Safe from any thread while the shell lives.
  virtual void post(std::function<void()> work) = 0;
  // Hands `uri` to the desktop's handler for its scheme, without waiting for it; false when
  // there is none or it cannot be started.
  virtual bool openUri(const std::string& uri) = 0;

  // Runs the main loop until `stop` is requested or the display connection ends.
  virtual void run(std::stop_token stop) = 0;

  // Connects to the user's display, with `className` as every surface's window class (X11
  // WM_CLASS, Wayland application id). `scale` overrides the monitor's scale. Fails with one line
  // naming what is missing (no display at all, or a display that cannot be opened). Call once per
  // process, from the thread that runs the loop.
  static std::expected<std::unique_ptr<DesktopShell>, std::string> open(const std::string& className,
                                                                      std::optional<int> scale);
};

// Where the desktop remembers the widgets' placements:
// "$XDG_STATE_HOME/vondrel-notes/desktop-widgets.json" (else "~/.local/state/..."), or nothing
// when neither XDG_STATE_HOME nor HOME is absolute.
std::optional<std::filesystem::path> desktopPlacementsPath();

}  // namespace vondrel::platform
