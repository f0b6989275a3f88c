#include "desktop_pointer_wayland.h"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "relative-pointer-unstable-v1-client-protocol.h"
#endif

namespace vondrel::platform::wayland_pointer {
namespace {

bool started = false;
std::optional<view::Point> sum;
// The sums at the last button press and at the release after it.
std::optional<view::Point> atPress, atRelease;

#ifdef GDK_WINDOWING_WAYLAND
// A seat, pointer and relative pointer of our own beside GDK's: the relative pointer exists from
// the moment the seat has a pointer, so no motion of a drag is missed, and each proxy has one
// listener.
wl_seat* seat = nullptr;
wl_pointer* pointer = nullptr;
zwp_relative_pointer_manager_v1* manager = nullptr;
zwp_relative_pointer_v1* relative = nullptr;

void relativeMotion(void*, zwp_relative_pointer_v1*, uint32_t, uint32_t, wl_fixed_t dx, wl_fixed_t dy, wl_fixed_t, wl_fixed_t) {
  sum->x += wl_fixed_to_double(dx);
  sum->y += wl_fixed_to_double(dy);
}
const zwp_relative_pointer_v1_listener relativeListener{relativeMotion};

void followPointer() {
  if (pointer == nullptr || manager == nullptr || relative != nullptr) return;
  relative = zwp_relative_pointer_manager_v1_get_relative_pointer(manager, pointer);
  // GDK's queue: the motion is handled in order with the button and motion events that GDK turns
  // into the gestures' signals.
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(relative), nullptr);
  zwp_relative_pointer_v1_add_listener(relative, &relativeListener, nullptr);
  sum = view::Point{};
}

// GDK hands its pointer events on later, from its own event queue; our pointer sees the buttons in
// order with the relative motion, so the movement between press and release is exact.
void button(void*, wl_pointer*, uint32_t, uint32_t, uint32_t, uint32_t state) {
  if (!sum) return;
  if (state == WL_POINTER_BUTTON_STATE_PRESSED) {
    atPress = sum;
    atRelease.reset();
  } else {
    atRelease = sum;
  }
}
void enter(void*, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t) {}
void leave(void*, wl_pointer*, uint32_t, wl_surface*) {}
void motionEvent(void*, wl_pointer*, uint32_t, wl_fixed_t, wl_fixed_t) {}
void axis(void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {}
void frame(void*, wl_pointer*) {}
void axisSource(void*, wl_pointer*, uint32_t) {}
void axisStop(void*, wl_pointer*, uint32_t, uint32_t) {}
void axisDiscrete(void*, wl_pointer*, uint32_t, int32_t) {}
// Bound at version 5 at most: later events are never sent.
const wl_pointer_listener pointerListener{enter, leave, motionEvent, button, axis, frame, axisSource, axisStop, axisDiscrete, nullptr};

void capabilities(void*, wl_seat* s, uint32_t caps) {
  const bool hasPointer = (caps & WL_SEAT_CAPABILITY_POINTER) != 0;
  if (hasPointer && pointer == nullptr) {
    pointer = wl_seat_get_pointer(s);
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(pointer), nullptr);
    wl_pointer_add_listener(pointer, &pointerListener, nullptr);
    followPointer();
  } else if (!hasPointer && pointer != nullptr) {
    if (relative != nullptr) zwp_relative_pointer_v1_destroy(relative);
    relative = nullptr;
    sum.reset();
    atPress.reset();
    atRelease.reset();
    if (wl_pointer_get_version(pointer) >= WL_POINTER_RELEASE_SINCE_VERSION) {
      wl_pointer_release(pointer);
    } else {
      wl_pointer_destroy(pointer);
    }
    pointer = nullptr;
  }
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener seatListener{capabilities, seatName};

void global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  if (std::strcmp(interface, zwp_relative_pointer_manager_v1_interface.name) == 0 && manager == nullptr) {
    manager = static_cast<zwp_relative_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_relative_pointer_manager_v1_interface, 1));
    followPointer();
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && seat == nullptr) {
    seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min<uint32_t>(version, 5)));
    wl_seat_add_listener(seat, &seatListener, nullptr);
  }
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registryListener{global, globalRemove};
#endif

}  // namespace

bool follow(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  if (started || !GDK_IS_WAYLAND_DISPLAY(display)) return sum.has_value();
  started = true;
  wl_display* wl = gdk_wayland_display_get_wl_display(display);
  // The globals are read on a queue of our own, so that GDK's events are not dispatched here.
  wl_event_queue* queue = wl_display_create_queue(wl);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(wl));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  wl_registry* registry = wl_display_get_registry(wrapper);
  wl_registry_add_listener(registry, &registryListener, nullptr);
  wl_display_roundtrip_queue(wl, queue);
  // Later capability changes arrive on GDK's queue.
  if (seat != nullptr) wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(seat), nullptr);
  if (manager != nullptr) wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(manager), nullptr);
  wl_registry_destroy(registry);
  wl_proxy_wrapper_destroy(wrapper);
  wl_event_queue_destroy(queue);
  return sum.has_value();
#else
  (void)display;
  return false;
#endif
}

std::optional<view::Point> motion() { return sum; }
std::optional<view::Point> motionAtPress() { return atPress; }
std::optional<view::Point> motionAtRelease() { return atRelease; }

}  // namespace vondrel::platform::wayland_pointer
