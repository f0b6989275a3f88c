// Where the Linux widget host listens for reload requests and what a request looks like, for
// both ends: the reloader that sends and the listener that receives.
#pragma once

#include <sys/un.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/widget_reload_listener.h"

namespace vondrel::platform::linux_socket {

// "$XDG_RUNTIME_DIR/vondrel-notes/widget-host.sock"; without an absolute XDG_RUNTIME_DIR the same
// under "/run/user/UID" when that is the user's own mode-700 folder (xdg::runtimeDirOrUserRun),
// otherwise nothing.
std::optional<std::filesystem::path> widgetHostSocketPath();

// The socket address of `path`, or nothing when the path does not fit into one.
std::optional<sockaddr_un> socketAddress(const std::filesystem::path& path);

// One request is one datagram whose bytes are exactly the kind, with no terminator.
inline std::string encodeRequest(std::string_view kind) { return std::string(kind); }
inline std::string decodeRequest(const char* bytes, std::size_t size) { return std::string(bytes, size); }
// Longer datagrams are no request of ours; they are read in this size and dropped unread beyond it.
inline constexpr std::size_t maximumRequestSize = 256;
// Requests a listener reads per call to receive(); more wait for the next call.
inline constexpr std::size_t requestsPerReceive = 64;

// Listens at `path` as WidgetReloadListener::listen() does at the host's own path.
std::expected<std::unique_ptr<WidgetReloadListener>, WidgetReloadListener::Error> listenAt(
    const std::filesystem::path& path);

}  // namespace vondrel::platform::linux_socket
