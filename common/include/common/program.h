// What every program of ours shares: the standard streams its `run` is handed, the exit statuses,
// and the one-line report of a failure.
#pragma once

#include <string_view>

namespace vondrel::program {

// The descriptors a run reads and writes in place of the process's standard streams, so that a
// test hands it files of its own.
struct Streams {
  int input = 0;
  int output = 1;
  int error = 2;
};

// Exit statuses: success, any failure, a usage error (sysexits' EX_USAGE). A program whose
// contract fixes another failure status names it itself.
inline constexpr int success = 0;
inline constexpr int failure = 1;
inline constexpr int usageError = 64;

// Writes `line` (control characters escaped, so that it stays one line: diagnostic::oneLine) and
// a line feed to `errorFd` in one write and gives `status`. A report that cannot
// be written changes nothing: the status stands.
int reportFailure(int errorFd, int status, std::string_view line);

}  // namespace vondrel::program
