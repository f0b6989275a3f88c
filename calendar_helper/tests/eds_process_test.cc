// The helper as a process against Evolution Data Server on a bus of the test's own, what it
// writes read back through libecal, and the choice between the two stores.
#include <gtest/gtest.h>
#include <libecal/libecal.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <regex>

#include "calendar_fixture.h"
#include "eds_session.h"

namespace vondrel {
namespace {

using testing::EdsSession;
using testing::Environment;
using testing::memberOf;
using testing::ProcessResult;

constexpr const char* kHelper = VONDREL_VONDRELCALENDARHELPER_PATH;
// The UID that Evolution Data Server gives its built-in local calendar; the helper uses it as the
// calendar id.
constexpr const char* kPersonal = "system-calendar";

// One session for every test here (they run in one process): the service starts once.
EdsSession& session() {
  // The lambda runs once, on the first call. It starts the session, copies its environment into
  // this process and only then touches the bus. GLib would otherwise connect to whatever bus the
  // caller's environment names.
  static EdsSession* shared = [] {
    auto* created = new EdsSession();
    // This process reads back through libecal on the same bus and folders.
    for (const auto& [name, value] : created->environment()) {
      // An entry without a value means the variable has to be absent, which is not the same as
      // empty.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // The bus goes away before this process ends; that must not end it.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      // GLib keeps one shared session connection for the process, so the flag set here also holds
      // for the connection that libecal uses later.
      g_dbus_connection_set_exit_on_close(bus, FALSE);
    }
    // A plain static pointer is never deleted by itself, so the session is ended at normal exit,
    // after all tests have run.
    std::atexit([] { delete shared; });
    return created;
  }();
  return *shared;
}

// The changes are applied for this one run on top of the session's environment, which lets a test
// swap the bus or the roots without touching the shared session.
ProcessResult helper(const std::string& request, const Environment& changes = {}) {
  return session().run({kHelper}, request, changes);
}

// The Personal calendar as libecal gives it to this process.
ECalClient* personal() {
  // Connects on the first call and keeps the client for the rest of the process. session() has to
  // come first, because it sets the variables by which libecal finds the bus. The checks are
  // EXPECTs since an ASSERT cannot leave a function that returns a value.
  static ECalClient* client = [] {
    session();
    GError* error = nullptr;
    ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &error);
    EXPECT_NE(registry, nullptr) << (error ? error->message : "");
    ESource* source = e_source_registry_ref_source(registry, kPersonal);
    // The 1 is the number of seconds to wait for the backend to report that it is connected.
    EClient* opened = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, 1, nullptr, &error);
    EXPECT_NE(opened, nullptr) << (error ? error->message : "");
    // Drops only the reference taken above; the opened client holds its own to the source.
    g_object_unref(source);
    return E_CAL_CLIENT(opened);
  }();
  return client;
}

// The event as the service holds it, as iCalendar text; "" when it has none with this UID.
std::string heldText(const std::string& uid) {
  ICalComponent* component = nullptr;
  GError* error = nullptr;
  // No recurrence id is given, so a series is returned as its master event with the rule. A failed
  // call allocates the error, which has to be cleared before returning.
  if (!e_cal_client_get_object_sync(personal(), uid.c_str(), nullptr, &component, nullptr, &error)) {
    g_clear_error(&error);
    return {};
  }
  // The text belongs to the caller, so it is copied into a string and then released with g_free.
  gchar* text = i_cal_component_as_ical_string(component);
  std::string result = text;
  g_free(text);
  g_object_unref(component);
  return result;
}

// Writes straight through libecal, past the helper. This is how tests get events that the helper's
// own command does not make, such as recurring ones, all-day ones and ones in a custom zone.
// Returns the UID the service reports, or "" when the creation failed.
std::string createHeld(const std::string& vevent) {
  ICalComponent* component = i_cal_component_new_from_string(vevent.c_str());
  gchar* uid = nullptr;
  GError* error = nullptr;
  EXPECT_TRUE(e_cal_client_create_object_sync(personal(), component, E_CAL_OPERATION_FLAG_NONE, &uid, nullptr, &error))
      << (error ? error->message : "");
  g_object_unref(component);
  std::string result = uid ? uid : "";
  g_free(uid);
  return result;
}

