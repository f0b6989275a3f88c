/*
 * Draws note widgets for Linux: as PNG files, as a text dump of their layout, or as the effect of
 * a press at a point. Host::main prepares signals and default services, Host::run picks a command
 * from the second argument, and failures travel back as values that become a message and an exit
 * status. The one-shot commands parse options, map the kind to a mode, ask the provider for a
 * timeline and build a view from its first entry. Serving repeats that drawing as reload requests
 * arrive or reload dates pass, until a stop is requested.
 */
#include "widget_extension/widget_host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/diagnostic_text.h"
#include "common/descriptor.h"
#include "common/files.h"
#include "common/iso8601.h"
#include "common/process_io.h"
#include "common/program_info.h"
#include "common/termination.h"
#include "platform/widget_reload_listener.h"
#include "view/tree_json.h"
#include "view/layout.h"
#include "view/render.h"
#include "widget_extension/provider.h"
#include "widget_extension/view.h"
#include "widget_extension/widgets.h"
#include "widget_desktop.h"
#include "widget_store/constants.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using Host = VondrelNotesWidgetHost;
using Time = std::chrono::system_clock::time_point;

constexpr std::string_view usageText =
    "usage: VondrelNotesWidget render --kind KIND --out FILE.png [--scale 1|2] [--now ISO] [--redacted]"
    " | press --kind KIND --x X --y Y [--now ISO] | inspect --kind KIND [--scale 1|2] [--now ISO] [--redacted]"
    " | serve --out DIR [--scale 1|2]"
    " | desktop [--kind KIND]... [--scale 1|2]";

// An exit status with its message, carried through std::expected so that helpers neither print nor
// exit themselves.
struct Failure {
  int status;
  std::string message;
};

// Returns the status so that a command can report and return in one statement. A failed write is
// ignored: the exit status still tells the caller.
int report(const Host::Streams& streams, const Failure& f) {
  (void)process_io::writeAll(streams.error, "VondrelNotesWidget: " + f.message + "\n");
  return f.status;
}

// `why` may quote an argument: it is shown on one line, escaped.
Failure usage(std::string why) { return {Host::usageError, diagnostic::oneLine(why) + "; " + std::string(usageText)}; }

// The optional fields let a command tell an omitted option from a given one and refuse to run
// without it; scale and redacted have defaults instead.
struct Options {
  std::optional<std::string> kind;
  std::optional<std::string> out;
  int scale = 1;
  std::optional<Time> now;
  bool redacted = false;
  std::optional<double> x;
  std::optional<double> y;
};

// Accepts text only if the whole of it is one finite number. "1.5" gives 1.5; "12px" stops before
// the end and is refused, as is empty text. from_chars also reads "inf" and "nan", which the
// isfinite test keeps away from hit-testing.
std::optional<double> number(std::string_view text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Reads the options after the command word; each command allows only the options it names.
std::expected<Options, Failure> parseOptions(std::span<const std::string> args, std::string_view allowed) {
  // Index 0 is the program and 1 the command word. An option given twice keeps its last value.
  Options options;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& name = args[i];
    // The space after the name makes this a whole-word search, so each name in the allowed list
    // must be followed by one, the last included.
    auto allows = [&](std::string_view option) {
      return name == option && allowed.find(std::string(option) + " ") != std::string_view::npos;
    };
    // The one option without a value, so it must be handled before the check that a value follows.
    if (allows("--redacted")) {
      options.redacted = true;
      continue;
    }
    bool known = allows("--kind") || allows("--out") || allows("--scale") || allows("--now") || allows("--x") || allows("--y");
    if (!known) return std::unexpected(usage("unknown option " + name));
    if (i + 1 >= args.size()) return std::unexpected(usage(name + " needs a value"));
    // Steps over the value so that the loop's own increment lands on the next option. The value is
    // taken as it stands, even if it begins with dashes.
    const std::string& value = args[++i];
    if (name == "--kind") {
      options.kind = value;
    } else if (name == "--out") {
      options.out = value;
    } else if (name == "--scale") {
      if (value != "1" && value != "2") return std::unexpected(usage("--scale must be 1 or 2"));
      options.scale = value == "2" ? 2 : 1;
    } else if (name == "--now") {
      auto moment = iso8601::parse(value);
      if (!moment) return std::unexpected(usage("--now is not an ISO 8601 date-time"));
      options.now = *moment;
    } else {
      // Just --x and --y can reach this branch, because the known check has refused unlisted names
      // and the others are handled above.
      auto coordinate = number(value);
      if (!coordinate) return std::unexpected(usage(name + " is not a number"));
      (name == "--x" ? options.x : options.y) = *coordinate;
    }
  }
  return options;
}

