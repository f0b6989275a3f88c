// Base folders of the XDG Base Directory rules, as the Linux backends resolve them.
#pragma once

#include <filesystem>
#include <optional>

namespace vondrel::platform::xdg {

// "$XDG_DATA_HOME" when it is absolute, else "$HOME/.local/share" when HOME is absolute.
std::optional<std::filesystem::path> dataHome();

// "$XDG_CONFIG_HOME" when it is absolute, else "$HOME/.config" when HOME is absolute.
std::optional<std::filesystem::path> configHome();

// "$XDG_RUNTIME_DIR" when it is absolute.
std::optional<std::filesystem::path> runtimeDir();

}  // namespace vondrel::platform::xdg