// The members follow a comma, so they must not be empty and must not end in a comma, or the
// request is no valid JSON.
std::string upsert(const std::string& members) {
  return R"({"command":"upsertTodo","calendarId":"system-calendar",)" + members + "}";
}

// No calendarIds are given, so every calendar of the store is asked. Only the reply is returned,
// not the exit status.
std::string eventsOf(const std::string& start, const std::string& end) {
  return helper(R"({"command":"events","start":")" + start + R"(","end":")" + end + R"("})").out;
}

// Follows one event through its life: created as a to-do, changed in place into an ordinary event,
// then removed. After each step both the helper's reply and the text held by the service are
// checked.
TEST(EdsHelper, PersonalIsListedAndATodoIsWrittenChangedAndRemovedThere) {
  ASSERT_TRUE(session().running());
  const auto calendars = helper(R"({"command":"calendars"})");
  EXPECT_EQ(calendars.exitStatus, 0);
  EXPECT_NE(calendars.out.find(R"({"id":"system-calendar","title":"Personal","color":"#BECEDD","writable":true})"),
            std::string::npos)
      << calendars.out;
  EXPECT_EQ(helper(R"({"command":"status"})").out, "{\"status\":\"authorized\"}\n");
  EXPECT_EQ(helper(R"({"command":"requestAccess"})").out, "{\"status\":\"authorized\"}\n");

  // Gives a start but no end. With the default length of 30 minutes the end has to be 08:30 UTC,
  // and 15 alarm minutes have to become a trigger of -PT15M.
  const auto created = helper(upsert(R"("title":"Einkauf","todoId":"t-1","start":"2030-01-10T08:00:00Z","alarmMinutes":15)"));
  ASSERT_EQ(created.exitStatus, 0) << created.out;
  const std::string id = memberOf(created.out, "eventId");
  std::string held = heldText(id);
  EXPECT_NE(held.find("URL:vondrel-notes://todo/t-1"), std::string::npos) << held;
  EXPECT_NE(held.find("DESCRIPTION:Vondrel Notes ToDo"), std::string::npos) << held;
  EXPECT_NE(held.find("DTSTART:20300110T080000Z"), std::string::npos) << held;
  EXPECT_NE(held.find("DTEND:20300110T083000Z"), std::string::npos) << held;
  EXPECT_NE(held.find("BEGIN:VALARM"), std::string::npos);
  EXPECT_NE(held.find("TRIGGER:-PT15M"), std::string::npos) << held;
  // The application's own events are not listed back to it.
  EXPECT_EQ(eventsOf("2030-01-10T00:00:00Z", "2030-01-11T00:00:00Z"), "[]\n");

  // Changed without the link: it is an ordinary event now, listed with its new times.
  const auto changed = helper(upsert(R"("eventId":")" + id + R"(","title":"Einkauf / Markt","start":"2030-01-10T09:30:00+01:00","end":"2030-01-10T10:00:00+01:00")"));
  ASSERT_EQ(changed.exitStatus, 0) << changed.out;
  // The id has to stay the same, which shows an update and not a second event.
  EXPECT_EQ(memberOf(changed.out, "eventId"), id);
  held = heldText(id);
  EXPECT_EQ(held.find("URL:"), std::string::npos) << held;
  EXPECT_NE(held.find("TRIGGER:PT0S"), std::string::npos) << held;
  // The solidus of the title comes back as \/, an escape that JSON allows.
  EXPECT_EQ(eventsOf("2030-01-10T00:00:00Z", "2030-01-11T00:00:00Z"),
            R"([{"id":")" + id + R"(","calendarId":"system-calendar","title":"Einkauf \/ Markt","start":"2030-01-10T08:30:00Z","end":"2030-01-10T09:00:00Z","allDay":false}])"
            "\n");

  // Removing twice is intended: an event that is already gone still counts as removed.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(helper(R"({"command":"removeEvent","eventId":")" + id + R"("})").out, "{\"removed\":true}\n");
  EXPECT_EQ(heldText(id), "");
}

TEST(EdsHelper, ARecurringEventListsEveryOccurrenceAndIsNeitherChangedNorRemoved) {
  // Six Mondays at 09:00 Berlin time: 4, 11, 18 and 25 March, then 1 and 8 April. The time is
  // fixed in local terms, so its UTC value moves when summer time begins.
  const std::string id = createHeld(
      "BEGIN:VEVENT\r\nUID:weekly-1\r\nDTSTART;TZID=Europe/Berlin:20300304T090000\r\n"
      "DTEND;TZID=Europe/Berlin:20300304T100000\r\nRRULE:FREQ=WEEKLY;COUNT=6\r\nSUMMARY:Runde\r\nEND:VEVENT\r\n");
  const std::string listed = eventsOf("2030-03-01T00:00:00Z", "2030-04-01T00:00:00Z");
  // Four Mondays in March; the fifth, after the change to summer time (31 March), on 1 April.
  std::size_t count = 0;
  // All occurrences share the UID, so counting the id counts the occurrences. Searching on from at
  // + 1 keeps the same match from being found again.
  for (std::size_t at = listed.find(R"("id":"weekly-1")"); at != std::string::npos; at = listed.find(R"("id":"weekly-1")", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 4u) << listed;
  EXPECT_NE(listed.find(R"("start":"2030-03-04T08:00:00Z","end":"2030-03-04T09:00:00Z")"), std::string::npos) << listed;
  // On 25 March Berlin is still one hour ahead of UTC, so 09:00 is 08:00Z. On 1 April it is two
  // hours ahead, which gives 07:00Z.
  EXPECT_NE(listed.find(R"("start":"2030-03-25T08:00:00Z")"), std::string::npos) << listed;
  EXPECT_NE(eventsOf("2030-04-01T00:00:00Z", "2030-04-02T00:00:00Z").find(R"("start":"2030-04-01T07:00:00Z")"),
            std::string::npos);

  // An upsert carries one start and no rule, so it cannot express a change to a series. Both the
  // change and the removal are refused with exit status 1.
  const auto change = helper(upsert(R"("eventId":"weekly-1","title":"Anders","start":"2030-03-04T08:00:00Z")"));
  EXPECT_EQ(change.exitStatus, 1);
  EXPECT_EQ(change.out, "{\"error\":\"Wiederkehrende Termine können hier nicht geändert werden.\"}\n");
  const auto removal = helper(R"({"command":"removeEvent","eventId":"weekly-1"})");
  EXPECT_EQ(removal.exitStatus, 1);
  EXPECT_EQ(removal.out, "{\"error\":\"Wiederkehrende Termine können hier nicht entfernt werden.\"}\n");
  // The rule is read back through libecal after both refusals, so a change that was made despite
  // the error reply would show here.
  EXPECT_NE(heldText("weekly-1").find(":FREQ=WEEKLY;COUNT=6"), std::string::npos) << heldText("weekly-1");
}

TEST(EdsHelper, AnAllDayEventKeepsItsDatesThroughUpsert) {
  createHeld("BEGIN:VEVENT\r\nUID:day-1\r\nDTSTART;VALUE=DATE:20300514\r\nDTEND;VALUE=DATE:20300516\r\nSUMMARY:Messe\r\nEND:VEVENT\r\n");
  // All-day dates are listed as midnight in Berlin: 14 May 00:00 in summer time is 13 May 22:00Z.
  // The end date is exclusive, so 16 May stands for the end of 15 May and is listed as 15 May
  // 22:00Z.
  const std::string listed = R"({"id":"day-1","calendarId":"system-calendar","title":"Messe","start":"2030-05-13T22:00:00Z","end":"2030-05-15T22:00:00Z","allDay":true})";
  EXPECT_EQ(eventsOf("2030-05-01T00:00:00Z", "2030-06-01T00:00:00Z"), "[" + listed + "]\n");
  // Sends back exactly the instants from the listing, with nothing in the request that says
  // all-day. The helper has to learn that from the stored event.
  const auto saved = helper(upsert(R"("eventId":"day-1","title":"Messe","start":"2030-05-13T22:00:00Z","end":"2030-05-15T22:00:00Z")"));
  ASSERT_EQ(saved.exitStatus, 0) << saved.out;
  EXPECT_EQ(eventsOf("2030-05-01T00:00:00Z", "2030-06-01T00:00:00Z"), "[" + listed + "]\n");
  const std::string held = heldText("day-1");
  // The listing alone could look right with plain times stored, so the stored text is checked for
  // VALUE=DATE as well.
  EXPECT_NE(held.find("DTSTART;VALUE=DATE:20300514"), std::string::npos) << held;
  EXPECT_NE(held.find("DTEND;VALUE=DATE:20300516"), std::string::npos) << held;
}

TEST(EdsHelper, AZoneOfTheCalendarsOwnIsResolvedThroughTheService) {
  // The TZID is in no zone database, so its offset can only come from this definition. At +03:00
  // all year, 09:00 has to be listed as 06:00Z.
  ICalComponent* zone = i_cal_component_new_from_string(
      "BEGIN:VTIMEZONE\r\nTZID:Eigene Zone\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n");
  ICalTimezone* timezone = i_cal_timezone_new();
  ASSERT_TRUE(i_cal_timezone_set_component(timezone, zone));
  GError* error = nullptr;
  // The zone is given to the calendar before the event that names it, so the TZID already has a
  // definition when the event arrives.
  ASSERT_TRUE(e_cal_client_add_timezone_sync(personal(), timezone, nullptr, &error)) << (error ? error->message : "");
  g_object_unref(timezone);
  g_object_unref(zone);
  createHeld("BEGIN:VEVENT\r\nUID:zoned-1\r\nDTSTART;TZID=Eigene Zone:20300613T090000\r\n"
             "DTEND;TZID=Eigene Zone:20300613T100000\r\nSUMMARY:Eigene\r\nEND:VEVENT\r\n");
  EXPECT_EQ(eventsOf("2030-06-13T00:00:00Z", "2030-06-14T00:00:00Z"),
            R"([{"id":"zoned-1","calendarId":"system-calendar","title":"Eigene","start":"2030-06-13T06:00:00Z","end":"2030-06-13T07:00:00Z","allDay":false}])"
            "\n");
}

// Every protocol rule that does not depend on the store, for each store.
class BothStores : public ::testing::TestWithParam<std::string> {
 protected:
  // For "eds" the shared session's Personal calendar is used. For the folders, writing the display
  // name also creates the folder "home", and that is enough to make it a calendar.
  void SetUp() override {
    if (GetParam() == "eds") {
      calendar_ = kPersonal;
    } else {
      folders_.write("home/displayname", "Zuhause\n", false);
      calendar_ = "home";
    }
  }
  ProcessResult run(const std::string& request) {
    // folders_ exists for both parameters, but only the folder store runs in its environment.
    auto result = GetParam() == "eds" ? helper(request) : folders_.helper(request, kHelper);
    EXPECT_EQ(result.err, "");
    // The first line end has to be the last character, so a reply is exactly one line. An empty
    // reply fails too.
    EXPECT_TRUE(result.out.ends_with('\n') && result.out.find('\n') == result.out.size() - 1) << result.out;
    return result;
  }
  std::string upsertHere(const std::string& members) {
    return R"({"command":"upsertTodo","calendarId":")" + calendar_ + R"(",)" + members + "}";
  }

  testing::CalendarFolders folders_;
  std::string calendar_;
};

TEST_P(BothStores, RepliesDatesAndErrorTextsFollowTheProtocol) {
  // Both stores must give these texts character for character.
  const std::string invalid = "{\"error\":\"Ungültige Kalenderanfrage.\"}\n";
  const std::string missing = "{\"error\":\"Der ausgewählte Kalender ist nicht verfügbar.\"}\n";
  struct Case {
    std::string request;
    std::string reply;
  };
  // Each reply is matched as a whole. Command names are case-sensitive and unknown members are
  // ignored. Times with milliseconds or without a time of day are refused in "events", and alarm
  // minutes given as a string are refused in "upsertTodo". A missing title gets the same text as
  // an unknown calendar, while a start in the year 3001 is only refused at the save.
  for (const auto& [request, reply] : std::vector<Case>{
           {"", invalid},
           {R"({"command":"Status"})", invalid},
           {R"({"command":"status","extra":[1,2]})", "{\"status\":\"authorized\"}\n"},
           {R"({"command":"events","start":"2031-03-14T08:30:00.000Z","end":"2031-04-01T00:00:00Z"})", invalid},
           {R"({"command":"events","start":"2031-03-14"})", invalid},
           {upsertHere(R"("title":"T","start":"2031-03-14T08:00:00Z","alarmMinutes":"15")"), invalid},
           {upsertHere(R"("start":"2031-03-14T08:00:00Z")"), missing},
           {R"({"command":"upsertTodo","calendarId":"nowhere","title":"T","start":"2031-03-14T08:00:00Z"})", missing},
           {upsertHere(R"("title":"T","start":"3001-01-01T00:00:00Z")"), "{\"error\":\"Der Termin konnte nicht gespeichert werden.\"}\n"},
           {R"({"command":"removeEvent","eventId":"no-such-event"})", "{\"removed\":true}\n"},
       }) {
    SCOPED_TRACE(request);
    const auto result = run(request);
    EXPECT_EQ(result.out, reply);
    // The exit status follows from the reply: 1 for an error object, 0 for anything else.
    EXPECT_EQ(result.exitStatus, reply.starts_with("{\"error\"") ? 1 : 0);
  }

  // Dates: an offset is written in UTC, the default end is 30 minutes (also after an end with
  // milliseconds), a solidus comes back escaped, far years read back as written.
  const auto first = run(upsertHere(R"("title":"a/b","start":"2031-03-14T09:30:00+01:00","alarmMinutes":null)"));
  // Here the end with milliseconds is no error but counts as missing, so the event ends at 08:30
  // and not at 09:00. The unknown event id is no error either: a new event is created under an id
  // of its own.
  const auto second = run(upsertHere(R"("title":"Zwei","start":"2031-03-15T08:00:00Z","end":"2031-03-15T09:00:00.000Z","eventId":"gone")"));
  // A date long before 1970, so its time as seconds since the epoch is negative.
  const auto old = run(upsertHere(R"("title":"Alt","start":"1700-06-15T08:00:00Z","end":"1700-06-15T09:00:00Z")"));
  const std::string a = memberOf(first.out, "eventId");
  const std::string b = memberOf(second.out, "eventId");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(b, "gone");
  // An empty calendarIds list means all calendars, whereas the unknown id in the next request
  // gives an empty result and no error.
  EXPECT_EQ(run(R"({"command":"events","start":"2031-03-01T00:00:00Z","end":"2031-04-01T00:00:00Z","calendarIds":[]})").out,
            R"([{"id":")" + a + R"(","calendarId":")" + calendar_ + R"(","title":"a\/b","start":"2031-03-14T08:30:00Z","end":"2031-03-14T09:00:00Z","allDay":false},)"
            R"({"id":")" + b + R"(","calendarId":")" + calendar_ + R"(","title":"Zwei","start":"2031-03-15T08:00:00Z","end":"2031-03-15T08:30:00Z","allDay":false}])"
            "\n");
  EXPECT_EQ(run(R"({"command":"events","start":"2031-03-01T00:00:00Z","end":"2031-04-01T00:00:00Z","calendarIds":["nowhere"]})").out,
            "[]\n");
  EXPECT_EQ(run(R"({"command":"events","start":"1700-06-01T00:00:00Z","end":"1700-07-01T00:00:00Z"})").out,
            R"([{"id":")" + memberOf(old.out, "eventId") + R"(","calendarId":")" + calendar_ +
                R"(","title":"Alt","start":"1700-06-15T08:00:00Z","end":"1700-06-15T09:00:00Z","allDay":false}])"
                "\n");
  // The "eds" calendar is shared by all tests in this process, so what was written here is taken
  // out again.
  for (const auto& id : {a, b, memberOf(old.out, "eventId")}) {
    EXPECT_EQ(run(R"({"command":"removeEvent","eventId":")" + id + R"("})").out, "{\"removed\":true}\n");
  }
}

