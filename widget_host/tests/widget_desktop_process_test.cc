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
  EXPECT_EQ(tool({"/usr/bin/xprop", "-id", id, "WM_CLASS", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE"}, display).out,
            "WM_CLASS(STRING) = \"VondrelNotesWidget\", \"VondrelNotesWidget\"\n"
            "_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_DESKTOP\n"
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

  // Reading order is the visual one: the header, then each row's button before its link. The
  // extents of the buttons and links are where a click on them lands.
  const VondrelNotesWidgetView widget{{std::chrono::system_clock::now(), Store::readSnapshot(platform_).value()},
                                      VondrelNotesWidgetMode::tasks};
  const view::Scene scene = widget.body();
  const view::LayoutResult laidOut = view::layout(scene);
  auto extents = [&](std::string_view value) {
    for (const auto& region : laidOut.hitRegions) {
      if (region.value != value) continue;
      const auto& f = region.frame;
      return std::to_string(static_cast<int>(f.x)) + "\t" + std::to_string(static_cast<int>(f.y)) + "\t" +
             std::to_string(static_cast<int>(f.width + 0.5)) + "\t" + std::to_string(static_cast<int>(f.height + 0.5));
    }
    return std::string("?");
  };
  const std::vector<std::string> expected = {
      "label\tVondrel Notes\t-",
      "label\t2 ToDos\t-",
      "check box\t" + extents("CompleteVondrelTaskIntent?taskID=t1") + "\t\u201EBrot\u201C als erledigt markieren\t-",
      "link\t" + extents("vondrel-notes://task/t1") + "\tBrot\t-",
      "check box\t" + extents("CompleteVondrelTaskIntent?taskID=t2") + "\t\u201EZwei\u201C als erledigt markieren\t-",
      "link\t" + extents("vondrel-notes://task/t2") + "\tZwei\t-",
  };
  // The first row's button's action runs the same path as a click.
  const auto listed = testing::runProcess({"/usr/bin/python3", VONDREL_ACCESSIBLE_ELEMENTS_SCRIPT, "VondrelNotesTasksWidget", "2"}, options);
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = listed.out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = listed.out.substr(at, end - at);
    // Labels: role, name and state only (their extents are the texts' own).
    if (line.starts_with("label\t")) {
      std::vector<std::string> fields;
      for (std::size_t from = 0, tab; from <= line.size(); from = tab + 1) {
        tab = line.find('\t', from);
        if (tab == std::string::npos) tab = line.size();
        fields.push_back(line.substr(from, tab - from));
      }
      line = fields.front() + "\t" + fields[fields.size() - 2] + "\t" + fields.back();
    }
    lines.push_back(line);
  }
  EXPECT_EQ(lines, expected) << listed.out;
  EXPECT_TRUE(eventually([&] { return !tasks().empty() && tasks()[0].id == "t1" && tasks()[0].completed == true; }));

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
  session.signal(SIGTERM);
}

// The widgets follow the desktop's look while they run: the Settings portal's colour scheme and
// contrast, as a portal of the test's own announces them.
TEST_F(WidgetDesktopProcess, TheLookFollowsTheSettingsPortalLive) {
  auto x = testing::Xvfb::start();
  if (!x || ::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "Xvfb or dbus-daemon is not installed";
  const fs::path bus = dir_ / "bus";
  Environment environment = this->environment(x->display());
  environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string());
  testing::ProcessOptions options;
  options.environment = environment;
  ASSERT_TRUE(files::createDirectories(dir_ / "runtime", 0700));
  testing::ChildProcess session({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus.string()}, options);
  ASSERT_TRUE(eventually([&] { return fs::exists(bus); }));
  testing::ChildProcess portal({"/usr/bin/python3", VONDREL_SETTINGS_PORTAL_SCRIPT, "1"}, options);
  ASSERT_TRUE(eventually([&] {
    return testing::runProcess({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:org.freedesktop.portal.Desktop"},
                               options)
               .out.find("boolean true") != std::string::npos;
  }));
  testing::ChildProcess host({VONDREL_VONDRELNOTESWIDGET_PATH, "desktop", "--kind", "VondrelNotesTasksWidget"}, options);
  const std::string id = window("VondrelNotesTasksWidget", x->display());
  ASSERT_FALSE(id.empty());

  // A point of the bare background near the top-left corner.
  auto red = [&]() -> int {
    const auto colour = pixel(id, {8, 8}, x->display());
    return colour ? static_cast<int>((*colour >> 16) & 0xFF) : -1;
  };
  EXPECT_TRUE(eventually([&] { const int r = red(); return r >= 0 && r < 40; })) << "dark: " << red();
  portal.signal(SIGUSR1);
  EXPECT_TRUE(eventually([&] { const int r = red(); return r >= 235 && r <= 251; })) << "light: " << red();
  portal.signal(SIGUSR2);
  EXPECT_TRUE(eventually([&] { return red() >= 253; })) << "light, high contrast: " << red();

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
  portal.signal(SIGTERM);
  session.signal(SIGTERM);
}

// The desktop's text scaling enlarges the whole widget: the window is that much larger and a
// click lands on what is drawn under it.
TEST_F(WidgetDesktopProcess, TextScalingEnlargesTheWidgetAndClicksStillLand) {
  auto x = testing::Xvfb::start();
  if (!x) GTEST_SKIP() << "Xvfb is not installed";
  testing::ProcessOptions options;
  options.environment = environment(x->display());
  options.environment.emplace_back("GDK_DPI_SCALE", "1.5");
  testing::ChildProcess host({VONDREL_VONDRELNOTESWIDGET_PATH, "desktop", "--kind", "VondrelNotesTasksWidget"}, options);
  const std::string id = window("VondrelNotesTasksWidget", x->display());
  ASSERT_FALSE(id.empty());
  EXPECT_NE(tool({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id}, x->display()).out.find("WIDTH=255\nHEIGHT=255\n"),
            std::string::npos);
  const auto box = centreOf("checkbox", 0);  // device pixels at scale 2, so 3/4 of it is 1.5 times the point
  const std::pair<int, int> at{box.first * 3 / 4, box.second * 3 / 4};
  ASSERT_TRUE(eventually([&] { return pixel(id, at, x->display()).has_value(); }));
  ASSERT_EQ(tool({"/usr/bin/xdotool", "mousemove", "--window", id, std::to_string(at.first), std::to_string(at.second),
                  "click", "1"},
                 x->display())
                .exitStatus,
            0);
  EXPECT_TRUE(eventually([&] { return green(pixel(id, at, x->display())); })) << "the done look is drawn";
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

// A desktop shortcut's `focus KIND` gives the widget the keyboard; real keys then move and act.
TEST_F(WidgetDesktopProcess, FocusGivesTheWidgetTheKeyboardAndKeysCompleteAToDo) {
  auto x = testing::Xvfb::start();
  if (!x) GTEST_SKIP() << "Xvfb is not installed";
  testing::ProcessOptions options;
  options.environment = environment(x->display());
  ASSERT_TRUE(files::createDirectories(dir_ / "runtime", 0700));
  testing::ChildProcess host({VONDREL_VONDRELNOTESWIDGET_PATH, "desktop", "--kind", "VondrelNotesTasksWidget"}, options);
  const std::string id = window("VondrelNotesTasksWidget", x->display());
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return pixel(id, {4, 4}, x->display()).has_value(); }));
  // Before it is asked, the keyboard stays where it was.
  EXPECT_NE(trimmed(tool({"/usr/bin/xdotool", "getwindowfocus"}, x->display()).out), id);
  const auto focused = testing::runProcess({VONDREL_VONDRELNOTESWIDGET_PATH, "focus", "VondrelNotesTasksWidget"}, options);
  ASSERT_EQ(focused.exitStatus, 0) << focused.err;
  EXPECT_TRUE(eventually([&] { return trimmed(tool({"/usr/bin/xdotool", "getwindowfocus"}, x->display()).out) == id; }));
  // The header, then the first to-do's button.
  ASSERT_EQ(tool({"/usr/bin/xdotool", "key", "Tab", "space"}, x->display()).exitStatus, 0);
  EXPECT_TRUE(eventually([&] { return !tasks().empty() && tasks()[0].id == "t1" && tasks()[0].completed == true; }));
  ASSERT_EQ(tool({"/usr/bin/xdotool", "key", "Escape"}, x->display()).exitStatus, 0);
  EXPECT_TRUE(eventually([&] { return trimmed(tool({"/usr/bin/xdotool", "getwindowfocus"}, x->display()).out) != id; }));
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0);
}

