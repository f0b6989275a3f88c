/*
 * Locates a socket file under the per-user runtime directory and packs a path into a Unix-domain
 * address, giving nullopt when either cannot be done.
 */
#include "widget_host_socket_linux.h"

#include <sys/socket.h>

#include <cstring>

#include "xdg_linux.h"

namespace vondrel::platform::linux_socket {

std::optional<std::filesystem::path> widgetHostSocketPath() {
  const auto runtime = xdg::runtimeDirOrUserRun();
  if (!runtime) return std::nullopt;
  return *runtime / "vondrel-notes" / "widget-host.sock";
}

std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Linux gives sun_path 108 bytes, so a 107-byte path still fits with its terminating NUL and a
  // 108-byte one is refused, not truncated.
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

}  // namespace vondrel::platform::linux_socket
