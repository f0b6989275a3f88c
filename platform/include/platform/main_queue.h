// The serial queue on which an addon runs every platform step of its requests, standing in for
// the process's main dispatch queue.
#pragma once

#include <functional>
#include <memory>

namespace vondrel::platform {

class MainQueue {
 public:
  using Work = std::move_only_function<void()>;

  virtual ~MainQueue() = default;

  // Runs `work` later on the queue's thread, after all work queued before it, and returns at
  // once; work items never overlap. Safe to call from any thread, the queue's own included.
  // Once stop() has begun, `work` is destroyed on the calling thread without running.
  virtual void async(Work work) = 0;

  // Ends the queue: work not yet started is destroyed without running; while a work item still
  // runs, `cancelInFlight` is called (at once, then every 100 ms) so that the item can end a
  // blocking platform call; then the queue's thread is joined. Call it from outside the queue,
  // once; later calls do nothing.
  virtual void stop(const std::function<void()>& cancelInFlight) = 0;

  // A new queue. Linux: one thread of its own, started by the first async() and joined by stop()
  // or by the destructor (which stops without cancelling).
  static std::unique_ptr<MainQueue> create();
};

}  // namespace vondrel::platform
