// Starting other programs: plain argument lists, never a shell.
#pragma once

#include <expected>
#include <span>
#include <string>

namespace vondrel::platform {

class ProcessLauncher {
 public:
  struct Ended {
    int exitStatus = -1;      // the exit status, or -1 when a signal ended it
    int signal = 0;           // the signal that ended it, or 0
    std::string errorOutput;  // everything it wrote to its standard error

    bool succeeded() const { return exitStatus == 0; }
  };

  virtual ~ProcessLauncher() = default;

  // Starts the program at the path `arguments[0]` (no PATH search) with `arguments` as its
  // argument list and this process's environment, standard input and output on /dev/null and
  // standard error captured, and waits for it to end. Fails, with a text naming the cause, only
  // when it cannot be started. Blocks the calling thread; safe to call from any thread.
  virtual std::expected<Ended, std::string> run(std::span<const std::string> arguments) = 0;

  // Starts the program `arguments[0]` (searched on PATH when it holds no "/") detached: standard
  // streams on /dev/null, not waited for, reaped in the background. Fails, with a text naming the
  // cause, when it cannot be started (for example when it is not found). Safe from any thread.
  virtual std::expected<void, std::string> start(std::span<const std::string> arguments) = 0;

  // The platform's launcher: posix_spawn on Linux.
  static ProcessLauncher& platformDefault();
};

}  // namespace vondrel::platform
