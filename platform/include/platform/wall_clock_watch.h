// Word that the wall clock was set: a suspend and resume, settimeofday, an NTP step. Timers
// that wait on the monotonic clock do not see it, so a program that shows dates asks here.
#pragma once

#include <memory>

namespace vondrel::platform {

class WallClockWatch {
 public:
  virtual ~WallClockWatch() = default;

  // A descriptor that becomes readable once the wall clock was set since the last `changed()`;
  // owned by the watch, for poll() or a main loop.
  virtual int descriptor() const = 0;
  // Whether the wall clock was set since the last call, without waiting; watches on from then.
  virtual bool changed() = 0;

  // The platform's watch, or null where there is none. Linux: a CLOCK_REALTIME timerfd armed far
  // ahead with TFD_TIMER_CANCEL_ON_SET, which the kernel cancels whenever the clock is set.
  static std::unique_ptr<WallClockWatch> platformDefault();
};

}  // namespace vondrel::platform
