// kwin_fake_input STEP...: pointer input into KWin through its fake-input protocol, for tests.
// Steps: "move X Y" (absolute, in the output's logical pixels), "by DX DY" (relative, as a mouse
// moves), "down", "up" (the left button), "wait MS". KWin accepts the protocol from anyone when started with
// KWIN_WAYLAND_NO_PERMISSION_CHECKS=1.
#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fake-input-client-protocol.h"

namespace {

// Filled in by the registry callback during the first roundtrip; null afterwards means that the
// compositor made no usable offer.
org_kde_kwin_fake_input* fakeInput = nullptr;

// Binds exactly version 3: an older offer is passed over, and a newer one is used as version 3.
void global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 3) {
    fakeInput = static_cast<org_kde_kwin_fake_input*>(wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 3));
  }
}
// The listener table needs a function for this event even though there is nothing to do.
void globalRemoved(void*, wl_registry*, uint32_t) {}

}  // namespace

int main(int argc, char** argv) {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "kwin_fake_input: no Wayland display\n");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(display);
  static const wl_registry_listener listener{&global, &globalRemoved};
  wl_registry_add_listener(registry, &listener, nullptr);
  // Waits until the compositor has announced its globals, so that fakeInput is settled before the
  // check.
  wl_display_roundtrip(display);
  if (fakeInput == nullptr) {
    std::fprintf(stderr, "kwin_fake_input: the compositor offers no fake input\n");
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(fakeInput, "tests", "input for a test");
  // Each branch moves i past its own operands: after "move 10 20" at i = 1, i becomes 3 and the
  // loop goes on at 4. A step short of operands, such as a final "move 10", falls through to the
  // unknown-step error; steps before it have already been carried out.
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "move" && i + 2 < argc) {
      org_kde_kwin_fake_input_pointer_motion_absolute(fakeInput, wl_fixed_from_double(std::atof(argv[i + 1])),
                                                      wl_fixed_from_double(std::atof(argv[i + 2])));
      i += 2;
    } else if (step == "by" && i + 2 < argc) {
      org_kde_kwin_fake_input_pointer_motion(fakeInput, wl_fixed_from_double(std::atof(argv[i + 1])),
                                             wl_fixed_from_double(std::atof(argv[i + 2])));
      i += 2;
    } else if (step == "down" || step == "up") {
      // The button stays pressed until an "up" step, so motion steps in between make a drag.
      org_kde_kwin_fake_input_button(fakeInput, BTN_LEFT, step == "down" ? WL_POINTER_BUTTON_STATE_PRESSED
                                                                          : WL_POINTER_BUTTON_STATE_RELEASED);
    } else if (step == "wait" && i + 1 < argc) {
      wl_display_roundtrip(display);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[++i])));
    } else {
      std::fprintf(stderr, "kwin_fake_input: unknown step %s\n", step.c_str());
      return 64;
    }
    // The compositor has handled this step's requests before the next step is sent.
    wl_display_roundtrip(display);
  }
  // The proxies go before the connection they belong to.
  org_kde_kwin_fake_input_destroy(fakeInput);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return 0;
}
