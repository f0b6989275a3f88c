// The Linux widget host as a process: rendering, inspecting, presses on checkboxes and links, and serving
// reload requests, on a store in test mode.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "common/files.h"
#include "common/iso8601.h"
#include "platform/testing/fixed_container_locator.h"
#include "platform/testing/in_memory_key_store.h"
#include "platform/testing/recording_reloader.h"
#include "testing/scoped_environment.h"
#include "testing/spawn.h"
#include "testing/temp_dir.h"
#include "view/layout.h"
#include "view/render.h"
#include "widget_extension/view.h"
#include "widget_store/widget_store.h"
#include "widget_store/testing/store_doubles.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Store = VondrelWidgetStore;
using Clock = std::chrono::steady_clock;

// Handed to the host as --now and to the in-process views, so the drawn tree and pictures do not
// change with the wall clock. It lies half an hour after the snapshot's generatedAt.
constexpr const char* kNow = "2025-03-14T09:00:00Z";
// The first id holds a space on purpose of the link checks: "t 1" has to come out as t%201 in a
// URL but stay "t 1" in a queued command. The language "de" is what makes the expected labels
// German.
constexpr std::string_view kSnapshot =
    R"({"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"de","tasks":[)"
    R"({"id":"t 1","title":"Brot","overdue":false,"priority":1},{"id":"t2","title":"Zwei","overdue":false,"priority":1}],)"
    R"("notes":[{"id":"n1","title":"Notiz","excerpt":"","modifiedAt":"2025-03-13T19:45:00Z"}]})";

// Each test gets its own directory, environment and test-mode platform from StoreDoubles. The
// snapshot written here through the store is the one the child processes read, so both sides have
// to agree on the directory.
class WidgetHostProcess : public ::testing::Test, protected testing::StoreDoubles {
 protected:
  void SetUp() override {
    // Set for the store calls made inside the test process; options() gives the same path to the
    // child. If the two differed, the host would draw from a store that the test never filled.
    env_.set("VONDREL_NOTES_WIDGET_DIR", store().string());
    ASSERT_TRUE(Store::writeSnapshot(platform_, kSnapshot));
  }

  fs::path store() const { return dir_ / "store"; }
  fs::path socketPath() const { return dir_ / "runtime" / "vondrel-notes" / "widget-host.sock"; }
  // PATH is added only when a test passes one, which is how a test puts its own xdg-open in front
  // or points at a directory holding no programs.
  testing::ProcessOptions options(std::optional<std::string> path = std::nullopt) const {
    testing::ProcessOptions options;
    // The runtime directory is moved into the temp directory as well, since socketPath() expects
    // the host's socket beneath it.
    options.environment = {{"VONDREL_NOTES_WIDGET_DIR", store().string()},
                           {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()}};
    if (path) options.environment.emplace_back("PATH", *path);
    return options;
  }
  // Takes the arguments by value, so putting the program path in front changes only this copy.
  static std::vector<std::string> host(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), VONDREL_VONDRELNOTESWIDGET_PATH);
    return arguments;
  }
  // Where a piece of the to-dos widget lies, laid out as the host lays it out.
  view::Rect frameInTasksWidget(std::string_view tag, std::size_t index = 0) {
    // Reads the snapshot anew on each call, so the frames belong to what is stored at that moment.
    // The time is kNow, the same that pressAt passes on, so test and host lay out the same widget.
    const VondrelNotesWidgetView widget{{*iso8601::parse(kNow), Store::readSnapshot(platform_).value()},
                                        VondrelNotesWidgetMode::tasks};
    const view::Scene scene = widget.body();
    const view::LayoutResult laidOut = view::layout(scene);
    std::vector<view::Rect> frames;
    for (const auto& placed : laidOut.nodes) {
      if (placed.node->tag == tag) frames.push_back(placed.frame);
    }
    // at() throws when fewer than index + 1 nodes carry the tag, so a missing row fails the test
    // instead of yielding a made-up frame.
    return frames.at(index);
  }
  // Aims at the middle of the frame: x 10 and width 20 give --x 20.000000, as std::to_string
  // writes six decimals.
  static std::vector<std::string> pressAt(view::Rect frame) {
    return host({"press", "--kind", "VondrelNotesTasksWidget", "--x", std::to_string(frame.x + frame.width / 2), "--y",
                 std::to_string(frame.y + frame.height / 2), "--now", kNow});
  }

};