// Looks for an exact match in the bundle's configurations. An empty result also serves as the test
// for an unknown kind throughout the commands.
std::optional<VondrelNotesWidgetMode> modeOfKind(std::string_view kind) {
  for (const auto& configuration : VondrelNotesWidgetBundle::configurations()) {
    if (configuration.kind == kind) return configuration.mode;
  }
  return std::nullopt;
}

// With a moment given, the clock returns that same moment on each call, which makes a drawing
// repeatable. Otherwise an empty clock is passed on.
VondrelNotesProvider providerAt(const Host::Services& services, std::optional<Time> now) {
  VondrelNotesProvider::Clock clock;
  if (now) clock = [moment = *now] { return moment; };
  return VondrelNotesProvider(services.store, std::move(clock));
}

// Turns the callback interface into a return value. The callback writes to a local variable by
// reference, so getTimeline must call it before returning; a later call would write to a variable
// that is gone.
Timeline timelineOf(const VondrelNotesProvider& provider, VondrelNotesWidgetMode mode) {
  Timeline timeline;
  provider.getTimeline(TimelineContext{widgetFamily(mode), false}, [&](Timeline t) { timeline = std::move(t); });
  return timeline;
}

// Draws the timeline's entry and replaces `file` with the PNG.
std::expected<void, Failure> renderEntry(const VondrelNotesEntry& entry, VondrelNotesWidgetMode mode, int scale,
                                         bool redacted, const fs::path& file) {
  // Scene, image and PNG are made in turn, and a failure in drawing or encoding returns before the
  // file is touched, so an earlier picture stays in place.
  const VondrelNotesWidgetView widget{entry, mode};
  const view::Scene scene = widget.body(scale, redacted);
  auto image = view::render(scene);
  if (!image) return std::unexpected(Failure{Host::failure, "drawing failed: " + std::string(view::describe(image.error()))});
  auto png = view::encodePng(*image);
  if (!png) return std::unexpected(Failure{Host::failure, "PNG encoding failed: " + std::string(view::describe(png.error()))});
  // The picture shows to-do titles the store keeps encrypted: only the user may read it.
  if (auto written = files::replaceFile(file, *png, 0600); !written) {
    return std::unexpected(Failure{Host::failure, written.error().message});
  }
  return {};
}

// Runs the intent in the intents host and waits for it; the first line of the host's standard
// error becomes the diagnostic when it fails.
std::expected<void, Failure> runIntent(const Host::Services& services, const CompleteVondrelTaskIntent& intent) {
  // The intent supplies its own arguments; the program path has to go in front of them, as the
  // first element names what to run.
  std::vector<std::string> arguments = intent.arguments();
  arguments.insert(arguments.begin(), services.intentsHost.string());
  auto ended = services.launcher.run(arguments);
  if (!ended) return std::unexpected(Failure{Host::failure, ended.error()});
  if (ended->succeeded()) return {};
  // When there is no newline, find returns npos and substr keeps the whole text.
  std::string diagnostic = ended->errorOutput.substr(0, ended->errorOutput.find('\n'));
  if (diagnostic.empty()) {
    // A silent failure still needs a message: exit status 3 without output gives "exit status 3",
    // and a nonzero signal is named instead.
    diagnostic = ended->signal == 0 ? "exit status " + std::to_string(ended->exitStatus)
                                    : "ended by signal " + std::to_string(ended->signal);
  }
  return std::unexpected(Failure{Host::failure, "the complete-task intent failed: " + diagnostic});
}

int render(std::span<const std::string> args, const Host::Streams& streams, const Host::Services& services) {
  auto options = parseOptions(args, "--kind --out --scale --now --redacted ");
  if (!options) return report(streams, options.error());
  if (!options->kind || !options->out) return report(streams, usage("render needs --kind and --out"));
  auto mode = modeOfKind(*options->kind);
  if (!mode) return report(streams, usage("unknown widget kind " + *options->kind));
  const Timeline timeline = timelineOf(providerAt(services, options->now), *mode);
  // Only the first entry is drawn. An empty timeline would make at(0) throw std::out_of_range, so
  // the provider has to deliver at least one entry.
  if (auto drawn = renderEntry(timeline.entries.at(0), *mode, options->scale, options->redacted, *options->out); !drawn) {
    return report(streams, drawn.error());
  }
  return Host::success;
}

