// The helper's exchange against a scripted store: what each request answers, with which exit
// status, and what it asks of the store.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdio>

#include "calendar_helper/calendar_helper.h"
#include "platform/testing/scripted_calendar_store.h"

namespace vondrel {
namespace {

using Helper = VondrelCalendarHelper;
using platform::StoreCalendar;
using platform::StoreEvent;
using platform::testing::ScriptedCalendarStore;
using namespace std::chrono_literals;

// Calls the helper's run function inside the test process, with a request text, a temporary file
// for the answer and a factory for the store. The fixture's run collects exit status, output and
// whether the factory was called into a Reply. Behind the factory stands one scripted store that
// the test fills beforehand and inspects afterwards. It outlives the single runs, so a later
// request in the same test sees what an earlier one changed. The last test skips this path and
// checks the colour conversion directly.
struct Reply {
  // Starts at a value that no test expects, and is replaced by what the helper returns.
  int status = -1;
  std::string out;
  bool storeOpened = false;
};

// Uses the helper's own strict date reader and takes its result unchecked, so the text must be a
// form it accepts, such as 2025-03-14T08:00:00Z, without fractions of a second.
std::chrono::sys_seconds at(std::string_view text) { return *Helper::iso().date(text); }

class Protocol : public ::testing::Test {
 protected:
  // One writable calendar with a three-part colour and one read-only calendar with a two-part
  // colour, so tests can cover refusal to write and the fallback colour without more setup.
  Protocol() {
    store_.calendars = {StoreCalendar{"cal-1", "Privat", std::vector<double>{1, 0, 0}, true},
                        StoreCalendar{"cal-2", "Feiertage", std::vector<double>{0.5, 0.5}, false}};
  }

  // Gives the helper a real file descriptor to write to and reads the file back after it returns.
  // The temporary file disappears when it is closed.
  Reply run(std::string_view input) {
    Reply reply;
    std::FILE* output = std::tmpfile();
    // The factory runs only if the helper asks for a store, which is how a test can tell a request
    // rejected while decoding from one rejected later.
    reply.status = Helper::run(input, fileno(output), [&] {
      reply.storeOpened = true;
      // The test keeps the store; the run gets a forwarding handle to it.
      return std::unique_ptr<platform::CalendarStore>(new Forwarding(store_));
    });
    std::fflush(output);
    // The helper wrote through the descriptor, which leaves the position at the end of the answer.
    // Without going back to the start, the loop below would read nothing.
    std::rewind(output);
    char buffer[4096];
    // Reads until fread returns nothing, so answers longer than the buffer come back whole.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, output)) > 0;) reply.out.append(buffer, got);
    std::fclose(output);
    return reply;
  }

  // The helper takes ownership of its store and may destroy it when a run ends. This handle holds
  // just a reference, so the scripted store and its records survive for the checks and the next
  // run.
  struct Forwarding final : platform::CalendarStore {
    explicit Forwarding(ScriptedCalendarStore& store) : store(store) {}
    int authorizationStatus() override { return store.authorizationStatus(); }
    void requestFullAccess(AccessCompletion completion) override { store.requestFullAccess(std::move(completion)); }
    std::vector<StoreCalendar> eventCalendars() override { return store.eventCalendars(); }
    std::optional<StoreCalendar> calendarWithIdentifier(std::string_view id) override {
      return store.calendarWithIdentifier(id);
    }
    std::expected<std::optional<StoreEvent>, platform::CalendarStoreError> eventWithIdentifier(
        std::string_view id) override {
      return store.eventWithIdentifier(id);
    }
    StoreEvent newEvent() override { return store.newEvent(); }
    std::expected<std::vector<StoreEvent>, platform::CalendarStoreError> eventsMatching(
        std::chrono::sys_seconds start, std::chrono::sys_seconds end, const std::vector<StoreCalendar>& calendars) override {
      return store.eventsMatching(start, end, calendars);
    }
    // The event is passed on by reference, so whatever the store sets in it while saving reaches
    // the helper as well.
    std::expected<void, platform::CalendarStoreError> saveEvent(StoreEvent& event) override {
      return store.saveEvent(event);
    }
    std::expected<void, platform::CalendarStoreError> removeEvent(const StoreEvent& event) override {
      return store.removeEvent(event);
    }
    ScriptedCalendarStore& store;
  };

