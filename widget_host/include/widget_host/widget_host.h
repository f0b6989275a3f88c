// VondrelNotesWidget: the Linux stand-in for the system's widget host. It asks the provider for
// timelines, draws the widgets with the view toolkit, hit-tests presses and serves reload
// requests. One run handles one command:
//
//   render --kind KIND --out FILE.png [--scale 1|2] [--now ISO] [--redacted] [--look LOOK]
//       draws one widget into FILE.png (replaced atomically); LOOK is dark (the default), light,
//       dark-contrast or light-contrast
//   press --kind KIND --x X --y Y [--now ISO]
//       a checkbox runs the complete-task intent in the intents host and waits for it; a link is
//       written to the output with a line feed and handed to "xdg-open" (not waited for)
//   inspect --kind KIND [--scale 1|2] [--now ISO] [--redacted] [--look LOOK]
//       writes the widget's laid-out view tree (view/tree_json.h) as compact JSON and a line feed
//   serve --out DIR [--scale 1|2] [--look LOOK]
//       listens for reload requests, draws every kind into DIR/KIND.png, then draws a kind again
//       on each request for it and when its timeline's reload time has passed, until `stop`
//   desktop [--kind KIND]... [--scale 1|2]
//       shows each named kind (default all three) in a window of its own on the user's desktop,
//       drawn straight into the window; a checkbox's intent runs without blocking the windows, a
//       link goes to the desktop's handler of its scheme; redraws as `serve` does, until `stop`;
//       the snapshot is read off the main loop, once per wake for all widgets; the look follows
//       the desktop's colour scheme and contrast live; a menu, and the keyboard when asked
//   focus KIND
//       asks the running desktop host to give KIND's widget the keyboard (a datagram on the
//       reload socket; nothing happens without a host)
//
// Every mode draws a snapshot whose key is out of reach as "Gesperrt"/"Locked" and a damaged one
// as "Nicht lesbar"/"Unreadable" (texts by the locale), never as an empty list.
//
// Exit status 0 on success (also for a press that hits nothing); 64 with one line
// "VondrelNotesWidget: REASON; usage: ..." on the error stream for a usage error; 1 with one line
// "VondrelNotesWidget: REASON" for any other failure.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "common/program.h"
#include "platform/desktop_surface.h"
#include "platform/process_launcher.h"
#include "widget_store/widget_store.h"

namespace vondrel {

struct VondrelNotesWidgetHost {
  static constexpr int success = program::success;
  static constexpr int failure = program::failure;
  static constexpr int usageError = program::usageError;

  using Streams = program::Streams;

  struct Services {
    const VondrelWidgetStore::Platform& store;
    platform::ProcessLauncher& launcher;
    // The intents host that runs a checkbox's intent.
    std::filesystem::path intentsHost;
    // Connects to the user's desktop for `desktop`.
    std::function<std::expected<std::unique_ptr<platform::DesktopShell>, std::string>(const std::string& className,
                                                                                      std::optional<int> scale)>
        openDesktop = platform::DesktopShell::open;

    // The platform's store and launcher, and "VondrelNotesIntents" beside the running executable.
    static const Services& defaults();
  };

  // Runs the command of `arguments` (the program name first) and gives the exit status. A stop
  // request ends `serve` and `desktop` with status 0; the other commands do not wait for anything
  // but the intent.
  static int run(std::span<const std::string> arguments, const Streams& streams, const Services& services,
                 std::stop_token stop);

  // The program's entry: SIGTERM and SIGINT become a stop request, then `run` with the process's
  // standard streams and the platform's services.
  static int main(int argc, char** argv);
};

}  // namespace vondrel
