// The threads of a provider's requests: each request runs on a thread of its own, and all of them
// are stopped and joined together when the provider ends.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace vondrel::platform {

class RequestThreads {
 public:
  using Work = std::move_only_function<void(std::stop_token)>;

  RequestThreads() = default;
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;
  ~RequestThreads() { stopAll(); }

  // Runs `work` on a new thread and returns at once; threads that have finished are joined on the
  // way. Once stopAll() has begun, `work` runs on the calling thread instead, with its token
  // already stopped. Safe from any thread.
  void start(Work work) {
    std::unique_lock lock(mutex_);
    running_.remove_if([](const Running& each) { return each.done->load(); });
    if (stopping_) {
      lock.unlock();
      std::stop_source stopped;
      stopped.request_stop();
      work(stopped.get_token());
      return;
    }
    Running& running = running_.emplace_back();
    running.done = std::make_shared<std::atomic<bool>>(false);
    running.thread = std::jthread([work = std::move(work), done = running.done](std::stop_token stop) mutable {
      work(stop);
      done->store(true);
    });
  }

  // Requests every thread to stop and joins them; later start() calls run nothing. Call it from
  // outside these threads.
  void stopAll() {
    std::list<Running> running;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      running.swap(running_);
    }
    for (Running& each : running) each.thread.request_stop();
    running.clear();
  }

 private:
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Running> running_;
  bool stopping_ = false;
};

}  // namespace vondrel::platform
