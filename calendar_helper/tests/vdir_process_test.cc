// The helper as a process over calendar folders in vdir layout.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "calendar_fixture.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using testing::entriesOf;
using testing::memberOf;

// The macro isn't defined here, so the build has to supply it as the path of the built helper.
// run() and the concurrent test both pass this path on to folders_.helper().
constexpr const char* kHelper = VONDREL_VONDRELCALENDARHELPER_PATH;

// These are bare JSON members without braces, so that they can be spliced in after the command
// member. The window is March 2025 in UTC with its end on April 1 at 00:00Z. Counts such as 30
// daily or 9 weekly occurrences further down depend on exactly this month.
const std::string kRange = R"("start":"2025-03-01T00:00:00Z","end":"2025-04-01T00:00:00Z")";

// Title and start are fixed, and the literal already ends in a comma. The caller therefore passes
// at least one member, without a leading comma. For example, "calendarId":"work" gives a complete
// object, while an empty string would leave a trailing comma and invalid JSON. Tests that need
// another title or start write their request by hand.
std::string upsert(const std::string& members) {
  return R"({"command":"upsertTodo","title":"Einkauf","start":"2025-03-14T08:00:00Z",)" + members + "}";
}

// Googletest builds a new fixture object for each test, so a test starts from the two calendars
// made in SetUp and can change files and environment freely. A request goes through run(), which
// checks the form of the reply, and the tests then compare the reply and the files left on disk.
class VdirHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing line break is part of the check: the calendar list has to show the title as
    // Arbeit without it.
    folders_.write("work/displayname", "Arbeit\n", false);
    folders_.write("work/color", "#7F3FFF", false);
    // An unusable colour and no displayname, so home stands for the fallbacks: the folder name as
    // title and #8b5cf6 as colour.
    folders_.write("home/color", "not a colour", false);
    // A folder whose name starts with a dot must not count as a calendar. The exact comparisons of
    // the calendar list would fail if it showed up.
    fs::create_directories(folders_.root() / ".hidden");
  }

  // Holds the rules that apply to a refused request as much as to a successful one: nothing on
  // stderr and exactly one line on stdout. The exit status is left to the caller, since refusals
  // are expected to end with 1. EXPECT is used because an ASSERT can't return from a function that
  // has a result.
  testing::ProcessResult run(const std::string& request) {
    auto result = folders_.helper(request, kHelper);
    EXPECT_EQ(result.err, "");
    // The first line break has to be the last character, which rules out both a missing line end
    // and a second line.
    EXPECT_TRUE(result.out.ends_with('\n') && result.out.find('\n') == result.out.size() - 1) << result.out;
    return result;
  }
  // The extra text is placed right before the closing brace, so it has to bring its own leading
  // comma, as in ,"calendarIds":["home"]. The exit status is dropped here; a test that needs it
  // calls run() itself.
  std::string events(const std::string& extra = "") {
    return run(R"({"command":"events",)" + kRange + extra + "}").out;
  }

  // Shared by the whole test: files written and environment entries added through it apply to the
  // helper runs that follow.
  testing::CalendarFolders folders_;
};

TEST_F(VdirHelper, CalendarsAreTheRootsSubfoldersWithTitleAndColour) {
  const auto result = run(R"({"command":"calendars"})");
  EXPECT_EQ(result.exitStatus, 0);
  // The order is by folder name, not by creation: work was written first, yet home is listed
  // first.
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
  // The pattern is an upper-case version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"))) << id;
  // The event's ID is also its file name, and the exact list shows that no temporary or lock file
  // stays behind in the calendar folder.
  EXPECT_EQ(entriesOf(folders_.root() / "work"), (std::vector<std::string>{id + ".ics", "color", "displayname"}));
  const std::string text = folders_.read("work/" + id + ".ics");
  // The request gave no end, so 08:00 becomes an end of 08:30. The 15 alarm minutes become -PT15M,
  // and a new event starts at sequence 0.
  for (const std::string& line : std::vector<std::string>{"UID:" + id, "SUMMARY:Einkauf", "DTSTART:20250314T080000Z", "DTEND:20250314T083000Z",
                                 "URL:vondrel-notes://todo/todo-1", "DESCRIPTION:Vondrel Notes ToDo", "TRIGGER:-PT15M",
                                 "SEQUENCE:0"}) {
    // Searching with the CRLF attached also proves that the value ends there and that the file
    // uses iCalendar line ends.
    EXPECT_NE(text.find(line + "\r\n"), std::string::npos) << line << "\n" << text;
  }

  // Rewriting keeps the file and counts the sequence; the alarm is replaced, never added.
  const auto updated = run(upsert(R"("calendarId":"work","eventId":")" + id + R"(","end":"2025-03-14T10:00:00+01:00")"));
  EXPECT_EQ(memberOf(updated.out, "eventId"), id);
  const std::string rewritten = folders_.read("work/" + id + ".ics");
  EXPECT_NE(rewritten.find("SEQUENCE:1\r\n"), std::string::npos);
  // The requested end carries an offset: 10:00 at +01:00 is stored as 09:00 UTC.
  EXPECT_NE(rewritten.find("DTEND:20250314T090000Z\r\n"), std::string::npos);
  EXPECT_EQ(rewritten.find("URL:"), std::string::npos);
  // First and last occurrence being the same position means there's no second alarm. The
  // comparison would also hold with no alarm at all, so the trigger check that follows is needed
  // to show there is one.
  EXPECT_EQ(rewritten.find("BEGIN:VALARM"), rewritten.rfind("BEGIN:VALARM"));
  // Without alarmMinutes the alarm fires at the start of the event.
  EXPECT_NE(rewritten.find("TRIGGER:PT0S\r\n"), std::string::npos) << rewritten;

  // Without its to-do link the event is listed like any other.
  EXPECT_EQ(events(),
            R"([{"id":")" + id + R"(","calendarId":"work","title":"Einkauf","start":"2025-03-14T08:00:00Z","end":"2025-03-14T09:00:00Z","allDay":false}])"
            "\n");

  // A negative number of minutes must not turn into an alarm after the start; it ends up as PT0S,
  // like a missing value. The same request also moves the event, because it names a calendar other
  // than the one holding the file.
  const auto moved = run(upsert(R"("calendarId":"home","eventId":")" + id + R"(","alarmMinutes":-5)"));
  EXPECT_EQ(memberOf(moved.out, "eventId"), id);
  // Old and new folder are both compared in full, so a copy left in work would show up as well as
  // a missing file in home.
  EXPECT_EQ(entriesOf(folders_.root() / "work"), (std::vector<std::string>{"color", "displayname"}));
  EXPECT_EQ(entriesOf(folders_.root() / "home"), (std::vector<std::string>{id + ".ics", "color"}));
  EXPECT_NE(folders_.read("home/" + id + ".ics").find("TRIGGER:PT0S\r\n"), std::string::npos);
}

