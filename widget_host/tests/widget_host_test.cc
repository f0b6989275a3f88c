// The widget host in process, over test doubles: what a press hands to the intents host and the
// link opener, and how serving ends.
#include "widget_host/widget_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/descriptor.h"
#include "common/files.h"
#include "common/iso8601.h"
#include "platform/testing/datagram_receiver.h"
#include "platform/testing/recording_launcher.h"
#include "platform/testing/scripted_desktop_shell.h"
#include "platform/widget_reloader.h"
#include "view/layout.h"
#include "widget_extension/view.h"
#include "widget_store/testing/store_doubles.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Host = VondrelNotesWidgetHost;
using Store = VondrelWidgetStore;
using Args = std::vector<std::string>;

// Used for the press command only. The desktop runs take no --now, which is why centreOf lays out
// with the system clock instead.
constexpr const char* kNow = "2025-03-14T09:00:00Z";
// One to-do only, so in most tests the first checkbox and the first title belong to the same row.
constexpr std::string_view kSnapshot =
    R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"de","tasks":[)"
    R"({"id":"t 1","title":"Brot","overdue":false,"priority":1}]})";

// Calls the host's run function directly with doubles for the launcher and the desktop, so tests
// can see the exact commands and drive window events without a display.
class WidgetHostRun : public ::testing::Test, protected testing::StoreDoubles {
 protected:
  void SetUp() override {
    // Store, socket and remembered desktop state all move into the temp directory, because the
    // host in this process reads the same environment as any other and would otherwise use the
    // user's own.
    env_.set("VONDREL_NOTES_WIDGET_DIR", (dir_ / "store").string());
    env_.set("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
    env_.set("XDG_STATE_HOME", (dir_ / "state").string());
    ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
  }

  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  // Runs the host to its end and returns status and both streams. The default stop token has no
  // source behind it, so it never asks for a stop: a command that does not end by itself needs a
  // token from the caller.
  Outcome host(Args arguments, std::stop_token stop = {}) {
    arguments.insert(arguments.begin(), "VondrelNotesWidget");
    // O_TMPFILE makes a file without a name that vanishes with its last descriptor. Unlike a pipe
    // it cannot fill up and block the host, since nobody reads before run returns.
    const files::Descriptor out(::open(dir_.path().c_str(), O_TMPFILE | O_RDWR, 0600));
    const files::Descriptor err(::open(dir_.path().c_str(), O_TMPFILE | O_RDWR, 0600));
    const int status = Host::run(arguments, {0, out.get(), err.get()}, services_, stop);
    return {status, contents(out.get()), contents(err.get())};
  }
  static std::string contents(int fd) {
    // Seeking to the end gives the size and leaves the offset where the next write belongs; pread
    // then reads from 0 without moving it. That allows a look at the stream while the host is
    // still writing to it.
    std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    (void)!::pread(fd, text.data(), text.size(), 0);
    return text;
  }
  // Builds the press command for the centre of the first node with this tag. Without such a node
  // the list is empty, which the host refuses as a usage error, so the test still fails.
  Args pressOn(std::string_view tag) {
    const VondrelNotesWidgetView widget{{*iso8601::parse(kNow), Store::readSnapshot(platform_).value()}, VondrelNotesWidgetMode::tasks};
    const view::Scene scene = widget.body();
    // Binding the loop to a member of the returned result keeps the whole temporary alive until
    // the loop ends.
    for (const auto& placed : view::layout(scene).nodes) {
      if (placed.node->tag != tag) continue;
      return {"press", "--kind", "VondrelNotesTasksWidget", "--x", std::to_string(placed.frame.x + placed.frame.width / 2),
              "--y", std::to_string(placed.frame.y + placed.frame.height / 2), "--now", kNow};
    }
    return {};
  }

  // The centre of the `index`th node tagged `tag` in the to-dos widget of the stored snapshot.
  platform::SurfacePoint centreOf(std::string_view tag, std::size_t index = 0) {
    // The desktop command draws for the current time, so the layout compared with it has to use
    // that too.
    const VondrelNotesWidgetView widget{{std::chrono::system_clock::now(), Store::readSnapshot(platform_).value()},
                                        VondrelNotesWidgetMode::tasks};
    const view::Scene scene = widget.body();
    std::vector<view::Rect> frames;
    for (const auto& placed : view::layout(scene).nodes) {
      if (placed.node->tag == tag) frames.push_back(placed.frame);
    }
    // Throws when there are too few matching nodes, for example after a test has stored a snapshot
    // with fewer to-dos.
    const view::Rect f = frames.at(index);
    return {f.x + f.width / 2, f.y + f.height / 2};
  }
  // Runs `desktop` for the to-dos widget on a scripted desktop; `script` acts on its window.
  int desktop(std::function<void(platform::testing::ScriptedDesktopShell::Surface&, platform::testing::ScriptedDesktopShell&)> script) {
    // Replaces the opener in the fixture's services, where it stays for the rest of the test. The
    // script is captured by value, so each shell that is made gets its own copy.
    services_.openDesktop = [script](const std::string&, std::optional<int>)
        -> std::expected<std::unique_ptr<platform::DesktopShell>, std::string> {
      return std::make_unique<platform::testing::ScriptedDesktopShell>([script](auto& shell) {
        // Surfaces are looked up by the name of the widget kind.
        auto& window = *shell.surface("VondrelNotesTasksWidget");
        // The snapshot is read off the loop: the first frame comes once that read is delivered.
        ASSERT_TRUE(shell.runUntil([&] { return window.frames >= 1; }));
        script(window, shell);
      });
    };
    // The status comes back only when the desktop run is over, so whatever the script recorded can
    // be checked after this call.
    return host({"desktop", "--kind", "VondrelNotesTasksWidget"}).status;
  }

  // Has to stay above services_, because members are initialised in the order of their declaration
  // and services_ is built from it.
  platform::testing::RecordingLauncher launcher_;
  // The last value is the intents program; the tests expect it as the first word of each command
  // that completes a to-do.
  Host::Services services_{platform_, launcher_, "/opt/intents/VondrelNotesIntents"};
};

TEST_F(WidgetHostRun, CheckboxRunsTheIntentsHostAndPressAndDesktopReportItsFailureInTheSameLine) {
  using Ended = platform::ProcessLauncher::Ended;
  // Shows how the line is chosen. Exit status 0 ignores any error output; a failure quotes just
  // the first line of it, so "more" is dropped. Without error output the line names the exit
  // status, or the signal if there was one. A program that could not be started reports the
  // launcher's own text.
  const struct {
    std::expected<Ended, std::string> outcome;
    int status;
    std::string err;
  } cases[] = {
      {Ended{0, 0, "ignored\n"}, 0, ""},
      {Ended{1, 0, "VondrelNotesIntents: no key\nmore\n"}, 1,
       "VondrelNotesWidget: the complete-task intent failed: VondrelNotesIntents: no key\n"},
      {Ended{3, 0, ""}, 1, "VondrelNotesWidget: the complete-task intent failed: exit status 3\n"},
      {Ended{-1, 9, ""}, 1, "VondrelNotesWidget: the complete-task intent failed: ended by signal 9\n"},
      {std::unexpected(std::string("cannot start it")), 1, "VondrelNotesWidget: cannot start it\n"},
  };
  // The id is passed as one argument with its space, neither quoted nor escaped.
  const Args expected = {"/opt/intents/VondrelNotesIntents", "perform", "CompleteVondrelTaskIntent", "--taskID", "t 1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    // A launcher per case, so the counts below begin at zero: one run after the press, two after
    // the click.
    platform::testing::RecordingLauncher launcher;
    launcher.outcome = c.outcome;
    Host::Services services{platform_, launcher, "/opt/intents/VondrelNotesIntents"};
    const files::Descriptor pressErr(::open(dir_.path().c_str(), O_TMPFILE | O_RDWR, 0600));
    const files::Descriptor out(::open(dir_.path().c_str(), O_TMPFILE | O_RDWR, 0600));
    Args press = pressOn("checkbox");
    press.insert(press.begin(), "VondrelNotesWidget");
    EXPECT_EQ(Host::run(press, {0, out.get(), pressErr.get()}, services, {}), c.status);
    EXPECT_EQ(contents(pressErr.get()), c.err);
    EXPECT_EQ(contents(out.get()), "");
    // The intents host is expected under runs and the link opener under starts, so a checkbox must
    // leave starts empty.
    EXPECT_EQ(launcher.runs(), std::vector<Args>{expected});
    EXPECT_TRUE(launcher.starts().empty());

    // The same click on the desktop reports the same line, and the host goes on showing.
    const files::Descriptor clickErr(::open(dir_.path().c_str(), O_TMPFILE | O_RDWR, 0600));
    // Worked out before the window opens, from the snapshot that the desktop run is going to draw.
    const platform::SurfacePoint box = centreOf("checkbox");
    // Capturing by reference is fine here because Host::run, further down, ends before any of
    // these locals does.
    services.openDesktop = [&](const std::string&, std::optional<int>) -> std::expected<std::unique_ptr<platform::DesktopShell>, std::string> {
      return std::make_unique<platform::testing::ScriptedDesktopShell>([&](platform::testing::ScriptedDesktopShell& shell) {
        auto& window = *shell.surface("VondrelNotesTasksWidget");
        ASSERT_TRUE(shell.runUntil([&] { return window.frames >= 1; }));
        // The press only answers how the pointer is to be followed; the intent is run by the
        // release in the same place.
        ASSERT_EQ(window.press(box), platform::PressResponse::track);
        window.release(box);
        // Two things are awaited, since the launcher may note the run before its failure has been
        // written. For the successful case the expected text is empty, so the second condition
        // holds at once.
        EXPECT_TRUE(shell.runUntil([&] {
          return launcher.runs().size() == 2 && contents(clickErr.get()).size() >= c.err.size();
        }));
      });
    };
    const Args click = {"VondrelNotesWidget", "desktop", "--kind", "VondrelNotesTasksWidget"};
    // Unlike press, which ends with status 1 when the intent fails, the desktop run ends with 0 in
    // each of the cases.
    EXPECT_EQ(Host::run(click, {0, out.get(), clickErr.get()}, services, {}), 0);
    EXPECT_EQ(contents(clickErr.get()), contents(pressErr.get()));
    EXPECT_EQ(launcher.runs(), std::vector<Args>(2, expected));
  }
}

// In process the opener is only recorded, so the exact command can be compared; the printed link
// and the one handed to xdg-open have to be the same escaped text.
TEST_F(WidgetHostRun, LinkIsPrintedAndOpenedAndAPressBesideEverythingDoesNothing) {
  const auto link = host(pressOn("title"));
  EXPECT_EQ(link.status, 0);
  EXPECT_EQ(link.out, "vondrel-notes://task/t%201\n");
  EXPECT_EQ(launcher_.starts(), (std::vector<Args>{{"xdg-open", "vondrel-notes://task/t%201"}}));

  const auto beside = host({"press", "--kind", "VondrelNotesTasksWidget", "--x", "2", "--y", "2"});
  EXPECT_EQ(beside.status, 0);
  EXPECT_EQ(beside.out + beside.err, "");
  // Still the one start from the link press above: the second press added nothing.
  EXPECT_EQ(launcher_.starts().size(), 1u);
  EXPECT_TRUE(launcher_.runs().empty());
}

// Covers both ways serving can finish: asked to stop while it is listening, and refused because
// somebody else already is.
TEST_F(WidgetHostRun, ServeEndsOnAStopRequestAndRemovesItsSocket) {
  const fs::path socket = dir_ / "runtime" / "vondrel-notes" / "widget-host.sock";
  std::stop_source stop;
  Outcome served{};
  // The thread writes served, so the test may not read it before join().
  std::thread serving([&] { served = host({"serve", "--out", (dir_ / "out").string()}, stop.get_token()); });
  // Waits up to five seconds for the combined picture, so the stop request meets a host that is
  // already serving and not one still starting.
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       !fs::exists(dir_ / "out" / "VondrelNotesCombinedWidget.png") && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));
  // The only thing that ends this run; without it join() would wait forever.
  stop.request_stop();
  serving.join();
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out + served.err, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));

  // Beside a live host, serving fails at once.
  platform::testing::DatagramReceiver live;
  // No stop token is passed, so this call returns only if the host gives up by itself.
  const auto refused = host({"serve", "--out", (dir_ / "out").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "VondrelNotesWidget: another widget host is listening on " + socket.string() + "\n");
}

