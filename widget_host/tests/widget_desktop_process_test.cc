// The widget host's desktop mode in real windows: an X server of the test's own, clicks through
// xdotool, screenshots through ImageMagick, the store in test mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "common/files.h"
#include "common/iso8601.h"
#include "platform/testing/datagram_receiver.h"
#include "testing/spawn.h"
#include "testing/xvfb.h"
#include "view/layout.h"
#include "view/render.h"
#include "widget_extension/view.h"
#include "widget_store/testing/store_doubles.h"
#include "widget_store/widget_store.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Store = VondrelWidgetStore;
using Clock = std::chrono::steady_clock;
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr int kScale = 2;
constexpr std::string_view kSnapshot =
    R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"de","tasks":[)"
    R"({"id":"t1","title":"Brot","overdue":false,"priority":1},{"id":"t2","title":"Zwei","overdue":false,"priority":1}],)"
    R"("notes":[]})";

// Waits up to `bound` for `done`, checking every 20 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  for (const auto deadline = Clock::now() + bound; Clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class WidgetDesktopProcess : public ::testing::Test, protected testing::StoreDoubles {
 protected:
  void SetUp() override {
    env_.set("VONDREL_NOTES_WIDGET_DIR", store().string());
    ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
  }

  fs::path store() const { return dir_ / "store"; }
  Environment environment(const std::string& display) const {
    return {{"VONDREL_NOTES_WIDGET_DIR", store().string()},
            {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_STATE_HOME", (dir_ / "state").string()},
            {"DISPLAY", display},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"}};
  }
  testing::ProcessResult tool(std::vector<std::string> argv, const std::string& display) const {
    testing::ProcessOptions options;
    options.environment = environment(display);
    return testing::runProcess(argv, options);
  }
  // The X window showing `kind`, once it is visible.
  // A host's first window can take long on a loaded machine (GTK and fonts start under a
  // sanitizer too), so the bound is generous; it is no measure of speed.
  std::string window(const std::string& kind, const std::string& display) const {
    std::string id;
    eventually(
        [&] {
          id = trimmed(tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + kind + "$"}, display).out);
          return !id.empty() && id.find('\n') == std::string::npos;
        },
        30s);
    return id;
  }
  // The centre of the `index`th node tagged `tag` in the to-dos widget, in device pixels.
  std::pair<int, int> centreOf(std::string_view tag, std::size_t index) {
    const VondrelNotesWidgetView widget{{std::chrono::system_clock::now(), Store::readSnapshot(platform_).value()},
                                        VondrelNotesWidgetMode::tasks};
    const view::Scene scene = widget.body(kScale);
    std::vector<view::Rect> frames;
    for (const auto& placed : view::layout(scene).nodes) {
      if (placed.node->tag == tag) frames.push_back(placed.frame);
    }
    const view::Rect frame = frames.at(index);
    return {static_cast<int>((frame.x + frame.width / 2) * kScale), static_cast<int>((frame.y + frame.height / 2) * kScale)};
  }
  // The colour of a device pixel of the window's screenshot as 0xRRGGBB, or nothing.
  std::optional<std::uint32_t> pixel(const std::string& id, std::pair<int, int> at, const std::string& display) {
    const fs::path shot = dir_ / "shot.png";
    if (tool({"/usr/bin/import", "-window", id, shot.string()}, display).exitStatus != 0) return std::nullopt;
    const auto image = view::decodePng(files::readFile(shot).value_or(""));
    if (!image || at.first >= image->width || at.second >= image->height) return std::nullopt;
    return image->pixels[static_cast<std::size_t>(at.second) * image->width + at.first] & 0xFFFFFF;
  }
  static bool green(std::optional<std::uint32_t> colour) {
    if (!colour) return false;
    const int r = (*colour >> 16) & 0xFF, g = (*colour >> 8) & 0xFF, b = *colour & 0xFF;
    return g > 150 && r < 120 && b < 150;
  }
  RecordList<VondrelWidgetTask> tasks() { return Store::readSnapshot(platform_).value().tasks; }
};

