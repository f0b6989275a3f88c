/*
 * Runs one widget host command per process: draw a kind to a PNG, press a point on it, print its
 * layout, keep a directory of pictures current, open the desktop windows, or ask a running host
 * for the keyboard. Host::main prepares signals and arguments, and Host::run picks the command
 * from arguments[1]. The commands that draw, press or inspect share one path: provider, timeline,
 * first entry, view, scene. Errors come back to the command as values, and report turns them into
 * a message and an exit status. Only serve and desktop take the stop token, because they run until
 * told to end.
 */
#include "widget_host/widget_host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/descriptor.h"
#include "common/files.h"
#include "common/iso8601.h"
#include "common/process_io.h"
#include "common/program.h"
#include "common/program_info.h"
#include "common/termination.h"
#include "host_options.h"
#include "intent_runner.h"
#include "platform/widget_reload_listener.h"
#include "view/tree_json.h"
#include "view/layout.h"
#include "view/render.h"
#include "widget_extension/provider.h"
#include "widget_extension/view.h"
#include "widget_extension/widgets.h"
#include "redraw_schedule.h"
#include "widget_desktop.h"
#include "widget_store/constants.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using Host = VondrelNotesWidgetHost;
using Time = std::chrono::system_clock::time_point;

using Failure = HostFailure;

int report(const Host::Streams& streams, const Failure& f) {
  return program::reportFailure(streams.error, f.status, "VondrelNotesWidget: " + f.message);
}

// A given `now` freezes the provider's clock at that moment, so the same store gives the same
// timeline on each run. The lambda holds a copy, since the parameter is gone by the time the clock
// is read.
VondrelNotesProvider providerAt(const Host::Services& services, std::optional<Time> now) {
  VondrelNotesProvider::Clock clock;
  if (now) clock = [moment = *now] { return moment; };
  return VondrelNotesProvider(services.store, std::move(clock));
}

// The callback writes to a local by reference, so getTimeline has to call it before it returns.
// The callers take entries.at(0), which throws when the timeline has no entry.
Timeline timelineOf(const VondrelNotesProvider& provider, VondrelNotesWidgetMode mode) {
  Timeline timeline;
  provider.getTimeline(TimelineContext{widgetFamily(mode), false}, [&](Timeline t) { timeline = std::move(t); });
  return timeline;
}

