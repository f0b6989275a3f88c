/*
 * Runs queued work one item at a time, in the order it was added, on a thread that the first async
 * starts. One mutex guards the queue and both flags; work runs and is destroyed outside it, so it
 * may itself call async. stop drops what is pending, then waits for the running item.
 */
#include "platform/main_queue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vondrel::platform {
namespace {

class ThreadQueue final : public MainQueue {
 public:
  ~ThreadQueue() override { stop([] {}); }

  void async(Work work) override {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      return;  // `work` is destroyed here, outside the lock
    }
    pending_.push_back(std::move(work));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
  }

  void stop(const std::function<void()>& cancelInFlight) override {
    std::deque<Work> dropped;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      dropped.swap(pending_);
      wake_.notify_one();
    }
    dropped.clear();

    std::unique_lock lock(mutex_);
    while (running_) {
      lock.unlock();
      // Repeated because the work may start something cancellable after an earlier call: work that
      // runs 250 ms more gets about three calls, at 0, 100 and 200 ms.
      cancelInFlight();
      lock.lock();
      idle_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !running_; });
    }
    lock.unlock();
    // Needs no lock: once stopping_ is set, async no longer assigns thread_.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      Work work = std::move(pending_.front());
      pending_.pop_front();
      running_ = true;
      lock.unlock();
      work();
      // The captures go while running_ is still set, so stop keeps cancelling during their
      // destructors too.
      work = nullptr;
      lock.lock();
      running_ = false;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Work> pending_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<MainQueue> MainQueue::create() { return std::make_unique<ThreadQueue>(); }

}  // namespace vondrel::platform