// Runs the real binary for three kinds at both scales and measures the decoded picture. The sizes
// in the table are for scale 1; at scale 2 the combined widget has to come out as 728 by 340
// pixels.
TEST_F(WidgetHostProcess, RenderWritesAPngOfTheWidgetsPixelSize) {
  const std::vector<std::tuple<std::string, int, int>> kinds = {
      {"VondrelNotesTasksWidget", 170, 170}, {"VondrelNotesNotesWidget", 170, 170}, {"VondrelNotesCombinedWidget", 364, 170}};
  for (const auto& [kind, width, height] : kinds) {
    for (const int scale : {1, 2}) {
      SCOPED_TRACE(kind + " @" + std::to_string(scale));
      // Kind and scale are both part of the name, so a picture left by an earlier turn cannot
      // satisfy a later one.
      const fs::path out = dir_ / (kind + std::to_string(scale) + ".png");
      const auto run = testing::runProcess(
          host({"render", "--kind", kind, "--out", out.string(), "--scale", std::to_string(scale), "--now", kNow, "--redacted"}),
          options());
      EXPECT_EQ(run.exitStatus, 0) << run.err;
      // A successful render prints nothing on either stream.
      EXPECT_EQ(run.out + run.err, "");
      const auto image = view::decodePng(files::readFile(out).value());
      ASSERT_TRUE(image);
      EXPECT_EQ(image->width, width * scale);
      EXPECT_EQ(image->height, height * scale);
    }
  }
}

// The decoded logo, blurred shadows and glows and rasterised gradients are kept between redraws;
// a warm redraw in a long-running process must give the very bytes of a fresh process.
TEST_F(WidgetHostProcess, WarmRendersInOneProcessGiveTheBytesOfAFreshProcess) {
  const fs::path resources = fs::path(VONDREL_VONDRELNOTESWIDGET_PATH).parent_path() / ".." / ".." / "share" / "vondrel-notes";
  // Without this check both sides could agree byte for byte while neither of them drew a logo.
  ASSERT_TRUE(fs::exists(resources / "icon.png"));
  const VondrelNotesEntry entry{*iso8601::parse(kNow), Store::readSnapshot(platform_).value()};
  const std::vector<std::pair<std::string, VondrelNotesWidgetMode>> kinds = {
      {"VondrelNotesTasksWidget", VondrelNotesWidgetMode::tasks},
      {"VondrelNotesNotesWidget", VondrelNotesWidgetMode::notes},
      {"VondrelNotesCombinedWidget", VondrelNotesWidgetMode::combined}};
  // Builds a new view on each call, so whatever makes a second call warm is kept outside the view
  // object. Each value() throws if rendering or encoding fails, which ends the test.
  auto inProcess = [&](VondrelNotesWidgetMode mode, int scale, bool redacted) {
    VondrelNotesWidgetView widget{entry, mode};
    widget.resourceDirectory = resources;
    return view::encodePng(view::render(widget.body(scale, redacted)).value()).value();
  };
  // Plain renders come before redacted ones and scale 2 before scale 1, all in one process. A kept
  // image that was reused for the wrong scale or mode would therefore show up as a byte difference
  // in a later turn.
  for (const bool redacted : {false, true}) {
    for (const int scale : {2, 1}) {
      for (const auto& [kind, mode] : kinds) {
        SCOPED_TRACE(kind + " @" + std::to_string(scale) + (redacted ? " redacted" : ""));
        const std::string first = inProcess(mode, scale, redacted);
        const std::string warm = inProcess(mode, scale, redacted);
        // The same file is written on every turn. The assertion on the exit status comes before
        // the read, so a failed run cannot pass with the previous turn's picture.
        const fs::path out = dir_ / "fresh.png";
        std::vector<std::string> arguments = {"render", "--kind", kind, "--out", out.string(), "--scale", std::to_string(scale), "--now", kNow};
        if (redacted) arguments.push_back("--redacted");
        const auto run = testing::runProcess(host(arguments), options());
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        const std::string fresh = files::readFile(out).value();
        // Compared as a bool, because EXPECT_EQ would print the bytes of both pictures on a
        // mismatch.
        EXPECT_TRUE(first == fresh);
        EXPECT_TRUE(warm == fresh);
      }
    }
  }
}

