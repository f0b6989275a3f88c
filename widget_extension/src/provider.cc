/*
 * Answers the widget host's content requests. Every request but the placeholder goes through
 * currentEntry, which reads the snapshot anew and dates it by the clock. A snapshot request gets
 * that entry alone, a timeline request gets it as a single entry with a reload time.
 */
#include "widget_extension/provider.h"

#include <utility>

namespace vondrel {

VondrelNotesProvider::VondrelNotesProvider(const VondrelWidgetStore::Platform& platform, Clock clock)
    : platform_(platform), clock_(std::move(clock)) {}

std::chrono::system_clock::time_point VondrelNotesProvider::now() const {
  // An empty clock falls back to the system clock.
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

VondrelNotesAvailability VondrelNotesProvider::availabilityAfter(const VondrelWidgetStoreError& error) {
  // A failure of any part but the key counts as unreadable.
  return error.part == VondrelWidgetStoreError::Part::key ? VondrelNotesAvailability::locked
                                                          : VondrelNotesAvailability::unreadable;
}

VondrelNotesEntry VondrelNotesProvider::currentEntry() const {
  const auto date = now();
  // A snapshot that cannot be read is never drawn as an empty list: the entry says why, and the
  // views draw that state (no error text reaches them).
  auto snapshot = VondrelWidgetStore::readSnapshot(platform_);
  if (!snapshot) return {date, empty(), availabilityAfter(snapshot.error())};
  return {date, std::move(*snapshot), VondrelNotesAvailability::available};
}

VondrelNotesEntry VondrelNotesProvider::placeholder(const TimelineContext&) const { return {now(), empty()}; }

void VondrelNotesProvider::getSnapshot(const TimelineContext&,
                                       const std::function<void(VondrelNotesEntry)>& completion) const {
  completion(currentEntry());
}

void VondrelNotesProvider::getTimeline(const TimelineContext&, const std::function<void(Timeline)>& completion) const {
  auto entry = currentEntry();
  // A second reading of the clock: the interval runs from after the store was read, not from the
  // entry's date.
  const auto reloadAt = now() + reloadInterval;
  Timeline timeline;
  timeline.entries.push_back(std::move(entry));
  timeline.policy = TimelineReloadPolicy::after(reloadAt);
  completion(std::move(timeline));
}

}  // namespace vondrel