TEST_F(WidgetHostRun, DesktopPressActsOnReleaseInsideTheSameRegionOnly) {
  using platform::PressResponse;
  const Args intent = {"/opt/intents/VondrelNotesIntents", "perform", "CompleteVondrelTaskIntent", "--taskID", "t 1"};
  // Each row is a pointer gesture. Press and release on the same checkbox or title act; moving
  // from one to the other does nothing, although the press was tracked. The header title answers
  // with a drag and triggers neither an intent nor a link.
  const struct {
    std::string press, release;
    PressResponse response;
    std::vector<Args> runs;
    std::vector<std::string> opened;
  } cases[] = {
      {"checkbox", "checkbox", PressResponse::track, {intent}, {}},
      {"checkbox", "title", PressResponse::track, {}, {}},
      {"title", "title", PressResponse::track, {}, {"vondrel-notes://task/t%201"}},
      {"title", "checkbox", PressResponse::track, {}, {}},
      {"headerTitle", "headerTitle", PressResponse::drag, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.press + " then " + c.release);
    platform::testing::RecordingLauncher launcher;
    Host::Services services{platform_, launcher, "/opt/intents/VondrelNotesIntents"};
    std::vector<std::string> opened;
    // Here the shell records opened links itself, so they are read from shell.opened and not from
    // the launcher.
    services.openDesktop = [&](const std::string&, std::optional<int>) -> std::expected<std::unique_ptr<platform::DesktopShell>, std::string> {
      return std::make_unique<platform::testing::ScriptedDesktopShell>([&](platform::testing::ScriptedDesktopShell& shell) {
        auto& window = *shell.surface("VondrelNotesTasksWidget");
        ASSERT_TRUE(shell.runUntil([&] { return window.frames >= 1; }));
        EXPECT_EQ(window.press(centreOf(c.press)), c.response);
        // After a drag answer no release is sent, since the gesture then moves the window and is
        // not a click.
        if (c.response == PressResponse::track) window.release(centreOf(c.release));
        // Copied out because the shell belongs to the host and is gone once run returns.
        opened = shell.opened;
      });
    };
    EXPECT_EQ(Host::run(Args{"VondrelNotesWidget", "desktop", "--kind", "VondrelNotesTasksWidget"}, {0, 1, 2}, services, {}), 0);
    // The script ends right after the release without waiting for the intent, so this holds only
    // if run lets a started intent finish before it returns.
    EXPECT_EQ(launcher.runs(), c.runs);
    EXPECT_EQ(opened, c.opened);
  }
}

