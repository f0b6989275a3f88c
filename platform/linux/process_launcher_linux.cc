/*
 * Starts other programs without a shell, either waiting for the end or letting them run on. Both
 * paths refuse an empty argument list, build file actions and a null-terminated argv, and spawn
 * with the parent's environment. Waiting collects the child's standard error through a pipe and
 * then its exit status; the other path silences all three standard streams and leaves the reaping
 * to a detached thread.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "common/descriptor.h"
#include "common/process_io.h"
#include "platform/process_launcher.h"

extern char** environ;

namespace vondrel::platform {
namespace {

// The pointers borrow from `arguments`, so those strings must stay alive and unchanged until the
// spawn call returns. The closing null marks the end of argv.
std::vector<char*> argumentVector(std::span<const std::string> arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The file actions that put the standard streams listed in `quiet` on /dev/null.
class FileActions {
 public:
  explicit FileActions(std::initializer_list<int> quiet) {
    posix_spawn_file_actions_init(&actions_);
    for (int fd : quiet) posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

int waitFor(pid_t pid) {
  int status = 0;
  // A signal handler can interrupt the wait before the child ends, so EINTR means wait again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class SpawnLauncher final : public ProcessLauncher {
 public:
  std::expected<Ended, std::string> run(std::span<const std::string> arguments) override {
    if (arguments.empty()) return std::unexpected("no program");
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    files::Descriptor readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
    FileActions actions({0, 1});
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 2);
    const auto argv = argumentVector(arguments);
    pid_t pid = -1;
    // No PATH search here, unlike in `start`: a program name without a slash is taken relative to
    // the working directory.
    const int spawned = ::posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
    // The parent must drop its write end before reading, or the pipe would never reach end of
    // file.
    writeEnd = files::Descriptor();
    if (spawned != 0) return std::unexpected("cannot start " + arguments[0] + ": " + std::strerror(spawned));
    Ended ended;
    // Reading comes before waiting: a child that fills the pipe blocks until someone empties it,
    // and would never exit.
    ended.errorOutput = process_io::readAll(readEnd.get()).value_or("");
    const int status = waitFor(pid);
    if (WIFEXITED(status)) ended.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
    return ended;
  }

  std::expected<void, std::string> start(std::span<const std::string> arguments) override {
    if (arguments.empty()) return std::unexpected("no program");
    FileActions actions({0, 1, 2});
    const auto argv = argumentVector(arguments);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
    if (spawned != 0) return std::unexpected("cannot start " + arguments[0] + ": " + std::strerror(spawned));
    // The started program may run as long as it likes; a thread of its own reaps it.
    std::thread([pid] { (void)waitFor(pid); }).detach();
    return {};
  }
};

}  // namespace

ProcessLauncher& ProcessLauncher::platformDefault() {
  static SpawnLauncher launcher;
  return launcher;
}

}  // namespace vondrel::platform
