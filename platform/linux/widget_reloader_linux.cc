#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/widget_reloader.h"
#include "xdg_linux.h"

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
    const auto path = widgetHostSocketPath();
    if (!path) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path->native();
    if (text.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    for (const auto kind : kinds) {
      ::sendto(fd, kind.data(), kind.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
               sizeof address);
    }
    ::close(fd);
  }
};

}  // namespace

std::optional<std::filesystem::path> widgetHostSocketPath() {
  const auto runtime = xdg::runtimeDir();
  if (!runtime) return std::nullopt;
  return *runtime / "vondrel-notes" / "widget-host.sock";
}

WidgetReloader& WidgetReloader::platformDefault() {
  static SocketWidgetReloader reloader;
  return reloader;
}

}  // namespace vondrel::platform