TEST_F(WidgetDesktopProcess, PlacesStayInsideTheMonitorWhenDraggedReadOrWhenTheScreenChanges) {
  auto x = testing::Xvfb::start();
  if (!x || ::access("/usr/bin/xrandr", X_OK) != 0) GTEST_SKIP() << "Xvfb or xrandr is not installed";
  std::string display = x->display();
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
  auto xrandr = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/xrandr");
    const auto ran = tool(arguments, display);
    if (ran.exitStatus != 0) ADD_FAILURE() << ran.err;
    return ran.exitStatus;
  };
  ASSERT_TRUE(files::createDirectories(record.parent_path()));
  ASSERT_TRUE(files::replaceFile(record, R"({"VondrelNotesNotesWidget":{"top":5000,"right":5000}})"));
  {
    testing::ChildProcess host({VONDREL_VONDRELNOTESWIDGET_PATH, "desktop"}, options);
    const std::string tasks = window("VondrelNotesTasksWidget", display);
    const std::string notes = window("VondrelNotesNotesWidget", display);
    // Defaults stack top-right without overlap, 16 points from the edges and apart; a place
    // beyond the screen is pulled into it.
    EXPECT_EQ(position(tasks), std::pair(1280 - 16 - 170, 16));
    EXPECT_EQ(position(notes), std::pair(0, 1024 - 170));
    EXPECT_EQ(position(window("VondrelNotesCombinedWidget", display)), std::pair(1280 - 16 - 364, 16 + 2 * (170 + 16)));
    // Dragged by its header partly past the right edge: it stops at the edge.
    ASSERT_EQ(tool({"/usr/bin/xdotool", "mousemove", "--window", tasks, "100", "30", "mousedown", "1", "mousemove", "--window", tasks,
                    "90", "40", "mousemove", "--window", tasks, "400", "80", "mouseup", "1"},
                   display)
                  .exitStatus,
              0);
    const std::string dragged =
        R"({"VondrelNotesNotesWidget":{"top":5000,"right":5000},"VondrelNotesTasksWidget":{"top":66,"right":0,"monitor":"screen"}})";
    EXPECT_TRUE(eventually([&] { return files::readFile(record).value_or("") == dragged; })) << files::readFile(record).value_or("");
    EXPECT_EQ(position(tasks), std::pair(1280 - 170, 66));

    // The screen shrinks: the widgets follow at once.
    // The output keeps its larger mode, which xrandr reports as an error after resizing the screen.
    (void)tool({"/usr/bin/xrandr", "--fb", "1024x720"}, display);
    EXPECT_TRUE(eventually([&] { return position(tasks) == std::pair(1024 - 170, 66) && position(notes) == std::pair(0, 720 - 170); }))
        << position(tasks).first << " " << position(notes).second;
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0);
    // What the user chose is kept; only where it shows is clamped.
    EXPECT_EQ(files::readFile(record).value_or(""), dragged);
  }
  // A server of its own for the remembered places: the shrunk one keeps its output's larger mode.
  x.reset();
  auto fresh = testing::Xvfb::start();
  ASSERT_TRUE(fresh);
  display = fresh->display();
  options.environment = environment(display);
  const struct {
    std::string record;
    std::pair<int, int> position;
    bool leftMonitor = false;  // the monitor is the screen's left half
  } cases[] = {
      {R"({"VondrelNotesTasksWidget":{"top":66,"right":56}})", {1280 - 56 - 170, 66}},
      {R"({"VondrelNotesTasksWidget":{"top":66,"right":56}})", {640 - 56 - 170, 66}, true},
      {R"({"VondrelNotesTasksWidget":{"top":66,"right":-784}})", {640 - 170, 66}, true},
      {"{}", {640 - 16 - 170, 16}, true},
      {R"({"VondrelNotesTasksWidget":{"top":66,"right":56,"monitor":"HDMI-7"}})", {1280 - 56 - 170, 66}},
      {R"({"VondrelNotesTasksWidget":{"top":-5,"right":1e300}})", {0, 0}},
      {R"({"VondrelNotesTasksWidget":{"top":66,"right":56})", {1280 - 16 - 170, 16}},
      {R"({"VondrelNotesTasksWidget":{"top":"66","right":56}})", {1280 - 16 - 170, 16}},
      {"\xff", {1280 - 16 - 170, 16}},
  };
  testing::ProcessOptions logged = options;
  logged.errorFile = (dir_ / "host.err").string();
  bool leftMonitor = false;
  for (const auto& c : cases) {
    ASSERT_TRUE(files::replaceFile(record, c.record));
    if (c.leftMonitor != leftMonitor) {
      ASSERT_EQ(xrandr(c.leftMonitor ? std::vector<std::string>{"--setmonitor", "left", "640/170x1024/270+0+0", "screen"}
                                     : std::vector<std::string>{"--delmonitor", "left"}),
                0);
      leftMonitor = c.leftMonitor;
    }
    testing::ChildProcess host({VONDREL_VONDRELNOTESWIDGET_PATH, "desktop", "--kind", "VondrelNotesTasksWidget"}, logged);
    EXPECT_EQ(position(window("VondrelNotesTasksWidget", display)), c.position) << c.record;
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0) << files::readFile(logged.errorFile).value_or("");
  }
}

