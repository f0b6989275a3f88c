// The helper beside the programs that share its calendar files (khal, Python's icalendar), and
// the file permissions that decide access, checked as an unprivileged user.
#include <gtest/gtest.h>
#include <unistd.h>

#include "calendar_fixture.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using testing::entriesOf;
using testing::memberOf;

// Runs the helper as a separate process on real calendar folders and compares what it prints with
// what other programs see in the same files. The Peers tests go both ways: the helper writes an
// event that khal and a Python script read back, then khal creates one that the helper lists. The
// Permissions tests first set the modes of folders and files as root, then send requests under
// another user id and check the answer, the exit status and the files left behind. Both fixtures
// skip their tests when a program or right they need is absent.
constexpr const char* kHelper = VONDREL_VONDRELCALENDARHELPER_PATH;
constexpr const char* kKhal = "/usr/bin/khal";
constexpr const char* kPython = "/usr/bin/python3";

class Peers : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so neither the config nor
  // the work folder is needed on a machine without these programs.
  void SetUp() override {
    if (!fs::exists(kKhal) || !fs::exists(kPython)) GTEST_SKIP() << "khal or Debian's python3 is not installed";
    fs::create_directories(folders_.root() / "work");
    // The config and the khal.db it names both lie in the test's own folder, so khal keeps its
    // cache there. The temporary stream closes at the end of the statement, so the file is
    // complete before khal reads it.
    config_ = folders_.dir() / "khal.conf";
    std::ofstream(config_) << "[calendars]\n[[work]]\npath = " << (folders_.root() / "work").string()
                           << "\ntype = calendar\n[sqlite]\npath = " << (folders_.dir() / "khal.db").string()
                           << "\n[locale]\nlocal_timezone = Europe/Berlin\ndefault_timezone = Europe/Berlin\n"
                              "timeformat = %H:%M\ndateformat = %Y-%m-%d\nlongdateformat = %Y-%m-%d\n"
                              "datetimeformat = %Y-%m-%d %H:%M\nlongdatetimeformat = %Y-%m-%d %H:%M\n";
  }

  // Puts the program and its config option in front of the caller's arguments, so tests pass just
  // the subcommand and what follows it. The environment is that of the calendar folders, as for
  // the helper.
  testing::ProcessResult khal(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {kKhal, "-c", config_.string()});
    testing::ProcessOptions options;
    options.environment = folders_.environment();
    return testing::runProcess(arguments, options);
  }

  testing::CalendarFolders folders_;
  fs::path config_;
};

TEST_F(Peers, KhalAndIcalendarReadWhatTheHelperWrites) {
  const auto written = folders_.helper(
      R"({"command":"upsertTodo","calendarId":"work","todoId":"todo/7","title":"Steuer / Erklärung","start":"2025-03-14T08:30:00+01:00","end":"2025-03-14T09:15:00+01:00","alarmMinutes":15})",
      kHelper);
  ASSERT_EQ(written.exitStatus, 0) << written.out;
  // The returned event id is also the file name without .ics, which the Python check below relies
  // on to open the file.
  const std::string id = memberOf(written.out, "eventId");

  // khal prints in the zone of its config. The 08:30+01:00 start must therefore come back as
  // 08:30, although the file holds it as 07:30 UTC.
  const auto listed = khal({"list", "--format", "{title}|{start}|{end}|{url}|{description}", "--day-format", "",
                            "2025-03-14", "2025-03-15"});
  EXPECT_EQ(listed.exitStatus, 0) << listed.err;
  EXPECT_NE(listed.out.find("Steuer / Erklärung|2025-03-14 08:30|2025-03-14 09:15|vondrel-notes://todo/todo/7|Vondrel Notes ToDo"),
            std::string::npos)
      << listed.out << listed.err;

  // Prints one line for each event and one for each alarm inside it. Reading the file as bytes
  // leaves the decoding of the umlaut to icalendar, and isoformat shows the UTC offset that was
  // really stored.
  const std::string script =
      "import sys, icalendar\n"
      "cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
      "for e in cal.walk('VEVENT'):\n"
      "    print(e['UID'], e['SUMMARY'], e.decoded('DTSTART').isoformat(), e.decoded('DTEND').isoformat(),\n"
      "          e['URL'], e['DESCRIPTION'], sep='|')\n"
      "    for a in e.walk('VALARM'):\n"
      "        print(a['ACTION'], a.decoded('TRIGGER'), sep='|')\n";
  const auto parsed = testing::runProcess({kPython, "-c", script, (folders_.root() / "work" / (id + ".ics")).string()});
  EXPECT_EQ(parsed.exitStatus, 0) << parsed.err;
  // The whole output is compared, so a second event or alarm would fail too. Python writes a
  // negative timedelta as whole days plus a positive rest: 15 minutes before the start is -1 day
  // plus 23:45:00.
  EXPECT_EQ(parsed.out, id + "|Steuer / Erklärung|2025-03-14T07:30:00+00:00|2025-03-14T08:15:00+00:00|"
                             "vondrel-notes://todo/todo/7|Vondrel Notes ToDo\nDISPLAY|-1 day, 23:45:00\n");
}