TEST_F(WidgetDesktopProcess, ClickedCheckboxCompletesWhileALinkReachesTheSchemeHandlerAndWritesRedraw) {
  auto x = testing::Xvfb::start();
  if (!x) GTEST_SKIP() << "Xvfb is not installed";
  const std::string display = x->display();

  // A stand-in handler of the application's link scheme.
  const fs::path opened = dir_ / "opened";
  ASSERT_TRUE(files::replaceFile(dir_ / "handler",
                                 "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + ".tmp' && mv '" + opened.string() +
                                     ".tmp' '" + opened.string() + "'\n",
                                 0755));
  ASSERT_TRUE(files::createDirectories(dir_ / "data" / "applications"));
  ASSERT_TRUE(files::replaceFile(dir_ / "data" / "applications" / "vondrel-test-handler.desktop",
                                 "[Desktop Entry]\nType=Application\nName=Handler\nExec=" + (dir_ / "handler").string() +
                                     " %u\nMimeType=x-scheme-handler/vondrel-notes;\n"));
  ASSERT_TRUE(files::createDirectories(dir_ / "config"));
  ASSERT_TRUE(files::replaceFile(dir_ / "config" / "mimeapps.list",
                                 "[Default Applications]\nx-scheme-handler/vondrel-notes=vondrel-test-handler.desktop\n"));

  const auto checkbox = centreOf("checkbox", 0);
  const auto secondTitle = centreOf("title", 1);
  testing::ProcessOptions options;
  options.environment = environment(display);
  testing::ChildProcess host({VONDREL_VONDRELNOTESWIDGET_PATH, "desktop", "--scale", std::to_string(kScale)}, options);
  const std::string id = window("VondrelNotesTasksWidget", display);
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(window("VondrelNotesCombinedWidget", display).empty());
  EXPECT_EQ(tool({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id}, display).out.find("WIDTH=340\nHEIGHT=340\n") !=
                std::string::npos,
            true);
  // Kept below every window, on every desktop, in no taskbar or pager.
  EXPECT_EQ(tool({"/usr/bin/xprop", "-id", id, "WM_CLASS", "_NET_WM_STATE"}, display).out,
            "WM_CLASS(STRING) = \"VondrelNotesWidget\", \"VondrelNotesWidget\"\n"
            "_NET_WM_STATE(ATOM) = _NET_WM_STATE_BELOW, _NET_WM_STATE_STICKY, _NET_WM_STATE_SKIP_TASKBAR, "
            "_NET_WM_STATE_SKIP_PAGER\n");
  ASSERT_TRUE(eventually([&] { return pixel(id, checkbox, display).has_value(); }));
  EXPECT_FALSE(green(pixel(id, checkbox, display)));

  // The window keeps answering while the intent runs: the second row's link opens at once.
  auto click = [&](std::pair<int, int> at) {
    return tool({"/usr/bin/xdotool", "mousemove", "--window", id, std::to_string(at.first), std::to_string(at.second), "click",
                 "1"},
                display);
  };
  ASSERT_EQ(click(checkbox).exitStatus, 0);
  ASSERT_EQ(click(secondTitle).exitStatus, 0);
  // The done look shows while the intent waits; a second press then does nothing.
  EXPECT_TRUE(eventually([&] { return green(pixel(id, checkbox, display)); })) << "the done look is drawn";
  ASSERT_EQ(click(checkbox).exitStatus, 0);
  EXPECT_TRUE(eventually([&] { return files::readFile(opened).value_or("") == "vondrel-notes://task/t2"; }));
  ASSERT_TRUE(eventually([&] { return tasks().size() == 1; }));
  EXPECT_EQ(tasks()[0].id, "t2");
  EXPECT_EQ(Store::readAndDeleteCommands(platform_).value().size(), 1u);
  EXPECT_TRUE(eventually([&] { return !green(pixel(id, checkbox, display)); })) << "the hidden to-do is gone";

  // A snapshot written by the bridge redraws the window: its first to-do is done.
  testing::ProcessOptions bridge;
  bridge.environment = environment(display);
  bridge.input = R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"en","tasks":[)"
                 R"({"id":"t3","title":"Done","overdue":false,"priority":1,"completed":true},)"
                 R"({"id":"t4","title":"Open","overdue":false,"priority":1}]})";
  ASSERT_EQ(testing::runProcess({VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH, "write-snapshot"}, bridge).exitStatus, 0);
  EXPECT_TRUE(eventually([&] { return green(pixel(id, checkbox, display)); }));

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "runtime" / "vondrel-notes" / "widget-host.sock")));
}

