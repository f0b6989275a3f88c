// The road from the helper's calendar folder to every other device: a real CalDAV server
// (Radicale) on the loopback address and vdirsyncer between it and the folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "calendar_fixture.h"
#ifdef VONDREL_CALENDAR_EDS_TESTS
#include "eds_session.h"
#endif

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using testing::memberOf;

constexpr const char* kHelper = VONDREL_VONDRELCALENDARHELPER_PATH;
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kVdirsyncer = "/usr/bin/vdirsyncer";

// A port on the loopback address that nothing listens on right now.
int freePort() {
  // SOCK_CLOEXEC keeps the socket out of the child processes that the tests start.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the address is still 0, which lets the kernel choose a free one at bind.
  // getsockname then fills in the number chosen; without it the address would still say 0.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::close(fd);
  // The kernel stores the port in network byte order, so it is converted before it goes into URLs
  // and configuration files as a plain number.
  return ntohs(address.sin_port);
}

// Tries a complete TCP connection and drops it at once. A refused connection or a failed socket
// both give false, which lets SetUp poll this until the server listens.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

// One HTTP request to the server with Python's standard library: prints the status and the body.
constexpr const char* kHttp = R"(
import sys, urllib.request, base64
method, url = sys.argv[1], sys.argv[2]
body = sys.stdin.buffer.read() or None
request = urllib.request.Request(url, data=body, method=method)
request.add_header("Authorization", "Basic " + base64.b64encode(b"tester:x").decode())
if body: request.add_header("Content-Type", "text/calendar; charset=utf-8")
if method == "REPORT":
    request.add_header("Depth", "1")
    request.add_header("Content-Type", "application/xml")
try:
    with urllib.request.urlopen(request) as reply:
        print(reply.status); sys.stdout.write(reply.read().decode())
except urllib.error.HTTPError as error:
    print(error.code)
)";

// The filter asks for nothing but VCALENDAR, so the server returns every object of the collection
// along with its iCalendar text. The tests search that text for UIDs and links.
constexpr const char* kCalendarData = R"(<?xml version="1.0"?>
<C:calendar-query xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav">
<D:prop><C:calendar-data/></D:prop><C:filter><C:comp-filter name="VCALENDAR"/></C:filter></C:calendar-query>)";

