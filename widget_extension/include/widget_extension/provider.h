// The timeline provider that every widget of the bundle uses: it reads the snapshot from the
// widget store on every request and never shows a failure.
#pragma once

#include <chrono>
#include <functional>

#include "widget_extension/entry.h"
#include "widget_extension/timeline.h"
#include "widget_store/widget_store.h"

namespace vondrel {

class VondrelNotesProvider {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // How long a timeline stays valid before the host asks again.
  static constexpr std::chrono::seconds reloadInterval{900};

  // Reads through `platform`; `clock` gives the current time (the system clock when empty).
  // The default platform never prompts: widgets draw the locked state while the keyring is locked.
  explicit VondrelNotesProvider(const VondrelWidgetStore::Platform& platform =
                                    VondrelWidgetStore::Platform::defaults(platform::KeychainInteraction::never),
                                Clock clock = {});

  // An entry of now with the empty snapshot; the store is not read.
  VondrelNotesEntry placeholder(const TimelineContext& context) const;
  // Calls `completion` exactly once, before returning, with an entry of now and the stored
  // snapshot; when it cannot be read, the empty snapshot with the reason as its availability.
  void getSnapshot(const TimelineContext& context, const std::function<void(VondrelNotesEntry)>& completion) const;
  // Calls `completion` exactly once, before returning, with a timeline of that one entry and a
  // reload policy "after" the time of the clock read once the entry is built, plus 900 seconds.
  void getTimeline(const TimelineContext& context, const std::function<void(Timeline)>& completion) const;

  // What a failed read means for the widgets: a failure of the key is `locked`, anything else
  // (the file, its content, the folder) `unreadable`.
  static VondrelNotesAvailability availabilityAfter(const VondrelWidgetStoreError& error);

 private:
  std::chrono::system_clock::time_point now() const;
  VondrelNotesEntry currentEntry() const;

  VondrelWidgetStore::Platform platform_;
  Clock clock_;
};

}  // namespace vondrel
