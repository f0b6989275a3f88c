/*
 * Maps one command line to one run of the intent and its outcome to an exit status. The entry
 * point sets up signal handling, lets the introduction step answer first, and otherwise hands the
 * arguments and a stop token to run, which parses them before it touches the store.
 */
#include "intents/intents_extension.h"

#include <vector>

#include "common/program.h"
#include "common/program_info.h"
#include "common/termination.h"
#include "intents/complete_task_intent.h"

namespace vondrel {

int VondrelNotesIntentsExtension::run(std::span<const std::string> arguments, int errorFd,
                                      const VondrelWidgetStore::Platform& platform, std::stop_token stop) {
  // The empty check must come first, since subspan(1) of an empty span is undefined.
  const auto intent = arguments.empty() ? std::nullopt : CompleteVondrelTaskIntent::fromArguments(arguments.subspan(1));
  if (!intent) {
    return program::reportFailure(errorFd, usageError, "usage: VondrelNotesIntents perform CompleteVondrelTaskIntent --taskID TASK_ID");
  }
  if (auto performed = intent->perform(platform, stop); !performed) {
    return program::reportFailure(errorFd, failure, "VondrelNotesIntents: CompleteVondrelTaskIntent: " + performed.error().describe());
  }
  return success;
}

int VondrelNotesIntentsExtension::main(int argc, char** argv) {
  // Lives until main returns, so it spans the whole run that uses its token.
  const process_io::TerminationSignals termination;
  const std::vector<std::string> arguments(argv, argv + argc);
  if (auto introduced = program_info::introduce(
          arguments, "VondrelNotesIntents", "usage: VondrelNotesIntents perform CompleteVondrelTaskIntent --taskID TASK_ID\n")) {
    return *introduced;
  }
  // Started by the widget host, not by the user: a locked keyring is a failure, never a prompt.
  return run(arguments, 2, VondrelWidgetStore::Platform::defaults(platform::KeychainInteraction::never),
             termination.token());
}

}  // namespace vondrel
