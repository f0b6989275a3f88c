// virtual-pointer-drag X Y DX DY STEPS INTERVAL_MS WIDTH HEIGHT: presses the left button at (X, Y)
// of a WIDTH × HEIGHT output of the Wayland compositor in WAYLAND_DISPLAY, moves the pointer by
// (DX, DY) in STEPS equal motion events INTERVAL_MS apart, and releases it. Exit status 0 when
// the compositor offers a virtual pointer, 2 otherwise.
#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {

wl_seat* seat = nullptr;
zwlr_virtual_pointer_manager_v1* manager = nullptr;

void global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && seat == nullptr) {
    seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  }
}
void globalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener listener{global, globalRemove};

uint32_t now() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: virtual-pointer-drag X Y DX DY STEPS INTERVAL_MS WIDTH HEIGHT\n");
    return 64;
  }
  const double x = std::atof(argv[1]), y = std::atof(argv[2]), dx = std::atof(argv[3]), dy = std::atof(argv[4]);
  const int steps = std::atoi(argv[5]);
  const auto interval = std::chrono::milliseconds(std::atoi(argv[6]));
  const uint32_t width = static_cast<uint32_t>(std::atoi(argv[7])), height = static_cast<uint32_t>(std::atoi(argv[8]));
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return 2;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, nullptr);
  wl_display_roundtrip(display);
  if (seat == nullptr || manager == nullptr) return 2;
  zwlr_virtual_pointer_v1* pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
  wl_display_roundtrip(display);
  // Clients see the seat gain its pointer and the pointer enter their surface before the press.
  zwlr_virtual_pointer_v1_motion_absolute(pointer, now(), static_cast<uint32_t>(x), static_cast<uint32_t>(y), width, height);
  zwlr_virtual_pointer_v1_frame(pointer);
  wl_display_roundtrip(display);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  zwlr_virtual_pointer_v1_button(pointer, now(), BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
  zwlr_virtual_pointer_v1_frame(pointer);
  wl_display_flush(display);
  for (int i = 0; i < steps; ++i) {
    std::this_thread::sleep_for(interval);
    zwlr_virtual_pointer_v1_motion(pointer, now(), wl_fixed_from_double(dx / steps), wl_fixed_from_double(dy / steps));
    zwlr_virtual_pointer_v1_frame(pointer);
    wl_display_flush(display);
  }
  std::this_thread::sleep_for(interval);
  zwlr_virtual_pointer_v1_button(pointer, now(), BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(pointer);
  wl_display_roundtrip(display);
  // The pointer stays until the release has reached the clients.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  zwlr_virtual_pointer_v1_destroy(pointer);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return 0;
}