// Follows one view through three states of the same path: a first logo, another one under the same
// name, and no file.
TEST_F(WidgetHostProcess, ALogoFileReplacedInPlaceIsDecodedAgain) {
  const fs::path resources = dir_ / "resources";
  // Fills side × side pixels with one value, so side 4 gives 16 pixels, and returns them as PNG
  // bytes.
  auto solid = [](std::uint32_t pixel, int side) {
    view::RasterImage image;
    image.width = image.height = side;
    image.pixels.assign(static_cast<std::size_t>(side * side), pixel);
    return view::encodePng(image).value();
  };
  ASSERT_TRUE(files::createDirectories(resources));
  VondrelNotesWidgetView widget{{*iso8601::parse(kNow), Store::readSnapshot(platform_).value()}, VondrelNotesWidgetMode::tasks};
  widget.resourceDirectory = resources;
  ASSERT_TRUE(files::replaceFile(resources / "icon.png", solid(0xFFFF0000, 4)));
  const auto red = widget.logoImage();
  ASSERT_TRUE(red);
  // Compares the returned handles, not the pixels: while the file is unchanged the second call has
  // to hand back the very image decoded before.
  EXPECT_EQ(red, widget.logoImage());
  // Side and pixel value both change, 4 to 5 and red to blue, so the checks below can tell the new
  // image from the old by either one.
  ASSERT_TRUE(files::replaceFile(resources / "icon.png", solid(0xFF0000FF, 5)));
  const auto blue = widget.logoImage();
  ASSERT_TRUE(blue);
  EXPECT_EQ(blue->width, 5);
  EXPECT_EQ(blue->pixels.at(0), 0xFF0000FFu);
  // Once the file is gone the view has to report no logo rather than go on with the last one it
  // decoded.
  fs::remove(resources / "icon.png");
  EXPECT_EQ(widget.logoImage(), nullptr);
}

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. A failed stat
// gives 0, so a missing file never passes for 0600.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(WidgetHostProcess, PicturesAreReadableByTheUserAloneWhateverTheUmask) {
  // 0000 takes nothing away, while 0277 takes even the owner's write bit: a file created with 0600
  // under it ends up as 0400. The creation mode alone is therefore not enough to reach 0600 in
  // every case.
  for (const mode_t mask : {0000, 0022, 0077, 0277}) {
    SCOPED_TRACE(mask);
    // std::to_string writes the mask in decimal, so 0022 becomes w18.png.
    const fs::path out = dir_ / ("w" + std::to_string(mask) + ".png");
    // Starts from a file that others may read, to show that the old mode is not carried over. It
    // is written before the umask changes, so the mask cannot alter it.
    ASSERT_TRUE(files::replaceFile(out, "an older picture", 0644));
    // A child inherits the umask of the process that starts it. It is put back right after the
    // run, so the test's later files are not affected.
    const mode_t previous = ::umask(mask);
    const auto run = testing::runProcess(host({"render", "--kind", "VondrelNotesTasksWidget", "--out", out.string()}), options());
    ::umask(previous);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(modeOf(out), 0600u);
  }
}

// The first node with `member` equal to `value`, depth first, or none.
std::optional<simdjson::dom::element> findNode(simdjson::dom::element node, std::string_view member, std::string_view value) {
  std::string_view found;
  // A missing member, or one that is not a string, yields an error code here and simply counts as
  // no match.
  if (node[member].get(found) == simdjson::SUCCESS && found == value) return node;
  simdjson::dom::array children;
  // A node without a children array is a leaf and ends this branch of the search.
  if (node["children"].get(children) != simdjson::SUCCESS) return std::nullopt;
  for (auto child : children) {
    if (auto hit = findNode(child, member, value)) return hit;
  }
  return std::nullopt;
}