TEST_F(WidgetDesktopProcess, ScreenReadersSeeEachButtonAndLinkAndTheirActionTicksTheToDo) {
  auto x = testing::Xvfb::start();
  if (!x || ::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "Xvfb or dbus-daemon is not installed";
  // A session bus of the test's own; the accessibility bus it starts on demand takes the bus's
  // environment, so the bus gets the test's display and runtime folder.
  const fs::path bus = dir_ / "bus";
  Environment environment = this->environment(x->display());
  environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string());
  environment.emplace_back("NO_AT_BRIDGE", std::nullopt);
  testing::ProcessOptions options;
  options.environment = environment;
  ASSERT_TRUE(files::createDirectories(dir_ / "runtime", 0700));
  testing::ChildProcess session({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus.string()}, options);
  ASSERT_TRUE(eventually([&] { return fs::exists(bus); }));
  testing::ChildProcess host({VONDREL_VONDRELNOTESWIDGET_PATH, "desktop", "--kind", "VondrelNotesTasksWidget"}, options);

  std::string expected;
  const VondrelNotesWidgetView widget{{std::chrono::system_clock::now(), Store::readSnapshot(platform_).value()},
                                      VondrelNotesWidgetMode::tasks};
  const view::Scene scene = widget.body();
  for (const auto& region : view::layout(scene).hitRegions) {
    const bool button = region.kind == view::HitRegion::Kind::button;
    const auto& f = region.frame;
    expected += std::string(button ? "push button" : "link") + "\t" + std::to_string(static_cast<int>(f.x)) + "\t" +
                std::to_string(static_cast<int>(f.y)) + "\t" + std::to_string(static_cast<int>(f.width + 0.5)) + "\t" +
                std::to_string(static_cast<int>(f.height + 0.5)) + "\t" +
                (button ? "Als erledigt markieren" : region.value == "vondrel-notes://task/t1" ? "Brot" : "Zwei") + "\n";
  }
  // The last element is the first row's button: its action runs the same click path.
  const auto listed = testing::runProcess({"/usr/bin/python3", VONDREL_ACCESSIBLE_ELEMENTS_SCRIPT, "VondrelNotesTasksWidget", "3"}, options);
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  EXPECT_EQ(listed.out, expected);
  EXPECT_TRUE(eventually([&] { return !tasks().empty() && tasks()[0].id == "t1" && tasks()[0].completed == true; }));

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
  session.signal(SIGTERM);
}

TEST_F(WidgetDesktopProcess, DraggedByItsHeaderAWidgetKeepsItsPlaceAndADamagedRecordMeansDefaults) {
  auto x = testing::Xvfb::start();
  if (!x) GTEST_SKIP() << "Xvfb is not installed";
  const std::string display = x->display();
  const fs::path record = dir_ / "state" / "vondrel-notes" / "desktop-widgets.json";
  testing::ProcessOptions options;
  options.environment = environment(display);
  auto position = [&](const std::string& id) {
    const auto shell = tool({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id}, display).out;
    const auto value = [&](const std::string& name) {
      const auto at = shell.find(name + "=");
      return at == std::string::npos ? -1 : std::stoi(shell.substr(at + name.size() + 1));
    };
    return std::pair{value("X"), value("Y")};
  };
  {
    testing::ChildProcess host({VONDREL_VONDRELNOTESWIDGET_PATH, "desktop"}, options);
    const std::string tasks = window("VondrelNotesTasksWidget", display);
    // Stacked top-right without overlap: 16 points from the edges and apart.
    EXPECT_EQ(position(tasks), std::pair(1280 - 16 - 170, 16));
    EXPECT_EQ(position(window("VondrelNotesNotesWidget", display)), std::pair(1280 - 16 - 170, 16 + 170 + 16));
    EXPECT_EQ(position(window("VondrelNotesCombinedWidget", display)), std::pair(1280 - 16 - 364, 16 + 2 * (170 + 16)));
    ASSERT_EQ(tool({"/usr/bin/xdotool", "mousemove", "--window", tasks, "100", "30", "mousedown", "1", "mousemove", "--window", tasks,
                    "90", "40", "mousemove", "--window", tasks, "60", "80", "mouseup", "1"},
                   display)
                  .exitStatus,
              0);
    EXPECT_TRUE(eventually([&] { return files::readFile(record).value_or("") == R"({"VondrelNotesTasksWidget":{"top":66,"right":56}})"; }));
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0);
  }
  const struct {
    std::string record;
    std::pair<int, int> position;
  } cases[] = {
      {R"({"VondrelNotesTasksWidget":{"top":66,"right":56}})", {1280 - 56 - 170, 66}},
      {R"({"VondrelNotesTasksWidget":{"top":66,"right":56})", {1280 - 16 - 170, 16}},
      {R"({"VondrelNotesTasksWidget":{"top":-5,"right":56}})", {1280 - 16 - 170, 16}},
      {R"({"VondrelNotesTasksWidget":{"top":"66","right":56}})", {1280 - 16 - 170, 16}},
      {"\xff", {1280 - 16 - 170, 16}},
  };
  testing::ProcessOptions logged = options;
  logged.errorFile = (dir_ / "host.err").string();
  for (const auto& c : cases) {
    ASSERT_TRUE(files::replaceFile(record, c.record));
    testing::ChildProcess host({VONDREL_VONDRELNOTESWIDGET_PATH, "desktop", "--kind", "VondrelNotesTasksWidget"}, logged);
    EXPECT_EQ(position(window("VondrelNotesTasksWidget", display)), c.position) << c.record;
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << files::readFile(logged.errorFile).value_or("");
  }
}