// The file differs from the helper's own in name, time zone form and alarms. Title, times, stamp
// and alarms are replaced, whereas the location and the unknown property with its parameter have
// to come through unchanged.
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
  // The event is found by the UID inside the file, which has nothing in common with the file name
  // khal-made.ics.
  const auto result = run(upsert(R"("calendarId":"work","eventId":"foreign@example.org","todoId":"t","alarmMinutes":30)"));
  EXPECT_EQ(memberOf(result.out, "eventId"), "foreign@example.org");
  EXPECT_EQ(entriesOf(folders_.root() / "work"), (std::vector<std::string>{"color", "displayname", "khal-made.ics"}));
  const std::string text = folders_.read("work/khal-made.ics");
  // The braces hold plain character pointers; declaring the loop variable as std::string converts
  // each one, which the concatenation below needs. The sequence goes from 4 to 5, and the Berlin
  // start is written back in UTC.
  for (const std::string line : {"LOCATION:Büro 3", "X-SOMETHING;X-PARAM=1:kept", "SEQUENCE:5", "SUMMARY:Einkauf",
                                 "DTSTART:20250314T080000Z", "TRIGGER:-PT30M"}) {
    EXPECT_NE(text.find(line + "\r\n"), std::string::npos) << line << "\n" << text;
  }
  // The stamp has to be renewed on a rewrite, so the old DTSTAMP value may not appear anywhere.
  EXPECT_EQ(text.find("20240101T000000Z"), std::string::npos);
  EXPECT_EQ(text.find("TRIGGER:-PT1H"), std::string::npos);
  // The file came with two alarms, one of them an audio alarm, and has to leave with the single
  // one requested.
  EXPECT_EQ(text.find("BEGIN:VALARM"), text.rfind("BEGIN:VALARM"));
}

// Three events in one file as exported calendars hold them; each block ends with its line end.
const std::string kHead = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Export//EN\r\nX-WR-CALNAME:Export\r\n";
// The unknown property with its parameter would be the first thing to change if the helper wrote
// this block anew instead of copying its text.
const std::string kFirst =
    "BEGIN:VEVENT\r\nUID:first@example.org\r\nDTSTART:20250310T080000Z\r\nDTEND:20250310T090000Z\r\n"
    "SUMMARY:Erstes\r\nX-KEPT;X-P=1:as is\r\nEND:VEVENT\r\n";
// Starts at sequence 2, so that one rewrite has to give 3.
const std::string kSecond =
    "BEGIN:VEVENT\r\nUID:second@example.org\r\nDTSTART:20250311T080000Z\r\nDTEND:20250311T090000Z\r\n"
    "SUMMARY:Zweites\r\nSEQUENCE:2\r\nEND:VEVENT\r\n";
// This block deliberately differs from the others: bare line feeds, a named time zone, an alarm
// and a folded summary. Of the two spaces that open the folded line, the first marks the fold and
// the second belongs to the text, which gives "Drittes mit Faltung". Normalising any of this would
// break the byte comparisons.
const std::string kThird =
    "BEGIN:VEVENT\nUID:third\nDTSTART;TZID=Europe/Berlin:20250312T090000\nDTEND;TZID=Europe/Berlin:20250312T100000\n"
    "SUMMARY:Drittes\n  mit Faltung\nBEGIN:VALARM\nACTION:DISPLAY\nTRIGGER:-PT5M\nEND:VALARM\nEND:VEVENT\n";
// Kept apart from the blocks so that the expected file after each step can be put together from
// the pieces that remain.
const std::string kTail = "END:VCALENDAR\r\n";

// Gives the members in the order in which the helper prints them, since replies are compared as
// text. Nothing is escaped, so the arguments may not contain quotes or backslashes.
std::string eventJson(const std::string& id, const std::string& calendar, const std::string& title,
                      const std::string& start, const std::string& end, bool allDay = false) {
  return R"({"id":")" + id + R"(","calendarId":")" + calendar + R"(","title":")" + title + R"(","start":")" + start +
         R"(","end":")" + end + R"(","allDay":)" + (allDay ? "true" : "false") + "}";
}