TEST_F(WidgetHostProcess, InspectPrintsTheTreeThatPressHitTests) {
  const std::vector<std::tuple<std::string, double>> kinds = {
      {"VondrelNotesTasksWidget", 170}, {"VondrelNotesNotesWidget", 170}, {"VondrelNotesCombinedWidget", 364}};
  for (const auto& [kind, width] : kinds) {
    for (const char* scale : {"1", "2"}) {
      SCOPED_TRACE(kind + " @" + scale);
      const auto run = testing::runProcess(host({"inspect", "--kind", kind, "--scale", scale, "--now", kNow}), options());
      ASSERT_EQ(run.exitStatus, 0) << run.err;
      EXPECT_EQ(run.err, "");
      // Ending in "}" and a newline, with just one newline in all, means the whole tree is printed
      // as a single line.
      ASSERT_TRUE(run.out.ends_with("}\n"));
      EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
      // Elements point into the document that the parser owns, so the parser has to outlive root
      // and must not parse again while root is in use.
      simdjson::dom::parser parser;
      const simdjson::dom::element root = parser.parse(run.out).value();
      EXPECT_EQ(std::string_view(root["role"]), "widget");
      // The same width is expected at both scales: the tree is measured in layout units, so scale
      // 2 still says 170 and not 340.
      EXPECT_EQ(double(root["width"]), width);
      EXPECT_EQ(double(root["height"]), 170);
      // True for the to-dos and the combined widget. The note link is then expected for the notes
      // widget, where tasks is false, and for the combined one by name, but not for the to-dos
      // widget.
      const bool tasks = kind != "VondrelNotesNotesWidget";
      EXPECT_EQ(findNode(root, "text", "Brot").has_value(), tasks);
      EXPECT_EQ(findNode(root, "label", "\u201EBrot\u201C als erledigt markieren").has_value(), tasks);
      EXPECT_EQ(findNode(root, "url", "vondrel-notes://note/n1").has_value(), !tasks || kind == "VondrelNotesCombinedWidget");
    }
  }
  // A press at the centre of the second to-do's link, as inspect places it, opens that link.
  const auto run = testing::runProcess(host({"inspect", "--kind", "VondrelNotesTasksWidget", "--now", kNow}), options());
  simdjson::dom::parser parser;
  // Looked up by URL, so the second to-do is found wherever the layout puts it. The parser above
  // lives on until the link's numbers have been read.
  const auto link = findNode(parser.parse(run.out).value(), "url", "vondrel-notes://task/t2");
  ASSERT_TRUE(link);
  const view::Rect frame{double((*link)["x"]), double((*link)["y"]), double((*link)["width"]), double((*link)["height"])};
  // With a PATH that holds no xdg-open, the link is printed but nothing is opened on the machine
  // running the test.
  const auto pressed = testing::runProcess(pressAt(frame), options((dir_ / "empty").string()));
  EXPECT_EQ(pressed.out, "vondrel-notes://task/t2\n");

  // Redacted, the private texts keep their frames but not their words.
  const auto redacted =
      testing::runProcess(host({"inspect", "--kind", "VondrelNotesCombinedWidget", "--now", kNow, "--redacted"}), options());
  EXPECT_EQ(redacted.exitStatus, 0);
  EXPECT_EQ(redacted.out.find("Brot"), std::string::npos);
  EXPECT_EQ(redacted.out.find("Notiz\""), std::string::npos);
  EXPECT_NE(redacted.out.find("\"text\":\"Vondrel Notes\""), std::string::npos);
}