  // Shared by every run within one test. googletest builds a new fixture for each test, so nothing
  // carries over between tests.
  ScriptedCalendarStore store_;
};

// The closing line break belongs to the answer and is compared too. This text answers requests
// that don't decode, unknown commands and unusable ranges for events.
const std::string kInvalid = "{\"error\":\"Ungültige Kalenderanfrage.\"}\n";
const std::string kDenied = "{\"error\":\"Kein Zugriff auf den Kalender.\"}\n";
// Also the answer of upsertTodo when another argument is unusable or access is missing, not just
// when the calendar can't be found.
const std::string kMissing = "{\"error\":\"Der ausgewählte Kalender ist nicht verfügbar.\"}\n";

// Members are checked even where the command doesn't use them: status has no use for alarmMinutes,
// yet "5", 1.0 and 9223372036854775808, one above the largest signed 64-bit value, spoil the
// request. So do text after the object and a byte that isn't valid UTF-8.
TEST_F(Protocol, RequestsThatDoNotDecodeAreInvalidAndNeverOpenTheStore) {
  for (const std::string input : {"", " ", "[]", "\"status\"", "{}", R"({"command":null})", R"({"command":1})",
                                  R"({"command":"status"} x)", R"({"command":"status","alarmMinutes":"5"})",
                                  R"({"command":"status","alarmMinutes":1.0})",
                                  R"({"command":"status","alarmMinutes":9223372036854775808})",
                                  R"({"command":"status","calendarIds":["a",1]})", R"({"command":"status","title":true})",
                                  "{\"command\":\"status\",\"title\":\"\xff\"}"}) {
    SCOPED_TRACE(input);
    const auto reply = run(input);
    EXPECT_EQ(reply.status, 1);
    EXPECT_EQ(reply.out, kInvalid);
    EXPECT_FALSE(reply.storeOpened);
  }
}

// These requests decode correctly, so the command word is judged only once the store exists. Words
// must match exactly: a capital letter or a trailing space makes them unknown.
TEST_F(Protocol, UnknownWordsAreInvalidAfterTheStoreIsOpened) {
  for (const std::string word : {"Status", "status ", "", "delete"}) {
    const auto reply = run(R"({"command":")" + word + R"("})");
    EXPECT_EQ(reply.status, 1);
    EXPECT_EQ(reply.out, kInvalid);
    EXPECT_TRUE(reply.storeOpened);
  }
}

// The store reports its status as a number and the helper answers with a word. 7 stands for a
// number outside the known 0 to 4. Unknown members are skipped whatever they hold, and null counts
// as an absent member.
TEST_F(Protocol, StatusWordsAndIgnoredMembers) {
  const std::vector<std::pair<int, std::string>> words = {
      {0, "notDetermined"}, {1, "restricted"}, {2, "denied"}, {3, "authorized"}, {4, "writeOnly"}, {7, "unknown"}};
  for (const auto& [status, word] : words) {
    store_.status = status;
    const auto reply = run(R"({"command":"status","extra":{"x":[1]},"alarmMinutes":null})");
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.out, R"({"status":")" + word + "\"}\n");
  }
}

// The helper must not answer before the completion has run, since the final status is known only
// then.
TEST_F(Protocol, RequestAccessWaitsForTheCallbackFromAnotherThread) {
  store_.status = 0;
  store_.accessAnswer = {true, std::nullopt, 3, true};
  EXPECT_EQ(run(R"({"command":"requestAccess"})").out, "{\"status\":\"authorized\"}\n");
  // The status granted by the first request stays in the store, so a separate run sees it too.
  EXPECT_EQ(run(R"({"command":"status"})").out, "{\"status\":\"authorized\"}\n");

  // A refusal without an error is a normal answer with exit status 0. A refusal with an error, as
  // in the next case, gives the store's message and status 1.
  store_.accessAnswer = {false, std::nullopt, 2, true};
  const auto refused = run(R"({"command":"requestAccess"})");
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.out, "{\"status\":\"denied\"}\n");

  store_.accessAnswer = {false, platform::CalendarStoreError{"Zugriff fehlgeschlagen."}, 0, false};
  const auto failed = run(R"({"command":"requestAccess"})");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "{\"error\":\"Zugriff fehlgeschlagen.\"}\n");
  // The second request came while the status was already authorized and still reached the store.
  // The status command in between asked for nothing.
  EXPECT_EQ(store_.accessRequests, 3);
}

