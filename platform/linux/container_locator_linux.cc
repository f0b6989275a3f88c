#include "platform/container_locator.h"

#include "common/files.h"
#include "xdg_linux.h"

namespace vondrel::platform {
namespace {

// The container is a folder named after the group in the user's data folder.
class XdgContainerLocator final : public ContainerLocator {
 public:
  std::optional<std::filesystem::path> containerFor(std::string_view group) const override {
    if (group.empty() || group == "." || group == ".." || group.find('/') != std::string_view::npos) {
      return std::nullopt;
    }
    const auto base = xdg::dataHome();
    if (!base) return std::nullopt;
    const auto folder = *base / group;
    if (!files::createDirectories(folder, 0700)) return std::nullopt;
    return folder;
  }
};

}  // namespace

const ContainerLocator& ContainerLocator::platformDefault() {
  static const XdgContainerLocator locator;
  return locator;
}

}  // namespace vondrel::platform
