// The Linux entry of the intents host: termination signals are taken by a watcher thread (through
// a signalfd, since a signal handler may not request a stop) and turned into a stop request.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "intents/intents_extension.h"

namespace vondrel {

int VondrelNotesIntentsExtension::main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  // Started by the widget host, not by the user: a locked keyring is a failure, never a prompt.
  const auto& platform = VondrelWidgetStore::Platform::defaults(vondrel::platform::KeychainInteraction::never);
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGINT);
  // Blocked before any thread starts, so every thread inherits the mask and only the signalfd sees them.
  pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  const int signals = ::signalfd(-1, &termination, SFD_CLOEXEC);
  const int finished = ::eventfd(0, EFD_CLOEXEC);
  if (signals < 0 || finished < 0) {
    pthread_sigmask(SIG_UNBLOCK, &termination, nullptr);
    return run(arguments, 2, platform, {});
  }

  std::stop_source stop;
  std::thread watcher([&] {
    pollfd fds[2] = {{signals, POLLIN, 0}, {finished, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    if (fds[0].revents & POLLIN) stop.request_stop();
  });
  const int status = run(arguments, 2, platform, stop.get_token());
  const std::uint64_t one = 1;
  (void)!::write(finished, &one, sizeof one);
  watcher.join();
  ::close(signals);
  ::close(finished);
  return status;
}

}  // namespace vondrel

int main(int argc, char** argv) { return vondrel::VondrelNotesIntentsExtension::main(argc, argv); }