int press(std::span<const std::string> args, const Host::Streams& streams, const Host::Services& services) {
  auto options = parseOptions(args, "--kind --x --y --now ");
  if (!options) return report(streams, options.error());
  if (!options->kind || !options->x || !options->y) return report(streams, usage("press needs --kind, --x and --y"));
  auto mode = modeOfKind(*options->kind);
  if (!mode) return report(streams, usage("unknown widget kind " + *options->kind));
  const Timeline timeline = timelineOf(providerAt(services, options->now), *mode);
  const VondrelNotesWidgetView widget{timeline.entries.at(0), *mode};
  // Uses the default arguments of body, as press takes neither --scale nor --redacted; the
  // coordinates refer to that layout.
  const view::Scene scene = widget.body();
  const view::LayoutResult laidOut = view::layout(scene);
  const view::HitRegion* hit = view::hitTest(laidOut, {*options->x, *options->y});
  // Pressing where nothing reacts is not an error, and neither is a button whose action names no
  // intent.
  if (hit == nullptr) return Host::success;
  if (hit->kind == view::HitRegion::Kind::button) {
    auto intent = CompleteVondrelTaskIntent::fromAction(hit->value);
    if (!intent) return Host::success;
    if (auto ran = runIntent(services, *intent); !ran) return report(streams, ran.error());
    return Host::success;
  }
  // Regions other than buttons carry a link. It is printed first, so the caller has it even if no
  // application opens.
  if (auto written = process_io::writeAll(streams.output, hit->value + "\n"); !written) {
    return report(streams, {Host::failure, std::string("write standard output: ") + std::strerror(written.error())});
  }
  // Without an opener the printed link is all a press does.
  (void)services.launcher.start(std::vector<std::string>{"xdg-open", hit->value});
  return Host::success;
}

int inspect(std::span<const std::string> args, const Host::Streams& streams, const Host::Services& services) {
  auto options = parseOptions(args, "--kind --scale --now --redacted ");
  if (!options) return report(streams, options.error());
  if (!options->kind) return report(streams, usage("inspect needs --kind"));
  auto mode = modeOfKind(*options->kind);
  if (!mode) return report(streams, usage("unknown widget kind " + *options->kind));
  const Timeline timeline = timelineOf(providerAt(services, options->now), *mode);
  const VondrelNotesWidgetView widget{timeline.entries.at(0), *mode};
  // Takes the same scale and redaction as render, so the printed layout belongs to the scene
  // render would draw with these options.
  const view::Scene scene = widget.body(options->scale, options->redacted);
  const view::LayoutResult laidOut = view::layout(scene);
  if (auto written = process_io::writeAll(streams.output, view::inspect(scene, laidOut) + "\n"); !written) {
    return report(streams, {Host::failure, std::string("write standard output: ") + std::strerror(written.error())});
  }
  return Host::success;
}

int serve(std::span<const std::string> args, const Host::Streams& streams, const Host::Services& services,
          std::stop_token stop) {
  auto options = parseOptions(args, "--out --scale ");
  if (!options) return report(streams, options.error());
  if (!options->out) return report(streams, usage("serve needs --out"));
  const fs::path out = *options->out;

  // A stop request wakes the loop through this descriptor.
  const files::Descriptor stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stopped.get() < 0) return report(streams, {Host::failure, std::string("eventfd: ") + std::strerror(errno)});
  // Declared after the descriptor, so it is destroyed first and cannot write to a closed one. If
  // the stop was requested earlier, the callback runs right here. The counter is not read back, so
  // the descriptor stays readable.
  const std::stop_callback wake(stop, [&] {
    const std::uint64_t one = 1;
    (void)!::write(stopped.get(), &one, sizeof one);
  });

  auto listener = platform::WidgetReloadListener::listen();
  if (!listener) return report(streams, {Host::failure, listener.error().message});
  if (auto made = files::createDirectories(out); !made) return report(streams, {Host::failure, made.error().message});

  const VondrelNotesProvider provider(services.store);
  // The next reload date of each kind, written by draw and read by the loop to choose how long to
  // sleep.
  std::map<std::string, Time, std::less<>> reloadAt;
  auto draw = [&](std::string_view kind) -> std::expected<void, Failure> {
    // The mode is dereferenced unchecked, so callers must pass a kind that modeOfKind knows.
    const auto mode = modeOfKind(kind);
    const Timeline timeline = timelineOf(provider, *mode);
    // Stored before rendering, so that a drawing that fails still moves on to its new date.
    reloadAt[std::string(kind)] = timeline.policy.date;
    return renderEntry(timeline.entries.at(0), *mode, options->scale, false, out / (std::string(kind) + ".png"));
  };
  // Gives each kind a picture and a reload date before the loop starts. A failure here ends the
  // host, unlike one in the loop.
  for (std::string_view kind : VondrelWidgetConstants::widgetKinds) {
    if (auto drawn = draw(kind); !drawn) return report(streams, drawn.error());
  }

  while (!stop.stop_requested()) {
    const auto now = std::chrono::system_clock::now();
    // Needs a map that is not empty, which the drawings above provide.
    auto next = reloadAt.begin()->second;
    for (const auto& [kind, at] : reloadAt) next = std::min(next, at);
    // Rounds up: with 1.2 ms left it waits 2 ms, where rounding down would wake too early and go
    // round again. A date already past gives a negative number, which the clamp turns into no
    // wait. The upper bound of one minute means that a change of the system clock is noticed
    // within that time.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    pollfd fds[2] = {{(*listener)->descriptor(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::clamp<long long>(wait, 0, 60'000)));
    // After an interrupting signal the pass simply continues, with revents still zero from the
    // initialiser.
    if (ready < 0 && errno != EINTR) return report(streams, {Host::failure, std::string("poll: ") + std::strerror(errno)});
    if (fds[1].revents & POLLIN) break;

    // Every request waiting now is served by one drawing of its kind.
    std::vector<std::string> due;
    // Unknown kinds are dropped here, which keeps draw's precondition.
    for (auto& kind : (*listener)->receive()) {
      if (modeOfKind(kind) && std::find(due.begin(), due.end(), kind) == due.end()) due.push_back(std::move(kind));
    }
    // The clock is read again because the time taken before poll is older by the whole wait.
    const auto later = std::chrono::system_clock::now();
    for (const auto& [kind, at] : reloadAt) {
      if (at <= later && std::find(due.begin(), due.end(), kind) == due.end()) due.push_back(kind);
    }
    for (const auto& kind : due) {
      // A drawing that fails is reported and the host serves on; the previous image stays.
      if (auto drawn = draw(kind); !drawn) report(streams, drawn.error());
    }
  }
  return Host::success;
}

