/*
 * Turns command-line words into a HostOptions value, or into a usage failure that carries the
 * whole usage line. Parsing stops at the first bad word, so a caller gets either complete options
 * or one reason. Only the form of values is checked here: a kind is stored as typed, and
 * modeOfKind later tells whether the bundle has it.
 */
#include "host_options.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "common/iso8601.h"
#include "widget_host/widget_host.h"

namespace vondrel {
namespace {

std::optional<double> number(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one finite number: "12px" leaves characters over, an empty text is an
  // error, and "inf" and "nan", which from_chars accepts, are dropped by isfinite.
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<VondrelNotesLook> lookNamed(std::string_view name) {
  if (name == "dark") return VondrelNotesLook{true, false};
  if (name == "light") return VondrelNotesLook{false, false};
  if (name == "dark-contrast") return VondrelNotesLook{true, true};
  if (name == "light-contrast") return VondrelNotesLook{false, true};
  return std::nullopt;
}

}  // namespace

const std::string_view hostUsageText =
    "usage: VondrelNotesWidget render --kind KIND --out FILE.png [--scale 1|2] [--now ISO] [--redacted] [--look LOOK]"
    " | press --kind KIND --x X --y Y [--now ISO]"
    " | inspect --kind KIND [--scale 1|2] [--now ISO] [--redacted] [--look LOOK]"
    " | serve --out DIR [--scale 1|2] [--look LOOK]"
    " | desktop [--kind KIND]... [--scale 1|2] | focus KIND";

HostFailure usage(std::string why) {
  return {VondrelNotesWidgetHost::usageError, why + "; " + std::string(hostUsageText)};
}

// Repeating --kind adds to the list, while for other valued options the last one wins. An option
// that is absent is no error here; its field keeps its default.
std::expected<HostOptions, HostFailure> parseOptions(std::span<const std::string> args, std::string_view allowed) {
  HostOptions options;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& name = args[i];
    auto allows = [&](std::string_view option) {
      // The space is part of the search, so the last name in `allowed` needs one after it too, or
      // it is refused as unknown.
      return name == option && allowed.find(std::string(option) + " ") != std::string_view::npos;
    };
    if (allows("--redacted")) {
      options.redacted = true;
      continue;
    }
    bool known = allows("--kind") || allows("--out") || allows("--scale") || allows("--now") || allows("--x") ||
                 allows("--y") || allows("--look");
    if (!known) return std::unexpected(usage("unknown option " + name));
    if (i + 1 >= args.size()) return std::unexpected(usage(name + " needs a value"));
    // The next word is the value whatever it looks like: "--out --redacted" names a file
    // "--redacted" and redacts nothing.
    const std::string& value = args[++i];
    if (name == "--kind") {
      options.kinds.push_back(value);
    } else if (name == "--out") {
      options.out = value;
    } else if (name == "--scale") {
      if (value != "1" && value != "2") return std::unexpected(usage("--scale must be 1 or 2"));
      options.scale = value == "2" ? 2 : 1;
    } else if (name == "--look") {
      auto look = lookNamed(value);
      if (!look) return std::unexpected(usage("--look must be dark, light, dark-contrast or light-contrast"));
      options.look = *look;
    } else if (name == "--now") {
      auto moment = iso8601::parse(value);
      if (!moment) return std::unexpected(usage("--now is not an ISO 8601 date-time"));
      // The system clock counts nanoseconds: years before 1678 or after 2261 do not fit.
      using Clock = std::chrono::system_clock;
      // The bounds are rounded inward to whole seconds, so a moment that passes also fits after
      // the cast below. Against the raw bounds, a coarser moment would first be converted to
      // nanoseconds and could overflow in the check itself.
      if (*moment < std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min()) ||
          *moment > std::chrono::floor<std::chrono::seconds>(Clock::time_point::max())) {
        return std::unexpected(usage("--now lies outside the years the clock holds"));
      }
      options.now = std::chrono::time_point_cast<Clock::duration>(*moment);
    } else {
      // Only --x and --y get here, since `known` has already refused other names; a new valued
      // option needs its own branch above.
      auto coordinate = number(value);
      if (!coordinate) return std::unexpected(usage(name + " is not a number"));
      (name == "--x" ? options.x : options.y) = *coordinate;
    }
  }
  return options;
}

std::optional<VondrelNotesWidgetMode> modeOfKind(std::string_view kind) {
  for (const auto& configuration : VondrelNotesWidgetBundle::configurations()) {
    if (configuration.kind == kind) return configuration.mode;
  }
  return std::nullopt;
}

}  // namespace vondrel
