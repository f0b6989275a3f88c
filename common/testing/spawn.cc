/*
 * Starts child processes with posix_spawn, wiring their standard streams through file actions.
 * runProcess feeds input and collects both outputs in one poll loop, then reaps the child.
 * ChildProcess only delivers the input and leaves the child running until wait() or the
 * destructor. Both share the same spawning and reaping helpers, and setup failures surface as
 * std::runtime_error.
 */
#include "testing/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace vondrel::testing {
namespace {

// The result borrows each string's buffer, so the strings must outlive it and stay unmodified. The
// closing null marks the end for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

pid_t spawn(const std::vector<std::string>& argv, const ProcessOptions& options,
            posix_spawn_file_actions_t* actions) {
  // Local copies supply the mutable char pointers posix_spawn wants; they need to last only until
  // it returns.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = childEnvironment(options.environment);
  auto argp = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  const int result = posix_spawn(&pid, argv.at(0).c_str(), actions, nullptr, argp.data(), envp.data());
  // posix_spawn returns the error number itself rather than setting errno.
  if (result != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(result));
  return pid;
}

// A signal death gives -1, which no normal exit can produce because exit statuses run from 0 to
// 255.
int decodeStatus(int status, int* signal) {
  if (WIFSIGNALED(status)) {
    if (signal) *signal = WTERMSIG(status);
    return -1;
  }
  return WEXITSTATUS(status);
}

int reap(pid_t pid, int* signal) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return decodeStatus(status, signal);
}

}  // namespace

std::vector<std::string> childEnvironment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  // A later change of the same variable overrides an earlier one.
  std::map<std::string, std::optional<std::string>> wanted;
  for (const auto& [key, value] : changes) wanted[key] = value;
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view item(*entry);
    // Inherited entries named in the changes are dropped here, and set ones are added back below,
    // so no variable appears twice. Changes A=1 and then A=nullopt leave A out entirely.
    if (!wanted.contains(std::string(item.substr(0, item.find('='))))) env.emplace_back(item);
  }
  for (const auto& [key, value] : wanted) {
    if (value) env.push_back(key + "=" + *value);
  }
  return env;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child; dup2 clears the flag on descriptors 0
  // to 2. A child that inherited in[1] would hold its own input open and never see its end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // A closed output has no reader from before the child starts, so its first write always fails.
  if (options.closeOutput) {
    ::close(out[0]);
    // The poll loop treats -1 as already finished.
    out[0] = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const pid_t pid = spawn(argv, options, &actions);
  // The parent's copies of the child's ends are closed next: while it held out[1] or err[1],
  // reading would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  // Feed standard input and drain both outputs together, so that no pipe fills up and stalls.
  ::signal(SIGPIPE, SIG_IGN);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  ProcessResult result;
  std::size_t fed = 0;
  int inputFd = in[1];
  // With nothing to send, closing at once lets the child see end of input.
  if (options.input.empty()) {
    ::close(inputFd);
    inputFd = -1;
  }
  int outFd = out[0], errFd = err[0];
  // Runs until all three descriptors are closed. poll skips negative ones and reports no events
  // for them, so finished streams can stay in the array.
  while (inputFd >= 0 || outFd >= 0 || errFd >= 0) {
    pollfd fds[3] = {{inputFd, POLLOUT, 0}, {outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    if (inputFd >= 0 && fds[0].revents) {
      const ssize_t n = ::write(inputFd, options.input.data() + fed, options.input.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      // A child that stopped reading causes EPIPE; the rest of the input is then counted as sent,
      // so the pipe gets closed and the loop can end.
      if (n < 0 && errno != EAGAIN && errno != EINTR) fed = options.input.size();
      if (fed == options.input.size()) {
        ::close(inputFd);
        inputFd = -1;
      }
    }
    auto drain = [](int& fd, short revents, std::string& sink) {
      // Accepts any event, because a hang-up may arrive without POLLIN. Reading then returns
      // leftover data first and 0 at the end, which closes the descriptor.
      if (fd < 0 || !revents) return;
      char buffer[65536];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        fd = -1;
      }
    };
    drain(outFd, fds[1].revents, result.out);
    drain(errFd, fds[2].revents, result.err);
  }
  // Reaping waits until both outputs have ended, so a grandchild still holding one of them delays
  // the result.
  result.exitStatus = reap(pid, &result.signal);
  return result;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in[2] = {-1, -1};
  if (!options.input.empty() && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Each standard descriptor is given an explicit target, so the child shares none of the test's
  // own streams.
  for (int fd = 0; fd < 3; ++fd) {
    if (fd == 0 && in[0] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else if (fd == 2 && !options.errorFile.empty()) {
      posix_spawn_file_actions_addopen(&actions, fd, options.errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  pid_ = spawn(argv, options, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (in[0] < 0) return;
  ::close(in[0]);
  // Blocks until the child has taken what the pipe cannot hold; a child that dies ends it early.
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t fed = 0;
  while (fed < options.input.size()) {
    const ssize_t n = ::write(in[1], options.input.data() + fed, options.input.size() - fed);
    if (n < 0 && errno == EINTR) continue;
    // A write error such as EPIPE means nobody reads any more; the remaining input is dropped
    // without an exception.
    if (n <= 0) break;
    fed += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
}

ChildProcess::~ChildProcess() {
  // The pid check matters because kill with -1 would signal every process it may reach.
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

void ChildProcess::signal(int number) const { ::kill(pid_, number); }

int ChildProcess::wait() {
  // Set before waiting, so the destructor does not kill or wait for a pid that has already been
  // collected.
  reaped_ = true;
  return reap(pid_, nullptr);
}

}  // namespace vondrel::testing
