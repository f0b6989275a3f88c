#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/descriptor.h"
#include "platform/wall_clock_watch.h"

namespace vondrel::platform {
namespace {

class TimerWatch final : public WallClockWatch {
 public:
  explicit TimerWatch(files::Descriptor timer) : timer_(std::move(timer)) {}

  int descriptor() const override { return timer_.get(); }

  bool changed() override {
    std::uint64_t expirations = 0;
    if (::read(timer_.get(), &expirations, sizeof expirations) >= 0 || errno != ECANCELED) return false;
    // A cancelled timer stays cancelled until it is armed again.
    arm(timer_.get());
    return true;
  }

  // Armed at an absolute time that never comes, so the timer only ever ends by cancellation.
  static bool arm(int timer) {
    itimerspec far{};
    far.it_value.tv_sec = static_cast<time_t>(INT32_MAX) * 4;
    return ::timerfd_settime(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) == 0;
  }

 private:
  files::Descriptor timer_;
};

}  // namespace

std::unique_ptr<WallClockWatch> WallClockWatch::platformDefault() {
  files::Descriptor timer(::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
  if (timer.get() < 0 || !TimerWatch::arm(timer.get())) return nullptr;
  return std::make_unique<TimerWatch>(std::move(timer));
}

}  // namespace vondrel::platform
