// When the host draws each widget kind again by itself: at the reload time its last timeline
// asked for, and at moments when every kind is due (such as a change of day).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vondrel {

class RedrawSchedule {
 public:
  using Time = std::chrono::system_clock::time_point;

  // A schedule for `kinds`, the kinds a redraw of all draws, in that order; nothing is due yet.
  explicit RedrawSchedule(std::vector<std::string> kinds);

  // `kind` is drawn again at `at`, in place of the time its previous drawing asked for.
  void redrawAt(std::string_view kind, Time at);
  // Every kind is drawn again at `at`, whatever each kind asked for itself.
  void redrawAllAt(Time at);

  // The earliest time something is due, or none when nothing is scheduled.
  std::optional<Time> next() const;
  // The kinds due at `now`, each once, and takes them off the schedule: every kind in the
  // schedule's order when a redraw of all is due, else the kinds whose own time has come (in the
  // order of their names). A kind drawn again asks for its next time with `redrawAt`.
  std::vector<std::string> takeDue(Time now);

 private:
  std::vector<std::string> kinds_;
  std::map<std::string, Time, std::less<>> kindAt_;
  std::multiset<Time> allAt_;
};

}  // namespace vondrel
