// The desktop library: the GTK backend of the desktop surfaces, in a library of its own beside the
// programs that only the desktop path opens, so drawing to PNG never loads GTK.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop_surface.h"

namespace vondrel::platform::desktop_module {

// The name of the library, loaded from the folder of the running program.
inline constexpr const char* libraryName = "libvondrel-desktop.so";
// The function the library exports: DesktopShell::open on a display that is known to be named.
inline constexpr const char* entryName = "vondrel_desktop_open";
using Entry = std::expected<std::unique_ptr<DesktopShell>, std::string> (*)(const std::string& className,
                                                                            std::optional<int> scale);

}  // namespace vondrel::platform::desktop_module
