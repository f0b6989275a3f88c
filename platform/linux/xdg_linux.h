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

// "<base>/<uid>" (logind's per-user runtime folder) when it is a real folder, not a link, that
// belongs to this process's user and has mode 700; otherwise nothing.
std::optional<std::filesystem::path> userRunFolder(const std::filesystem::path& base = "/run/user");

// runtimeDir(), or userRunFolder() when XDG_RUNTIME_DIR is unset or not absolute (su, ssh
// without a session), so that processes of one user meet in the same folder either way.
std::optional<std::filesystem::path> runtimeDirOrUserRun();

// "$HOME" when it is absolute.
std::optional<std::filesystem::path> home();

// The absolute entries of "$XDG_DATA_DIRS" in order, or "/usr/local/share", "/usr/share" when
// the variable is unset or empty.
std::vector<std::filesystem::path> dataDirs();

}  // namespace vondrel::platform::xdg