// The steps build on each other: each one starts from the bytes the previous one left, so they
// can't be reordered without changing the expected texts.
TEST_F(VdirHelper, EveryEventOfAFileIsListedAndChangedAloneWithTheOthersKeptByteForByte) {
  folders_.write("work/export.ics", kHead + kFirst + kSecond + kThird + kTail, false);
  const std::string first = eventJson("first@example.org", "work", "Erstes", "2025-03-10T08:00:00Z", "2025-03-10T09:00:00Z");
  const std::string third = eventJson("third", "work", "Drittes mit Faltung", "2025-03-12T08:00:00Z", "2025-03-12T09:00:00Z");
  // All three come from one file and are listed by start: March 10, 11 and 12. The third was
  // written as 09:00 in Berlin and appears as 08:00 UTC.
  EXPECT_EQ(events(), "[" + first + "," +
                          eventJson("second@example.org", "work", "Zweites", "2025-03-11T08:00:00Z", "2025-03-11T09:00:00Z") +
                          "," + third + "]\n");

  // Changing the middle event rewrites only its own text.
  const auto changed = run(upsert(R"("calendarId":"work","eventId":"second@example.org")"));
  ASSERT_EQ(changed.exitStatus, 0) << changed.out;
  const std::string afterChange = folders_.read("work/export.ics");
  const std::string before = kHead + kFirst;
  const std::string after = kThird + kTail;
  // This has to stop the test on failure: the slice below is measured by subtracting both lengths
  // from the file's length, which means something only when the untouched parts really surround
  // it.
  ASSERT_TRUE(afterChange.starts_with(before) && afterChange.ends_with(after)) << afterChange;
  const std::string rewritten = afterChange.substr(before.size(), afterChange.size() - before.size() - after.size());
  // Sequence 2 from the original block becomes 3, so the rewrite started from the existing event
  // and not from a new one.
  for (const std::string line : {"BEGIN:VEVENT", "UID:second@example.org", "SUMMARY:Einkauf", "SEQUENCE:3",
                                 "DTSTART:20250314T080000Z", "END:VEVENT"}) {
    EXPECT_NE(rewritten.find(line + "\r\n"), std::string::npos) << line << "\n" << rewritten;
  }
  // The slice begins directly with the event, so no blank line or other text was put in before it.
  EXPECT_EQ(rewritten.find("BEGIN:VEVENT"), 0u);

  // Removing the first takes out only its text; the file stays for the others.
  EXPECT_EQ(run(R"({"command":"removeEvent","eventId":"first@example.org"})").out, "{\"removed\":true}\n");
  // The rewritten block is compared as it was read earlier, which shows that removing a neighbour
  // doesn't format it again.
  EXPECT_EQ(folders_.read("work/export.ics"), kHead + rewritten + kThird + kTail);

  // Moving the last to another calendar names its new file by its UID; the rest stays as it was.
  const auto moved = run(upsert(R"("calendarId":"home","eventId":"third")"));
  ASSERT_EQ(moved.exitStatus, 0) << moved.out;
  // The source file loses just the moved block, down to the line ends of what surrounds it.
  EXPECT_EQ(folders_.read("work/export.ics"), kHead + rewritten + kTail);
  EXPECT_EQ(entriesOf(folders_.root() / "home"), (std::vector<std::string>{"color", "third.ics"}));

  // The last event of a file takes the file with it.
  EXPECT_EQ(run(R"({"command":"removeEvent","eventId":"second@example.org"})").out, "{\"removed\":true}\n");
  // With its only remaining event removed, export.ics would hold nothing but a calendar frame, so
  // the file itself has to disappear.
  EXPECT_EQ(entriesOf(folders_.root() / "work"), (std::vector<std::string>{"color", "displayname"}));
  // The move was an ordinary upsert, so the event also took over the request's title and start,
  // with the default end half an hour later.
  EXPECT_EQ(events(), "[" + eventJson("third", "home", "Einkauf", "2025-03-14T08:00:00Z", "2025-03-14T08:30:00Z") + "]\n");

  // A to-do beside the last event stays when the event goes.
  const std::string todo = "BEGIN:VTODO\r\nUID:task\r\nSUMMARY:Aufgabe\r\nEND:VTODO\r\n";
  // The to-do counts as content: after the removal no event is left, but the file stays because
  // another component is in it.
  folders_.write("work/mixed.ics", kHead + todo + kFirst + kTail, false);
  EXPECT_EQ(run(R"({"command":"removeEvent","eventId":"first@example.org"})").out, "{\"removed\":true}\n");
  EXPECT_EQ(folders_.read("work/mixed.ics"), kHead + todo + kTail);
  // And when the event moves, only the event does.
  folders_.write("work/mixed.ics", kHead + todo + kFirst + kTail, false);
  // The UID contains an @, unlike "third" above, so it isn't used as the name of the new file.
  ASSERT_EQ(run(upsert(R"("calendarId":"home","eventId":"first@example.org")")).exitStatus, 0);
  EXPECT_EQ(folders_.read("work/mixed.ics"), kHead + todo + kTail);
  int copies = 0;
  // The new name can't be predicted, so the whole folder is searched for the UID. Each file is
  // also checked for the to-do, which must not have travelled along.
  for (const auto& name : entriesOf(folders_.root() / "home")) {
    const std::string text = folders_.read("home/" + name);
    EXPECT_EQ(text.find("VTODO"), std::string::npos) << name;
    if (text.find("UID:first@example.org\r\n") != std::string::npos) {
      ++copies;
      // A UID that is no file name as khal names files gets a random one.
      EXPECT_TRUE(std::regex_match(name, std::regex("[0-9A-F-]{36}\\.ics"))) << name;
    }
  }
  // Neither lost nor doubled by the move.
  EXPECT_EQ(copies, 1);
}

TEST_F(VdirHelper, ABareEventGetsACalendarAroundItAndTextThatCannotBePlacedIsNeverRewritten) {
  // The event stands alone without a VCALENDAR around it. It can be found and updated, and the
  // rewrite adds the frame.
  folders_.write("work/bare.ics", "BEGIN:VEVENT\nUID:bare\nDTSTART:20250314T080000Z\nSUMMARY:Alt\nEND:VEVENT\n");
  ASSERT_EQ(run(upsert(R"("calendarId":"work","eventId":"bare")")).exitStatus, 0);
  const std::string text = folders_.read("work/bare.ics");
  EXPECT_TRUE(text.starts_with("BEGIN:VCALENDAR\r\n")) << text;
  EXPECT_NE(text.find("SUMMARY:Einkauf\r\n"), std::string::npos) << text;

  // A folded BEGIN line: the parser sees the event, the text offers no place to splice it.
  const std::string folded = "BEGIN:VCALENDAR\nBEGIN:VEV\n ENT\nUID:folded\nDTSTART:20250314T080000Z\nEND:VEVENT\nEND:VCALENDAR\n";
  folders_.write("work/folded.ics", folded, false);
  // Reading and writing are judged apart: the event still appears in the listing although both
  // ways of changing it are refused below.
  EXPECT_NE(events().find(R"("id":"folded")"), std::string::npos);
  for (const std::string& request : {upsert(R"("calendarId":"work","eventId":"folded")"),
                                     std::string(R"({"command":"removeEvent","eventId":"folded"})")}) {
    EXPECT_EQ(run(request).exitStatus, 1);
  }
  // A refusal has to leave the file byte for byte as it was, not merely readable.
  EXPECT_EQ(folders_.read("work/folded.ics"), folded);
}

