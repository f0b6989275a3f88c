// The system action behind a widget's checkbox: complete a to-do, let the widgets show it ticked
// for two and a half seconds, then take it out of the snapshot. The same source is built into
// every process that runs it (the widget host and the intents host).
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "widget_store/widget_store.h"

namespace vondrel {

// One parameter of an intent: the title the system shows for it, and its value once one was set.
struct IntentParameter {
  std::string_view title;
  std::optional<std::string> value;
};

// Where the system may run an intent.
enum class IntentExecutionTarget { widgetKitExtension };

// What a run gives on success: nothing (no value, no dialog, no view).
struct IntentResult {};

// Why a run failed: its parameter had no value, or `complete` failed (the store's error, unchanged).
struct IntentError {
  enum class Case { parameterMissing, store };

  Case kind;
  std::optional<VondrelWidgetStoreError> store;

  std::string describe() const;
};

struct CompleteVondrelTaskIntent {
  // Settings the system reads from the type.
  static constexpr std::string_view title = "Aufgabe abschließen";
  static constexpr bool isDiscoverable = false;
  static constexpr bool openAppWhenRun = false;
  static constexpr std::array<IntentExecutionTarget, 1> allowedExecutionTargets = {
      IntentExecutionTarget::widgetKitExtension};

  // How long the completed to-do stays shown before it is hidden.
  static constexpr std::chrono::milliseconds hideDelay{2500};

  // Waits `duration` on the monotonic clock, or less once `stop` is requested; false when it was
  // cut short. It must not hold any lock shared with other runs while it waits.
  using Sleeper = std::function<bool(std::chrono::steady_clock::duration duration, std::stop_token stop)>;
  // The monotonic-clock wait that a stop request ends at once.
  static bool sleepUntilStopped(std::chrono::steady_clock::duration duration, std::stop_token stop);

  IntentParameter taskID{"Task ID", std::nullopt};

  // An intent whose parameter holds no value, as the system creates it.
  CompleteVondrelTaskIntent() = default;
  // An intent for the to-do `taskID`, as a widget row builds it.
  explicit CompleteVondrelTaskIntent(std::string taskID);

  // The action text a widget's checkbox carries: "CompleteVondrelTaskIntent?taskID=" and the raw
  // identifier (empty when the parameter has no value).
  std::string action() const;
  // The intent behind a button's action, or none when the action is not one of ours.
  static std::optional<CompleteVondrelTaskIntent> fromAction(std::string_view action);
  // The intents host's command line after the program name:
  // "perform" "CompleteVondrelTaskIntent" "--taskID" and the raw identifier.
  std::vector<std::string> arguments() const;
  // The intent of an intents host command line (without the program name), or none when it is not
  // exactly that form; the identifier is taken verbatim, also when empty or beginning with "-".
  static std::optional<CompleteVondrelTaskIntent> fromArguments(std::span<const std::string> arguments);

  // Completes the to-do (an error of `complete` ends the run at once: no wait, no hiding), waits
  // `hideDelay` (a stop request cuts it short without failing), then hides the to-do, dropping
  // any error of that step.
  std::expected<IntentResult, IntentError> perform(const VondrelWidgetStore::Platform& platform,
                                                   std::stop_token stop = {},
                                                   const Sleeper& sleeper = sleepUntilStopped) const;
};

}  // namespace vondrel