// Only the value "eds" is compared in the fixture; any other one selects the folders.
INSTANTIATE_TEST_SUITE_P(Store, BothStores, ::testing::Values("vdir", "eds"));

// Which store a run takes, by what the environment and the session offer.
TEST(EdsHelper, TheStoreIsChosenByTheUsersSetupAndWhatTheSessionOffers) {
  session();
  testing::TempDir scratch;
  // A second session built with false, whose address serves below as the bus without the calendar
  // service.
  EdsSession bare(false);
  const auto roots = scratch / "roots";
  std::filesystem::create_directories(roots / "mine");
  const std::string noBus = "unix:path=" + (scratch / "no-bus").string();
  const auto config = scratch / "config";
  std::filesystem::create_directories(config / "khal");
  // The configuration leads to the same folder as the named roots, so both cases list "mine" and
  // differ only in how it was found.
  std::ofstream(config / "khal" / "config") << "[calendars]\n[[mine]]\npath = " << (roots / "mine").string() << "\n";
  const auto data = scratch / "data";
  // khal's default place for calendars under the data folder. One subfolder makes a calendar; the
  // empty variant below has the place but nothing in it.
  std::filesystem::create_directories(data / "khal" / "calendars" / "privat");
  const auto emptyData = scratch / "empty-data";
  std::filesystem::create_directories(emptyData / "khal" / "calendars");

  struct Case {
    std::string name;
    Environment environment;
    std::string listed;  // a part of the calendars reply that shows the store
  };
  const std::string eds = R"("id":"system-calendar")";
  // Starts with the opening bracket, so "mine" has to be the first calendar in the reply.
  const std::string mine = R"([{"id":"mine")";
  const std::string privat = R"([{"id":"privat")";
  // The cases give the order of choice. A backend asked for by name wins, even over named roots.
  // Named roots, a khal configuration or a default root with a calendar each come before a running
  // service. The service is taken when none of these apply, and without it the folders answer, if
  // need be with an empty list. Only "eds" by name turns a missing bus into an error.
  for (const auto& [name, environment, listed] : std::vector<Case>{
           {"the service on the bus", {}, eds},
           {"vdir asked for by name", {{"VONDREL_CALENDAR_BACKEND", "vdir"}, {"VONDREL_CALENDAR_ROOTS", roots.string()}}, mine},
           {"eds asked for by name, over roots", {{"VONDREL_CALENDAR_BACKEND", "eds"}, {"VONDREL_CALENDAR_ROOTS", roots.string()}}, eds},
           {"roots named", {{"VONDREL_CALENDAR_ROOTS", roots.string()}}, mine},
           {"a khal configuration", {{"XDG_CONFIG_HOME", config.string()}}, mine},
           {"a default root with a calendar", {{"XDG_DATA_HOME", data.string()}}, privat},
           {"a default root without one", {{"XDG_DATA_HOME", emptyData.string()}}, eds},
           {"no bus", {{"DBUS_SESSION_BUS_ADDRESS", noBus}, {"XDG_DATA_HOME", emptyData.string()}}, "[]\n"},
           {"a bus without the service", {{"DBUS_SESSION_BUS_ADDRESS", bare.address()}, {"XDG_DATA_HOME", emptyData.string()}}, "[]\n"},
           {"eds asked for by name, no bus", {{"VONDREL_CALENDAR_BACKEND", "eds"}, {"DBUS_SESSION_BUS_ADDRESS", noBus}},
            "{\"error\":\"Kein Zugriff auf den Kalender.\"}\n"},
       }) {
    SCOPED_TRACE(name);
    const auto started = std::chrono::steady_clock::now();
    const auto calendars = helper(R"({"command":"calendars"})", environment);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_NE(calendars.out.find(listed), std::string::npos) << calendars.out;
    // Includes the error case: without a bus it must neither show the service's calendar nor take
    // a second to answer.
    if (listed != eds) {
      EXPECT_EQ(calendars.out.find("system-calendar"), std::string::npos) << calendars.out;
      // Choosing the folders never waits for the bus.
      EXPECT_LT(took, std::chrono::milliseconds(1000));
    }
  }
  // The state is the same as in the last case above, but requestAccess answers with a text of its
  // own.
  const auto access = helper(R"({"command":"requestAccess"})",
                             {{"VONDREL_CALENDAR_BACKEND", "eds"}, {"DBUS_SESSION_BUS_ADDRESS", noBus}});
  EXPECT_EQ(access.exitStatus, 1);
  EXPECT_EQ(access.out, "{\"error\":\"Der Kalenderdienst ist nicht verfügbar.\"}\n");
}

