#include "intents/intents_extension.h"

#include "common/process_io.h"
#include "intents/complete_task_intent.h"

namespace vondrel {

int VondrelNotesIntentsExtension::run(std::span<const std::string> arguments, int errorFd,
                                      const VondrelWidgetStore::Platform& platform, std::stop_token stop) {
  if (arguments.size() != 5 || arguments[1] != "perform" || arguments[2] != "CompleteVondrelTaskIntent" ||
      arguments[3] != "--taskID") {
    (void)process_io::writeAll(errorFd, "usage: VondrelNotesIntents perform CompleteVondrelTaskIntent --taskID TASK_ID\n");
    return usageError;
  }
  const CompleteVondrelTaskIntent intent(arguments[4]);
  if (auto performed = intent.perform(platform, stop); !performed) {
    (void)process_io::writeAll(errorFd, "VondrelNotesIntents: CompleteVondrelTaskIntent: " + performed.error().describe() + "\n");
    return failure;
  }
  return success;
}

}  // namespace vondrel
