// Opening the desktop: the display check here, everything of GTK in the desktop library.
#include <dlfcn.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/program_info.h"
#include "desktop_module_linux.h"
#include "platform/desktop_surface.h"
#include "xdg_linux.h"

namespace vondrel::platform {
namespace {

constexpr const char* startedByShellVariable = "VONDREL_NOTES_WIDGETS_FROM_SHELL";

}  // namespace

std::expected<std::unique_ptr<DesktopShell>, std::string> DesktopShell::open(const std::string& className,
                                                                            std::optional<int> scale) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x11 = std::getenv("DISPLAY");
  const bool hasWayland = wayland != nullptr && wayland[0] != '\0';
  const bool hasX11 = x11 != nullptr && x11[0] != '\0';
  if (!hasWayland && !hasX11) return std::unexpected("no display: neither WAYLAND_DISPLAY nor DISPLAY is set");
  const std::filesystem::path programs = program_info::executableDirectory();
  const std::filesystem::path library = programs / desktop_module::libraryName;
  // Loaded once and kept: GTK cannot be unloaded from a process.
  void* handle = programs.empty() ? nullptr : ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(std::string("cannot load the desktop library ") + library.string() +
                           (reason != nullptr ? std::string(": ") + reason : std::string()));
  }
  auto entry = reinterpret_cast<desktop_module::Entry>(::dlsym(handle, desktop_module::entryName));
  if (entry == nullptr) return std::unexpected("the desktop library " + library.string() + " has no entry");
  return entry(className, scale);
}

std::optional<std::string> DesktopShell::shownElsewhere() {
  // The extension marks the host it starts; read once, since the programs this host starts (the
  // intents host, a link's handler) are not the extension's.
  const bool marked = std::getenv(startedByShellVariable) != nullptr;
  ::unsetenv(startedByShellVariable);
  const char* handed = std::getenv("WAYLAND_SOCKET");
  if (marked || (handed != nullptr && handed[0] != '\0')) return std::nullopt;
  // Only a bus that is already there: GIO would otherwise start one through X11 autolaunch.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string bus = address != nullptr ? address : "";
  if (bus.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
    const std::string socket = std::string(runtime) + "/bus";
    if (::access(socket.c_str(), F_OK) != 0) return std::nullopt;
    bus = "unix:path=" + socket;
  }
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus.c_str(), static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // The extension's object answers only while the extension is enabled; a bus without the shell
  // answers at once that the name has no owner.
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.gnome.Shell", "/com/vondrel/Notes/Widgets",
                                                "com.vondrel.Notes.Widgets", "GetState", nullptr, G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(connection);
  if (reply == nullptr) return std::nullopt;
  g_variant_unref(reply);
  return "desktop: the GNOME Shell extension shows the widgets with a host of its own; this one is not needed";
}

std::optional<std::filesystem::path> desktopPlacementsPath() {
  const auto state = xdg::stateHome();
  if (!state) return std::nullopt;
  return *state / "vondrel-notes" / "desktop-widgets.json";
}

}  // namespace vondrel::platform
