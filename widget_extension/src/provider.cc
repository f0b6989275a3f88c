#include "widget_extension/provider.h"

#include <utility>

namespace vondrel {

VondrelNotesProvider::VondrelNotesProvider(const VondrelWidgetStore::Platform& platform, Clock clock)
    : platform_(platform), clock_(std::move(clock)) {}

std::chrono::system_clock::time_point VondrelNotesProvider::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

VondrelNotesEntry VondrelNotesProvider::currentEntry() const {
  const auto date = now();
  // The widgets never show a failure: whatever keeps the snapshot from reading, they draw the
  // empty snapshot.
  auto snapshot = VondrelWidgetStore::readSnapshot(platform_);
  return {date, snapshot ? std::move(*snapshot) : empty()};
}

VondrelNotesEntry VondrelNotesProvider::placeholder(const TimelineContext&) const { return {now(), empty()}; }

void VondrelNotesProvider::getSnapshot(const TimelineContext&,
                                       const std::function<void(VondrelNotesEntry)>& completion) const {
  completion(currentEntry());
}

void VondrelNotesProvider::getTimeline(const TimelineContext&, const std::function<void(Timeline)>& completion) const {
  auto entry = currentEntry();
  const auto reloadAt = now() + reloadInterval;
  Timeline timeline;
  timeline.entries.push_back(std::move(entry));
  timeline.policy = TimelineReloadPolicy::after(reloadAt);
  completion(std::move(timeline));
}

}  // namespace vondrel