// Three or more components give a colour and the fourth is ignored: 0.5 * 255 is 127.5, cut to 7F,
// and 0.25 * 255 is 63.75, cut to 3F. Two components or none give the default colour. Slashes in
// texts are written escaped.
TEST_F(Protocol, CalendarsWithTheirColourTexts) {
  store_.calendars.push_back(StoreCalendar{"c/3", "Ohne", std::nullopt, true});
  store_.calendars.push_back(StoreCalendar{"c4", "Lila", std::vector<double>{0.5, 0.25, 1.0, 1.0}, true});
  const auto reply = run(R"({"command":"calendars"})");
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.out,
            R"([{"id":"cal-1","title":"Privat","color":"#FF0000","writable":true},)"
            R"({"id":"cal-2","title":"Feiertage","color":"#8b5cf6","writable":false},)"
            R"({"id":"c\/3","title":"Ohne","color":"#8b5cf6","writable":true},)"
            R"({"id":"c4","title":"Lila","color":"#7F3FFF","writable":true}])"
            "\n");
  // With no calendars the answer is an empty list and not an error.
  store_.calendars.clear();
  EXPECT_EQ(run(R"({"command":"calendars"})").out, "[]\n");
}

// The same missing access shows up as a different message for each command, and the caller sees
// these texts. Status 4, writeOnly, isn't enough either, even for upsertTodo.
TEST_F(Protocol, WithoutFullAccessEachCommandAnswersItsOwnError) {
  for (const int status : {0, 2, 4}) {
    store_.status = status;
    EXPECT_EQ(run(R"({"command":"calendars"})").out, kDenied);
    EXPECT_EQ(run(R"({"command":"removeEvent","eventId":"e"})").out, kDenied);
    EXPECT_EQ(run(R"({"command":"events","start":"2025-03-14T00:00:00Z","end":"2025-03-15T00:00:00Z"})").out, kInvalid);
    const auto upsert = run(R"({"command":"upsertTodo","calendarId":"cal-1","title":"T","start":"2025-03-14T08:00:00Z"})");
    EXPECT_EQ(upsert.out, kMissing);
    EXPECT_EQ(upsert.status, 1);
  }
  // Checked after all three rounds: no refused request may have reached saving or removing.
  EXPECT_TRUE(store_.saved.empty());
  EXPECT_TRUE(store_.removed.empty());
}

TEST_F(Protocol, EventsReadDatesStrictlyFilterCalendarsAndDropOwnLinks) {
  // Each event covers one rule: e1 has a foreign link and stays, e2 has no title and gets an empty
  // one, e3 carries the helper's own link and is dropped. e4 stays because the link prefix is
  // compared with upper and lower case kept apart.
  store_.events = {
      StoreEvent{"e1", "cal-1", "Zahnarzt / Kontrolle", at("2025-03-14T07:30:00Z"), at("2025-03-14T08:00:00Z"), false,
                 "https://example.org/x", std::nullopt, {}},
      StoreEvent{"e2", "cal-1", std::nullopt, at("2025-03-14T00:00:00Z"), at("2025-03-15T00:00:00Z"), true, std::nullopt,
                 std::nullopt, {}},
      StoreEvent{"e3", "cal-2", "ToDo", at("2025-03-14T09:00:00Z"), at("2025-03-14T09:30:00Z"), false,
                 "vondrel-notes://todo/1", std::nullopt, {}},
      StoreEvent{"e4", "cal-2", "Andere", at("2025-03-14T10:00:00Z"), at("2025-03-14T11:00:00Z"), false,
                 "Vondrel-Notes://todo/2", std::nullopt, {}},
  };
  const std::string all =
      R"([{"id":"e1","calendarId":"cal-1","title":"Zahnarzt \/ Kontrolle","start":"2025-03-14T07:30:00Z","end":"2025-03-14T08:00:00Z","allDay":false},)"
      R"({"id":"e2","calendarId":"cal-1","title":"","start":"2025-03-14T00:00:00Z","end":"2025-03-15T00:00:00Z","allDay":true},)"
      R"({"id":"e4","calendarId":"cal-2","title":"Andere","start":"2025-03-14T10:00:00Z","end":"2025-03-14T11:00:00Z","allDay":false}])"
      "\n";
  // 01:00+01:00 on 15 March is 00:00Z, so this range equals the one written in UTC. The next
  // request shifts the start in the same way.
  EXPECT_EQ(run(R"({"command":"events","start":"2025-03-14T00:00:00Z","end":"2025-03-15T01:00:00+01:00"})").out, all);
  EXPECT_EQ(run(R"({"command":"events","start":"2025-03-14T01:00:00+01:00","end":"2025-03-15T00:00:00Z","calendarIds":[]})").out,
            all);
  // An empty calendarIds list means the same as leaving it out: all calendars are queried.
  EXPECT_EQ(store_.queriedCalendars.back(), (std::vector<std::string>{"cal-1", "cal-2"}));

  const auto one = run(R"({"command":"events","start":"2025-03-14T00:00:00Z","end":"2025-03-15T00:00:00Z","calendarIds":["cal-2","nope"]})");
  EXPECT_EQ(one.status, 0);
  // Identifiers that no calendar has are dropped without an error, and the rest are still queried.
  EXPECT_EQ(store_.queriedCalendars.back(), (std::vector<std::string>{"cal-2"}));
  EXPECT_EQ(run(R"({"command":"events","start":"2025-03-14T00:00:00Z","end":"2025-03-15T00:00:00Z","calendarIds":["nope"]})").out,
            "[]\n");
  // If none of the named calendars exists, the selection stays empty. It must not turn into the
  // empty list that means all calendars, or the caller would get events it didn't ask for.
  EXPECT_TRUE(store_.queriedCalendars.back().empty());

  // Fractions of a second, a date without a time, a time without a zone and a missing end each
  // make the whole request invalid. No default range takes their place.
  for (const std::string range : {R"("start":"2025-03-14T00:00:00.000Z","end":"2025-03-15T00:00:00Z")",
                                  R"("start":"2025-03-14","end":"2025-03-15T00:00:00Z")",
                                  R"("start":"2025-03-14T00:00:00","end":"2025-03-15T00:00:00Z")",
                                  R"("start":"2025-03-14T00:00:00Z")"}) {
    SCOPED_TRACE(range);
    const auto reply = run(R"({"command":"events",)" + range + "}");
    EXPECT_EQ(reply.status, 1);
    EXPECT_EQ(reply.out, kInvalid);
  }
}

