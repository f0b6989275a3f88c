/*
 * Judges from environment variables and the file system whether a session bus is worth trying,
 * without connecting. A non-empty address decides alone; otherwise the runtime folder's socket
 * counts, then the display.
 */
#include "session_bus_linux.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace vondrel::platform::session_bus {
namespace {

namespace fs = std::filesystem;

// A failed check, as for a missing file, gives false and does not throw.
bool isSocket(const fs::path& path) {
  std::error_code error;
  return fs::is_socket(path, error);
}

}  // namespace

bool mayAnswer() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime == '/' && isSocket(fs::path(runtime) / "bus")) return true;
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
  }
  std::string_view entries(address);
  while (!entries.empty()) {
    const auto end = entries.find(';');
    std::string_view entry = entries.substr(0, end);
    entries = end == std::string_view::npos ? std::string_view() : entries.substr(end + 1);
    if (entry.empty()) continue;
    constexpr std::string_view kUnixPath = "unix:path=";
    // Other transports cannot be checked by a path, so they count as possible.
    if (!entry.starts_with(kUnixPath)) return true;
    std::string_view path = entry.substr(kUnixPath.size());
    // "unix:path=/a,guid=1" leaves "/a" to check.
    path = path.substr(0, path.find(','));
    // Escaped characters are left to GLib to read.
    if (path.find('%') != std::string_view::npos || isSocket(fs::path(path))) return true;
  }
  return false;
}

}  // namespace vondrel::platform::session_bus
