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

constexpr const char* kNow = "2025-03-14T09:00:00Z";
constexpr std::string_view kSnapshot =
    R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"de","tasks":[)"
    R"({"id":"t 1","title":"Brot","overdue":false,"priority":1}]})";

class WidgetHostRun : public ::testing::Test, protected testing::StoreDoubles {
 protected:
  void SetUp() override {
    env_.set("VONDREL_NOTES_WIDGET_DIR", (dir_ / "store").string());
    env_.set("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
    ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
  }

  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  Outcome host(Args arguments, std::stop_token stop = {}) {
    arguments.insert(arguments.begin(), "VondrelNotesWidget");
    const files::Descriptor out(::open(dir_.path().c_str(), O_TMPFILE | O_RDWR, 0600));
    const files::Descriptor err(::open(dir_.path().c_str(), O_TMPFILE | O_RDWR, 0600));
    const int status = Host::run(arguments, {0, out.get(), err.get()}, services_, stop);
    return {status, contents(out.get()), contents(err.get())};
  }
  static std::string contents(int fd) {
    std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    (void)!::pread(fd, text.data(), text.size(), 0);
    return text;
  }
  Args pressOn(std::string_view tag) {
    const VondrelNotesWidgetView widget{{*iso8601::parse(kNow), Store::readSnapshot(platform_).value()}, VondrelNotesWidgetMode::tasks};
    const view::Scene scene = widget.body();
    for (const auto& placed : view::layout(scene).nodes) {
      if (placed.node->tag != tag) continue;
      return {"press", "--kind", "VondrelNotesTasksWidget", "--x", std::to_string(placed.frame.x + placed.frame.width / 2),
              "--y", std::to_string(placed.frame.y + placed.frame.height / 2), "--now", kNow};
    }
    return {};
  }

  // The centre of the `index`th node tagged `tag` in the to-dos widget of the stored snapshot.
  platform::SurfacePoint centreOf(std::string_view tag, std::size_t index = 0) {
    const VondrelNotesWidgetView widget{{std::chrono::system_clock::now(), Store::readSnapshot(platform_).value()},
                                        VondrelNotesWidgetMode::tasks};
    const view::Scene scene = widget.body();
    std::vector<view::Rect> frames;
    for (const auto& placed : view::layout(scene).nodes) {
      if (placed.node->tag == tag) frames.push_back(placed.frame);
    }
    const view::Rect f = frames.at(index);
    return {f.x + f.width / 2, f.y + f.height / 2};
  }
  // Runs `desktop` for the to-dos widget on a scripted desktop; `script` acts on its window.
  int desktop(std::function<void(platform::testing::ScriptedDesktopShell::Surface&, platform::testing::ScriptedDesktopShell&)> script) {
    services_.openDesktop = [script](const std::string&, std::optional<int>)
        -> std::expected<std::unique_ptr<platform::DesktopShell>, std::string> {
      return std::make_unique<platform::testing::ScriptedDesktopShell>(
          [script](auto& shell) { script(*shell.surface("VondrelNotesTasksWidget"), shell); });
    };
    return host({"desktop", "--kind", "VondrelNotesTasksWidget"}).status;
  }

  platform::testing::RecordingLauncher launcher_;
  Host::Services services_{platform_, launcher_, "/opt/intents/VondrelNotesIntents"};
};

TEST_F(WidgetHostRun, CheckboxRunsTheIntentsHostAndPressAndDesktopReportItsFailureInTheSameLine) {
  using Ended = platform::ProcessLauncher::Ended;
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
  const Args expected = {"/opt/intents/VondrelNotesIntents", "perform", "CompleteVondrelTaskIntent", "--taskID", "t 1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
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
    EXPECT_EQ(launcher.runs(), std::vector<Args>{expected});
    EXPECT_TRUE(launcher.starts().empty());

    // The same click on the desktop reports the same line, and the host goes on showing.
    const files::Descriptor clickErr(::open(dir_.path().c_str(), O_TMPFILE | O_RDWR, 0600));
    const platform::SurfacePoint box = centreOf("checkbox");
    services.openDesktop = [&](const std::string&, std::optional<int>) -> std::expected<std::unique_ptr<platform::DesktopShell>, std::string> {
      return std::make_unique<platform::testing::ScriptedDesktopShell>([&](platform::testing::ScriptedDesktopShell& shell) {
        auto& window = *shell.surface("VondrelNotesTasksWidget");
        ASSERT_EQ(window.press(box), platform::PressResponse::track);
        window.release(box);
        EXPECT_TRUE(shell.runUntil([&] {
          return launcher.runs().size() == 2 && contents(clickErr.get()).size() >= c.err.size();
        }));
      });
    };
    const Args click = {"VondrelNotesWidget", "desktop", "--kind", "VondrelNotesTasksWidget"};
    EXPECT_EQ(Host::run(click, {0, out.get(), clickErr.get()}, services, {}), 0);
    EXPECT_EQ(contents(clickErr.get()), contents(pressErr.get()));
    EXPECT_EQ(launcher.runs(), std::vector<Args>(2, expected));
  }
}

TEST_F(WidgetHostRun, LinkIsPrintedAndOpenedAndAPressBesideEverythingDoesNothing) {
  const auto link = host(pressOn("title"));
  EXPECT_EQ(link.status, 0);
  EXPECT_EQ(link.out, "vondrel-notes://task/t%201\n");
  EXPECT_EQ(launcher_.starts(), (std::vector<Args>{{"xdg-open", "vondrel-notes://task/t%201"}}));

  const auto beside = host({"press", "--kind", "VondrelNotesTasksWidget", "--x", "2", "--y", "2"});
  EXPECT_EQ(beside.status, 0);
  EXPECT_EQ(beside.out + beside.err, "");
  EXPECT_EQ(launcher_.starts().size(), 1u);
  EXPECT_TRUE(launcher_.runs().empty());
}

TEST_F(WidgetHostRun, ServeEndsOnAStopRequestAndRemovesItsSocket) {
  const fs::path socket = dir_ / "runtime" / "vondrel-notes" / "widget-host.sock";
  std::stop_source stop;
  Outcome served{};
  std::thread serving([&] { served = host({"serve", "--out", (dir_ / "out").string()}, stop.get_token()); });
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       !fs::exists(dir_ / "out" / "VondrelNotesCombinedWidget.png") && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));
  stop.request_stop();
  serving.join();
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out + served.err, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));

  // Beside a live host, serving fails at once.
  platform::testing::DatagramReceiver live;
  const auto refused = host({"serve", "--out", (dir_ / "out").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "VondrelNotesWidget: another widget host is listening on " + socket.string() + "\n");
}

