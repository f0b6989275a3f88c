/*
 * Builds the intents host's command line, runs it to its end and reduces the outcome to success or
 * one line of text.
 */
#include "intent_runner.h"

#include <vector>

namespace vondrel {

std::expected<void, std::string> runIntent(platform::ProcessLauncher& launcher, const std::filesystem::path& intentsHost,
                                           const CompleteVondrelTaskIntent& intent) {
  std::vector<std::string> arguments = intent.arguments();
  // The program path goes first, ahead of the intent's own arguments.
  arguments.insert(arguments.begin(), intentsHost.string());
  auto ended = launcher.run(arguments);
  if (!ended) return std::unexpected(ended.error());
  if (ended->succeeded()) return {};
  // Without a line feed, find gives npos and substr keeps the whole text. Output that starts with
  // a line feed counts as empty and falls back to the status or signal.
  std::string diagnostic = ended->errorOutput.substr(0, ended->errorOutput.find('\n'));
  if (diagnostic.empty()) {
    diagnostic = ended->signal == 0 ? "exit status " + std::to_string(ended->exitStatus)
                                    : "ended by signal " + std::to_string(ended->signal);
  }
  return std::unexpected("the complete-task intent failed: " + diagnostic);
}

}  // namespace vondrel
