// A process launcher that starts nothing: it records every argument list and answers `run` with
// a scripted outcome.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/process_launcher.h"

namespace vondrel::platform::testing {

class RecordingLauncher final : public ProcessLauncher {
 public:
  std::expected<Ended, std::string> run(std::span<const std::string> arguments) override {
    std::lock_guard lock(mutex_);
    runs_.emplace_back(arguments.begin(), arguments.end());
    return outcome;
  }
  std::expected<void, std::string> start(std::span<const std::string> arguments) override {
    std::lock_guard lock(mutex_);
    starts_.emplace_back(arguments.begin(), arguments.end());
    return {};
  }
  std::vector<std::vector<std::string>> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::vector<std::vector<std::string>> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }

  // What every `run` gives.
  std::expected<Ended, std::string> outcome = Ended{0, 0, ""};

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> runs_;
  std::vector<std::vector<std::string>> starts_;
};

}  // namespace vondrel::platform::testing
