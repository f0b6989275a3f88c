// The shared container of an application group: the one folder that every component of the
// application may read and write.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vondrel::platform {

class ContainerLocator {
 public:
  virtual ~ContainerLocator() = default;

  // The container folder of `group`, which exists when this returns, or nothing when this
  // process has no container for the group. Safe to call from any thread.
  virtual std::optional<std::filesystem::path> containerFor(std::string_view group) const = 0;

  // The platform's locator. Linux: "$XDG_DATA_HOME/<group>" (XDG_DATA_HOME only when absolute,
  // else "$HOME/.local/share"), created with mode 700; nothing when neither variable gives an
  // absolute folder or the folder cannot be created.
  static const ContainerLocator& platformDefault();
};

}  // namespace vondrel::platform
