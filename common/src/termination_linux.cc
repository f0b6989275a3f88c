// The watcher takes the signals through a signalfd, since a signal handler may not request a stop.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>

#include "common/termination.h"

namespace vondrel::process_io {
namespace {

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

TerminationSignals::TerminationSignals() {
  // Blocking comes first, or a signal would still take its default action. Threads started later
  // inherit the mask; ones already running do not, so construct this before them.
  const sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals_ = files::Descriptor(::signalfd(-1, &set, SFD_CLOEXEC));
  finished_ = files::Descriptor(::eventfd(0, EFD_CLOEXEC));
  if (signals_.get() < 0 || finished_.get() < 0) {
    // Without a watcher, blocked signals would go unanswered, so they are let through again.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return;
  }
  watcher_ = std::thread([this] {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {finished_.get(), POLLIN, 0}};
    // Waits without a timeout for either a signal or the destructor's wake-up; only the signal
    // requests a stop.
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[0].revents & POLLIN) stop_.request_stop();
  });
}

TerminationSignals::~TerminationSignals() {
  if (!watcher_.joinable()) return;
  // An eventfd takes an eight-byte count, and a nonzero one makes it readable.
  const std::uint64_t one = 1;
  (void)!::write(finished_.get(), &one, sizeof one);
  watcher_.join();
}

}  // namespace vondrel::process_io