// What decides is the form of the stored event, not the request: the requests carry times of day,
// yet the file has to keep plain dates.
TEST_F(VdirHelper, AnAllDayEventStaysAllDayThroughEveryRewrite) {
  folders_.write("home/allday.ics",
                 "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:allday\nDTSTART;VALUE=DATE:20250320\nDTEND;VALUE=DATE:20250322\n"
                 "SUMMARY:Urlaub\nEND:VEVENT\nEND:VCALENDAR\n");
  // DTEND is exclusive, so a one-day event on March 20 ends on 20250321. The start falls back to
  // its local day and a started last day counts in full: 2025-03-22T22:30Z is 23:30 on March 22 in
  // Berlin, and 2025-03-24T12:00Z is 13:00 on March 24, which gives 20250322 to 20250325. An end
  // exactly at local midnight adds no day, and a missing end or one equal to the start gives one
  // day.
  struct Case {
    std::string times;
    std::string start;
    std::string end;
  };
  // Europe/Berlin: 2025-03-19T23:00:00Z is local midnight of March 20.
  for (const auto& [times, start, end] : std::vector<Case>{
           {R"("start":"2025-03-19T23:00:00Z","end":"2025-03-21T23:00:00Z")", "20250320", "20250322"},
           {R"("start":"2025-03-20T10:00:00Z","end":"2025-03-20T11:00:00Z")", "20250320", "20250321"},
           {R"("start":"2025-03-20T10:00:00Z")", "20250320", "20250321"},
           {R"("start":"2025-03-19T23:00:00Z","end":"2025-03-19T23:00:00Z")", "20250320", "20250321"},
           {R"("start":"2025-03-22T22:30:00Z","end":"2025-03-24T12:00:00Z")", "20250322", "20250325"},
       }) {
    SCOPED_TRACE(times);
    // Written out by hand because upsert() already fixes the start that varies here. The cases
    // reuse the same event, so each one rewrites the result of the case before.
    const auto result = run(R"({"command":"upsertTodo","calendarId":"home","eventId":"allday","title":"Urlaub",)" + times + "}");
    ASSERT_EQ(result.exitStatus, 0) << result.out;
    const std::string text = folders_.read("home/allday.ics");
    EXPECT_NE(text.find("DTSTART;VALUE=DATE:" + start + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("DTEND;VALUE=DATE:" + end + "\r\n"), std::string::npos) << text;

    // Writing back what the listing reads never grows the event.
    const std::string listed = events();
    // The listing is an array with one object and a line end. Dropping the first character and the
    // last two leaves the bare object that memberOf() is given.
    const std::string listedStart = memberOf(listed.substr(1, listed.size() - 3), "start");
    const std::string listedEnd = memberOf(listed.substr(1, listed.size() - 3), "end");
    EXPECT_NE(listed.find("\"allDay\":true"), std::string::npos) << listed;
    run(R"({"command":"upsertTodo","calendarId":"home","eventId":"allday","title":"Urlaub","start":")" + listedStart +
        R"(","end":")" + listedEnd + "\"}");
    // The full listing is compared, so a day gained at either end through rounding would be
    // noticed.
    EXPECT_EQ(events(), listed);
  }
  // A timed event stays timed.
  const std::string id = memberOf(run(upsert(R"("calendarId":"home")")).out, "eventId");
  // Neither a first save nor an update may turn a timed event into dates: the start keeps its time
  // and has no VALUE=DATE.
  run(upsert(R"("calendarId":"home","eventId":")" + id + "\""));
  EXPECT_NE(folders_.read("home/" + id + ".ics").find("DTSTART:20250314T080000Z\r\n"), std::string::npos);
}

TEST_F(VdirHelper, ColourFilesAsVdirToolsWriteThem) {
  // Eight digits lose the last two, letters become upper case and surrounding blanks are dropped:
  // #7f3fffcc gives #7F3FFF. Five digits, a missing #, a letter outside the hex range and an empty
  // file all give the fallback colour.
  for (const auto& [text, colour] : std::vector<std::pair<std::string, std::string>>{
           {"#7F3FFF", "#7F3FFF"}, {"#7f3fffcc", "#7F3FFF"}, {"  #FF0000FF \n", "#FF0000"}, {"#7F3FF", "#8b5cf6"},
           {"7F3FFF", "#8b5cf6"}, {"#GG0000", "#8b5cf6"}, {"", "#8b5cf6"}}) {
    SCOPED_TRACE(text);
    folders_.write("work/color", text, false);
    const std::string calendars = run(R"({"command":"calendars"})").out;
    // The title is part of the searched text, so a bad colour may not disturb the rest of the
    // calendar's entry.
    EXPECT_NE(calendars.find(R"({"id":"work","title":"Arbeit","color":")" + colour + "\""), std::string::npos) << calendars;
  }
}

