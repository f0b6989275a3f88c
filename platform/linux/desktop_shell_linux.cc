// Opening the desktop: the display check here, everything of GTK in the desktop library.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "common/program_info.h"
#include "desktop_module_linux.h"
#include "platform/desktop_surface.h"
#include "xdg_linux.h"

namespace vondrel::platform {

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

std::optional<std::filesystem::path> desktopPlacementsPath() {
  const auto state = xdg::stateHome();
  if (!state) return std::nullopt;
  return *state / "vondrel-notes" / "desktop-widgets.json";
}

}  // namespace vondrel::platform
