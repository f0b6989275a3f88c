/*
 * Drives a MainQueue from the test thread and judges it by its effects: what the work records, how
 * often stop() calls its cancel callback, and when objects captured by the work are destroyed. The
 * work captures locals by reference, so each test lets stop() or the queue's destructor finish
 * before those locals go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "platform/main_queue.h"

namespace vondrel::platform {
namespace {

// Counts destructions of the work it is captured in.
struct Tracker {
  std::shared_ptr<std::atomic<int>> destroyed = std::make_shared<std::atomic<int>>(0);
  struct Guard {
    std::shared_ptr<std::atomic<int>> count;
    Guard(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
    // A move empties the source's count, so a guard that travels through several lambdas is
    // counted once, by its last holder. Declaring the move also rules out copies.
    Guard(Guard&& other) noexcept = default;
    ~Guard() {
      if (count) ++*count;
    }
  };
  Guard guard() const { return Guard(destroyed); }
};

TEST(MainQueue, RunsWorkOneAtATimeInOrderOnOneThread) {
  auto queue = MainQueue::create();
  std::vector<int> order;
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  std::set<std::thread::id> threads;
  std::promise<void> done;
  for (int i = 0; i < 200; ++i) {
    queue->async([&, i] {
      if (++running != 1) overlapped = true;
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      --running;
      if (i == 199) done.set_value();
    });
  }
  done.get_future().wait();
  // The last work sets done before it returns, so stop() may still find it in flight; the callback
  // must tolerate a call. Only after stop() are order and threads read, without a lock.
  queue->stop([] {});
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(MainQueue, StopCancelsTheWorkInFlightAndDropsTheRest) {
  auto queue = MainQueue::create();
  Tracker pending;
  std::promise<void> started;
  std::atomic<bool> cancelled = false;
  std::atomic<int> cancelCalls = 0;
  std::atomic<bool> laterRan = false;
  queue->async([&] {
    started.set_value();
    while (!cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  queue->async([&, guard = pending.guard()] { laterRan = true; });
  // Without this wait stop() could drop the first work before it starts, and cancelCalls would not
  // reach 2.
  started.get_future().wait();

  queue->stop([&] {
    // The first call is missed, as a cancel that reaches a device before the request would be.
    if (++cancelCalls == 2) cancelled = true;
  });
  EXPECT_EQ(cancelCalls, 2);
  EXPECT_FALSE(laterRan);
  EXPECT_EQ(*pending.destroyed, 1);

  Tracker afterStop;
  queue->async([&, guard = afterStop.guard()] { laterRan = true; });
  EXPECT_EQ(*afterStop.destroyed, 1);
  EXPECT_FALSE(laterRan);
  queue->stop([] { FAIL() << "a second stop cancels nothing"; });
}

TEST(MainQueue, StopWithoutWorkAndDestructionJoinQuietly) {
  MainQueue::create()->stop([] { FAIL() << "nothing runs"; });
  std::atomic<bool> ran = false;
  {
    auto queue = MainQueue::create();
    queue->async([&] { ran = true; });
  }  // the destructor lets the started work end and joins
  SUCCEED();
}

}  // namespace
}  // namespace vondrel::platform