// Times are given with an offset and must be stored as the same instants: 08:30+01:00 becomes
// 07:30Z.
TEST_F(Protocol, UpsertWritesTheTodoFieldsInUtc) {
  const auto reply = run(
      R"({"command":"upsertTodo","calendarId":"cal-1","todoId":"a b/ä%41","title":"Einkauf \/ Markt","start":"2025-03-14T08:30:00+01:00","end":"2025-03-14T10:00:00+01:00","alarmMinutes":15})");
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.out, "{\"eventId\":\"new-1\"}\n");
  // Stops the test here if nothing was saved, since the next line takes the first element.
  ASSERT_EQ(store_.saved.size(), 1u);
  const StoreEvent& saved = store_.saved[0];
  EXPECT_EQ(saved.calendarIdentifier, "cal-1");
  EXPECT_EQ(saved.title, "Einkauf / Markt");
  EXPECT_EQ(Helper::iso().string(*saved.start), "2025-03-14T07:30:00Z");
  EXPECT_EQ(Helper::iso().string(*saved.end), "2025-03-14T09:00:00Z");
  // The space and the umlaut are encoded, the umlaut as its two UTF-8 bytes, while the slash and
  // the existing %41 pass through unchanged.
  EXPECT_EQ(saved.url, "vondrel-notes://todo/a%20b/%C3%A4%41");
  EXPECT_EQ(saved.notes, "Vondrel Notes ToDo");
  // Alarms are offsets in seconds from the start, so 15 minutes before is -15 * 60 = -900.
  EXPECT_EQ(saved.alarmOffsets, std::vector<std::int64_t>{-900});
}