TEST_F(Peers, TheHelperListsAnEventThatKhalCreated) {
  // khal takes these times as Berlin local time, one hour ahead of UTC in mid-March, so 10:00 to
  // 11:30 must be listed as 09:00Z to 10:30Z.
  const auto created = khal({"new", "-a", "work", "2025-03-14", "10:00", "11:30", "Aus khal"});
  ASSERT_EQ(created.exitStatus, 0) << created.out << created.err;
  const auto listed = folders_.helper(
      R"({"command":"events","start":"2025-03-14T00:00:00Z","end":"2025-03-15T00:00:00Z","calendarIds":["work"]})", kHelper);
  EXPECT_EQ(listed.exitStatus, 0);
  // The search starts after the id member, because khal picks the event's identifier itself and
  // the test can't know it.
  EXPECT_NE(listed.out.find(R"("calendarId":"work","title":"Aus khal","start":"2025-03-14T09:00:00Z","end":"2025-03-14T10:30:00Z","allDay":false})"),
            std::string::npos)
      << listed.out;
}

// Root passes every permission check, so these run the helper as "nobody".
class Permissions : public ::testing::Test {
 protected:
  // Root is needed both to switch to another user id and to look into folders whose mode shuts
  // everyone else out.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as an unprivileged user";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";
    // The unprivileged user must reach the copied helper and the calendar folders.
    fs::permissions(folders_.dir().path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
    // The copy lies in the folder just opened to others, so running it doesn't depend on the
    // permissions of the build tree.
    helper_ = folders_.dir() / "VondrelCalendarHelper";
    fs::copy_file(kHelper, helper_);
  }

