// The wall-clock watch on Linux. Setting the clock would disturb the whole machine, so the test
// holds to what a watch does while nobody sets it: nothing to read, nothing changed.
#include "platform/wall_clock_watch.h"

#include <gtest/gtest.h>
#include <poll.h>

namespace vondrel::platform {
namespace {

TEST(WallClockWatch, AWatchWhoseClockIsNotSetStaysQuiet) {
  const auto watch = WallClockWatch::platformDefault();
  ASSERT_NE(watch, nullptr);
  pollfd ready{watch->descriptor(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 50), 0);
  EXPECT_FALSE(watch->changed());
}

}  // namespace
}  // namespace vondrel::platform