// Optional arguments fall back to defaults instead of failing. Without a usable end the event
// lasts 30 minutes, so 08:00 ends at 08:30, and a missing, null or negative alarm becomes offset
// 0.
TEST_F(Protocol, UpsertDefaultsForEndAlarmAndLink) {
  // The old event has a link, notes and two alarms of its own, so the checks further down show
  // that an update replaces them all.
  store_.events = {StoreEvent{"old", "cal-2", "Alt", at("2025-01-01T00:00:00Z"), at("2025-01-01T01:00:00Z"), false,
                              "vondrel-notes://todo/x", "Notiz", {-60, -120}}};
  // The closing brace is left off on purpose, so that each case can append its members first.
  const std::string base = R"({"command":"upsertTodo","calendarId":"cal-1","title":"T","start":"2025-03-14T08:00:00Z")";
  struct Case {
    std::string members;
    std::string end;
    std::int64_t alarm;
  };
  // The end with fractions of a second isn't readable and gives the default, though the same form
  // refuses the request when used for the start. The last alarm is the largest that still fits:
  // 153722867280912930 * 60 is 9223372036854775800, just below the signed 64-bit limit of
  // 9223372036854775807.
  for (const auto& [members, end, alarm] : std::vector<Case>{
           {"", "2025-03-14T08:30:00Z", 0},
           {R"(,"end":"2025-03-14T09:00:00.000Z","alarmMinutes":-5)", "2025-03-14T08:30:00Z", 0},
           {R"(,"end":"2025-03-14T09:00:00Z","alarmMinutes":null)", "2025-03-14T09:00:00Z", 0},
           {R"(,"alarmMinutes":153722867280912930)", "2025-03-14T08:30:00Z", -9223372036854775800},
       }) {
    SCOPED_TRACE(members);
    ASSERT_EQ(run(base + members + "}").status, 0);
    EXPECT_EQ(Helper::iso().string(*store_.saved.back().end), end);
    EXPECT_EQ(store_.saved.back().alarmOffsets, std::vector<std::int64_t>{alarm});
    EXPECT_EQ(store_.saved.back().url, std::nullopt);
  }

  // An existing event moves to the named calendar and loses its link and other notes.
  EXPECT_EQ(run(base + R"(,"eventId":"old"})").out, "{\"eventId\":\"old\"}\n");
  // The event came from the read-only cal-2. Only the calendar named in the request has to be
  // writable.
  EXPECT_EQ(store_.saved.back().calendarIdentifier, "cal-1");
  EXPECT_EQ(store_.saved.back().url, std::nullopt);
  EXPECT_EQ(store_.saved.back().notes, "Vondrel Notes ToDo");
  EXPECT_EQ(store_.saved.back().alarmOffsets, std::vector<std::int64_t>{0});
  // An eventId the store doesn't know leads to a new event with a new identifier, so callers must
  // keep the id from the answer rather than the one they sent.
  EXPECT_EQ(run(base + R"(,"eventId":"gone"})").out, "{\"eventId\":\"new-1\"}\n");

  store_.nextIdentifier = "";
  EXPECT_EQ(run(base + "}").out, "{\"eventId\":\"\"}\n");
}

// Besides a missing, unknown or read-only calendar, a missing title or start, an unreadable start
// and an alarm too large for seconds all give the same message. 153722867280912931 * 60 is
// 9223372036854775860, past the 64-bit limit, so it's refused before anything is saved.
TEST_F(Protocol, UpsertRefusesUnusableArgumentsAsAMissingCalendar) {
  for (const std::string request : {
           R"({"command":"upsertTodo","title":"T","start":"2025-03-14T08:00:00Z"})",
           R"({"command":"upsertTodo","calendarId":"nope","title":"T","start":"2025-03-14T08:00:00Z"})",
           R"({"command":"upsertTodo","calendarId":"cal-2","title":"T","start":"2025-03-14T08:00:00Z"})",
           R"({"command":"upsertTodo","calendarId":"cal-1","start":"2025-03-14T08:00:00Z"})",
           R"({"command":"upsertTodo","calendarId":"cal-1","title":"T"})",
           R"({"command":"upsertTodo","calendarId":"cal-1","title":"T","start":"2025-03-14T08:00:00.000Z"})",
           R"({"command":"upsertTodo","calendarId":"cal-1","title":"T","start":"2025-03-14T08:00:00Z","alarmMinutes":153722867280912931})",
           R"({"command":"upsertTodo","calendarId":"cal-1","title":"T","start":"2025-03-14T08:00:00Z","alarmMinutes":9223372036854775807})",
       }) {
    SCOPED_TRACE(request);
    const auto reply = run(request);
    EXPECT_EQ(reply.status, 1);
    EXPECT_EQ(reply.out, kMissing);
  }
  EXPECT_TRUE(store_.saved.empty());

  // Once the arguments are accepted, a failure while saving is reported in the store's own words.
  store_.saveFailure = platform::CalendarStoreError{"Speichern fehlgeschlagen."};
  const auto refused = run(R"({"command":"upsertTodo","calendarId":"cal-1","title":"T","start":"2025-03-14T08:00:00Z"})");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "{\"error\":\"Speichern fehlgeschlagen.\"}\n");
}