// The colour of a pixel of a whole-output screenshot of a Wayland compositor as 0xRRGGBB.
std::optional<std::uint32_t> outputPixel(const fs::path& socket, const fs::path& shot, int x, int y) {
  testing::ProcessOptions options;
  options.environment = {{"WAYLAND_DISPLAY", socket.string()}};
  if (testing::runProcess({"/usr/bin/grim", shot.string()}, options).exitStatus != 0) return std::nullopt;
  const auto image = view::decodePng(files::readFile(shot).value_or(""));
  if (!image || x >= image->width || y >= image->height) return std::nullopt;
  return image->pixels[static_cast<std::size_t>(y) * image->width + x] & 0xFFFFFF;
}

TEST_F(WidgetDesktopProcess, OnALayerShellCompositorTheWidgetSitsAtItsAnchorBelowOrdinaryWindows) {
  if (::access("/usr/bin/sway", X_OK) != 0 || ::access("/usr/bin/grim", X_OK) != 0) GTEST_SKIP() << "sway or grim is not installed";
  // sway refuses to run as root: it runs as an unprivileged user in a folder of its own.
  const fs::path home = dir_ / "sway";
  ASSERT_TRUE(files::createDirectories(home, 0700));
  ASSERT_TRUE(files::replaceFile(home / "config", "output HEADLESS-1 resolution 1280x720\n", 0644));
  std::vector<std::string> sway = {"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home.string(),
                                   "XDG_RUNTIME_DIR=" + home.string(), "WLR_BACKENDS=headless", "WLR_RENDERER=pixman",
                                   "WLR_LIBINPUT_NO_DEVICES=1", "/usr/bin/sway", "-c", (home / "config").string()};
  if (::geteuid() == 0) {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    sway.insert(sway.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  testing::ChildProcess compositor(sway);
  fs::path socket;
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator(home)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket()) socket = entry.path();
    }
    return !socket.empty();
  }));

  Environment environment = this->environment(":0");
  environment.insert(environment.end(), {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", socket.string()}, {"GDK_BACKEND", "wayland"}});
  testing::ProcessOptions options;
  options.environment = environment;
  testing::ChildProcess host({VONDREL_VONDRELNOTESWIDGET_PATH, "desktop", "--kind", "VondrelNotesTasksWidget"}, options);

  // Anchored to the top-right corner, 16 points in; outside its rounded corners the desktop shows.
  const fs::path shot = dir_ / "output.png";
  const auto desktop = outputPixel(socket, shot, 640, 500);
  ASSERT_TRUE(desktop);
  const int centreX = 1280 - 16 - 85, centreY = 16 + 85;
  ASSERT_TRUE(eventually([&] {
    const auto centre = outputPixel(socket, shot, centreX, centreY);
    return centre && *centre != *desktop;
  }));
  EXPECT_EQ(outputPixel(socket, shot, 1280 - 16 - 1, 16), desktop);
  EXPECT_NE(outputPixel(socket, shot, 1280 - 16 - 1, 16 + 85), desktop);

  // An ordinary window opened over the anchor shows in front of the widget.
  testing::ChildProcess ordinary({"/usr/bin/python3", VONDREL_ORDINARY_WINDOW_SCRIPT}, options);
  EXPECT_TRUE(eventually([&] { return outputPixel(socket, shot, centreX, centreY) == 0xFF0000u; }));

  ordinary.signal(SIGTERM);
  ASSERT_EQ(ordinary.wait(), -1);
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);

  // A remembered place becomes the margins from the anchor.
  ASSERT_TRUE(files::createDirectories(dir_ / "state" / "vondrel-notes"));
  ASSERT_TRUE(files::replaceFile(dir_ / "state" / "vondrel-notes" / "desktop-widgets.json",
                                 R"({"VondrelNotesTasksWidget":{"top":300,"right":600}})"));
  testing::ChildProcess placed({VONDREL_VONDRELNOTESWIDGET_PATH, "desktop", "--kind", "VondrelNotesTasksWidget"}, options);
  EXPECT_TRUE(eventually([&] {
    const auto centre = outputPixel(socket, shot, 1280 - 600 - 85, 300 + 85);
    return centre && *centre != *desktop;
  }));
  EXPECT_EQ(outputPixel(socket, shot, centreX, centreY), desktop);
  placed.signal(SIGTERM);
  EXPECT_EQ(placed.wait(), 0);
  compositor.signal(SIGTERM);
}

