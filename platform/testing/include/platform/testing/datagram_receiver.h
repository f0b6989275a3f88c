// The widget host's real reload listener, for tests that want to see the reload requests that
// reach a host.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/widget_reload_listener.h"

namespace vondrel::platform::testing {

class DatagramReceiver {
 public:
  // Listens where the widget host of the current environment would.
  DatagramReceiver();
  // Listens at `path`, creating its folder; any socket file there is replaced.
  explicit DatagramReceiver(const std::filesystem::path& path);

  // Waits until `count` requests have arrived or `timeout` has passed, and gives those received.
  std::vector<std::string> receive(std::size_t count, std::chrono::milliseconds timeout);
  // Gives whatever has arrived by now without waiting.
  std::vector<std::string> drain() { return listener_->receive(); }
  // The bound socket, for waiting on it with poll().
  int descriptor() const { return listener_->descriptor(); }

 private:
  std::unique_ptr<WidgetReloadListener> listener_;
};

}  // namespace vondrel::platform::testing