// Separates two kinds of failure: 64, the EX_USAGE of sysexits.h, for arguments that cannot be
// used, and 1 for work that fails although the arguments are fine.
TEST_F(WidgetHostProcess, UsageErrorsAre64AndFailuresOneWithOneLine) {
  const std::string out = (dir_ / "w.png").string();
  // Among the less obvious cases, --now refuses both a bare date and a complete timestamp in the
  // year 9999, and render refuses --x, which belongs to press.
  const std::vector<std::vector<std::string>> usage = {
      {},
      {"draw"},
      {"render", "--kind", "VondrelNotesTasksWidget"},
      {"render", "--kind", "OtherWidget", "--out", out},
      {"render", "--kind", "VondrelNotesTasksWidget", "--out", out, "--scale", "3"},
      {"render", "--kind", "VondrelNotesTasksWidget", "--out", out, "--now", "2025-03-14"},
      {"render", "--kind", "VondrelNotesTasksWidget", "--out", out, "--now", "9999-12-31T23:59:59Z"},
      {"render", "--kind", "VondrelNotesTasksWidget", "--out", out, "--x", "1"},
      {"press", "--kind", "VondrelNotesTasksWidget", "--x", "1"},
      {"press", "--kind", "VondrelNotesTasksWidget", "--x", "1", "--y", "one"},
      {"inspect"},
      {"inspect", "--kind", "OtherWidget"},
      {"inspect", "--kind", "VondrelNotesTasksWidget", "--out", out},
      {"serve"},
      {"serve", "--out"},
      {"desktop", "--kind", "OtherWidget"},
      {"desktop", "--scale", "3"},
      {"desktop", "--kind"},
      {"desktop", "--out", "x"},
  };
  for (const auto& arguments : usage) {
    const auto run = testing::runProcess(host(arguments), options());
    EXPECT_EQ(run.exitStatus, 64) << ::testing::PrintToString(arguments);
    EXPECT_TRUE(run.err.starts_with("VondrelNotesWidget: ")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  }
  // Several of the refused commands name this path, and none of them may have created it.
  EXPECT_FALSE(fs::exists(out));

  const auto unwritable =
      testing::runProcess(host({"render", "--kind", "VondrelNotesTasksWidget", "--out", (dir_ / "no" / "w.png").string()}), options());
  EXPECT_EQ(unwritable.exitStatus, 1);
  EXPECT_TRUE(unwritable.err.starts_with("VondrelNotesWidget: ")) << unwritable.err;
  EXPECT_EQ(std::count(unwritable.err.begin(), unwritable.err.end(), '\n'), 1);
}

TEST_F(WidgetHostProcess, RenderWritesOnlyARegularFileOrANewOneAndLeavesAnythingElseAtThePath) {
  const fs::path target = dir_ / "target";
  ASSERT_TRUE(files::replaceFile(target, "kept"));
  const fs::path fifo = dir_ / "fifo", link = dir_ / "link", device = dir_ / "null", folder = dir_ / "folder";
  // Opening a FIFO for writing blocks while nobody reads it, so the run below only returns if the
  // host avoids such an open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(target, link);
  fs::create_directory(folder);
  // A character device of the test's own (the null device's numbers), where it may make one.
  const bool haveDevice = ::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  for (const fs::path& path : {fifo, link, device, folder}) {
    if (path == device && !haveDevice) continue;
    SCOPED_TRACE(path.string());
    // symlink_status does not follow the link, so a link replaced by a regular file would be
    // noticed.
    const auto before = fs::symlink_status(path).type();
    const auto run = testing::runProcess(host({"render", "--kind", "VondrelNotesTasksWidget", "--out", path.string()}), options());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "VondrelNotesWidget: " + path.string() + " is not a regular file\n");
    EXPECT_EQ(fs::symlink_status(path).type(), before);
  }
  // The link pointed at this file; its content shows that nothing was written through the link.
  EXPECT_EQ(files::readFile(target).value_or(""), "kept");
  // A regular file is replaced; a new name is made.
  for (const fs::path& path : {target, dir_ / "new.png"}) {
    const auto run = testing::runProcess(host({"render", "--kind", "VondrelNotesTasksWidget", "--out", path.string()}), options());
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(view::decodePng(files::readFile(path).value_or("")));
  }
}

// Takes the whole way through real processes: the frame is computed here, the host hit-tests it
// and runs the intents program, and the results are read back from the store.
TEST_F(WidgetHostProcess, PressOnTheFirstCheckboxCompletesThatToDo) {
  const auto run = testing::runProcess(pressAt(frameInTasksWidget("checkbox")), options());
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out + run.err, "");
  // The intents host ran to its end: the to-do was completed, queued, and hidden again.
  const auto snapshot = Store::readSnapshot(platform_).value();
  ASSERT_EQ(snapshot.tasks.size(), 1u);
  EXPECT_EQ(snapshot.tasks[0].id, "t2");
  // Reading also empties the queue. The command carries the raw id "t 1", without the escaping
  // used in links.
  const auto commands = Store::readAndDeleteCommands(platform_).value();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].action, "complete");
  EXPECT_EQ(commands[0].taskId, "t 1");
}

