#include <sys/socket.h>
#include <unistd.h>

#include "common/descriptor.h"
#include "platform/widget_reloader.h"
#include "widget_host_socket_linux.h"

namespace vondrel::platform {
namespace {

// Sends each request as one datagram to the widget host's socket. Every failure (no runtime
// folder, no host listening, a full socket queue) means the request is dropped, exactly like a
// request for a kind with no placed widget.
class SocketWidgetReloader final : public WidgetReloader {
 public:
  void reloadTimelines(std::string_view kind) override { reloadTimelines(std::span<const std::string_view>(&kind, 1)); }

  // One socket for all the kinds of a call: making and closing it costs more than a datagram.
  // It is not kept for the next call, because a descriptor held for the whole process could be
  // closed by other code there and its number reused by another socket, which would then receive
  // the requests.
  void reloadTimelines(std::span<const std::string_view> kinds) override {
    const auto path = linux_socket::widgetHostSocketPath();
    if (!path) return;
    const auto address = linux_socket::socketAddress(*path);
    if (!address) return;
    const files::Descriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return;
    for (const auto kind : kinds) {
      const std::string request = linux_socket::encodeRequest(kind);
      ::sendto(socket.get(), request.data(), request.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&*address),
               sizeof *address);
    }
  }
};

}  // namespace

WidgetReloader& WidgetReloader::platformDefault() {
  static SocketWidgetReloader reloader;
  return reloader;
}

}  // namespace vondrel::platform
