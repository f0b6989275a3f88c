// Runs a program as a child process the way the application does: arguments, standard input,
// environment, and captured standard output, standard error and exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vondrel::testing {

struct ProcessOptions {
  std::string input;
  // Changes to the inherited environment: a value sets the variable, nothing removes it; a later
  // change of the same variable wins.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // Closes the read end of standard output at once, so the child's writes fail with EPIPE.
  bool closeOutput = false;
  // For a ChildProcess: the file its standard error is written to instead of /dev/null.
  std::string errorFile;
};

struct ProcessResult {
  int exitStatus = -1;  // the exit status, or -1 when the child ended by a signal
  int signal = 0;       // the signal that ended the child, or 0
  std::string out;
  std::string err;
};

// Starts argv[0] (a path) and waits for it to end.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A started child that the test controls: signal it, wait for it.
class ChildProcess {
 public:
  // Starts argv[0] with standard output and error connected to /dev/null (standard error to
  // `options.errorFile` when one is named), and standard input fed
  // `options.input` through a pipe (or /dev/null when it is empty); returns once the input is
  // written or the child has gone.
  explicit ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();  // kills and reaps a child that is still running

  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // Waits for the end and gives the exit status (-1 when ended by a signal).
  int wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Builds the environment block of a child from this process's environment and `changes`.
std::vector<std::string> childEnvironment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

}  // namespace vondrel::testing
