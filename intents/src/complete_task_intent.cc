/*
 * Turns a to-do identifier into an action string or a four-word command line and back, and runs
 * its completion against the widget store. Both text forms carry the identifier unescaped at the
 * end. An absent value is written like an empty one, so it comes back as an empty string. A run
 * completes, waits and hides in that order, and of these steps only the first can fail it.
 */
#include "intents/complete_task_intent.h"

#include <condition_variable>
#include <mutex>

namespace vondrel {

std::string IntentError::describe() const {
  if (kind == Case::parameterMissing) return "the parameter \"Task ID\" has no value";
  return store ? store->describe() : "unknown failure";
}

namespace {

constexpr std::string_view actionPrefix = "CompleteVondrelTaskIntent?taskID=";

}  // namespace

CompleteVondrelTaskIntent::CompleteVondrelTaskIntent(std::string id) { taskID.value = std::move(id); }

std::string CompleteVondrelTaskIntent::action() const { return std::string(actionPrefix) + taskID.value.value_or(""); }

std::optional<CompleteVondrelTaskIntent> CompleteVondrelTaskIntent::fromAction(std::string_view action) {
  // Only the prefix is checked: "CompleteVondrelTaskIntent?taskID=a&b" gives the identifier "a&b",
  // and nothing after "=" gives an empty one.
  if (!action.starts_with(actionPrefix)) return std::nullopt;
  return CompleteVondrelTaskIntent(std::string(action.substr(actionPrefix.size())));
}

std::vector<std::string> CompleteVondrelTaskIntent::arguments() const {
  return {"perform", "CompleteVondrelTaskIntent", "--taskID", taskID.value.value_or("")};
}

std::optional<CompleteVondrelTaskIntent> CompleteVondrelTaskIntent::fromArguments(std::span<const std::string> arguments) {
  // The size test comes first, so the indexing after it stays in bounds.
  if (arguments.size() != 4 || arguments[0] != "perform" || arguments[1] != "CompleteVondrelTaskIntent" ||
      arguments[2] != "--taskID") {
    return std::nullopt;
  }
  return CompleteVondrelTaskIntent(arguments[3]);
}

bool CompleteVondrelTaskIntent::sleepUntilStopped(std::chrono::steady_clock::duration duration, std::stop_token stop) {
  // The mutex belongs to this one wait, so no other run ever waits on it.
  std::mutex mutex;
  std::condition_variable_any wakeUp;
  std::unique_lock lock(mutex);
  // The predicate is constantly false, so a spurious wake-up resumes waiting until the deadline or
  // a stop request.
  wakeUp.wait_until(lock, stop, std::chrono::steady_clock::now() + duration, [] { return false; });
  return !stop.stop_requested();
}

std::expected<IntentResult, IntentError> CompleteVondrelTaskIntent::perform(const VondrelWidgetStore::Platform& platform,
                                                                           std::stop_token stop,
                                                                           const Sleeper& sleeper) const {
  // An empty identifier passes; an absent one fails before the store is touched.
  if (!taskID.value) return std::unexpected(IntentError{IntentError::Case::parameterMissing, std::nullopt});
  const std::string& id = *taskID.value;
  if (auto completed = VondrelWidgetStore::complete(platform, id); !completed) {
    return std::unexpected(IntentError{IntentError::Case::store, completed.error()});
  }
  // A cut-short wait is no failure: the to-do is hidden at once instead.
  (void)sleeper(hideDelay, stop);
  // A to-do whose hiding failed stays shown as completed until the application's next snapshot.
  (void)VondrelWidgetStore::hideCompletedTask(platform, id);
  return IntentResult{};
}

}  // namespace vondrel
