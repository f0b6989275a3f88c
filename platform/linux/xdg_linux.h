// Base folders of the XDG Base Directory rules, as the Linux backends resolve them.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace vondrel::platform::xdg {

// "$XDG_DATA_HOME" when it is absolute, else "$HOME/.local/share" when HOME is absolute.
std::optional<std::filesystem::path> dataHome();

// "$XDG_CONFIG_HOME" when it is absolute, else "$HOME/.config" when HOME is absolute.
std::optional<std::filesystem::path> configHome();

// "$XDG_STATE_HOME" when it is absolute, else "$HOME/.local/state" when HOME is absolute.
std::optional<std::filesystem::path> stateHome();

// "$XDG_RUNTIME_DIR" when it is absolute.
std::optional<std::filesystem::path> runtimeDir();

// "$HOME" when it is absolute.
std::optional<std::filesystem::path> home();

// The absolute entries of "$XDG_DATA_DIRS" in order, or "/usr/local/share", "/usr/share" when
// the variable is unset or empty.
std::vector<std::filesystem::path> dataDirs();

}  // namespace vondrel::platform::xdg