TEST_F(WidgetHostProcess, PressOnATitlePrintsItsLinkAndHandsItToXdgOpen) {
  ASSERT_TRUE(files::createDirectories(dir_ / "bin"));
  const fs::path opened = dir_ / "opened";
  ASSERT_TRUE(files::replaceFile(dir_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s' \"$*\" > '" + opened.string() + ".tmp' && mv '" + opened.string() + ".tmp' '" + opened.string() + "'\n", 0755));
  // Kept to show at the end that neither link presses nor a press on nothing rewrote the stored
  // snapshot.
  const std::string sealed = files::readFile(store() / "widget-snapshot.vdenc").value();

  // The system directories stay behind the test's own because the script needs mv.
  const auto run = testing::runProcess(pressAt(frameInTasksWidget("title")), options((dir_ / "bin").string() + ":/usr/bin:/bin"));
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "vondrel-notes://task/t%201\n");
  EXPECT_EQ(run.err, "");
  // The opener runs detached; its record is complete once it has the whole argument.
  std::string argument;
  // Polls for at most two seconds and stops at the first non-empty read; the host's own exit says
  // nothing about when the opener is done.
  for (const auto deadline = Clock::now() + 2s; argument.empty() && Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    argument = files::readFile(opened).value_or("");
  }
  EXPECT_EQ(argument, "vondrel-notes://task/t%201");

  // Without xdg-open on PATH the link is still printed; a press beside every row does nothing.
  const auto second = testing::runProcess(pressAt(frameInTasksWidget("title", 1)), options((dir_ / "empty").string()));
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_EQ(second.out, "vondrel-notes://task/t2\n");
  const auto beside = testing::runProcess(host({"press", "--kind", "VondrelNotesTasksWidget", "--x", "2", "--y", "2"}), options());
  EXPECT_EQ(beside.exitStatus, 0);
  EXPECT_EQ(beside.out + beside.err, "");
  EXPECT_EQ(files::readFile(store() / "widget-snapshot.vdenc").value(), sealed);
}

// Gives 0 when there is no file, which the serve test reads as "not drawn yet".
ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Walks one serving process through its life: start over a leftover socket file, first pictures,
// refusal of a second host, a reload request, and a clean end on SIGTERM.
TEST_F(WidgetHostProcess, ServeReplacesAStaleSocketDrawsAllKindsAndRedrawsOnReload) {
  // A socket file left by a host that ended.
  ASSERT_TRUE(files::createDirectories(socketPath().parent_path(), 0755));
  {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath().c_str());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    // bind creates the socket file and close leaves it behind. A new bind to that path fails with
    // EADDRINUSE until the file is removed.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  const fs::path out = dir_ / "out";
  const std::vector<std::string> kinds = {"VondrelNotesTasksWidget", "VondrelNotesNotesWidget", "VondrelNotesCombinedWidget"};
  // Keeps the order of kinds, so position i in two results speaks of the same picture.
  auto inodes = [&] {
    std::vector<ino_t> found;
    for (const auto& kind : kinds) found.push_back(inodeOf(out / (kind + ".png")));
    return found;
  };
  testing::ChildProcess serve(host({"serve", "--out", out.string()}), options());
  std::vector<ino_t> first;
  // Waits up to five seconds, until no inode is 0 and so each kind has its file.
  for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    first = inodes();
    if (std::count(first.begin(), first.end(), 0) == 0) break;
  }
  ASSERT_EQ(std::count(first.begin(), first.end(), 0), 0);
  EXPECT_EQ(view::decodePng(files::readFile(out / (kinds[2] + ".png")).value())->width, 364);
  for (const auto& kind : kinds) EXPECT_EQ(modeOf(out / (kind + ".png")), 0600u) << kind;
  // The directory was made with 0755 above, so 0700 here shows that serving narrows one that
  // already exists.
  EXPECT_EQ(fs::status(socketPath().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second host finds the first one listening.
  const auto second = testing::runProcess(host({"serve", "--out", (dir_ / "other").string()}), options());
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_TRUE(second.err.starts_with("VondrelNotesWidget: another widget host is listening")) << second.err;

  // The request comes from the bridge program in a process of its own, with the same runtime
  // directory, so it has to find the host through the socket.
  const auto reloaded = testing::runProcess({VONDREL_VONDRELNOTESWIDGETBRIDGE_PATH, "reload"}, options());
  ASSERT_EQ(reloaded.exitStatus, 0);
  const auto asked = Clock::now();
  std::vector<ino_t> now;
  bool allRedrawn = false;
  // A redraw puts a new file in place, so a changed inode tells it from the old picture. All three
  // have to change within one second of the bridge's end; 0 does not count as a change.
  while (!allRedrawn && Clock::now() - asked < 1s) {
    std::this_thread::sleep_for(5ms);
    now = inodes();
    allRedrawn = true;
    for (std::size_t i = 0; i < kinds.size(); ++i) allRedrawn = allRedrawn && now[i] != 0 && now[i] != first[i];
  }
  EXPECT_TRUE(allRedrawn);

  // SIGTERM has to lead to an orderly end: status 0 and the socket file removed, so the next host
  // finds nothing left over.
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath())));
}

}  // namespace
}  // namespace vondrel
