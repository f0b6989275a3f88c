// The helper as a process over calendar folders in vdir layout.
#include <gtest/gtest.h>

#include <regex>

#include "calendar_fixture.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using testing::entriesOf;
using testing::memberOf;

constexpr const char* kHelper = VONDREL_VONDRELCALENDARHELPER_PATH;

const std::string kRange = R"("start":"2025-03-01T00:00:00Z","end":"2025-04-01T00:00:00Z")";

std::string upsert(const std::string& members) {
  return R"({"command":"upsertTodo","title":"Einkauf","start":"2025-03-14T08:00:00Z",)" + members + "}";
}

class VdirHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_.write("work/displayname", "Arbeit\n", false);
    folders_.write("work/color", "#7F3FFF", false);
    folders_.write("home/color", "not a colour", false);
    fs::create_directories(folders_.root() / ".hidden");
  }

  testing::ProcessResult run(const std::string& request) {
    auto result = folders_.helper(request, kHelper);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.ends_with('\n') && result.out.find('\n') == result.out.size() - 1) << result.out;
    return result;
  }
  std::string events(const std::string& extra = "") {
    return run(R"({"command":"events",)" + kRange + extra + "}").out;
  }

  testing::CalendarFolders folders_;
};

TEST_F(VdirHelper, CalendarsAreTheRootsSubfoldersWithTitleAndColour) {
  const auto result = run(R"({"command":"calendars"})");
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out,
            R"([{"id":"home","title":"home","color":"#8b5cf6","writable":true},)"
            R"({"id":"work","title":"Arbeit","color":"#7F3FFF","writable":true}])"
            "\n");
  EXPECT_EQ(run(R"({"command":"status"})").out, "{\"status\":\"authorized\"}\n");
}

TEST_F(VdirHelper, UpsertCreatesUpdatesAndMovesOneFile) {
  const auto created = run(upsert(R"("calendarId":"work","todoId":"todo-1","alarmMinutes":15)"));
  ASSERT_EQ(created.exitStatus, 0) << created.out;
  const std::string id = memberOf(created.out, "eventId");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"))) << id;
  EXPECT_EQ(entriesOf(folders_.root() / "work"), (std::vector<std::string>{id + ".ics", "color", "displayname"}));
  const std::string text = folders_.read("work/" + id + ".ics");
  for (const std::string& line : std::vector<std::string>{"UID:" + id, "SUMMARY:Einkauf", "DTSTART:20250314T080000Z", "DTEND:20250314T083000Z",
                                 "URL:vondrel-notes://todo/todo-1", "DESCRIPTION:Vondrel Notes ToDo", "TRIGGER:-PT15M",
                                 "SEQUENCE:0"}) {
    EXPECT_NE(text.find(line + "\r\n"), std::string::npos) << line << "\n" << text;
  }

  // Rewriting keeps the file and counts the sequence; the alarm is replaced, never added.
  const auto updated = run(upsert(R"("calendarId":"work","eventId":")" + id + R"(","end":"2025-03-14T10:00:00+01:00")"));
  EXPECT_EQ(memberOf(updated.out, "eventId"), id);
  const std::string rewritten = folders_.read("work/" + id + ".ics");
  EXPECT_NE(rewritten.find("SEQUENCE:1\r\n"), std::string::npos);
  EXPECT_NE(rewritten.find("DTEND:20250314T090000Z\r\n"), std::string::npos);
  EXPECT_EQ(rewritten.find("URL:"), std::string::npos);
  EXPECT_EQ(rewritten.find("BEGIN:VALARM"), rewritten.rfind("BEGIN:VALARM"));
  EXPECT_NE(rewritten.find("TRIGGER:PT0S\r\n"), std::string::npos) << rewritten;

  // Without its to-do link the event is listed like any other.
  EXPECT_EQ(events(),
            R"([{"id":")" + id + R"(","calendarId":"work","title":"Einkauf","start":"2025-03-14T08:00:00Z","end":"2025-03-14T09:00:00Z","allDay":false}])"
            "\n");

  const auto moved = run(upsert(R"("calendarId":"home","eventId":")" + id + R"(","alarmMinutes":-5)"));
  EXPECT_EQ(memberOf(moved.out, "eventId"), id);
  EXPECT_EQ(entriesOf(folders_.root() / "work"), (std::vector<std::string>{"color", "displayname"}));
  EXPECT_EQ(entriesOf(folders_.root() / "home"), (std::vector<std::string>{id + ".ics", "color"}));
  EXPECT_NE(folders_.read("home/" + id + ".ics").find("TRIGGER:PT0S\r\n"), std::string::npos);
}

