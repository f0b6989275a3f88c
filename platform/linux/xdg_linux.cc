#include "xdg_linux.h"

#include <cstdlib>

namespace vondrel::platform::xdg {
namespace {

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> underHome(const char* variable, const char* fallback) {
  if (auto folder = absoluteVariable(variable)) return folder;
  if (auto home = absoluteVariable("HOME")) return *home / fallback;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> dataHome() { return underHome("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> configHome() { return underHome("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> runtimeDir() { return absoluteVariable("XDG_RUNTIME_DIR"); }

}  // namespace vondrel::platform::xdg
