// The widget host's command line: one reading of the options for every command, and the usage
// failures it gives.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "widget_extension/view.h"
#include "widget_extension/widgets.h"

namespace vondrel {

// The usage line the host prints for a usage error and for --help.
extern const std::string_view hostUsageText;

// Why a command failed: its exit status and the line the host reports.
struct HostFailure {
  int status;
  std::string message;
};

// A usage error: status 64, `why` and the usage line.
HostFailure usage(std::string why);

struct HostOptions {
  // Every --kind, in the order given; a command that draws one kind uses the last.
  std::vector<std::string> kinds;
  std::optional<std::string> out;
  // --scale, when given (always 1 or 2).
  std::optional<int> scale;
  std::optional<std::chrono::system_clock::time_point> now;
  bool redacted = false;
  std::optional<double> x;
  std::optional<double> y;
  // --look: "dark" (the default), "light", "dark-contrast" or "light-contrast".
  VondrelNotesLook look;
};

// Reads the options after the command word (`arguments[2]` on); a command allows only the options
// named in `allowed`, each followed by a space ("--kind --scale ").
std::expected<HostOptions, HostFailure> parseOptions(std::span<const std::string> arguments, std::string_view allowed);

// The mode of a widget kind's configuration, or none for a kind the bundle does not have.
std::optional<VondrelNotesWidgetMode> modeOfKind(std::string_view kind);

}  // namespace vondrel