TEST_F(VdirHelper, RewritingAForeignFileKeepsItsNameAndUnknownProperties) {
  folders_.write("work/khal-made.ics", R"(BEGIN:VCALENDAR
VERSION:2.0
PRODID:-//Someone//Else//EN
BEGIN:VEVENT
UID:foreign@example.org
DTSTAMP:20240101T000000Z
SEQUENCE:4
DTSTART;TZID=Europe/Berlin:20250314T090000
DTEND;TZID=Europe/Berlin:20250314T100000
SUMMARY:Alt
LOCATION:Büro 3
X-SOMETHING;X-PARAM=1:kept
BEGIN:VALARM
ACTION:AUDIO
TRIGGER:-PT1H
END:VALARM
BEGIN:VALARM
ACTION:DISPLAY
DESCRIPTION:x
TRIGGER:-PT2H
END:VALARM
END:VEVENT
END:VCALENDAR
)");
  const auto result = run(upsert(R"("calendarId":"work","eventId":"foreign@example.org","todoId":"t","alarmMinutes":30)"));
  EXPECT_EQ(memberOf(result.out, "eventId"), "foreign@example.org");
  EXPECT_EQ(entriesOf(folders_.root() / "work"), (std::vector<std::string>{"color", "displayname", "khal-made.ics"}));
  const std::string text = folders_.read("work/khal-made.ics");
  for (const std::string line : {"LOCATION:Büro 3", "X-SOMETHING;X-PARAM=1:kept", "SEQUENCE:5", "SUMMARY:Einkauf",
                                 "DTSTART:20250314T080000Z", "TRIGGER:-PT30M"}) {
    EXPECT_NE(text.find(line + "\r\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("20240101T000000Z"), std::string::npos);
  EXPECT_EQ(text.find("TRIGGER:-PT1H"), std::string::npos);
  EXPECT_EQ(text.find("BEGIN:VALARM"), text.rfind("BEGIN:VALARM"));
}

TEST_F(VdirHelper, UnknownOrPathLikeEventIdsNeverTouchOtherFiles) {
  folders_.write("x.ics", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:x\nDTSTART:20250314T080000Z\nEND:VEVENT\nEND:VCALENDAR\n");
  folders_.write("work/x", "not an event");
  const std::string before = folders_.read("x.ics");
  for (const std::string id : {"../x", "../x.ics", "x", "/etc/passwd", "gone"}) {
    SCOPED_TRACE(id);
    const auto created = run(upsert(R"("calendarId":"work","eventId":")" + id + "\""));
    EXPECT_EQ(created.exitStatus, 0);
    const std::string newId = memberOf(created.out, "eventId");
    EXPECT_NE(newId, id);
    EXPECT_TRUE(fs::exists(folders_.root() / "work" / (newId + ".ics")));
    EXPECT_EQ(run(R"({"command":"removeEvent","eventId":")" + id + "\"}").out, "{\"removed\":true}\n");
  }
  EXPECT_EQ(folders_.read("x.ics"), before);
  EXPECT_EQ(folders_.read("work/x"), "not an event");
}

TEST_F(VdirHelper, AnEventWhoseRewriteWouldNotReadBackIsLeftAlone) {
  // A bare carriage return inside the UID is read as part of it but would not survive a rewrite,
  // which would turn the user's event into another one.
  const std::string original =
      "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:odd\rid\nDTSTART:20250314T080000Z\nEND:VEVENT\nEND:VCALENDAR\n";
  folders_.write("work/odd.ics", original, false);
  const auto updated = run(upsert(R"("calendarId":"work","eventId":"odd\rid")"));
  EXPECT_EQ(updated.exitStatus, 1) << updated.out;
  EXPECT_EQ(updated.out, "{\"error\":\"Der Termin konnte nicht gespeichert werden.\"}\n");
  EXPECT_EQ(folders_.read("work/odd.ics"), original);
}

TEST_F(VdirHelper, RemoveTwiceAnswersTrueBothTimes) {
  const std::string id = memberOf(run(upsert(R"("calendarId":"home")")).out, "eventId");
  ASSERT_TRUE(fs::exists(folders_.root() / "home" / (id + ".ics")));
  for (int i = 0; i < 2; ++i) {
    const auto removed = run(R"({"command":"removeEvent","eventId":")" + id + "\"}");
    EXPECT_EQ(removed.exitStatus, 0);
    EXPECT_EQ(removed.out, "{\"removed\":true}\n");
  }
  EXPECT_EQ(entriesOf(folders_.root() / "home"), std::vector<std::string>{"color"});
}

TEST_F(VdirHelper, EventsLeaveOutToDosAndFilterCalendars) {
  run(upsert(R"("calendarId":"work","todoId":"todo-1")"));
  folders_.write("home/link.ics", R"(BEGIN:VCALENDAR
BEGIN:VEVENT
UID:link
DTSTART:20250314T120000Z
DTEND:20250314T130000Z
SUMMARY:Mit Link
URL:https://example.org/a/b
END:VEVENT
END:VCALENDAR
)");
  const std::string home =
      R"({"id":"link","calendarId":"home","title":"Mit Link","start":"2025-03-14T12:00:00Z","end":"2025-03-14T13:00:00Z","allDay":false})";
  EXPECT_EQ(events(), "[" + home + "]\n");
  EXPECT_EQ(events(R"(,"calendarIds":[])"), "[" + home + "]\n");
  EXPECT_EQ(events(R"(,"calendarIds":["home"])"), "[" + home + "]\n");
  EXPECT_EQ(events(R"(,"calendarIds":["work"])"), "[]\n");
  EXPECT_EQ(events(R"(,"calendarIds":["nope"])"), "[]\n");
}

TEST_F(VdirHelper, AllDayRecurringZonedAndBrokenFiles) {
  folders_.write("home/allday.ics", R"(BEGIN:VCALENDAR
BEGIN:VEVENT
UID:allday
DTSTART;VALUE=DATE:20250320
DTEND;VALUE=DATE:20250322
SUMMARY:Urlaub
END:VEVENT
END:VCALENDAR
)");
  folders_.write("home/weekly.ics", R"(BEGIN:VCALENDAR
BEGIN:VEVENT
UID:weekly
DTSTART;TZID=Europe/Berlin:20250303T090000
DTEND;TZID=Europe/Berlin:20250303T100000
RRULE:FREQ=WEEKLY;COUNT=5
EXDATE;TZID=Europe/Berlin:20250310T090000
SUMMARY:Jour fixe
END:VEVENT
BEGIN:VEVENT
UID:weekly
RECURRENCE-ID;TZID=Europe/Berlin:20250317T090000
DTSTART;TZID=Europe/Berlin:20250317T140000
DTEND;TZID=Europe/Berlin:20250317T150000
SUMMARY:Jour fixe verschoben
END:VEVENT
END:VCALENDAR
)");
  // A TZID without a VTIMEZONE resolves by its IANA name; one the system does not know uses the
  // file's own VTIMEZONE.
  folders_.write("work/newyork.ics", R"(BEGIN:VCALENDAR
BEGIN:VEVENT
UID:newyork
DTSTART;TZID=America/New_York:20250312T090000
DTEND;TZID=America/New_York:20250312T093000
SUMMARY:New York
END:VEVENT
END:VCALENDAR
)");
  folders_.write("work/custom.ics", R"(BEGIN:VCALENDAR
BEGIN:VTIMEZONE
TZID:Eigene Zone
BEGIN:STANDARD
DTSTART:19700101T000000
TZOFFSETFROM:+0300
TZOFFSETTO:+0300
END:STANDARD
END:VTIMEZONE
BEGIN:VEVENT
UID:custom
DTSTART;TZID=Eigene Zone:20250313T090000
DTEND;TZID=Eigene Zone:20250313T100000
SUMMARY:Eigene
END:VEVENT
END:VCALENDAR
)");
  folders_.write("work/broken.ics", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:broken\nSUMMARY:no start\nEND:VEVENT\n");
  folders_.write("work/garbage.ics", "\x01\x02 this is not iCalendar at all");
  folders_.write("work/.hidden.ics", "BEGIN:VEVENT\nUID:h\nDTSTART:20250314T080000Z\nEND:VEVENT\n");
  folders_.write("work/temp.ics.tmp", "BEGIN:VEVENT\nUID:t\nDTSTART:20250314T080000Z\nEND:VEVENT\n");

  const auto result = run(R"({"command":"events",)" + kRange + "}");
  EXPECT_EQ(result.exitStatus, 0);
  const std::string weekly = R"({"id":"weekly","calendarId":"home","title":)";
  EXPECT_EQ(result.out,
            "[" + weekly + R"("Jour fixe","start":"2025-03-03T08:00:00Z","end":"2025-03-03T09:00:00Z","allDay":false},)" +
                R"({"id":"newyork","calendarId":"work","title":"New York","start":"2025-03-12T13:00:00Z","end":"2025-03-12T13:30:00Z","allDay":false},)" +
                R"({"id":"custom","calendarId":"work","title":"Eigene","start":"2025-03-13T06:00:00Z","end":"2025-03-13T07:00:00Z","allDay":false},)" +
                weekly + R"("Jour fixe verschoben","start":"2025-03-17T13:00:00Z","end":"2025-03-17T14:00:00Z","allDay":false},)" +
                R"({"id":"allday","calendarId":"home","title":"Urlaub","start":"2025-03-19T23:00:00Z","end":"2025-03-21T23:00:00Z","allDay":true},)" +
                weekly + R"("Jour fixe","start":"2025-03-24T08:00:00Z","end":"2025-03-24T09:00:00Z","allDay":false},)" +
                weekly + R"("Jour fixe","start":"2025-03-31T07:00:00Z","end":"2025-03-31T08:00:00Z","allDay":false}])" +
                "\n");
}

TEST_F(VdirHelper, RecurringEventsAreNeverChangedOrRemovedWhole) {
  const std::string series = R"(BEGIN:VCALENDAR
BEGIN:VEVENT
UID:series
DTSTART:20250303T090000Z
DTEND:20250303T100000Z
RRULE:FREQ=DAILY
SUMMARY:Serie
END:VEVENT
END:VCALENDAR
)";
  folders_.write("work/series.ics", series);
  const std::string before = folders_.read("work/series.ics");
  const auto changed = run(upsert(R"("calendarId":"work","eventId":"series")"));
  EXPECT_EQ(changed.exitStatus, 1);
  EXPECT_EQ(changed.out, "{\"error\":\"Wiederkehrende Termine können hier nicht geändert werden.\"}\n");
  const auto removed = run(R"({"command":"removeEvent","eventId":"series"})");
  EXPECT_EQ(removed.exitStatus, 1);
  EXPECT_EQ(removed.out, "{\"error\":\"Wiederkehrende Termine können hier nicht entfernt werden.\"}\n");
  EXPECT_EQ(folders_.read("work/series.ics"), before);
  EXPECT_EQ(entriesOf(folders_.root() / "work"), (std::vector<std::string>{"color", "displayname", "series.ics"}));
}

TEST_F(VdirHelper, FirstCalendarAndFirstUidInRootOrderWin) {
  const auto second = folders_.dir() / "second";
  fs::create_directories(second / "work");
  fs::create_directories(second / "extra");
  folders_.environment().emplace_back("VONDREL_CALENDAR_ROOTS", folders_.root().string() + "::" + second.string());
  const std::string event = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:same\nDTSTART:20250314T080000Z\nDTEND:20250314T090000Z\nSUMMARY:";
  folders_.write("home/a.ics", event + "Erstes\nEND:VEVENT\nEND:VCALENDAR\n");
  folders_.write("work/b.ics", event + "Zweites\nEND:VEVENT\nEND:VCALENDAR\n");
  EXPECT_EQ(run(R"({"command":"calendars"})").out,
            R"([{"id":"home","title":"home","color":"#8b5cf6","writable":true},)"
            R"({"id":"work","title":"Arbeit","color":"#7F3FFF","writable":true},)"
            R"({"id":"extra","title":"extra","color":"#8b5cf6","writable":true}])"
            "\n");
  EXPECT_EQ(events(), R"([{"id":"same","calendarId":"home","title":"Erstes","start":"2025-03-14T08:00:00Z","end":"2025-03-14T09:00:00Z","allDay":false}])"
                      "\n");
}

TEST_F(VdirHelper, RequestAccessCreatesTheDefaultCalendarWhenThereIsNone) {
  const auto missing = folders_.dir() / "fresh" / "calendars";
  folders_.environment().emplace_back("VONDREL_CALENDAR_ROOTS", missing.string());
  EXPECT_EQ(run(R"({"command":"status"})").out, "{\"status\":\"notDetermined\"}\n");
  EXPECT_EQ(run(R"({"command":"calendars"})").out, "{\"error\":\"Kein Zugriff auf den Kalender.\"}\n");
  EXPECT_EQ(run(R"({"command":"requestAccess"})").out, "{\"status\":\"authorized\"}\n");
  EXPECT_EQ(run(R"({"command":"status"})").out, "{\"status\":\"authorized\"}\n");
  EXPECT_EQ(run(R"({"command":"calendars"})").out,
            R"([{"id":"private","title":"Kalender","color":"#8b5cf6","writable":true}])"
            "\n");
  EXPECT_EQ(run(R"({"command":"requestAccess"})").out, "{\"status\":\"authorized\"}\n");
}

TEST_F(VdirHelper, WithoutTheVariableTheKhalConfigurationThenTheDataFolderAreUsed) {
  folders_.environment().emplace_back("VONDREL_CALENDAR_ROOTS", "");
  // No source at all: nothing is determined, and access creates the calendar in the data folder.
  EXPECT_EQ(run(R"({"command":"status"})").out, "{\"status\":\"notDetermined\"}\n");
  EXPECT_EQ(run(R"({"command":"requestAccess"})").out, "{\"status\":\"authorized\"}\n");
  const auto data = folders_.dir() / "data" / "khal" / "calendars";
  EXPECT_EQ(files::readFile(data / "private" / "displayname").value_or(""), "Kalender");
  EXPECT_EQ(run(R"({"command":"calendars"})").out,
            R"([{"id":"private","title":"Kalender","color":"#8b5cf6","writable":true}])"
            "\n");

  // A khal configuration wins over the data folder: globbed paths, plain paths, read-only flags.
  fs::create_directories(folders_.dir() / "config" / "khal");
  std::ofstream(folders_.dir() / "config" / "khal" / "config")
      << "[calendars]\n[[all]]\npath = " << folders_.root().string() << "/*\ntype = discover\n"
      << "[[fixed]]\n  path = '" << (folders_.dir() / "fixed").string() << "'  # a comment\n  readonly = True\n"
      << "[locale]\npath = /ignored\n";
  fs::create_directories(folders_.dir() / "fixed");
  EXPECT_EQ(run(R"({"command":"calendars"})").out,
            R"([{"id":"home","title":"home","color":"#8b5cf6","writable":true},)"
            R"({"id":"work","title":"Arbeit","color":"#7F3FFF","writable":true},)"
            R"({"id":"fixed","title":"fixed","color":"#8b5cf6","writable":false}])"
            "\n");
  const auto refused = run(upsert(R"("calendarId":"fixed")"));
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.out, "{\"error\":\"Der ausgewählte Kalender ist nicht verfügbar.\"}\n");
  EXPECT_TRUE(entriesOf(folders_.dir() / "fixed").empty());
}

}  // namespace
}  // namespace vondrel