// Sends one action by pointer and one through the accessible element, both after the stored
// snapshot has changed, and expects both to reach the launcher with the ids that were on screen.
TEST_F(WidgetHostRun, DesktopHitTestsTheDrawnLayoutAndScreenReadersUseTheSamePath) {
  ASSERT_TRUE(Store::writeSnapshot(platform_, R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"en","tasks":[)"
                                              R"({"id":"a","title":"First","overdue":false,"priority":1},)"
                                              R"({"id":"b","title":"Second","overdue":false,"priority":1}]})"));
  // Has to be computed before the script empties the snapshot; afterwards the layout has no second
  // checkbox.
  const auto secondBox = centreOf("checkbox", 1);
  const int status = desktop([&](auto& window, auto&) {
    ASSERT_EQ(window.frames, 1);
    EXPECT_EQ(window.shown.width, 170);
    EXPECT_EQ(window.options.title, "VondrelNotesTasksWidget");
    // In reading order: the header's title and count, then each row's button before its link.
    using Role = platform::AccessibleElement::Role;
    std::vector<std::pair<Role, std::string>> read;
    for (const auto& element : window.elements) read.emplace_back(element.role, element.label);
    EXPECT_EQ(read, (std::vector<std::pair<Role, std::string>>{{Role::label, "Vondrel Notes"},
                                                               {Role::label, "2 to-dos"},
                                                               {Role::checkBox, "Mark \u201CFirst\u201D as completed"},
                                                               {Role::link, "First"},
                                                               {Role::checkBox, "Mark \u201CSecond\u201D as completed"},
                                                               {Role::link, "Second"}}));
    // Guards the access to elements[2] below.
    ASSERT_EQ(window.elements.size(), 6u);

    // A newer snapshot that was not drawn yet does not move what a press hits.
    ASSERT_TRUE(Store::writeSnapshot(platform_, R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"en","tasks":[]})"));
    ASSERT_EQ(window.press(secondBox), platform::PressResponse::track);
    window.release(secondBox);
    // Index 2 is the first row's checkbox, after the header's title and count. So the pointer
    // completes "b" and the screen reader's action completes "a".
    window.options.handlers.activate(window.elements[2].action);
  });
  EXPECT_EQ(status, 0);
  // Each intent runs on a thread of its own, so they may reach the launcher in either order.
  std::vector<std::string> ids;
  // The id is the last word of the intent command.
  for (const auto& run : launcher_.runs()) ids.push_back(run.back());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

// Runs `desktop` with `arguments` on a scripted desktop that runs `script`.
int runScripted(Host::Services services, Args arguments, std::function<void(platform::testing::ScriptedDesktopShell&)> script) {
  // Works on its own copy of the services, so the fixture's opener stays as it was. The shell is
  // handed to the script whole, which lets a test reach several widgets in one run.
  services.openDesktop = [script](const std::string&, std::optional<int>) -> std::expected<std::unique_ptr<platform::DesktopShell>, std::string> {
    return std::make_unique<platform::testing::ScriptedDesktopShell>(script);
  };
  arguments.insert(arguments.begin(), {"VondrelNotesWidget", "desktop"});
  return Host::run(arguments, {0, 1, 2}, services, {});
}

// Three runs share one state file: the first closes a widget, the second finds it closed, and the
// third asks for it by name.
TEST_F(WidgetHostRun, AClosedWidgetIsHiddenAndRememberedWhileTheOthersKeepDrawing) {
  const fs::path record = dir_ / "state" / "vondrel-notes" / "desktop-widgets.json";
  EXPECT_EQ(runScripted(services_, {}, [&](auto& shell) {
              auto& tasks = *shell.surface("VondrelNotesTasksWidget");
              auto& notes = *shell.surface("VondrelNotesNotesWidget");
              ASSERT_TRUE(shell.runUntil([&] { return tasks.frames >= 1 && notes.frames >= 1; }));
              tasks.close();
              // Counted after the close, so any later frame of the closed widget would be noticed.
              const int tasksFrames = tasks.frames, notesFrames = notes.frames;
              const std::string_view kinds[] = {"VondrelNotesTasksWidget", "VondrelNotesNotesWidget"};
              // Asks for both kinds, the closed one included, so the host itself has to leave the
              // hidden widget undrawn.
              platform::WidgetReloader::platformDefault().reloadTimelines(kinds);
              // A new notes frame proves that the request has arrived; only then does an unchanged
              // count for the to-dos mean anything.
              EXPECT_TRUE(shell.runUntil([&] { return notes.frames > notesFrames; }));
              EXPECT_EQ(tasks.frames, tasksFrames);
              EXPECT_FALSE(tasks.visible);
            }),
            0);
  // Only the closed kind has an entry; the others are not listed as visible.
  EXPECT_EQ(files::readFile(record).value_or(""), R"({"VondrelNotesTasksWidget":{"hidden":true}})");

  // The next run keeps it hidden; a run that names the kind shows it and forgets that it was closed.
  EXPECT_EQ(runScripted(services_, {}, [&](auto& shell) {
              EXPECT_FALSE(shell.surface("VondrelNotesTasksWidget")->visible);
              EXPECT_EQ(shell.surface("VondrelNotesTasksWidget")->frames, 0);
              EXPECT_TRUE(shell.surface("VondrelNotesNotesWidget")->visible);
            }),
            0);
  // Naming the kind on the command line overrides what is remembered.
  EXPECT_EQ(runScripted(services_, {"--kind", "VondrelNotesTasksWidget"}, [&](auto& shell) {
              EXPECT_TRUE(shell.surface("VondrelNotesTasksWidget")->visible);
              EXPECT_TRUE(shell.runUntil([&] { return shell.surface("VondrelNotesTasksWidget")->frames == 1; }));
            }),
            0);
  // Showing it again removes the entry entirely instead of storing hidden as false.
  EXPECT_EQ(files::readFile(record).value_or(""), "{}");
}

TEST_F(WidgetHostRun, RememberedPlacesAreReadOneByOneAndDefaultsStackInsideThePrimaryWorkArea) {
  const fs::path record = dir_ / "state" / "vondrel-notes" / "desktop-widgets.json";
  ASSERT_TRUE(files::createDirectories(record.parent_path()));
  using Placement = std::optional<platform::SurfacePlacement>;
  // Sixteen units from the top and the right edge of the monitor called "screen": the place of the
  // first widget when nothing usable is remembered.
  const Placement tasksDefault = platform::SurfacePlacement{16, 16, "screen"};
  // In the first row top is a string, so the whole entry is dropped, its valid right of 56
  // included. The default for the notes is 16 + 170 + 16 = 202 from the top, and it stays there in
  // the second row although the to-dos were moved away. An entry without a monitor keeps an empty
  // name. In the last row 1e999 is too large for a double and falls back to the default.
  const struct {
    std::string record;
    Placement tasks, notes;
  } cases[] = {
      // A bad record leaves the good one beside it; hostile values stay finite (the surface clamps them).
      {R"({"VondrelNotesTasksWidget":{"top":"66","right":56},"VondrelNotesNotesWidget":{"top":5000,"right":5000,"monitor":"HDMI-2"}})",
       tasksDefault, platform::SurfacePlacement{5000, 5000, "HDMI-2"}},
      {R"({"VondrelNotesTasksWidget":{"top":1e300,"right":-134},"VondrelNotesNotesWidget":[]})",
       platform::SurfacePlacement{1e300, -134, ""}, platform::SurfacePlacement{16 + 170 + 16, 16, "screen"}},
      {R"({"VondrelNotesTasksWidget":{"top":1e999,"right":0}})", tasksDefault, platform::SurfacePlacement{16 + 170 + 16, 16, "screen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    ASSERT_TRUE(files::replaceFile(record, c.record));
    EXPECT_EQ(runScripted(services_, {}, [&](auto& shell) {
                EXPECT_EQ(shell.surface("VondrelNotesTasksWidget")->options.placement, c.tasks);
                EXPECT_EQ(shell.surface("VondrelNotesNotesWidget")->options.placement, c.notes);
              }),
              0);
  }

  // On a short monitor the third widget opens a second column instead of leaving the work area.
  ASSERT_TRUE(files::replaceFile(record, "{}"));
  Host::Services services = services_;
  services.openDesktop = [](const std::string&, std::optional<int>) -> std::expected<std::unique_ptr<platform::DesktopShell>, std::string> {
    auto shell = std::make_unique<platform::testing::ScriptedDesktopShell>([](auto& shell) {
      // Stacked further, the third widget would start at 202 + 170 + 16 = 388 and end at 558,
      // beyond the work area's height of 476. It goes back to the top, one column in: 16 + 170 +
      // 16 = 202 from the right.
      EXPECT_EQ(shell.surface("VondrelNotesNotesWidget")->options.placement, (Placement{{16 + 170 + 16, 16, "small"}}));
      EXPECT_EQ(shell.surface("VondrelNotesCombinedWidget")->options.placement, (Placement{{16, 16 + 170 + 16, "small"}}));
    });
    // Set before the shell is handed over, so the host sees this monitor when it works out the
    // places. The second rectangle is the work area, 24 lower than the monitor's.
    shell->monitorAreas = {{"small", {0, 0, 1024, 500}, {0, 24, 1024, 476}, true}};
    return shell;
  };
  EXPECT_EQ(Host::run(Args{"VondrelNotesWidget", "desktop"}, {0, 1, 2}, services, {}), 0);
}

// The menu, in the snapshot's language: open the application, hide this widget, bring a hidden
// one back (remembered in the state file either way), and lock the places, after which a press
// on the header opens the application instead of dragging.
TEST_F(WidgetHostRun, TheMenuOpensHidesShowsAndLocksAndTheHeaderOpensTheApplication) {
  const fs::path record = dir_ / "state" / "vondrel-notes" / "desktop-widgets.json";
  // The header is found once, up front; the same point serves for the press before and after
  // locking.
  const platform::SurfacePoint header = centreOf("headerTitle");
  EXPECT_EQ(runScripted(services_, {}, [&](auto& shell) {
              auto& tasks = *shell.surface("VondrelNotesTasksWidget");
              auto& notes = *shell.surface("VondrelNotesNotesWidget");
              ASSERT_TRUE(shell.runUntil([&] { return tasks.frames >= 1 && notes.frames >= 1; }));
              auto labels = [](const std::vector<platform::MenuItem>& items) {
                std::vector<std::string> names;
                for (const auto& item : items) names.push_back(item.label);
                return names;
              };
              // Runs the item's action and then turns the loop for 20 ms. The condition is never
              // true, so this is a plain wait that lets follow-up work happen.
              auto run = [&](const platform::MenuItem& item) {
                item.action();
                shell.runUntil([] { return false; }, std::chrono::milliseconds(20));
              };
              tasks.askForMenu();
              // The order matters to this test, which reaches the items by index from here on: 0
              // opens, 1 hides, 2 lists hidden widgets, 3 locks.
              ASSERT_EQ(labels(tasks.menu), (std::vector<std::string>{"Vondrel Notes öffnen", "Dieses Widget ausblenden",
                                                                       "Ausgeblendete Widgets anzeigen", "Positionen sperren",
                                                                       "Mit der Tastatur bedienen"}));
              EXPECT_FALSE(tasks.menu[2].enabled);  // nothing is hidden yet
              EXPECT_EQ(tasks.menu[3].checked, false);

              run(tasks.menu[0]);
              EXPECT_EQ(shell.opened, std::vector<std::string>{"vondrel-notes://"});
              run(tasks.menu[1]);
              EXPECT_FALSE(tasks.visible);
              EXPECT_EQ(files::readFile(record).value_or(""), R"({"VondrelNotesTasksWidget":{"hidden":true}})");

              notes.askForMenu();
              ASSERT_EQ(notes.menu.size(), 5u);
              ASSERT_TRUE(notes.menu[2].enabled);
              // The submenu offers just the widget hidden a moment ago, under its display name and
              // not its kind.
              ASSERT_EQ(labels(notes.menu[2].submenu), std::vector<std::string>{"Vondrel Notes \u2013 ToDos"});
              run(notes.menu[2].submenu[0]);
              EXPECT_TRUE(tasks.visible);
              // Bringing it back clears the entry, the same result as naming the kind on the
              // command line.
              EXPECT_EQ(files::readFile(record).value_or(""), "{}");

              // The header: a drag unlocked, a click once the places are locked.
              EXPECT_EQ(tasks.press(header), platform::PressResponse::drag);
              tasks.askForMenu();
              run(tasks.menu[3]);
              // The menu has to be asked for again, as the test looks at the list made for the
              // latest request and the older one still shows the unlocked state.
              tasks.askForMenu();
              EXPECT_EQ(tasks.menu[3].checked, true);
              EXPECT_EQ(tasks.press(header), platform::PressResponse::track);
              tasks.release(header);
              // One link from the menu's first item and one from this click on the header.
              EXPECT_EQ(shell.opened.size(), 2u);
            }),
            0);
}

// The keyboard only when asked: the menu's "Mit der Tastatur bedienen" gives the widget the
// keyboard at its header; Tab and Shift+Tab move through the header and each row's button and
// link in reading order, Space/Enter acts, Escape gives the keyboard back.
TEST_F(WidgetHostRun, TheKeyboardMovesInReadingOrderActsAndLeavesOnlyWhenAsked) {
  const Args intent = {"/opt/intents/VondrelNotesIntents", "perform", "CompleteVondrelTaskIntent", "--taskID", "t 1"};
  EXPECT_EQ(desktop([&](auto& window, auto& shell) {
              using Key = platform::SurfaceKey;
              // No ring means the widget does not hold the keyboard.
              EXPECT_FALSE(window.focusRing);
              EXPECT_EQ(window.press(centreOf("title")), platform::PressResponse::track);
              window.release(centreOf("title"));
              EXPECT_FALSE(window.focusRing) << "a pointer click never takes the keyboard";

              window.askForMenu();
              ASSERT_EQ(window.menu.back().label, "Mit der Tastatur bedienen");
              window.menu.back().action();
              ASSERT_TRUE(window.focusRing);
              // Tells whether the ring encloses the centre of the first node with that tag, edges
              // included. It does not ask for equal frames, since the ring may be larger than the
              // node.
              auto ringAt = [&](std::string_view tag) {
                const platform::SurfacePoint centre = centreOf(tag);
                const view::Rect& r = *window.focusRing;
                return centre.x >= r.x && centre.x <= r.x + r.width && centre.y >= r.y && centre.y <= r.y + r.height;
              };
              EXPECT_TRUE(ringAt("headerTitle"));
              window.key(Key::next);
              EXPECT_TRUE(ringAt("checkbox"));
              window.key(Key::next);
              EXPECT_TRUE(ringAt("title"));
              // Goes back from the link to the checkbox, so that the activation completes the
              // to-do and does not open its link.
              window.key(Key::previous);
              window.key(Key::activate);
              // The intent runs on another thread, so its arrival at the launcher has to be
              // awaited.
              EXPECT_TRUE(shell.runUntil([&] { return launcher_.runs().size() == 1; }));
              // Two steps back from the checkbox: the first reaches the header, the second wraps
              // round to the end of the row.
              window.key(Key::previous);
              window.key(Key::previous);
              EXPECT_FALSE(ringAt("headerTitle")) << "Shift+Tab from the header wraps to the last link";
              window.key(Key::leave);
              EXPECT_FALSE(window.focusRing);
            }),
            0);
  // Just the one activation ran an intent; clicking the title and moving the focus did not.
  EXPECT_EQ(launcher_.runs(), std::vector<Args>{intent});
}

// An empty widget and a locked one expose their texts; the locked one as a link that opens the
// application, in the locale's language.
TEST_F(WidgetHostRun, EmptyAndLockedWidgetsExposeTheirTexts) {
  using Role = platform::AccessibleElement::Role;
  // POSIX consults LC_ALL, then LC_MESSAGES, then LANG. All three are set so that the locale of
  // the machine running the test cannot choose the language.
  env_.set("LANG", "en_US.UTF-8");
  env_.set("LC_ALL", "");
  env_.set("LC_MESSAGES", "");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    Role role;
    std::string text;
  };
  // The rows run in this order on one store, and each prepares its own state before the desktop
  // opens.
  const std::vector<Case> cases = {
      {"no snapshot", [&] { fs::remove(dir_ / "store" / "widget-snapshot.vdenc"); }, Role::label,
       "Alles erledigt, Keine offenen Aufgaben"},
      {"a key that is not the snapshot's",
       [&] {
         // The row before deleted the snapshot, so it is written again, sealed with the key then
         // in force. Only afterwards is the key file replaced; the other way round the snapshot
         // would match the new key and open normally.
         ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
         ASSERT_TRUE(files::replaceFile(dir_ / "store" / "widget-test-key", std::string(32, 'k'), 0600));
       },
       Role::link, "Locked, Open the app, to unlock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_EQ(desktop([&](auto& window, auto&) {
                std::vector<std::pair<Role, std::string>> read;
                for (const auto& element : window.elements) read.emplace_back(element.role, element.label);
                // Looks for the pair anywhere in the list, so other elements such as the header
                // may stand beside it.
                EXPECT_NE(std::find(read.begin(), read.end(), std::pair{c.role, c.text}), read.end()) << ::testing::PrintToString(read);
              }),
              0);
  }
}