// Last: a calendar factory that does not answer (stopped) fails each call within the bound,
// with nothing written once it answers again.
TEST(EdsHelper, ZZAFactoryThatDoesNotAnswerFailsWithinTheBoundAndWritesNothing) {
  EXPECT_EQ(eventsOf("2032-01-01T00:00:00Z", "2032-02-01T00:00:00Z"), "[]\n");  // the factory is started
  const auto factory = session().servicePid("org.gnome.evolution.dataserver.Calendar8");
  ASSERT_TRUE(factory);
  // A stopped process keeps its name on the bus, so calls to it are delivered and stay unanswered.
  // Killing it would make them fail at once, or start a new factory.
  ASSERT_EQ(::kill(*factory, SIGSTOP), 0);
  struct Case {
    std::string request;
    std::string reply;
  };
  // A to-do's calendar that cannot be opened is not available to the gate before the save.
  for (const auto& [request, reply] : std::vector<Case>{
           {R"({"command":"events","start":"2032-01-01T00:00:00Z","end":"2032-02-01T00:00:00Z"})",
            "{\"error\":\"Der Kalenderdienst antwortet nicht.\"}\n"},
           {upsert(R"("title":"Nie","start":"2032-01-10T08:00:00Z")"),
            "{\"error\":\"Der ausgewählte Kalender ist nicht verfügbar.\"}\n"},
       }) {
    SCOPED_TRACE(request);
    const auto started = std::chrono::steady_clock::now();
    const auto result = helper(request);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, reply);
    // The limit holds for a whole helper run, from its start to its exit, not for a single call to
    // the service.
    EXPECT_LT(took, std::chrono::seconds(8));
  }
  // The loop uses only EXPECTs, so a failed check still gets here; an ASSERT there would return
  // with the shared factory stopped. Calls that waited in its queue are delivered now, so the
  // empty list after this shows that the given-up save did not arrive late.
  ASSERT_EQ(::kill(*factory, SIGCONT), 0);
  EXPECT_EQ(eventsOf("2032-01-01T00:00:00Z", "2032-02-01T00:00:00Z"), "[]\n");
}

}  // namespace
}  // namespace vondrel
