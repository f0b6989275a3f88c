#include "redraw_schedule.h"

#include <gtest/gtest.h>

namespace vondrel {
namespace {

using namespace std::chrono_literals;
using Kinds = std::vector<std::string>;
const RedrawSchedule::Time t0{std::chrono::hours(24 * 20000)};

TEST(RedrawSchedule, EachKindAtItsLatestTimeAndAllKindsBesideIt) {
  RedrawSchedule schedule({"b", "a", "c"});
  EXPECT_EQ(schedule.next(), std::nullopt);
  EXPECT_EQ(schedule.takeDue(t0), Kinds{});

  schedule.redrawAt("c", t0 + 5min);
  schedule.redrawAt("a", t0 + 10min);
  schedule.redrawAt("c", t0 + 20min);  // in place of the earlier time
  schedule.redrawAllAt(t0 + 15min);
  EXPECT_EQ(schedule.next(), t0 + 10min);
  EXPECT_EQ(schedule.takeDue(t0 + 9min), Kinds{});
  EXPECT_EQ(schedule.takeDue(t0 + 10min), Kinds{"a"});
  EXPECT_EQ(schedule.next(), t0 + 15min);
  // A redraw of all keeps the schedule's order and names each kind once.
  EXPECT_EQ(schedule.takeDue(t0 + 16min), (Kinds{"b", "a", "c"}));
  EXPECT_EQ(schedule.next(), t0 + 20min);
  EXPECT_EQ(schedule.takeDue(t0 + 1h), Kinds{"c"});
  EXPECT_EQ(schedule.next(), std::nullopt);

  // Two redraws of all that passed come due as one; a kind's own past time with them.
  schedule.redrawAllAt(t0 + 2h);
  schedule.redrawAllAt(t0 + 2h);
  schedule.redrawAt("a", t0 + 90min);
  schedule.redrawAllAt(t0 + 3h);
  EXPECT_EQ(schedule.takeDue(t0 + 2h), (Kinds{"b", "a", "c"}));
  EXPECT_EQ(schedule.next(), t0 + 3h);
}

}  // namespace
}  // namespace vondrel