TEST_F(VdirHelper, FilesThatCannotBeReadOrCostTooMuchAreSkippedAndNeverMistakenForAbsence) {
  // A readable event in the other calendar shows that one bad file doesn't take the rest of the
  // listing with it.
  const std::string kept = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:kept\nDTSTART:20250314T080000Z\nDTEND:20250314T090000Z\nSUMMARY:Da\nEND:VEVENT\nEND:VCALENDAR\n";
  folders_.write("home/kept.ics", kept);
  const std::string listed = "[" + eventJson("kept", "home", "Da", "2025-03-14T08:00:00Z", "2025-03-14T09:00:00Z") + "]\n";
  // Left open on purpose: most cases append their own oversized part and then the closing lines.
  // The start and the daily rule would put the event into the listed month if the file were
  // accepted.
  const std::string event = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:big\nDTSTART:20250315T080000Z\nRRULE:FREQ=DAILY\n";
  std::string exdates;
  for (int i = 0; i < 50001; ++i) exdates += "EXDATE:20250316T080000Z\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  // The lambdas refer to the texts above instead of copying them. Each stream is closed before its
  // lambda returns, so the helper finds the complete file.
  for (const auto& [name, make] : std::vector<Case>{
           {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
           {"a line over 512 KiB", [&](const fs::path& path) {
              // 513 << 10 is 525,312 characters, just above the 524,288 of 512 KiB.
              std::ofstream(path) << event << "SUMMARY:" << std::string(513 << 10, 'x') << "\nEND:VEVENT\nEND:VCALENDAR\n";
            }},
           {"a folded line over 512 KiB", [&](const fs::path& path) {
              std::ofstream out(path);
              out << event << "DESCRIPTION:x";
              // No single line in the file is long: each has 61 characters. Unfolded they join to
              // 9,000 times 60, or 540,000 characters, so the length has to be measured on the
              // joined line.
              for (int i = 0; i < 9000; ++i) out << "\n " << std::string(60, 'y');
              out << "\nEND:VEVENT\nEND:VCALENDAR\n";
            }},
           {"50,001 EXDATEs", [&](const fs::path& path) { std::ofstream(path) << event << exdates << "END:VEVENT\nEND:VCALENDAR\n"; }},
           {"a time zone whose part repeats hourly from 1601", [](const fs::path& path) {
              // The event itself is small and lies in the listed month. The cost is in the zone:
              // hourly changes from 1601 to 2025 come to about 3.7 million.
              std::ofstream(path) << "BEGIN:VCALENDAR\nBEGIN:VTIMEZONE\nTZID:Custom\nBEGIN:STANDARD\n"
                                     "DTSTART:16010101T000000\nRRULE:FREQ=HOURLY\nTZOFFSETFROM:+0100\n"
                                     "TZOFFSETTO:+0100\nEND:STANDARD\nEND:VTIMEZONE\nBEGIN:VEVENT\nUID:big\n"
                                     "DTSTART;TZID=Custom:20250315T090000\nEND:VEVENT\nEND:VCALENDAR\n";
            }},
           {"over 8 MiB", [&](const fs::path& path) {
              std::ofstream out(path);
              out << event;
              // 9,216 lines of 1,024 bytes, counting the name and the line end, make 9 MiB. Each
              // line is far below the limit for one line, so it's the total size that is tested.
              for (int i = 0; i < (9 << 10); ++i) out << "X-PAD:" << std::string(1017, 'p') << "\n";
              out << "END:VEVENT\nEND:VCALENDAR\n";
            }},
       }) {
    SCOPED_TRACE(name);
    const fs::path path = folders_.root() / "work" / "big.ics";
    // The file has to exist before the first request, and a FIFO in particular would block a
    // reader that simply opened it and waited for a writer.
    make(path);
    // The listing leaves the file out without reporting an error, unlike the changes below.
    EXPECT_EQ(events(), listed);
    // The event asked for may be in the skipped file: nothing is created or answered as removed.
    for (const std::string& request : {upsert(R"("calendarId":"work","eventId":"big")"),
                                       std::string(R"({"command":"removeEvent","eventId":"big"})")}) {
      const auto refused = run(request);
      // Creating an event for an ID that wasn't found is normal elsewhere in these tests. Here it
      // would risk a second event with the same UID, so an unreadable file turns "not found" into
      // an error.
      EXPECT_EQ(refused.exitStatus, 1);
      EXPECT_EQ(refused.out, "{\"error\":\"Ein Termin des Kalenders konnte nicht gelesen werden.\"}\n");
    }
    // The refused update created no new file and the refused removal didn't delete the skipped
    // one.
    EXPECT_EQ(entriesOf(folders_.root() / "work"), (std::vector<std::string>{"big.ics", "color", "displayname"}));
    // Events that are found are changed as always.
    EXPECT_EQ(run(upsert(R"("calendarId":"home","eventId":"kept")")).exitStatus, 0);
    // The update gave this event another title and start, so the original has to be restored for
    // the next case, which compares with the same listing.
    folders_.write("home/kept.ics", kept);
    // The next case writes to the same path. Opening a FIFO left there for writing would block, as
    // nothing reads from it.
    fs::remove(path);
  }
}

// The search goes on one character after each hit. The markers counted here can't overlap
// themselves, so each occurrence counts once.
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The series begin up to 45 years before the listed month, so the test shows both that the right
// occurrences are reached and that the reply has an upper limit.
TEST_F(VdirHelper, SeriesFarFromTheirStartAreExactAndEveryReplyIsBounded) {
  folders_.write("home/old.ics", R"(BEGIN:VCALENDAR
BEGIN:VEVENT
UID:daily
DTSTART:19900101T080000Z
DTEND:19900101T083000Z
RRULE:FREQ=DAILY
EXDATE:20250305T080000Z
END:VEVENT
BEGIN:VEVENT
UID:weekly
DTSTART;TZID=Europe/Berlin:20000103T090000
DTEND;TZID=Europe/Berlin:20000103T100000
RRULE:FREQ=WEEKLY;BYDAY=MO,TH
END:VEVENT
BEGIN:VEVENT
UID:birthday
DTSTART;VALUE=DATE:19800314
RRULE:FREQ=YEARLY
END:VEVENT
END:VCALENDAR
)");
  const std::string listed = events();
  // March has 31 days and the EXDATE takes out the 5th, which leaves 30.
  EXPECT_EQ(countOf(listed, R"("id":"daily")"), 30u);
  EXPECT_EQ(listed.find(R"("start":"2025-03-05T08:00:00Z")"), std::string::npos);
  EXPECT_NE(listed.find(R"("start":"2025-03-01T08:00:00Z","end":"2025-03-01T08:30:00Z")"), std::string::npos);
  // Mondays and Thursdays of March at 09:00 in Berlin, the last one after the change to summer time.
  EXPECT_EQ(countOf(listed, R"("id":"weekly")"), 9u);
  // Mondays fall on March 3, 10, 17, 24 and 31 and Thursdays on 6, 13, 20 and 27, nine in all. On
  // the 27th Berlin is still at +01:00, so 09:00 is 08:00 UTC.
  EXPECT_NE(listed.find(R"("start":"2025-03-27T08:00:00Z")"), std::string::npos);
  // On the 31st the offset is +02:00 and the same local time is 07:00 UTC.
  EXPECT_NE(listed.find(R"("start":"2025-03-31T07:00:00Z")"), std::string::npos);
  // Without an end an all-day event lasts one day, and without a summary the title is empty.
  // Midnight of March 14 in Berlin is 23:00 UTC on the 13th.
  EXPECT_NE(listed.find(R"({"id":"birthday","calendarId":"home","title":"","start":"2025-03-13T23:00:00Z","end":"2025-03-14T23:00:00Z","allDay":true})"),
            std::string::npos);

  std::string flood = "BEGIN:VCALENDAR\n";
  // One event per second gives 2,678,400 occurrences in March, times 200 series. Without a limit
  // the reply would hold more than 500 million entries.
  for (int i = 0; i < 200; ++i) {
    flood += "BEGIN:VEVENT\nUID:s" + std::to_string(i) +
             "\nDTSTART:20250301T000000Z\nDTEND:20250301T000001Z\nRRULE:FREQ=SECONDLY\nEND:VEVENT\n";
  }
  folders_.write("work/flood.ics", flood + "END:VCALENDAR\n");
  const std::string bounded = events();
  // One budget for the whole request: the series before the flood keep their occurrences.
  EXPECT_EQ(countOf(bounded, R"("id":)"), 20000u);
  // The reply is full, yet the weekly series in home is still complete, including its occurrences
  // late in the month. The limit therefore doesn't simply cut the list after the earliest starts.
  EXPECT_EQ(countOf(bounded, R"("id":"weekly")"), 9u);
}

// A zone of the file's own, as Outlook writes it: observances from 1601 repeating yearly.
std::string ownZoneFile(const std::string& uid, const std::string& tzid, const std::string& rule) {
  // The rule applies only to the summer time part; winter time is fixed to the last Sunday in
  // October. A caller can thus make the zone cheap or costly while the event stays the same: 09:00
  // to 10:00 on March 31, 2025.
  return "BEGIN:VCALENDAR\nBEGIN:VTIMEZONE\nTZID:" + tzid +
         "\nBEGIN:STANDARD\nDTSTART:16010101T030000\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\n"
         "TZOFFSETFROM:+0200\nTZOFFSETTO:+0100\nEND:STANDARD\nBEGIN:DAYLIGHT\nDTSTART:16010101T020000\n" +
         rule + "\nTZOFFSETFROM:+0100\nTZOFFSETTO:+0200\nEND:DAYLIGHT\nEND:VTIMEZONE\nBEGIN:VEVENT\nUID:" + uid +
         "\nDTSTART;TZID=" + tzid + ":20250331T090000\nDTEND;TZID=" + tzid +
         ":20250331T100000\nEND:VEVENT\nEND:VCALENDAR\n";
}

TEST_F(VdirHelper, ZonesOfTheFilesOwnAreReadRightAndTheirExpansionIsCountedAgainstTheRequest) {
  // The same zone in many files, and one zone per file that is just within a file's limit.
  for (int i = 0; i < 50; ++i) {
    // All 50 files use the same zone name with the same definition, while the files in work each
    // get a zone name of their own.
    folders_.write("home/w" + std::to_string(i) + ".ics",
                   ownZoneFile("w" + std::to_string(i), "W. Europe Standard Time", "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3"));
  }
  for (int i = 0; i < 40; ++i) {
    // Daily for 49 years, yearly for 1,420: about 19,700 changes each, so the request's budget pays for ten of them.
    folders_.write("work/d" + std::to_string(i) + ".ics",
                   ownZoneFile("d" + std::to_string(i), "Zone " + std::to_string(i),
                               "RRULE:FREQ=DAILY;UNTIL=16500101T000000Z"));
  }
  // The clock covers the whole run of the helper including its start, so the limit of five seconds
  // is meant to catch an expansion without bounds and not to measure speed.
  const auto started = std::chrono::steady_clock::now();
  const std::string listed = events();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // 09:00 on the day after the change to summer time is 07:00 UTC.
  EXPECT_NE(listed.find(R"({"id":"w49","calendarId":"home","title":"","start":"2025-03-31T07:00:00Z","end":"2025-03-31T08:00:00Z","allDay":false})"),
            std::string::npos) << listed;
  // The quote before id keeps calendarId out of the count, although the calendar work starts with
  // the same letter. The costly zones in the other calendar may not cost home a single event.
  EXPECT_EQ(countOf(listed, R"("id":"w)"), 50u);
  const std::size_t daily = countOf(listed, R"("id":"d)");
  // A range instead of a fixed number: some of the costly files have to be read, but not all 40,
  // since that would mean their expansion isn't counted.
  EXPECT_GE(daily, 5u);
  EXPECT_LT(daily, 40u);
}

TEST_F(VdirHelper, FarDatesReadBackAsWrittenAndThoseNoReaderTakesAreRefused) {
  // Some dates lie where calendars differ: the years 200 and 1000 have a February 29 in the Julian
  // calendar but not in the Gregorian one, and in Britain September 2, 1752 was followed by the
  // 14th. A conversion that switched calendars would move the start by days.
  for (const std::string start : {"0200-03-01T08:00:00Z", "1000-02-28T23:00:00Z", "1700-06-15T08:00:00Z",
                                  "1752-09-02T12:00:00Z", "3000-12-31T08:00:00Z"}) {
    SCOPED_TRACE(start);
    const auto saved = run(R"({"command":"upsertTodo","calendarId":"home","title":"Fern","start":")" + start + R"("})");
    ASSERT_EQ(saved.exitStatus, 0) << saved.out;
    const std::string year = start.substr(0, 4);
    // The window covers the year of the date under test, so the other saved events don't appear in
    // it.
    const std::string listed =
        run(R"({"command":"events","start":")" + year + R"(-01-01T00:00:00Z","end":")" + year + R"(-12-31T23:59:59Z"})").out;
    EXPECT_NE(listed.find(R"("title":"Fern","start":")" + start + R"(")"), std::string::npos) << listed;
  }
  // Taken after the successful saves, so that the comparison at the end concerns the refused dates
  // alone.
  const auto before = entriesOf(folders_.root() / "home");
  // The first date still lies in the year 3000, but with the default half hour it ends on
  // 3001-01-01 at 00:15. The end therefore counts towards the limit as well, whereas 08:00 on the
  // same day was accepted above.
  for (const std::string start : {"3000-12-31T23:45:00Z", "3001-01-01T00:00:00Z", "5000-06-01T08:00:00Z",
                                  "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(start);
    const auto refused = run(R"({"command":"upsertTodo","calendarId":"home","title":"Fern","start":")" + start + R"("})");
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.out, "{\"error\":\"Der Termin konnte nicht gespeichert werden.\"}\n");
  }
  // No empty or partly written file may remain after a refusal.
  EXPECT_EQ(entriesOf(folders_.root() / "home"), before);
}

TEST_F(VdirHelper, RequestsOverOneMebibyteAreInvalid) {
  const std::string padded = R"({"command":"status","pad":")";
  // The limit itself is still accepted and one byte more is refused, which fixes the comparison
  // exactly. The 64 MiB request has to get the same orderly answer.
  for (const auto& [size, reply] : std::vector<std::pair<std::size_t, std::string>>{
           {1 << 20, "{\"status\":\"authorized\"}\n"},
           {(1 << 20) + 1, "{\"error\":\"Ungültige Kalenderanfrage.\"}\n"},
           {64 << 20, "{\"error\":\"Ungültige Kalenderanfrage.\"}\n"}}) {
    SCOPED_TRACE(size);
    // The 2 stands for the closing quote and brace, so the request is exactly size bytes long. The
    // JSON is well formed in each case, which leaves the length as the reason for a refusal.
    const std::string request = padded + std::string(size - padded.size() - 2, 'x') + "\"}";
    EXPECT_EQ(run(request).out, reply);
  }
}

// Each request is a process of its own, so the changes have to be ordered between processes and
// not just between threads of one.
TEST_F(VdirHelper, ConcurrentChangesAreSerialisedAndAMoveNeverLeavesTwoCopies) {
  const std::string id = memberOf(run(upsert(R"("calendarId":"work")")).out, "eventId");
  constexpr int kUpdates = 24;
  std::vector<std::thread> helpers;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < kUpdates; ++i) {
    helpers.emplace_back([&] {
      // Calls the helper directly because just the exit status is counted. The captured references
      // stay valid since all threads are joined before the test goes on.
      if (folders_.helper(upsert(R"("calendarId":"work","eventId":")" + id + "\""), kHelper).exitStatus == 0) ++succeeded;
    });
  }
  for (auto& helper : helpers) helper.join();
  EXPECT_EQ(succeeded, kUpdates);
  // The new event starts at 0 and each update adds one. Two helpers that read the same state would
  // write the same number, so a final value of 24 shows that no update was lost.
  EXPECT_NE(folders_.read("work/" + id + ".ics").find("SEQUENCE:" + std::to_string(kUpdates) + "\r\n"), std::string::npos);

  for (int round = 0; round < 8; ++round) {
    // Both requests name the same event but different calendars, so depending on the order either
    // can be the one that moves it. Which one comes last is left open.
    std::thread move([&] { folders_.helper(upsert(R"("calendarId":"home","eventId":")" + id + "\""), kHelper); });
    std::thread update([&] { folders_.helper(upsert(R"("calendarId":"work","eventId":")" + id + "\""), kHelper); });
    move.join();
    update.join();
    const bool inWork = fs::exists(folders_.root() / "work" / (id + ".ics"));
    const bool inHome = fs::exists(folders_.root() / "home" / (id + ".ics"));
    // Unequal means exactly one of the two: a doubled event fails here just as a lost one does.
    EXPECT_NE(inWork, inHome) << "round " << round;
  }
}