// Lays out a Radicale storage with one calendar, "office", and a vdirsyncer pair between it and
// the folders of CalendarFolders, all under one temporary directory. Each test gets a server, port
// and folder of its own, so no test sees another's events.
class CaldavSync : public ::testing::Test {
 protected:
  void SetUp() override {
    // The import is tried only when both programs exist. GTEST_SKIP returns from SetUp, so server_
    // stays null then and the reset in TearDown has nothing to do.
    if (!fs::exists(kVdirsyncer) || !fs::exists(kPython) ||
        testing::runProcess({kPython, "-c", "import radicale"}).exitStatus != 0) {
      GTEST_SKIP() << "vdirsyncer or Debian's python3-radicale is not installed";
    }
    // The port has to be known before the files below are written: radicale.conf names it, and
    // base() puts it in the URL of vdirsyncer.conf.
    port_ = freePort();
    ASSERT_GT(port_, 0);
    const fs::path dir = folders_.dir().path();
    // The server's calendar, as a CalDAV client would have made it.
    const fs::path collection = dir / "radicale" / "collection-root" / "tester" / "office";
    // Radicale maps the folders under collection-root to URLs, so this one is served as
    // /tester/office/, the path the requests below use.
    fs::create_directories(collection);
    // The colour has eight digits here, the last two being the alpha value; the helper is expected
    // to report six.
    std::ofstream(collection / ".Radicale.props")
        << R"({"tag": "VCALENDAR", "D:displayname": "Arbeit", "ICAL:calendar-color": "#7F3FFFFF"})";
    std::ofstream(dir / "rights") << "[anyone]\nuser: .*\ncollection: .*\npermissions: RrWw\n";
    std::ofstream(dir / "radicale.conf") << "[server]\nhosts = 127.0.0.1:" << port_
                                         // Anyone may use the calendar: the calendar service of the
                                         // desktop comes without credentials.
                                         << "\n[auth]\ntype = none\n[rights]\ntype = from_file\nfile = "
                                         << (dir / "rights").string() << "\n"
                                            "[storage]\nfilesystem_folder = " << (dir / "radicale").string()
                                         << "\n[web]\ntype = none\n[logging]\nlevel = error\n";
    // "from b" takes the list of calendars from the server, so discover creates the "office"
    // folder locally. Only the metadata keys named here are carried by metasync. On a conflict the
    // server's version is kept.
    std::ofstream(dir / "vdirsyncer.conf")
        << "[general]\nstatus_path = \"" << (dir / "status").string() << "/\"\n"
        << "[pair calendars]\na = \"local\"\nb = \"server\"\ncollections = [\"from b\"]\n"
        << "metadata = [\"color\", \"displayname\"]\nconflict_resolution = \"b wins\"\n"
        << "[storage local]\ntype = \"filesystem\"\npath = \"" << folders_.root().string() << "/\"\nfileext = \".ics\"\n"
        << "[storage server]\ntype = \"caldav\"\nurl = \"" << base() << "/tester/\"\nusername = \"tester\"\npassword = \"x\"\n";

    testing::ProcessOptions options;
    options.environment = {{"HOME", dir.string()}};
    server_ = std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{kPython, "-m", "radicale", "--config", (dir / "radicale.conf").string()}, options);
    // The child process exists before it listens, so its port is polled every 20 ms for at most 20
    // seconds. The assertion after the loop connects once more, which turns a timeout into a clear
    // failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!accepts(port_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(accepts(port_)) << "Radicale did not start on port " << port_;
  }

  // Stops only the server this test started.
  void TearDown() override { server_.reset(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  testing::ProcessResult vdirsyncer(const std::string& command) {
    testing::ProcessOptions options;
    // discover asks before it creates the local folder of a server calendar.
    options.input = "y\ny\ny\n";
    options.environment = {{"HOME", folders_.dir().path().string()}};
    // HOME points into the temporary directory and the configuration is named outright, so no
    // settings of the user's own take part. A failing command is reported with its output, but the
    // test goes on.
    auto result = testing::runProcess(
        {kVdirsyncer, "-c", (folders_.dir() / "vdirsyncer.conf").string(), command}, options);
    EXPECT_EQ(result.exitStatus, 0) << command << "\n" << result.out << result.err;
    return result;
  }

  // Status line, then body.
  std::string http(const std::string& method, const std::string& path, const std::string& body = "") {
    // An empty body reaches the script as no input, and it then sends a request without a payload.
    // An HTTP error prints only its code, so callers can tell success by how the text starts.
    testing::ProcessOptions options;
    options.input = body;
    return testing::runProcess({kPython, "-c", kHttp, method, base() + path}, options).out;
  }

  std::string helper(const std::string& request) {
    const auto result = folders_.helper(request, kHelper);
    // Standard error has to stay empty in every run. The exit status is not looked at here;
    // callers compare the reply.
    EXPECT_EQ(result.err, "");
    return result.out;
  }

  // Owns the temporary directory with the server's storage and the configuration files. It is
  // declared before server_, so it is destroyed after it.
  testing::CalendarFolders folders_;
  int port_ = -1;
  std::unique_ptr<testing::ChildProcess> server_;
};

// JSON members without braces, to be joined into a request after a comma. March 2025 covers all
// the events these tests write.
const std::string kRange = R"("start":"2025-03-01T00:00:00Z","end":"2025-04-01T00:00:00Z")";

TEST_F(CaldavSync, EventsNamesAndColoursTravelBothWays) {
  // discover comes first because vdirsyncer refuses to sync collections it has not discovered.
  // metasync then puts the name and colour into the folder, where the helper finds them.
  vdirsyncer("discover");
  vdirsyncer("metasync");
  // The id is the folder's name, the title comes from the server's display name, and #7F3FFFFF has
  // become #7F3FFF.
  EXPECT_EQ(helper(R"({"command":"calendars"})"),
            R"([{"id":"office","title":"Arbeit","color":"#7F3FFF","writable":true}])"
            "\n");

  // The helper's to-do event reaches the server.
  const std::string id = memberOf(
      helper(R"({"command":"upsertTodo","calendarId":"office","todoId":"t-1","title":"Einkauf","start":"2025-03-14T08:00:00Z"})"),
      "eventId");
  // An empty id would make the search for "UID:" below match any event, so the test stops here.
  ASSERT_FALSE(id.empty());
  vdirsyncer("sync");
  // 207 is WebDAV's Multi-Status, the normal answer to a REPORT.
  const std::string held = http("REPORT", "/tester/office/", kCalendarData);
  EXPECT_TRUE(held.starts_with("207")) << held;
  EXPECT_NE(held.find("UID:" + id), std::string::npos) << held;
  EXPECT_NE(held.find("URL:vondrel-notes://todo/t-1"), std::string::npos) << held;

  // Changed on the server (the link dropped, a new title), it comes back and is listed.
  std::string changed = http("GET", "/tester/office/" + id + ".ics");
  ASSERT_TRUE(changed.starts_with("200")) << changed;
  // Cuts off the status line that the script printed, so that only the calendar text is sent back.
  changed = changed.substr(changed.find('\n') + 1);
  // "SUMMARY:Einkauf" has 8 + 7 = 15 characters. The replacement may be shorter because PUT sends
  // the whole text anew.
  changed.replace(changed.find("SUMMARY:Einkauf"), 15, "SUMMARY:Markt");
  const auto link = changed.find("URL:vondrel-notes://todo/t-1\r\n");
  ASSERT_NE(link, std::string::npos) << changed;
  // The line has 28 characters and its CRLF two more, 30 in all. Leaving the line end behind would
  // put an empty line into the event. The link has to go because events that carry it are left out
  // of the helper's listing.
  changed.erase(link, 30);
  // A PUT may answer 201 or 204, so only the first two digits are compared.
  EXPECT_TRUE(http("PUT", "/tester/office/" + id + ".ics", changed).starts_with("20"));
  // An event made on the server alone.
  const std::string other =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Elsewhere//EN\r\nBEGIN:VEVENT\r\nUID:phone-1\r\n"
      "DTSTAMP:20250301T000000Z\r\nDTSTART:20250320T100000Z\r\nDTEND:20250320T110000Z\r\nSUMMARY:Telefon\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_TRUE(http("PUT", "/tester/office/phone-1.ics", other).starts_with("20"));
  vdirsyncer("sync");
  // The whole reply is compared, so the order counts too. The to-do was saved without an end and
  // therefore ends 30 minutes after its start, at 08:30.
  EXPECT_EQ(helper(R"({"command":"events",)" + kRange + "}"),
            R"([{"id":")" + id + R"(","calendarId":"office","title":"Markt","start":"2025-03-14T08:00:00Z","end":"2025-03-14T08:30:00Z","allDay":false},)"
            R"({"id":"phone-1","calendarId":"office","title":"Telefon","start":"2025-03-20T10:00:00Z","end":"2025-03-20T11:00:00Z","allDay":false}])"
            "\n");

  // A removal travels both ways.
  EXPECT_EQ(helper(R"({"command":"removeEvent","eventId":")" + id + "\"}"), "{\"removed\":true}\n");
  EXPECT_TRUE(http("DELETE", "/tester/office/phone-1.ics").starts_with("20"));
  vdirsyncer("sync");
  const std::string left = http("REPORT", "/tester/office/", kCalendarData);
  // The server shows whether the helper's removal arrived; the empty list after it shows that
  // phone-1 has left the folder as well.
  EXPECT_EQ(left.find("UID:" + id), std::string::npos) << left;
  EXPECT_EQ(helper(R"({"command":"events",)" + kRange + "}"), "[]\n");

  // A new name and colour given on this side reach the server.
  std::ofstream(folders_.root() / "office" / "displayname") << "Büro";
  // Each stream is a temporary that closes at the end of its statement, so the text is in the file
  // before vdirsyncer starts. Only this side has changed since the first metasync, so the rule
  // that the server wins does not apply.
  std::ofstream(folders_.root() / "office" / "color") << "#FF0000";
  vdirsyncer("metasync");
  // A PROPFIND without a body asks for all properties, the name and the colour among them.
  const std::string props = http("PROPFIND", "/tester/office/");
  EXPECT_NE(props.find("Büro"), std::string::npos) << props;
  EXPECT_NE(props.find("#FF0000"), std::string::npos) << props;
}