// An empty list would tell the caller that the month has no events, so a failed query must end
// with status 1 and the store's message.
TEST_F(Protocol, AStoreThatCannotAnswerAQueryGivesItsMessageAndNoPartialList) {
  store_.queryFailure = platform::CalendarStoreError{"Der Kalenderdienst antwortet nicht."};
  const auto reply = run(R"({"command":"events","start":"2025-03-01T00:00:00Z","end":"2025-04-01T00:00:00Z"})");
  EXPECT_EQ(reply.status, 1);
  EXPECT_EQ(reply.out, "{\"error\":\"Der Kalenderdienst antwortet nicht.\"}\n");
}

// The command promises that the event is gone, so an unknown id or none at all is a success too,
// and a caller can repeat a removal without harm.
TEST_F(Protocol, RemoveAnswersTrueWhetherOrNotTheEventExists) {
  store_.events = {StoreEvent{"e1", "cal-1", "A", at("2025-03-14T08:00:00Z"), at("2025-03-14T09:00:00Z"), false,
                              std::nullopt, std::nullopt, {}}};
  for (const std::string request : {R"({"command":"removeEvent","eventId":"e1"})", R"({"command":"removeEvent","eventId":"x"})",
                                    R"({"command":"removeEvent"})"}) {
    const auto reply = run(request);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.out, "{\"removed\":true}\n");
  }
  // Only the request for a known event reached the store's removal.
  EXPECT_EQ(store_.removed, std::vector<std::string>{"e1"});

  // Unlike absence, a removal that the store refuses is an error, because the event is still
  // there.
  store_.removeFailure = platform::CalendarStoreError{"Entfernen fehlgeschlagen."};
  const auto refused = run(R"({"command":"removeEvent","eventId":"e1"})");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "{\"error\":\"Entfernen fehlgeschlagen.\"}\n");
}

// A failed lookup is different from an event that isn't there. Taking it for absence would make
// upsertTodo create a duplicate and removeEvent claim success.
TEST_F(Protocol, ALookupThatCouldNotSeeEveryEventFailsInsteadOfActingOnAbsence) {
  store_.events = {StoreEvent{"e1", "cal-1", "A", at("2025-03-14T08:00:00Z"), at("2025-03-14T09:00:00Z"), false,
                              std::nullopt, std::nullopt, {}}};
  store_.lookupFailure = platform::CalendarStoreError{"Ein Termin konnte nicht gelesen werden."};
  const std::string failed = "{\"error\":\"Ein Termin konnte nicht gelesen werden.\"}\n";
  const std::string upsert = R"({"command":"upsertTodo","calendarId":"cal-1","title":"T","start":"2025-03-14T08:00:00Z")";
  // The second text is wrapped in std::string because both elements must have the same type for
  // the list to be deduced.
  for (const std::string& request : {upsert + R"(,"eventId":"gone"})", std::string(R"({"command":"removeEvent","eventId":"gone"})")}) {
    SCOPED_TRACE(request);
    const auto reply = run(request);
    EXPECT_EQ(reply.status, 1);
    EXPECT_EQ(reply.out, failed);
  }
  // Checked before the successful requests below, which do save and remove.
  EXPECT_TRUE(store_.saved.empty());
  EXPECT_TRUE(store_.removed.empty());
  // Events that are found, and requests that name none, need no complete view.
  EXPECT_EQ(run(upsert + R"(,"eventId":"e1"})").out, "{\"eventId\":\"e1\"}\n");
  // Without an eventId there is nothing to look up, so the scripted lookup failure doesn't matter
  // and a new event is saved.
  EXPECT_EQ(run(upsert + "}").out, "{\"eventId\":\"new-1\"}\n");
  EXPECT_EQ(run(R"({"command":"removeEvent","eventId":"e1"})").out, "{\"removed\":true}\n");
}

TEST(Farbe, ComponentsAreTruncatedNotRounded) {
  EXPECT_EQ(Helper::farbe(std::vector<double>{0.5, 0.25, 1.0}), "#7F3FFF");
  EXPECT_EQ(Helper::farbe(std::vector<double>{1, 0, 0}), "#FF0000");
  EXPECT_EQ(Helper::farbe(std::vector<double>{0.999, 0.0039, 2.0}), "#FE001FE");
  EXPECT_EQ(Helper::farbe(std::vector<double>{0.3, 0.3}), "#8b5cf6");
  EXPECT_EQ(Helper::farbe(std::nullopt), "#8b5cf6");
}

}  // namespace
}  // namespace vondrel