TEST_F(WidgetHostRun, DesktopPressActsOnReleaseInsideTheSameRegionOnly) {
  using platform::PressResponse;
  const Args intent = {"/opt/intents/VondrelNotesIntents", "perform", "CompleteVondrelTaskIntent", "--taskID", "t 1"};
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
    services.openDesktop = [&](const std::string&, std::optional<int>) -> std::expected<std::unique_ptr<platform::DesktopShell>, std::string> {
      return std::make_unique<platform::testing::ScriptedDesktopShell>([&](platform::testing::ScriptedDesktopShell& shell) {
        auto& window = *shell.surface("VondrelNotesTasksWidget");
        EXPECT_EQ(window.press(centreOf(c.press)), c.response);
        if (c.response == PressResponse::track) window.release(centreOf(c.release));
        opened = shell.opened;
      });
    };
    EXPECT_EQ(Host::run(Args{"VondrelNotesWidget", "desktop", "--kind", "VondrelNotesTasksWidget"}, {0, 1, 2}, services, {}), 0);
    EXPECT_EQ(launcher.runs(), c.runs);
    EXPECT_EQ(opened, c.opened);
  }
}

TEST_F(WidgetHostRun, DesktopHitTestsTheDrawnLayoutAndScreenReadersUseTheSamePath) {
  ASSERT_TRUE(Store::writeSnapshot(platform_, R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"en","tasks":[)"
                                              R"({"id":"a","title":"First","overdue":false,"priority":1},)"
                                              R"({"id":"b","title":"Second","overdue":false,"priority":1}]})"));
  const auto secondBox = centreOf("checkbox", 1);
  const int status = desktop([&](auto& window, auto&) {
    ASSERT_EQ(window.frames, 1);
    EXPECT_EQ(window.shown.width, 170);
    EXPECT_EQ(window.options.title, "VondrelNotesTasksWidget");
    ASSERT_EQ(window.elements.size(), 4u);
    EXPECT_EQ(window.elements[0].role, platform::AccessibleElement::Role::link);
    EXPECT_EQ(window.elements[0].label, "Second");
    EXPECT_EQ(window.elements[1].role, platform::AccessibleElement::Role::pushButton);
    EXPECT_EQ(window.elements[1].label, "Mark as completed");

    // A newer snapshot that was not drawn yet does not move what a press hits.
    ASSERT_TRUE(Store::writeSnapshot(platform_, R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"en","tasks":[]})"));
    ASSERT_EQ(window.press(secondBox), platform::PressResponse::track);
    window.release(secondBox);
    window.options.handlers.activate(3);
  });
  EXPECT_EQ(status, 0);
  // Each intent runs on a thread of its own, so they may reach the launcher in either order.
  std::vector<std::string> ids;
  for (const auto& run : launcher_.runs()) ids.push_back(run.back());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

TEST_F(WidgetHostRun, DesktopPlacesWindowsWhereTheyWereMovedUnlessThePlacementsFileIsFaulty) {
  env_.set("XDG_STATE_HOME", (dir_ / "state").string());
  const fs::path file = dir_ / "state" / "vondrel-notes" / "desktop-widgets.json";
  ASSERT_TRUE(files::createDirectories(file.parent_path()));
  const platform::SurfacePlacement stacked{16, 16};
  const struct {
    std::string text;
    platform::SurfacePlacement placement;
  } cases[] = {
      {R"({"VondrelNotesTasksWidget":{"top":40,"right":12.5},"Other":{"top":1,"right":2}})", {40, 12.5}},
      {R"({"VondrelNotesNotesWidget":{"top":40,"right":12}})", stacked},
      {R"({"VondrelNotesTasksWidget":{"top":40,"right":-1}})", stacked},
      {R"({"VondrelNotesTasksWidget":{"top":40}})", stacked},
      {R"({"VondrelNotesTasksWidget":{"top":40,"right":12,"top":41}})", stacked},
      {R"({"VondrelNotesTasksWidget":{"top":"40","right":12}})", stacked},
      {R"({"VondrelNotesTasksWidget":{"top":40,"right":12}} [])", stacked},
      {"", stacked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(files::replaceFile(file, c.text));
    std::optional<platform::SurfacePlacement> placed;
    EXPECT_EQ(desktop([&](auto& window, auto&) { placed = window.options.placement; }), 0);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->top, c.placement.top);
    EXPECT_EQ(placed->right, c.placement.right);
  }
}

}  // namespace
}  // namespace vondrel
