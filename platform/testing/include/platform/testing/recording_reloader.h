// A widget reloader that records the kinds it was asked to reload.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/widget_reloader.h"

namespace vondrel::platform::testing {

class RecordingReloader final : public WidgetReloader {
 public:
  void reloadTimelines(std::string_view kind) override {
    std::lock_guard lock(mutex_);
    kinds_.emplace_back(kind);
  }
  std::vector<std::string> kinds() const {
    std::lock_guard lock(mutex_);
    return kinds_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> kinds_;
};

}  // namespace vondrel::platform::testing
