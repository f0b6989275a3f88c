#include "desktop_pointer_wayland.h"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>

#include <cstring>

#include "relative-pointer-unstable-v1-client-protocol.h"
#endif

namespace vondrel::platform::wayland_pointer {
namespace {

struct Followed {
  bool active = false;
  view::Point sum;
};
Followed followed;

#ifdef GDK_WINDOWING_WAYLAND
bool registryRead = false;
zwp_relative_pointer_manager_v1* manager = nullptr;
wl_pointer* boundPointer = nullptr;
zwp_relative_pointer_v1* relative = nullptr;

void global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, zwp_relative_pointer_manager_v1_interface.name) == 0 && manager == nullptr) {
    manager = static_cast<zwp_relative_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_relative_pointer_manager_v1_interface, 1));
  }
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registryListener{global, globalRemove};

void relativeMotion(void*, zwp_relative_pointer_v1*, uint32_t, uint32_t, wl_fixed_t dx, wl_fixed_t dy, wl_fixed_t, wl_fixed_t) {
  followed.sum.x += wl_fixed_to_double(dx);
  followed.sum.y += wl_fixed_to_double(dy);
}
const zwp_relative_pointer_v1_listener pointerListener{relativeMotion};
#endif

}  // namespace

#ifdef GDK_WINDOWING_WAYLAND
namespace {

void readRegistry(wl_display* wl) {
  registryRead = true;
  // The globals are read on a queue of our own, so that GDK's events are not dispatched here.
  wl_event_queue* queue = wl_display_create_queue(wl);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(wl));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  wl_registry* registry = wl_display_get_registry(wrapper);
  wl_registry_add_listener(registry, &registryListener, nullptr);
  wl_display_roundtrip_queue(wl, queue);
  wl_registry_destroy(registry);
  wl_proxy_wrapper_destroy(wrapper);
  // The relative pointers made from it send to GDK's queue, in order with the button and motion
  // events that GDK turns into the gestures' signals.
  if (manager != nullptr) wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(manager), nullptr);
  wl_event_queue_destroy(queue);
}

// Follows the seat's pointer as it is now: a seat gains its pointer only once a pointing device
// exists (a headless compositor's virtual pointer), and may replace it.
void bindCurrentPointer(GdkDisplay* display) {
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  wl_pointer* wlPointer = pointer != nullptr ? gdk_wayland_device_get_wl_pointer(pointer) : nullptr;
  if (wlPointer == boundPointer) return;
  if (relative != nullptr) zwp_relative_pointer_v1_destroy(relative);
  relative = nullptr;
  boundPointer = wlPointer;
  followed.active = false;
  if (wlPointer == nullptr || manager == nullptr) return;
  relative = zwp_relative_pointer_manager_v1_get_relative_pointer(manager, wlPointer);
  zwp_relative_pointer_v1_add_listener(relative, &pointerListener, nullptr);
  followed.active = true;
}

void seatChanged(GdkSeat* seat, GdkDevice*, gpointer) { bindCurrentPointer(gdk_seat_get_display(seat)); }

}  // namespace
#endif

bool follow(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  if (!GDK_IS_WAYLAND_DISPLAY(display)) return false;
  if (!registryRead) {
    readRegistry(gdk_wayland_display_get_wl_display(display));
    if (GdkSeat* seat = gdk_display_get_default_seat(display); seat != nullptr && manager != nullptr) {
      g_signal_connect(seat, "device-added", G_CALLBACK(seatChanged), nullptr);
      g_signal_connect(seat, "device-removed", G_CALLBACK(seatChanged), nullptr);
    }
  }
  bindCurrentPointer(display);
  return followed.active;
#else
  (void)display;
  return false;
#endif
}

std::optional<view::Point> motion() {
  if (!followed.active) return std::nullopt;
  return followed.sum;
}

}  // namespace vondrel::platform::wayland_pointer