TEST_F(WidgetDesktopProcess, NoDisplayOrALiveHostIsOneLineAndStatusOne) {
  const fs::path socket = dir_ / "runtime" / "vondrel-notes" / "widget-host.sock";
  const struct {
    Environment environment;
    bool liveHost;
    std::string err;
  } cases[] = {
      {{{"DISPLAY", std::nullopt}}, false, "VondrelNotesWidget: no display: neither WAYLAND_DISPLAY nor DISPLAY is set\n"},
      {{{"DISPLAY", ":4093"}}, false, "VondrelNotesWidget: cannot open the display :4093\n"},
      {{{"DISPLAY", ":4093"}}, true, "VondrelNotesWidget: another widget host is listening on " + socket.string() + "\n"},
  };
  for (const auto& c : cases) {
    std::optional<platform::testing::DatagramReceiver> live;
    if (c.liveHost) live.emplace(socket);
    testing::ProcessOptions options;
    options.environment = environment(":4093");
    options.environment.insert(options.environment.end(), c.environment.begin(), c.environment.end());
    const auto run = testing::runProcess({VONDREL_VONDRELNOTESWIDGET_PATH, "desktop"}, options);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    if (!c.liveHost) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    }
  }
}

// GTK lives in a library beside the program that only desktop opens: a copy of the program
// without it still renders, and desktop says in one line what is missing.
TEST_F(WidgetDesktopProcess, WithoutTheDesktopLibraryRenderWorksAndDesktopIsOneLine) {
  const fs::path alone = dir_ / "alone";
  fs::create_directories(alone);
  fs::copy_file(VONDREL_VONDRELNOTESWIDGET_PATH, alone / "VondrelNotesWidget");
  testing::ProcessOptions options;
  options.environment = environment(":4093");
  const auto render = testing::runProcess(
      {(alone / "VondrelNotesWidget").string(), "render", "--kind", "VondrelNotesTasksWidget", "--out", (dir_ / "w.png").string()},
      options);
  EXPECT_EQ(render.exitStatus, 0) << render.err;
  EXPECT_TRUE(fs::exists(dir_ / "w.png"));
  const auto desktop = testing::runProcess({(alone / "VondrelNotesWidget").string(), "desktop"}, options);
  EXPECT_EQ(desktop.exitStatus, 1);
  const std::string expected = "VondrelNotesWidget: cannot load the desktop library " + (alone / "libvondrel-desktop.so").string() + ": ";
  EXPECT_EQ(desktop.err.substr(0, expected.size()), expected);
  EXPECT_EQ(std::count(desktop.err.begin(), desktop.err.end(), '\n'), 1);
  EXPECT_TRUE(desktop.err.ends_with("\n"));
  EXPECT_EQ(desktop.out, "");
}

}  // namespace
}  // namespace vondrel