// Draws the timeline's entry and replaces `file` with the PNG.
std::expected<void, Failure> renderEntry(const VondrelNotesEntry& entry, VondrelNotesWidgetMode mode, int scale,
                                         bool redacted, VondrelNotesLook look, const fs::path& file) {
  // A picture replaces a regular file or makes a new one; a link, FIFO or device at the path is
  // left as it is (renaming over it would replace the link or the device node itself).
  struct stat info {};
  // lstat looks at the link itself, where stat would follow it to its target. When lstat fails, as
  // for a path that does not exist yet, the write below goes ahead and reports its own error.
  if (::lstat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return std::unexpected(Failure{Host::failure, file.string() + " is not a regular file"});
  }
  VondrelNotesWidgetView widget{entry, mode};
  widget.look = look;
  const view::Scene scene = widget.body(scale, redacted);
  // Drawing and encoding finish in memory first, so a failure in either returns before `file` is
  // touched.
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

int render(std::span<const std::string> args, const Host::Streams& streams, const Host::Services& services) {
  auto options = parseOptions(args, "--kind --out --scale --now --redacted --look ");
  if (!options) return report(streams, options.error());
  if (options->kinds.empty() || !options->out) return report(streams, usage("render needs --kind and --out"));
  // The option list can hold several kinds, and the last one counts here. The emptiness check
  // above has to come first, because back() on an empty vector is undefined.
  auto mode = modeOfKind(options->kinds.back());
  if (!mode) return report(streams, usage("unknown widget kind " + options->kinds.back()));
  const Timeline timeline = timelineOf(providerAt(services, options->now), *mode);
  if (auto drawn = renderEntry(timeline.entries.at(0), *mode, options->scale.value_or(1), options->redacted, options->look,
                                 *options->out); !drawn) {
    return report(streams, drawn.error());
  }
  return Host::success;
}

// Lays the widget out as for a picture, then looks up what lies at the point instead of painting.
// A button runs its intent; any other region has its value printed and handed to the opener.
int press(std::span<const std::string> args, const Host::Streams& streams, const Host::Services& services) {
  auto options = parseOptions(args, "--kind --x --y --now ");
  if (!options) return report(streams, options.error());
  if (options->kinds.empty() || !options->x || !options->y) return report(streams, usage("press needs --kind, --x and --y"));
  auto mode = modeOfKind(options->kinds.back());
  if (!mode) return report(streams, usage("unknown widget kind " + options->kinds.back()));
  const Timeline timeline = timelineOf(providerAt(services, options->now), *mode);
  const VondrelNotesWidgetView widget{timeline.entries.at(0), *mode};
  // body() takes its default arguments and press accepts no --scale, so --x and --y are
  // coordinates in that default layout, whatever scale a picture was rendered at.
  const view::Scene scene = widget.body();
  const view::LayoutResult laidOut = view::layout(scene);
  const view::HitRegion* hit = view::hitTest(laidOut, {*options->x, *options->y});
  // A press beside every region does nothing and is no error; neither is a button whose value
  // gives no intent.
  if (hit == nullptr) return Host::success;
  if (hit->kind == view::HitRegion::Kind::button) {
    auto intent = CompleteVondrelTaskIntent::fromAction(hit->value);
    if (!intent) return Host::success;
    if (auto ran = runIntent(services.launcher, services.intentsHost, *intent); !ran) {
      return report(streams, {Host::failure, ran.error()});
    }
    return Host::success;
  }
  // The link is printed before the opener starts, so a failed write returns without opening
  // anything.
  if (auto written = process_io::writeAll(streams.output, hit->value + "\n"); !written) {
    return report(streams, {Host::failure, std::string("write standard output: ") + std::strerror(written.error())});
  }
  // Without an opener the printed link is all a press does.
  (void)services.launcher.start(std::vector<std::string>{"xdg-open", hit->value});
  return Host::success;
}

// Builds the scene with the same scale, redaction and look as render does, so the printed layout
// belongs to the picture that render draws from the same options.
int inspect(std::span<const std::string> args, const Host::Streams& streams, const Host::Services& services) {
  auto options = parseOptions(args, "--kind --scale --now --redacted --look ");
  if (!options) return report(streams, options.error());
  if (options->kinds.empty()) return report(streams, usage("inspect needs --kind"));
  auto mode = modeOfKind(options->kinds.back());
  if (!mode) return report(streams, usage("unknown widget kind " + options->kinds.back()));
  const Timeline timeline = timelineOf(providerAt(services, options->now), *mode);
  VondrelNotesWidgetView widget{timeline.entries.at(0), *mode};
  widget.look = options->look;
  const view::Scene scene = widget.body(options->scale.value_or(1), options->redacted);
  const view::LayoutResult laidOut = view::layout(scene);
  if (auto written = process_io::writeAll(streams.output, view::inspect(scene, laidOut) + "\n"); !written) {
    return report(streams, {Host::failure, std::string("write standard output: ") + std::strerror(written.error())});
  }
  return Host::success;
}

// Draws each kind once, then sleeps until a reload request, a timeline's date or a stop. A failure
// during the first drawing ends the command, as a wrong output directory would show there.
int serve(std::span<const std::string> args, const Host::Streams& streams, const Host::Services& services,
          std::stop_token stop) {
  auto options = parseOptions(args, "--out --scale --look ");
  if (!options) return report(streams, options.error());
  if (!options->out) return report(streams, usage("serve needs --out"));
  const fs::path out = *options->out;
  const int scale = options->scale.value_or(1);

  // A stop request wakes the loop through this descriptor.
  const files::Descriptor stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (stopped.get() < 0) return report(streams, {Host::failure, std::string("eventfd: ") + std::strerror(errno)});
  // If the stop was requested already, the callback runs right here. The eventfd stays readable
  // once written, so a stop that comes before poll is not lost. `wake` is declared after `stopped`
  // and so destroyed first: the callback cannot write to a closed descriptor.
  const std::stop_callback wake(stop, [&] {
    const std::uint64_t one = 1;
    (void)!::write(stopped.get(), &one, sizeof one);
  });

  // Listening starts before the first drawing, so that requests sent meanwhile can wait for the
  // loop.
  auto listener = platform::WidgetReloadListener::listen();
  if (!listener) return report(streams, {Host::failure, listener.error().message});
  if (auto made = files::createDirectories(out); !made) return report(streams, {Host::failure, made.error().message});

  const VondrelNotesProvider provider(services.store);
  RedrawSchedule schedule({VondrelWidgetConstants::widgetKinds.begin(), VondrelWidgetConstants::widgetKinds.end()});
  // One read of the snapshot serves every kind drawn at one wake.
  auto draw = [&](std::string_view kind, const Timeline& timeline) -> std::expected<void, Failure> {
    // The mode is used unchecked: kinds come from widgetKinds or have passed modeOfKind in the
    // loop below.
    const auto mode = modeOfKind(kind);
    // The next time is set before drawing. takeDue has removed the kind's old time, so a failed
    // drawing would otherwise leave the kind with no later try of its own.
    schedule.redrawAt(kind, timeline.policy.date);
    return renderEntry(timeline.entries.at(0), *mode, scale, false, options->look, out / (std::string(kind) + ".png"));
  };
  {
    // The timeline is read in tasks mode for every kind; draw then shows its entry in the kind's
    // own mode.
    const Timeline timeline = timelineOf(provider, VondrelNotesWidgetMode::tasks);
    for (std::string_view kind : VondrelWidgetConstants::widgetKinds) {
      if (auto drawn = draw(kind, timeline); !drawn) return report(streams, drawn.error());
    }
  }

  while (!stop.stop_requested()) {
    const auto now = std::chrono::system_clock::now();
    const auto next = schedule.next();
    // Rounding up avoids waking just too early: 1.2 ms becomes 2, where 1 would find nothing due.
    // The clamp below turns a past time into 0, since a negative timeout makes poll wait forever,
    // and cuts 300,000 ms to 60,000, so a changed system clock is noticed within a minute.
    const auto wait = next ? std::chrono::ceil<std::chrono::milliseconds>(*next - now).count() : 60'000;
    pollfd fds[2] = {{(*listener)->descriptor(), POLLIN, 0}, {stopped.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::clamp<long long>(wait, 0, 60'000)));
    // A signal may interrupt the wait; revents are still 0 then, and the loop goes on as after a
    // timeout.
    if (ready < 0 && errno != EINTR) return report(streams, {Host::failure, std::string("poll: ") + std::strerror(errno)});
    if (fds[1].revents & POLLIN) break;

    // Every request waiting now is served by one drawing of its kind.
    std::vector<std::string> due;
    // receive is called after a timeout too, without a look at fds[0], so it must not block when
    // nothing waits.
    for (auto& kind : (*listener)->receive()) {
      if (modeOfKind(kind) && std::find(due.begin(), due.end(), kind) == due.end()) due.push_back(std::move(kind));
    }
    // The clock is read again because `now` dates from before the wait. A kind both requested and
    // due is drawn once.
    for (auto& kind : schedule.takeDue(std::chrono::system_clock::now())) {
      if (std::find(due.begin(), due.end(), kind) == due.end()) due.push_back(std::move(kind));
    }
    // Waking at the one-minute cap usually ends here, without reading the store.
    if (due.empty()) continue;
    const Timeline timeline = timelineOf(provider, VondrelNotesWidgetMode::tasks);
    for (const auto& kind : due) {
      // A drawing that fails is reported and the host serves on; the previous image stays.
      if (auto drawn = draw(kind, timeline); !drawn) report(streams, drawn.error());
    }
  }
  return Host::success;
}

// Asks the running host to give the widget of one kind the keyboard, as a desktop shortcut does.
int focus(std::span<const std::string> args, const Host::Streams& streams, const Host::Services& services) {
  // args still holds the program name and the command, so the kind is the third element.
  if (args.size() != 3) return report(streams, usage("focus needs exactly one widget kind"));
  if (!modeOfKind(args[2])) return report(streams, usage("unknown widget kind " + args[2]));
  // The request travels over the reload channel, and success is returned whether or not a host
  // acts on it.
  services.store.reloader.reloadTimelines(std::string(focusRequestPrefix) + args[2]);
  return Host::success;
}

int desktop(std::span<const std::string> args, const Host::Streams& streams, const Host::Services& services,
            std::stop_token stop) {
  auto options = parseOptions(args, "--kind --scale ");
  if (!options) return report(streams, options.error());
  std::vector<std::string> kinds;
  for (const auto& kind : options->kinds) {
    if (!modeOfKind(kind)) return report(streams, usage("unknown widget kind " + kind));
    // Repeats are dropped and the first order is kept: A, B, A gives A, B.
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  // Kinds named on the command line are asked for: they show even when they were closed before.
  const std::vector<std::string> named = kinds;
  // `named` was copied before this fill, so without --kind it stays empty and widgets closed
  // earlier stay hidden.
  if (kinds.empty()) kinds.assign(VondrelWidgetConstants::widgetKinds.begin(), VondrelWidgetConstants::widgetKinds.end());
  return runDesktop(kinds, named, options->scale, streams, services, stop);
}

}  // namespace

// Built at the first call and kept until the program exits, so callers may hold the reference. The
// intents program is expected beside this executable.
const Host::Services& Host::Services::defaults() {
  // The host draws the empty state while the keyring is locked: it never shows a prompt.
  static const Services services{VondrelWidgetStore::Platform::defaults(platform::KeychainInteraction::never),
                                 platform::ProcessLauncher::platformDefault(),
                                 program_info::executableDirectory() / "VondrelNotesIntents", platform::DesktopShell::open};
  return services;
}

int Host::run(std::span<const std::string> arguments, const Streams& streams, const Services& services,
              std::stop_token stop) {
  if (arguments.size() < 2) return report(streams, usage("no command"));
  const std::string& command = arguments[1];
  if (command == "render") return render(arguments, streams, services);
  if (command == "press") return press(arguments, streams, services);
  if (command == "inspect") return inspect(arguments, streams, services);
  if (command == "serve") return serve(arguments, streams, services, stop);
  if (command == "desktop") return desktop(arguments, streams, services, stop);
  if (command == "focus") return focus(arguments, streams, services);
  return report(streams, usage("unknown command " + command));
}

// `termination` is declared first so that it outlives run, which works with its token. With broken
// pipes ignored, a closed output comes back as a write error that the command can report.
int Host::main(int argc, char** argv) {
  const process_io::TerminationSignals termination;
  process_io::ignoreBrokenPipes();
  const std::vector<std::string> arguments(argv, argv + argc);
  // A value here means the arguments are dealt with, so no command runs and the default services
  // are not built.
  if (auto introduced = program_info::introduce(arguments, "VondrelNotesWidget", std::string(hostUsageText) + "\n")) {
    return *introduced;
  }
  return run(arguments, Streams{}, Services::defaults(), termination.token());
}

}  // namespace vondrel