#ifdef VONDREL_CALENDAR_EDS_TESTS
// The same server as a CalDAV calendar of Evolution Data Server, the way GNOME Online Accounts or
// Evolution set one up: what the helper writes there reaches the server, and what the server
// holds is listed once the service has refreshed.
TEST_F(CaldavSync, ThroughTheDesktopsCalendarServiceEventsReachTheServerAndComeBack) {
  testing::EdsSession session;
  const fs::path sources = session.dir() / "config" / "evolution" / "sources";
  fs::create_directories(sources);
  // The file's base name becomes the UID of the source, which the helper reports as the calendar
  // id "office". Host, port and resource path lead to the same collection that SetUp made, and no
  // vdirsyncer run is involved.
  std::ofstream(sources / "office.source")
      << "[Data Source]\nDisplayName=Arbeit\nEnabled=true\nParent=\n\n"
         "[Calendar]\nBackendName=caldav\nColor=#62a0ea\nSelected=true\n\n"
         "[Authentication]\nHost=127.0.0.1\nMethod=none\nPort=" << port_ << "\nUser=\n\n"
         "[Security]\nMethod=none\n\n"
         "[WebDAV Backend]\nResourcePath=/tester/office/\nDisplayName=Arbeit\n\n"
         "[Offline]\nStaySynchronized=true\n\n"
         "[Refresh]\nEnabled=true\nIntervalMinutes=1\n";
  const auto run = [&](const std::string& request) { return session.run({kHelper}, request).out; };
  const std::string calendars = run(R"({"command":"calendars"})");
  // Only this entry is searched for, since the session may offer other calendars too. The colour
  // was written in small letters and is expected in capitals.
  EXPECT_NE(calendars.find(R"({"id":"office","title":"Arbeit","color":"#62A0EA","writable":true})"), std::string::npos)
      << calendars;

  const std::string id = memberOf(
      run(R"({"command":"upsertTodo","calendarId":"office","todoId":"t-2","title":"Post","start":"2025-03-18T08:00:00Z"})"),
      "eventId");
  ASSERT_FALSE(id.empty());
  std::string held;
  // The helper's reply does not prove that the event is on the server yet, so the server is asked
  // every 200 ms for up to 20 seconds. The last answer is kept and checked after the loop, so a
  // timeout fails with that text shown.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
    held = http("REPORT", "/tester/office/", kCalendarData);
    if (held.find("UID:" + id) != std::string::npos) break;
  }
  EXPECT_NE(held.find("UID:" + id), std::string::npos) << held;
  EXPECT_NE(held.find("URL:vondrel-notes://todo/t-2"), std::string::npos) << held;

  const std::string other =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Elsewhere//EN\r\nBEGIN:VEVENT\r\nUID:phone-2\r\n"
      "DTSTAMP:20250301T000000Z\r\nDTSTART:20250321T100000Z\r\nDTEND:20250321T110000Z\r\nSUMMARY:Anruf\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_TRUE(http("PUT", "/tester/office/phone-2.ics", other).starts_with("20"));
  // Each helper opens the calendar afresh, and an opened remote calendar refreshes itself.
  const std::string listed =
      R"({"id":"phone-2","calendarId":"office","title":"Anruf","start":"2025-03-21T10:00:00Z","end":"2025-03-21T11:00:00Z","allDay":false})";
  std::string events;
  // Every round starts a new helper, which gives the service another occasion to refresh; the
  // event may be missing from the first replies.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(500))) {
    events = run(R"({"command":"events",)" + kRange + R"(,"calendarIds":["office"]})");
    if (events.find(listed) != std::string::npos) break;
  }
  // The exact comparison also shows that the to-do of 18 March, which lies in the range and still
  // has its link, is not listed.
  EXPECT_EQ(events, "[" + listed + "]\n");
}
#endif

}  // namespace
}  // namespace vondrel
