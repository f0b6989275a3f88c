// Runs a checkbox's intent in the intents host, for `press` and for a click on the desktop alike.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "intents/complete_task_intent.h"
#include "platform/process_launcher.h"

namespace vondrel {

// Runs `intent` in the intents host at `intentsHost` and waits for it to end. A failure gives the
// one line the host reports: the launcher's reason when the host could not run, else "the
// complete-task intent failed: " and the first line of the host's standard error, or its exit
// status or signal when it wrote nothing.
std::expected<void, std::string> runIntent(platform::ProcessLauncher& launcher, const std::filesystem::path& intentsHost,
                                           const CompleteVondrelTaskIntent& intent);

}  // namespace vondrel
