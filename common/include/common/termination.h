// SIGTERM and SIGINT as a stop request, for programs that end cleanly when asked to.
#pragma once

#include <stop_token>
#include <thread>

#include "common/descriptor.h"

namespace vondrel::process_io {

class TerminationSignals {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread and watches them on a thread of its own; a
  // signal then requests a stop on token(). Construct it before any other thread starts, so that
  // every thread inherits the mask and no thread is ended by the signal. When the watch cannot be
  // set up, the signals are unblocked again and end the process as usual.
  TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;
  // Ends the watcher; the signals stay blocked.
  ~TerminationSignals();

  std::stop_token token() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  files::Descriptor signals_;
  files::Descriptor finished_;
  std::thread watcher_;
};

}  // namespace vondrel::process_io
