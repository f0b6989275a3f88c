/*
 * Keeps one pending time per kind beside a set of moments for all kinds; next() tells when to wake
 * and takeDue() removes what has come due.
 */
#include "redraw_schedule.h"

#include <algorithm>
#include <utility>

namespace vondrel {

RedrawSchedule::RedrawSchedule(std::vector<std::string> kinds) : kinds_(std::move(kinds)) {}

void RedrawSchedule::redrawAt(std::string_view kind, Time at) {
  if (auto found = kindAt_.find(kind); found != kindAt_.end()) {
    found->second = at;
  } else {
    kindAt_.emplace(std::string(kind), at);
  }
}

void RedrawSchedule::redrawAllAt(Time at) { allAt_.insert(at); }

std::optional<RedrawSchedule::Time> RedrawSchedule::next() const {
  std::optional<Time> earliest;
  if (!allAt_.empty()) earliest = *allAt_.begin();
  for (const auto& [kind, at] : kindAt_) {
    if (!earliest || at < *earliest) earliest = at;
  }
  return earliest;
}

std::vector<std::string> RedrawSchedule::takeDue(Time now) {
  std::vector<std::string> due;
  // Must be read before the erase below, which drops all moments up to and including `now`;
  // several missed ones thus give one redraw.
  const bool all = !allAt_.empty() && *allAt_.begin() <= now;
  allAt_.erase(allAt_.begin(), allAt_.upper_bound(now));
  if (all) due = kinds_;
  for (auto it = kindAt_.begin(); it != kindAt_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    // A kind already listed by a redraw of all is not added twice, but its own due time is still
    // used up.
    if (std::find(due.begin(), due.end(), it->first) == due.end()) due.push_back(it->first);
    it = kindAt_.erase(it);
  }
  return due;
}

}  // namespace vondrel