int desktop(std::span<const std::string> args, const Host::Streams& streams, const Host::Services& services,
            std::stop_token stop) {
  // Parses by itself because --kind may be repeated here and an omitted --scale must stay
  // distinguishable from 1.
  std::vector<std::string> kinds;
  std::optional<int> scale;
  // Options come in name and value pairs, hence the step of two. Repeated kinds are kept once, in
  // the order first given.
  for (std::size_t i = 2; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (name != "--kind" && name != "--scale") return report(streams, usage("unknown option " + name));
    if (i + 1 >= args.size()) return report(streams, usage(name + " needs a value"));
    const std::string& value = args[i + 1];
    if (name == "--scale") {
      if (value != "1" && value != "2") return report(streams, usage("--scale must be 1 or 2"));
      scale = value == "2" ? 2 : 1;
    } else if (!modeOfKind(value)) {
      return report(streams, usage("unknown widget kind " + value));
    } else if (std::find(kinds.begin(), kinds.end(), value) == kinds.end()) {
      kinds.push_back(value);
    }
  }
  if (kinds.empty()) kinds.assign(VondrelWidgetConstants::widgetKinds.begin(), VondrelWidgetConstants::widgetKinds.end());
  return runDesktop(kinds, scale, streams, services, stop);
}

}  // namespace

// Built on first use and kept until the program ends, so the returned reference stays valid.
const Host::Services& Host::Services::defaults() {
  // The host draws the empty state while the keyring is locked: it never shows a prompt.
  static const Services services{VondrelWidgetStore::Platform::defaults(platform::KeychainInteraction::never),
                                 platform::ProcessLauncher::platformDefault(),
                                 program_info::executableDirectory() / "VondrelNotesIntents", platform::DesktopShell::open};
  return services;
}

int Host::run(std::span<const std::string> arguments, const Streams& streams, const Services& services,
              std::stop_token stop) {
  // The commands receive the full argument list, program name included, since their parsing starts
  // at index 2. Just serve and desktop run long enough to need the stop token.
  if (arguments.size() < 2) return report(streams, usage("no command"));
  const std::string& command = arguments[1];
  if (command == "render") return render(arguments, streams, services);
  if (command == "press") return press(arguments, streams, services);
  if (command == "inspect") return inspect(arguments, streams, services);
  if (command == "serve") return serve(arguments, streams, services, stop);
  if (command == "desktop") return desktop(arguments, streams, services, stop);
  return report(streams, usage("unknown command " + command));
}

int Host::main(int argc, char** argv) {
  const process_io::TerminationSignals termination;
  process_io::ignoreBrokenPipes();
  const std::vector<std::string> arguments(argv, argv + argc);
  // A value here means the command line has been dealt with, and it is the exit status; the
  // default services are then not created.
  if (auto introduced = program_info::introduce(arguments, "VondrelNotesWidget", std::string(usageText) + "\n")) {
    return *introduced;
  }
  return run(arguments, Streams{}, Services::defaults(), termination.token());
}

}  // namespace vondrel
