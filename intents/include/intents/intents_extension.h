// VondrelNotesIntents: the process that hosts the complete-task intent outside the widgets. The
// widget host starts it when a checkbox is pressed:
//
//   VondrelNotesIntents perform CompleteVondrelTaskIntent --taskID TASK_ID
//
// TASK_ID is taken verbatim, also when it is empty or begins with "-". Exit status 0 when the run
// succeeded (also for an identifier that names no to-do); 1 with one line naming the failure on
// standard error when completing failed; 64 with a one-line usage text on standard error for any
// other command line. SIGTERM or SIGINT during the wait cuts it short: the to-do is still hidden
// and the status is 0. Nothing is written to standard output.
#pragma once

#include <span>
#include <stop_token>
#include <string>

#include "common/program.h"
#include "widget_store/widget_store.h"

namespace vondrel {

struct VondrelNotesIntentsExtension {
  static constexpr int success = program::success;
  static constexpr int failure = program::failure;
  static constexpr int usageError = program::usageError;

  // Runs the intent named by `arguments` (the program name first); a request on `stop` cancels
  // its wait. Diagnostics go to `errorFd`.
  static int run(std::span<const std::string> arguments, int errorFd, const VondrelWidgetStore::Platform& platform,
                 std::stop_token stop);

  // The program's entry: SIGTERM and SIGINT become a stop request, then `run` with the platform's
  // services.
  static int main(int argc, char** argv);
};

}  // namespace vondrel
