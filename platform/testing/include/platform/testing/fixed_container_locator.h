// A container locator that answers one fixed folder, or none.
#pragma once

#include "platform/container_locator.h"

namespace vondrel::platform::testing {

class FixedContainerLocator final : public ContainerLocator {
 public:
  explicit FixedContainerLocator(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}
  std::optional<std::filesystem::path> containerFor(std::string_view) const override { return folder_; }

 private:
  std::optional<std::filesystem::path> folder_;
};

}  // namespace vondrel::platform::testing