  // Changes user and group to 65534 and drops the supplementary groups, which could otherwise
  // still grant access. setpriv then becomes the helper, so the exit status and output are the
  // helper's own. The request goes in on standard input.
  testing::ProcessResult asNobody(const std::string& request) {
    testing::ProcessOptions options;
    options.input = request;
    options.environment = folders_.environment();
    return testing::runProcess(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", helper_.string()}, options);
  }

  testing::CalendarFolders folders_;
  fs::path helper_;
};

// A denied state is a normal answer with exit status 0 for status and requestAccess, but an error
// with status 1 for calendars, which can't do its work without access.
TEST_F(Permissions, ARootThatCannotBeReadIsDenied) {
  fs::create_directories(folders_.root() / "work");
  fs::permissions(folders_.root(), fs::perms::none);
  EXPECT_EQ(asNobody(R"({"command":"status"})").out, "{\"status\":\"denied\"}\n");
  const auto refused = asNobody(R"({"command":"requestAccess"})");
  EXPECT_EQ(refused.exitStatus, 0);
  EXPECT_EQ(refused.out, "{\"status\":\"denied\"}\n");
  const auto calendars = asNobody(R"({"command":"calendars"})");
  EXPECT_EQ(calendars.exitStatus, 1);
  EXPECT_EQ(calendars.out, "{\"error\":\"Kein Zugriff auf den Kalender.\"}\n");
  EXPECT_EQ(calendars.err, "");
  // The test itself runs as root and can look inside the folder with no permissions. Asking for
  // access must not have created a calendar there.
  EXPECT_FALSE(fs::exists(folders_.root() / "private"));
}

TEST_F(Permissions, AFolderThatCannotBeWrittenIsAReadOnlyCalendar) {
  folders_.write("fixed/e.ics", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:e\nDTSTART:20250314T080000Z\nEND:VEVENT\nEND:VCALENDAR\n");
  // The modes are set after the file is written. Root owns both, so the helper's user falls under
  // the rights for others: read and enter the folder, read the file, write neither.
  fs::permissions(folders_.root() / "fixed", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(folders_.root() / "fixed" / "e.ics", fs::perms::owner_read | fs::perms::others_read);
  EXPECT_EQ(asNobody(R"({"command":"calendars"})").out,
            R"([{"id":"fixed","title":"fixed","color":"#8b5cf6","writable":false}])"
            "\n");
  const auto upsert = asNobody(R"({"command":"upsertTodo","calendarId":"fixed","title":"T","start":"2025-03-14T08:00:00Z"})");
  EXPECT_EQ(upsert.exitStatus, 1);
  EXPECT_EQ(upsert.out, "{\"error\":\"Der ausgewählte Kalender ist nicht verfügbar.\"}\n");
  const auto removed = asNobody(R"({"command":"removeEvent","eventId":"e"})");
  EXPECT_EQ(removed.exitStatus, 1);
  EXPECT_EQ(removed.out, "{\"error\":\"Der Kalender ist schreibgeschützt.\"}\n");
  EXPECT_TRUE(fs::exists(folders_.root() / "fixed" / "e.ics"));
}

// Listing may leave out a folder it can't read, but a lookup by id may not: the event could be in
// the locked folder. Treating it as absent would report a removal that never happened or create a
// duplicate.
TEST_F(Permissions, ACalendarThatCannotBeListedIsNeverTakenForOneWithoutTheEvent) {
  folders_.write("open/e.ics", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:e\nDTSTART:20250314T080000Z\nEND:VEVENT\nEND:VCALENDAR\n");
  // Everyone may write here, so a wrongly created event would succeed and show up in the last
  // check.
  fs::permissions(folders_.root() / "open", fs::perms::all);
  fs::create_directories(folders_.root() / "locked");
  fs::permissions(folders_.root() / "locked", fs::perms::none);
  const auto listed = asNobody(R"({"command":"events","start":"2025-03-14T00:00:00Z","end":"2025-03-15T00:00:00Z"})");
  EXPECT_EQ(listed.exitStatus, 0);
  EXPECT_NE(listed.out.find(R"("id":"e")"), std::string::npos) << listed.out;
  const std::string unreadable = "{\"error\":\"Ein Termin des Kalenders konnte nicht gelesen werden.\"}\n";
  EXPECT_EQ(asNobody(R"({"command":"removeEvent","eventId":"elsewhere"})").out, unreadable);
  EXPECT_EQ(asNobody(R"({"command":"upsertTodo","calendarId":"open","eventId":"elsewhere","title":"T","start":"2025-03-14T08:00:00Z"})").out,
            unreadable);
  // The refused upsert must leave no new event and no temporary file behind.
  EXPECT_EQ(entriesOf(folders_.root() / "open"), std::vector<std::string>{"e.ics"});
}

}  // namespace
}  // namespace vondrel
