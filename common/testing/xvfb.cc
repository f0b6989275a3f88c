#include "testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

extern char** environ;

namespace vondrel::testing {

std::optional<Xvfb> Xvfb::start() {
  const char* program = "/usr/bin/Xvfb";
  if (::access(program, X_OK) != 0) return std::nullopt;
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Xvfb writes the display number it chose to descriptor 3 once it accepts clients.
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // -noreset: by default the server resets when its last client leaves, and a client connecting
  // during the reset (a test's next host, started right after the previous one ended) is refused.
  std::vector<std::string> args = {program, "-displayfd", "3", "-screen", "0", "1280x1024x24",
                                   "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  if (spawned != 0) {
    ::close(ready[0]);
    return std::nullopt;
  }
  std::string number;
  pollfd readable{ready[0], POLLIN, 0};
  while (number.find('\n') == std::string::npos && ::poll(&readable, 1, 10'000) > 0) {
    char buffer[32];
    const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  if (number.find('\n') == std::string::npos) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return Xvfb(pid, ":" + number.substr(0, number.find('\n')));
}

Xvfb::Xvfb(Xvfb&& other) noexcept : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)) {}

Xvfb::~Xvfb() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace vondrel::testing