// In the combined widget the to-do column is read before the notes column.
TEST_F(WidgetHostRun, TheCombinedWidgetIsReadColumnByColumn) {
  using Role = platform::AccessibleElement::Role;
  // The note's date lies far in the past, so its label can be a fixed date although the desktop
  // run uses the real clock.
  ASSERT_TRUE(Store::writeSnapshot(platform_, R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"de","tasks":[)"
                                              R"({"id":"a","title":"Brot","overdue":false,"priority":1},)"
                                              R"({"id":"b","title":"Zwei","overdue":false,"priority":1}],)"
                                              R"("notes":[{"id":"n","title":"Notiz","excerpt":"","modifiedAt":"2001-03-13T10:00:00Z"}]})"));
  EXPECT_EQ(runScripted(services_, {"--kind", "VondrelNotesCombinedWidget"}, [&](auto& shell) {
              auto& window = *shell.surface("VondrelNotesCombinedWidget");
              ASSERT_TRUE(shell.runUntil([&] { return window.frames >= 1; }));
              std::vector<std::string> read;
              for (const auto& element : window.elements) {
                // Leaves out the checkboxes, so the list holds the header, each column's heading
                // and its rows' links.
                if (element.role != Role::checkBox) read.push_back(element.label);
              }
              // The header counts both columns together, 2 to-dos and 1 note making "3 Einträge",
              // while each column heading gives its own number.
              EXPECT_EQ(read, (std::vector<std::string>{"Vondrel Notes", "ToDos und Notizen", "3 Einträge", "TO-DOS, 2", "Brot",
                                                        "Zwei", "NOTIZEN, 1", "Notiz, 13. März 01"}));
            }),
            0);
}

}  // namespace
}  // namespace vondrel