// Under real window managers: closing a widget hides it and the host serves the others on;
// "Show Desktop" leaves the widgets on the desktop, below ordinary windows, taking clicks.
TEST_F(WidgetDesktopProcess, UnderOpenboxAndXfwm4ClosingHidesAWidgetAndShowDesktopKeepsThemClickable) {
  const std::string openbox = "/usr/bin/openbox", xfwm4 = "/usr/bin/xfwm4";
  if (::access("/usr/bin/wmctrl", X_OK) != 0 || ::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "wmctrl or dbus-daemon is not installed";
  const fs::path record = dir_ / "state" / "vondrel-notes" / "desktop-widgets.json";
  for (const std::string& manager : {openbox, xfwm4}) {
    SCOPED_TRACE(manager);
    if (::access(manager.c_str(), X_OK) != 0) continue;
    auto x = testing::Xvfb::start();
    if (!x) GTEST_SKIP() << "Xvfb is not installed";
    const std::string display = x->display();
    ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
    (void)fs::remove(record);
    // xfwm4 reads its settings from xfconf on a session bus; both get a home of the test's own.
    const fs::path bus = dir_ / ("bus-" + fs::path(manager).filename().string());
    Environment environment = this->environment(display);
    environment.insert(environment.end(), {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string()}, {"HOME", dir_.path().string()}});
    testing::ProcessOptions options;
    options.environment = environment;
    ASSERT_TRUE(files::createDirectories(dir_ / "runtime", 0700));
    testing::ChildProcess session({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus.string()}, options);
    ASSERT_TRUE(eventually([&] { return fs::exists(bus); }));
    std::vector<std::string> wm = {manager};
    if (manager == xfwm4) wm.push_back("--compositor=off");
    testing::ChildProcess windowManager(wm, options);
    ASSERT_TRUE(eventually([&] { return tool({"/usr/bin/wmctrl", "-m"}, display).exitStatus == 0; }));
    testing::ChildProcess host({VONDREL_VONDRELNOTESWIDGET_PATH, "desktop", "--scale", std::to_string(kScale)}, options);
    const std::string tasksWindow = window("VondrelNotesTasksWidget", display);
    ASSERT_FALSE(tasksWindow.empty());
    ASSERT_FALSE(window("VondrelNotesNotesWidget", display).empty());

    // xfwm4 closes the widget: asked again until it has taken the window over. Openbox never
    // closes a desktop window: the widget stays.
    const bool closes = manager == xfwm4;
    EXPECT_EQ(eventually(
                  [&] {
                    (void)tool({"/usr/bin/wmctrl", "-c", "VondrelNotesNotesWidget"}, display);
                    return files::readFile(record).value_or("") == R"({"VondrelNotesNotesWidget":{"hidden":true}})";
                  },
                  closes ? 10s : 1s),
              closes);
    EXPECT_EQ(tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^VondrelNotesNotesWidget$"}, display).out.empty(), closes);
    // The next snapshot redraws the others: the first to-do shows done.
    testing::ProcessOptions bridge;
    bridge.environment = environment;
    bridge.input = R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"de","tasks":[)"
                   R"({"id":"t1","title":"Brot","overdue":false,"priority":1,"completed":true},)"
                   R"({"id":"t2","title":"Zwei","overdue":false,"priority":1}]})";
    ASSERT_EQ(testing::runProcess({VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH, "write-snapshot"}, bridge).exitStatus, 0);
    const auto checkbox = centreOf("checkbox", 0);
    EXPECT_TRUE(eventually([&] { return green(pixel(tasksWindow, checkbox, display)); }));

    // An ordinary window stacks above the widgets; Show Desktop hides it and leaves the widgets.
    testing::ChildProcess ordinary({"/usr/bin/python3", VONDREL_ORDINARY_WINDOW_SCRIPT}, options);
    ASSERT_TRUE(eventually([&] { return !tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^ordinary$"}, display).out.empty(); }));
    const std::string ordinaryId = trimmed(tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^ordinary$"}, display).out);
    EXPECT_TRUE(eventually([&] {
      const std::string stacking = tool({"/usr/bin/xprop", "-root", "_NET_CLIENT_LIST_STACKING"}, display).out;
      auto hex = [](const std::string& id) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%lx", std::stoul(id));
        return std::string(text);
      };
      const auto widgetAt = stacking.find(hex(tasksWindow)), ordinaryAt = stacking.find(hex(ordinaryId));
      return widgetAt != std::string::npos && ordinaryAt != std::string::npos && widgetAt < ordinaryAt;
    })) << "the widget stacks below the ordinary window";
    ASSERT_EQ(tool({"/usr/bin/wmctrl", "-k", "on"}, display).exitStatus, 0);
    EXPECT_TRUE(eventually([&] {
      return tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^ordinary$"}, display).out.empty();
    }));
    EXPECT_EQ(trimmed(tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^VondrelNotesTasksWidget$"}, display).out), tasksWindow);
    const auto second = centreOf("checkbox", 1);
    ASSERT_EQ(tool({"/usr/bin/xdotool", "mousemove", "--window", tasksWindow, std::to_string(second.first), std::to_string(second.second),
                    "click", "1"},
                   display)
                  .exitStatus,
              0);
    EXPECT_TRUE(eventually([&] {
      const auto list = tasks();
      return std::none_of(list.begin(), list.end(), [](const auto& t) { return t.id == "t2" && t.completed != true; });
    })) << "the click reached the widget";
    const auto kept = tool({"/usr/bin/xprop", "-id", tasksWindow, "_NET_WM_STATE"}, display).out;
    EXPECT_NE(kept.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << kept;
    EXPECT_NE(kept.find("_NET_WM_STATE_BELOW"), std::string::npos) << kept;

    ordinary.signal(SIGTERM);
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait(), 0);
    windowManager.signal(SIGTERM);
    session.signal(SIGTERM);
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

TEST_F(WidgetDesktopProcess, OnALayerShellCompositorTheWidgetSitsAtItsAnchorBelowOrdinaryWindowsAndDragsLand) {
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

  // Dragged by its header with a virtual pointer: the surface moves under the pointer while the
  // motion comes, and lands where the pointer's whole movement says, however many events carry it;
  // past the edge it stops at the edge.
  const fs::path record = dir_ / "state" / "vondrel-notes" / "desktop-widgets.json";
  const struct {
    int steps, intervalMs, dx, dy;
    int top, right;
  } drags[] = {
      {1, 0, -200, -100, 200, 800}, {3, 20, 200, 100, 300, 600},  {10, 100, -200, -100, 200, 800},
      {40, 2, 200, 100, 300, 600},  {40, 2, 900, -50, 250, 0},
  };
  int top = 300, right = 600;
  for (const auto& d : drags) {
    SCOPED_TRACE(std::to_string(d.steps) + " motion events");
    const int pressX = 1280 - right - 170 + 100, pressY = top + 30;
    testing::ProcessOptions pointer;
    pointer.environment = {{"WAYLAND_DISPLAY", socket.string()}};
    const auto dragged = testing::runProcess({VONDREL_VIRTUAL_POINTER_DRAG_PATH, std::to_string(pressX), std::to_string(pressY),
                                              std::to_string(d.dx), std::to_string(d.dy), std::to_string(d.steps),
                                              std::to_string(d.intervalMs), "1280", "720"},
                                             pointer);
    ASSERT_EQ(dragged.exitStatus, 0) << dragged.err;
    const std::string expected = R"({"VondrelNotesTasksWidget":{"top":)" + std::to_string(d.top) + R"(,"right":)" +
                                 std::to_string(d.right) + R"(,"monitor":"HEADLESS-1"}})";
    EXPECT_TRUE(eventually([&] { return files::readFile(record).value_or("") == expected; })) << files::readFile(record).value_or("");
    EXPECT_TRUE(eventually([&] {
      const auto centre = outputPixel(socket, shot, 1280 - d.right - 85, d.top + 85);
      return centre && *centre != *desktop;
    }));
    top = d.top;
    right = d.right;
  }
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
