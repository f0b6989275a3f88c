/*
 * Wraps a reload listener for tests: both constructors turn a failure to listen into an exception,
 * and receive() gathers requests by polling the listener's descriptor against a deadline.
 */
#include "platform/testing/datagram_receiver.h"

#include <poll.h>

#include <stdexcept>

#include "widget_host_socket_linux.h"

namespace vondrel::platform::testing {
namespace {

std::unique_ptr<WidgetReloadListener> listening(
    std::expected<std::unique_ptr<WidgetReloadListener>, WidgetReloadListener::Error> listener) {
  if (!listener) throw std::runtime_error(listener.error().message);
  return std::move(*listener);
}

}  // namespace

DatagramReceiver::DatagramReceiver() : listener_(listening(WidgetReloadListener::listen())) {}

DatagramReceiver::DatagramReceiver(const std::filesystem::path& path) {
  std::error_code ignored;
  // A leftover file that is not a socket would make the bind in listenAt() fail. A failed removal
  // is ignored here because listenAt() reports what still blocks the path.
  std::filesystem::remove(path, ignored);
  listener_ = listening(linux_socket::listenAt(path));
}

std::vector<std::string> DatagramReceiver::receive(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> received;
  while (received.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd descriptor{listener_->descriptor(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, so a signal does not end
    // the wait early.
    if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
    // The whole batch is kept, so the result can hold more than `count` requests.
    for (auto& kind : listener_->receive()) received.push_back(std::move(kind));
  }
  return received;
}

}  // namespace vondrel::platform::testing