TEST_F(VdirHelper, UnknownOrPathLikeEventIdsNeverTouchOtherFiles) {
  // This file lies beside the calendar folders and not in one. It's what ../x would reach from
  // work if an ID were used as a path, and its UID is also one of the IDs tried.
  folders_.write("x.ics", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:x\nDTSTART:20250314T080000Z\nEND:VEVENT\nEND:VCALENDAR\n");
  folders_.write("work/x", "not an event");
  const std::string before = folders_.read("x.ics");
  for (const std::string id : {"../x", "../x.ics", "x", "/etc/passwd", "gone"}) {
    SCOPED_TRACE(id);
    // An ID that no calendar holds leads to a new event. It gets a fresh ID and file name, so the
    // given text never ends up in a path.
    const auto created = run(upsert(R"("calendarId":"work","eventId":")" + id + "\""));
    EXPECT_EQ(created.exitStatus, 0);
    const std::string newId = memberOf(created.out, "eventId");
    EXPECT_NE(newId, id);
    EXPECT_TRUE(fs::exists(folders_.root() / "work" / (newId + ".ics")));
    // Removing something that doesn't exist counts as done, but the files these IDs could point to
    // have to survive, as checked below.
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
  // Written with a real carriage return, while the raw string in the request below contains the
  // JSON escape for it. Both therefore name the same UID.
  folders_.write("work/odd.ics", original, false);
  const auto updated = run(upsert(R"("calendarId":"work","eventId":"odd\rid")"));
  EXPECT_EQ(updated.exitStatus, 1) << updated.out;
  EXPECT_EQ(updated.out, "{\"error\":\"Der Termin konnte nicht gespeichert werden.\"}\n");
  // The attempt has to be given up before the file is replaced.
  EXPECT_EQ(folders_.read("work/odd.ics"), original);
}

TEST_F(VdirHelper, RemoveTwiceAnswersTrueBothTimes) {
  const std::string id = memberOf(run(upsert(R"("calendarId":"home")")).out, "eventId");
  ASSERT_TRUE(fs::exists(folders_.root() / "home" / (id + ".ics")));
  // The second round finds no event and still gives the same answer, so a caller can repeat a
  // removal whose reply it lost.
  for (int i = 0; i < 2; ++i) {
    const auto removed = run(R"({"command":"removeEvent","eventId":")" + id + "\"}");
    EXPECT_EQ(removed.exitStatus, 0);
    EXPECT_EQ(removed.out, "{\"removed\":true}\n");
  }
  EXPECT_EQ(entriesOf(folders_.root() / "home"), std::vector<std::string>{"color"});
}

TEST_F(VdirHelper, EventsLeaveOutToDosAndFilterCalendars) {
  run(upsert(R"("calendarId":"work","todoId":"todo-1")"));
  // A URL alone doesn't make an event a to-do: a link with another scheme has to stay in the
  // listing.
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
  // An empty list means no filter, not an empty result.
  EXPECT_EQ(events(R"(,"calendarIds":[])"), "[" + home + "]\n");
  EXPECT_EQ(events(R"(,"calendarIds":["home"])"), "[" + home + "]\n");
  EXPECT_EQ(events(R"(,"calendarIds":["work"])"), "[]\n");
  // An unknown calendar gives an empty list instead of an error.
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
  // Five weekly starts: March 3, 10, 17, 24 and 31. The EXDATE removes the 10th, and the second
  // block with the same UID replaces the 17th, moving it from 09:00 to 14:00 with its own title.
  // Four entries remain.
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
  // At +03:00 the local 09:00 becomes 06:00 UTC, a value that neither Berlin nor UTC would give.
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
  // Lacks both a start and the end of the calendar. Together with the garbage file it has to be
  // passed over without spoiling the listing.
  folders_.write("work/broken.ics", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:broken\nSUMMARY:no start\nEND:VEVENT\n");
  folders_.write("work/garbage.ics", "\x01\x02 this is not iCalendar at all");
  // This event and the one in the .tmp file would be listed for their content, since a bare event
  // is accepted elsewhere. The leading dot and the wrong ending are what keep them out.
  folders_.write("work/.hidden.ics", "BEGIN:VEVENT\nUID:h\nDTSTART:20250314T080000Z\nEND:VEVENT\n");
  folders_.write("work/temp.ics.tmp", "BEGIN:VEVENT\nUID:t\nDTSTART:20250314T080000Z\nEND:VEVENT\n");

  // Sent through run() and not events(), because the exit status has to be 0 despite the broken
  // files.
  const auto result = run(R"({"command":"events",)" + kRange + "}");
  EXPECT_EQ(result.exitStatus, 0);
  const std::string weekly = R"({"id":"weekly","calendarId":"home","title":)";
  // Both calendars are merged and sorted by start in UTC, so the all-day event stands at 23:00 on
  // March 19. New York is already on summer time on March 12, which makes 09:00 there 13:00 UTC;
  // the last weekly entry moves to 07:00 with the change in Berlin.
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

// A request names an event only by its UID, which stands for the whole series. Changing or
// removing one occurrence would thus hit all of them, so both commands are refused, each with its
// own message.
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
  // Neither refusal may touch the file, not even its sequence or stamp.
  EXPECT_EQ(folders_.read("work/series.ics"), before);
  EXPECT_EQ(entriesOf(folders_.root() / "work"), (std::vector<std::string>{"color", "displayname", "series.ics"}));
}

TEST_F(VdirHelper, FirstCalendarAndFirstUidInRootOrderWin) {
  const auto second = folders_.dir() / "second";
  fs::create_directories(second / "work");
  fs::create_directories(second / "extra");
  // The roots are separated by colons, and the empty entry between the two colons has to be
  // ignored.
  folders_.environment().emplace_back("VONDREL_CALENDAR_ROOTS", folders_.root().string() + "::" + second.string());
  const std::string event = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:same\nDTSTART:20250314T080000Z\nDTEND:20250314T090000Z\nSUMMARY:";
  folders_.write("home/a.ics", event + "Erstes\nEND:VEVENT\nEND:VCALENDAR\n");
  folders_.write("work/b.ics", event + "Zweites\nEND:VEVENT\nEND:VCALENDAR\n");
  // The second root also has a work folder, but its ID is already taken by the first. Just extra
  // is added, after the calendars of the first root, although it would come first by name.
  EXPECT_EQ(run(R"({"command":"calendars"})").out,
            R"([{"id":"home","title":"home","color":"#8b5cf6","writable":true},)"
            R"({"id":"work","title":"Arbeit","color":"#7F3FFF","writable":true},)"
            R"({"id":"extra","title":"extra","color":"#8b5cf6","writable":true}])"
            "\n");
  // Both files carry the same UID, and the one in home wins because that calendar comes first.
  EXPECT_EQ(events(), R"([{"id":"same","calendarId":"home","title":"Erstes","start":"2025-03-14T08:00:00Z","end":"2025-03-14T09:00:00Z","allDay":false}])"
                      "\n");
}

TEST_F(VdirHelper, RequestAccessCreatesTheDefaultCalendarWhenThereIsNone) {
  // Neither this folder nor its parent exists, so the helper has to create the whole path.
  const auto missing = folders_.dir() / "fresh" / "calendars";
  folders_.environment().emplace_back("VONDREL_CALENDAR_ROOTS", missing.string());
  EXPECT_EQ(run(R"({"command":"status"})").out, "{\"status\":\"notDetermined\"}\n");
  // A missing root is an error for the list, unlike an existing root without calendars, which
  // gives an empty list below.
  EXPECT_EQ(run(R"({"command":"calendars"})").out, "{\"error\":\"Kein Zugriff auf den Kalender.\"}\n");
  EXPECT_EQ(run(R"({"command":"requestAccess"})").out, "{\"status\":\"authorized\"}\n");
  EXPECT_EQ(run(R"({"command":"status"})").out, "{\"status\":\"authorized\"}\n");
  EXPECT_EQ(run(R"({"command":"calendars"})").out,
            R"([{"id":"private","title":"Kalender","color":"#8b5cf6","writable":true}])"
            "\n");
  // A second request has to be harmless and give the same answer.
  EXPECT_EQ(run(R"({"command":"requestAccess"})").out, "{\"status\":\"authorized\"}\n");

  // A root that exists without a calendar is authorized, and the request gives it one to write to.
  const auto empty = folders_.dir() / "empty";
  std::filesystem::create_directories(empty);
  // The same variable is added a second time; the following checks rely on the later entry being
  // the one that applies.
  folders_.environment().emplace_back("VONDREL_CALENDAR_ROOTS", empty.string());
  EXPECT_EQ(run(R"({"command":"calendars"})").out, "[]\n");
  EXPECT_EQ(run(R"({"command":"requestAccess"})").out, "{\"status\":\"authorized\"}\n");
  EXPECT_EQ(run(R"({"command":"calendars"})").out,
            R"([{"id":"private","title":"Kalender","color":"#8b5cf6","writable":true}])"
            "\n");
}

TEST_F(VdirHelper, AccessIsAuthorizedOnlyWhenTheConfiguredPathsFindTheNewCalendar) {
  folders_.environment().emplace_back("VONDREL_CALENDAR_ROOTS", "");
  // One configuration file serves all cases and is written anew in each of them.
  const fs::path config = folders_.dir() / "config" / "khal" / "config";
  fs::create_directories(config.parent_path());
  struct Case {
    std::string entry;    // the [[calendar]] lines, with DIR for this case's folder
    std::string created;  // the folder the calendar is made in, relative to DIR; empty: none
  };
  int round = 0;
  for (const auto& [entry, created] : std::vector<Case>{
           {"path = DIR/*\ntype = discover\n", "private"},
           {"path = DIR/cal*\ntype = discover\n", ""},
           {"path = DIR/mine\n", "mine"},
           {"path = DIR/mine\nreadonly = True\n", ""},
           {"path = DIR/*/events\ntype = discover\n", ""},
       }) {
    SCOPED_TRACE(entry);
    // A new folder for each case, so that a calendar made earlier can't make a later case look
    // authorized.
    const fs::path dir = folders_.dir() / ("khal-" + std::to_string(round++));
    std::string text = entry;
    for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir.string());
    std::ofstream(config) << "[calendars]\n[[main]]\n" << text;

    const auto answer = run(R"({"command":"requestAccess"})");
    EXPECT_EQ(answer.exitStatus, 0);
    const std::string word = created.empty() ? "notDetermined" : "authorized";
    EXPECT_EQ(answer.out, "{\"status\":\"" + word + "\"}\n");
    // A later status has to agree with the answer just given; otherwise the caller would be told
    // of an access that the next request denies.
    EXPECT_EQ(run(R"({"command":"status"})").out, "{\"status\":\"" + word + "\"}\n");
    if (created.empty()) {
      // Where no calendar can be made, not even the base folder may be left behind.
      EXPECT_FALSE(fs::exists(dir));
    } else {
      EXPECT_EQ(files::readFile(dir / created / "displayname").value_or(""), "Kalender");
      EXPECT_EQ(run(R"({"command":"calendars"})").out,
                R"([{"id":")" + created + R"(","title":"Kalender","color":"#8b5cf6","writable":true}])" "\n");
    }
  }
  // Nothing was made outside the configured places.
  EXPECT_FALSE(fs::exists(folders_.dir() / "data" / "khal"));
}

TEST_F(VdirHelper, WithoutTheVariableTheKhalConfigurationThenTheDataFolderAreUsed) {
  // An empty value has to count like an unset variable, so the helper goes on to its other
  // sources.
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
  // The file mixes what the reader has to cope with: indented keys, a quoted path, a comment after
  // a value and a path in a section that isn't about calendars and must be ignored.
  std::ofstream(folders_.dir() / "config" / "khal" / "config")
      << "[calendars]\n[[all]]\npath = " << folders_.root().string() << "/*\ntype = discover\n"
      << "[[fixed]]\n  path = '" << (folders_.dir() / "fixed").string() << "'  # a comment\n  readonly = True\n"
      << "[locale]\npath = /ignored\n";
  fs::create_directories(folders_.dir() / "fixed");
  // The calendar made in the data folder is gone from the list, and the order follows the
  // configuration: the folders found by the pattern first, then fixed.
  EXPECT_EQ(run(R"({"command":"calendars"})").out,
            R"([{"id":"home","title":"home","color":"#8b5cf6","writable":true},)"
            R"({"id":"work","title":"Arbeit","color":"#7F3FFF","writable":true},)"
            R"({"id":"fixed","title":"fixed","color":"#8b5cf6","writable":false}])"
            "\n");
  // A read-only calendar is listed but refused as a target, with the message for a calendar that
  // isn't available.
  const auto refused = run(upsert(R"("calendarId":"fixed")"));
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.out, "{\"error\":\"Der ausgewählte Kalender ist nicht verfügbar.\"}\n");
  EXPECT_TRUE(entriesOf(folders_.dir() / "fixed").empty());
}

}  // namespace
}  // namespace vondrel
