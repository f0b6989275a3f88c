// The calendar store in Evolution Data Server: the calendars of GNOME Calendar, Evolution and
// GNOME Online Accounts, reached through libecal. Every call to the service runs asynchronously
// on this thread's main context and is given up after a bound, so a service that does not answer
// makes the run fail with a message of ours instead of hanging it. Events are written with the
// same iCalendar writer as the vdir store, so both stores write the same fields.
#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "calendar_events_vdir.h"
#include "calendar_store_linux.h"
#include "platform/calendar_store.h"

namespace vondrel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::sys_seconds;

// How long the session bus may take to say whether the source registry is there.
constexpr milliseconds kLookupLimit{1000};
// How long the source registry may take to answer, activation included (measured on a fresh
// bus: 0.2 to 0.7 s).
constexpr milliseconds kRegistryLimit{3000};
// How long one call to a calendar may take, opening it included (a healthy local calendar
// answers in milliseconds; a cold factory opens it in about 0.1 s).
constexpr milliseconds kCallLimit{5000};

// How long opening a calendar waits for its backend to be online (a remote one); 0 would
// cancel the opening at once.
constexpr guint32 kConnectWaitSeconds = static_cast<guint32>(-1);

constexpr const char* kRegistryName = "org.gnome.evolution.dataserver.Sources5";

// The messages of our own for each kind of failure; the service's own texts (and D-Bus error
// names) never reach the user.
constexpr std::string_view kNoAnswer = "Der Kalenderdienst antwortet nicht.";
constexpr std::string_view kUnreachable = "Der Kalenderdienst ist nicht erreichbar.";
constexpr std::string_view kCannotOpen = "Der Kalender konnte nicht geöffnet werden.";
constexpr std::string_view kCannotRead = "Die Termine des Kalenders konnten nicht gelesen werden.";
constexpr std::string_view kCannotSave = "Der Termin konnte nicht gespeichert werden.";
constexpr std::string_view kCannotRemove = "Der Termin konnte nicht entfernt werden.";
constexpr std::string_view kCannotMove = "Der Termin konnte nicht verschoben werden.";
constexpr std::string_view kReadOnly = "Der Kalender ist schreibgeschützt.";
constexpr std::string_view kNoSuchCalendar = "Der Kalender wurde nicht gefunden.";
constexpr std::string_view kSignInNeeded = "Der Kalender verlangt eine Anmeldung.";
constexpr std::string_view kOffline = "Der Kalender ist gerade nicht erreichbar.";
constexpr std::string_view kRejected = "Der Termin wurde vom Kalender nicht angenommen.";
constexpr std::string_view kRecurringChange = "Wiederkehrende Termine können hier nicht geändert werden.";
constexpr std::string_view kRecurringRemove = "Wiederkehrende Termine können hier nicht entfernt werden.";

CalendarStoreError storeError(std::string_view message) { return CalendarStoreError{std::string(message)}; }

// Our message for a failure of the service; `otherwise` for the kinds that only the operation names.
CalendarStoreError failureOf(const GError* error, std::string_view otherwise) {
  if (!error) return storeError(otherwise);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) || g_error_matches(error, E_CLIENT_ERROR, E_CLIENT_ERROR_CANCELLED)) {
    return storeError(kNoAnswer);
  }
  if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
      g_error_matches(error, E_CLIENT_ERROR, E_CLIENT_ERROR_DBUS_ERROR) ||
      g_error_matches(error, E_CLIENT_ERROR, E_CLIENT_ERROR_NOT_OPENED) ||
      g_error_matches(error, E_CLIENT_ERROR, E_CLIENT_ERROR_SOURCE_NOT_LOADED)) {
    return storeError(kUnreachable);
  }
  if (error->domain == E_CLIENT_ERROR) {
    switch (error->code) {
      case E_CLIENT_ERROR_AUTHENTICATION_FAILED:
      case E_CLIENT_ERROR_AUTHENTICATION_REQUIRED:
      case E_CLIENT_ERROR_UNSUPPORTED_AUTHENTICATION_METHOD:
        return storeError(kSignInNeeded);
      case E_CLIENT_ERROR_REPOSITORY_OFFLINE:
      case E_CLIENT_ERROR_OFFLINE_UNAVAILABLE:
      case E_CLIENT_ERROR_TLS_NOT_AVAILABLE:
        return storeError(kOffline);
      case E_CLIENT_ERROR_PERMISSION_DENIED:
        return storeError(kReadOnly);
      default:
        break;
    }
  }
  if (g_error_matches(error, E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_NO_SUCH_CALENDAR)) return storeError(kNoSuchCalendar);
  if (g_error_matches(error, E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_INVALID_OBJECT) ||
      g_error_matches(error, E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_OBJECT_ID_ALREADY_EXISTS)) {
    return storeError(kRejected);
  }
  return storeError(otherwise);
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

template <typename T>
struct ObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, ObjectUnref<T>>;

// One asynchronous call: its result once it came, or its abandonment after the bound (the
// callback then frees what is left, since the caller has gone on).
struct Pending {
  GAsyncResult* result = nullptr;
  bool abandoned = false;

  ~Pending() {
    if (result) g_object_unref(result);
  }
  static void ready(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    if (pending->abandoned) {
      delete pending;
      return;
    }
    pending->result = G_ASYNC_RESULT(g_object_ref(result));
  }
};

// Runs this thread's main context until `done` says so or `limit` has passed; false then.
template <typename Done>
bool runUntil(Done done, milliseconds limit) {
  GMainContext* context = g_main_context_get_thread_default();
  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer, [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer, context);
  while (!done() && !expired) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  return done();
}

// Starts `start(cancellable, callback, data)` and waits for it within `limit`; the result, or
// none after the bound (the call is then cancelled and abandoned).
template <typename Start>
Ref<GAsyncResult> call(Start start, milliseconds limit = kCallLimit) {
  auto* pending = new Pending;
  Ref<GCancellable> cancellable(g_cancellable_new());
  start(cancellable.get(), &Pending::ready, pending);
  if (!runUntil([&] { return pending->result != nullptr; }, limit)) {
    g_cancellable_cancel(cancellable.get());
    pending->abandoned = true;
    return nullptr;
  }
  Ref<GAsyncResult> result(pending->result);
  pending->result = nullptr;
  delete pending;
  return result;
}

// Colour text "#RRGGBB" as components; none when absent or malformed.
std::optional<std::vector<double>> colorComponents(const char* text) {
  if (!text) return std::nullopt;
  const std::string_view color(text);
  if (color.size() != 7 || color[0] != '#') return std::nullopt;
  std::vector<double> components;
  for (std::size_t i = 1; i < 7; i += 2) {
    const int high = g_ascii_xdigit_value(color[i]);
    const int low = g_ascii_xdigit_value(color[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    components.push_back((high * 16 + low) / 255.0);
  }
  return components;
}

// The moment an instance time stands for: a date at local midnight, a floating time in the
// local zone, other times by their zone; in the proleptic Gregorian calendar.
sys_seconds instantOf(const ICalTime* time) {
  if (i_cal_time_is_date(time) || (!i_cal_time_is_utc(time) && !i_cal_time_get_timezone(time))) {
    std::tm fields{};
    fields.tm_year = i_cal_time_get_year(time) - 1900;
    fields.tm_mon = i_cal_time_get_month(time) - 1;
    fields.tm_mday = i_cal_time_get_day(time);
    if (!i_cal_time_is_date(time)) {
      fields.tm_hour = i_cal_time_get_hour(time);
      fields.tm_min = i_cal_time_get_minute(time);
      fields.tm_sec = i_cal_time_get_second(time);
    }
    fields.tm_isdst = -1;
    return sys_seconds(std::chrono::seconds(std::mktime(&fields)));
  }
  Ref<ICalTime> utc(i_cal_time_clone(time));
  if (!i_cal_time_is_utc(utc.get())) i_cal_time_convert_to_zone_inplace(utc.get(), i_cal_timezone_get_utc_timezone());
  const std::chrono::year_month_day date{std::chrono::year(i_cal_time_get_year(utc.get())),
                                         std::chrono::month(static_cast<unsigned>(i_cal_time_get_month(utc.get()))),
                                         std::chrono::day(static_cast<unsigned>(i_cal_time_get_day(utc.get())))};
  return std::chrono::sys_days(date) + std::chrono::hours(i_cal_time_get_hour(utc.get())) +
         std::chrono::minutes(i_cal_time_get_minute(utc.get())) + std::chrono::seconds(i_cal_time_get_second(utc.get()));
}

// A moment as a UTC time of libical-glib, built from its fields (proleptic Gregorian).
ICalTime* utcTime(sys_seconds moment) {
  const auto day = std::chrono::floor<std::chrono::days>(moment);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> clock{moment - day};
  ICalTime* time = i_cal_time_new_null_time();
  i_cal_time_set_date(time, static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                      static_cast<int>(static_cast<unsigned>(date.day())));
  i_cal_time_set_time(time, static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()));
  i_cal_time_set_timezone(time, i_cal_timezone_get_utc_timezone());
  return time;
}

// "YYYYMMDDTHHMMSSZ", as the service's queries take a time.
std::string queryTime(sys_seconds moment) {
  Ref<ICalTime> time(utcTime(moment));
  char text[32];
  g_snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02dZ", i_cal_time_get_year(time.get()), i_cal_time_get_month(time.get()),
             i_cal_time_get_day(time.get()), i_cal_time_get_hour(time.get()), i_cal_time_get_minute(time.get()),
             i_cal_time_get_second(time.get()));
  return text;
}

// The system's zone, in which floating times and dates are read.
// (TZ when it names a zone, else the zone /etc/localtime links to.)
ICalTimezone* localZone() {
  std::string location;
  if (const char* tz = g_getenv("TZ"); tz && *tz) location = tz[0] == ':' ? tz + 1 : tz;
  if (location.empty()) {
    if (gchar* target = g_file_read_link("/etc/localtime", nullptr)) {
      const std::string_view link(target);
      if (const auto at = link.find("zoneinfo/"); at != std::string_view::npos) location = link.substr(at + 9);
      g_free(target);
    }
  }
  ICalTimezone* zone = location.empty() ? nullptr : i_cal_timezone_get_builtin_timezone(location.c_str());
  return zone ? zone : i_cal_timezone_get_utc_timezone();
}

// The occurrences of one calendar's components, as the expansion hands them over.
struct Collected {
  std::string calendar;
  std::vector<StoreEvent> events;
  const std::set<std::pair<std::string, sys_seconds>>* replaced = nullptr;
  bool detached = false;  // the component being expanded is a detached instance

  static gboolean add(ICalComponent* component, ICalTime* instanceStart, ICalTime* instanceEnd, gpointer data,
                      GCancellable*, GError**) {
    auto* collected = static_cast<Collected*>(data);
    StoreEvent event;
    event.identifier = i_cal_component_get_uid(component) ? i_cal_component_get_uid(component) : "";
    event.start = instantOf(instanceStart);
    if (!collected->detached && collected->replaced->contains({event.identifier, *event.start})) return TRUE;
    event.calendarIdentifier = collected->calendar;
    if (const char* summary = i_cal_component_get_summary(component)) event.title = summary;
    if (ICalProperty* url = i_cal_component_get_first_property(component, I_CAL_URL_PROPERTY)) {
      if (const char* value = i_cal_property_get_url(url)) event.url = value;
      g_object_unref(url);
    }
    event.end = instantOf(instanceEnd);
    event.allDay = i_cal_time_is_date(instanceStart);
    collected->events.push_back(std::move(event));
    return TRUE;
  }
};

std::string textOf(ICalComponent* component) {
  gchar* text = i_cal_component_as_ical_string(component);
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

// An event as the service holds it: the text of its master and whether it repeats.
struct HeldEvent {
  std::string sourceUid;
  std::string text;
  bool recurring = false;
};

class EdsCalendarStore final : public CalendarStore {
 public:
  ~EdsCalendarStore() override = default;

  int authorizationStatus() override {
    if (!registry() || calendarSources().empty()) return calendar_authorization::notDetermined;
    return calendar_authorization::fullAccess;
  }

  // The service has no permission step: access is there while its registry answers with a calendar.
  void requestFullAccess(AccessCompletion completion) override {
    if (!registry()) {
      completion(false, registryFailure_);
      return;
    }
    completion(!calendarSources().empty(), std::nullopt);
  }

  std::vector<StoreCalendar> eventCalendars() override {
    std::vector<StoreCalendar> calendars;
    const auto sources = calendarSources();
    std::vector<std::string> uids;
    for (const auto& source : sources) uids.push_back(e_source_get_uid(source.get()));
    connectAll(uids);
    for (const auto& source : sources) calendars.push_back(describe(source.get()));
    return calendars;
  }

  std::optional<StoreCalendar> calendarWithIdentifier(std::string_view identifier) override {
    for (const auto& source : calendarSources()) {
      if (identifier == e_source_get_uid(source.get())) return describe(source.get());
    }
    return std::nullopt;
  }

  std::expected<std::optional<StoreEvent>, CalendarStoreError> eventWithIdentifier(std::string_view identifier) override {
    auto held = find(identifier);
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::nullopt;
    const auto file = vdir::parseEventFile((*held)->text);
    if (!file || file->events.empty()) return std::unexpected(storeError(kCannotRead));
    return vdir::describeEvent(*file, file->events.front(), (*held)->sourceUid);
  }

  StoreEvent newEvent() override { return {}; }

  // The components of the range come from each calendar at once (the query of the service), and
  // their occurrences from the service's own expansion (e_cal_recur), which, unlike the client's
  // instance generation, also takes times before 1970.
  std::expected<std::vector<StoreEvent>, CalendarStoreError> eventsMatching(
      sys_seconds start, sys_seconds end, const std::vector<StoreCalendar>& calendars) override {
    std::vector<std::string> uids;
    for (const auto& calendar : calendars) uids.push_back(calendar.identifier);
    connectAll(uids);
    const std::string query = "(occur-in-time-range? (make-time \"" + queryTime(start) + "\") (make-time \"" +
                              queryTime(end) + "\"))";
    std::vector<std::pair<ECalClient*, Pending*>> started;
    Ref<GCancellable> cancellable(g_cancellable_new());
    for (const auto& uid : uids) {
      auto client = clientFor(uid);
      if (!client) return std::unexpected(client.error());
      auto* pending = new Pending;
      e_cal_client_get_object_list(E_CAL_CLIENT(*client), query.c_str(), cancellable.get(), &Pending::ready, pending);
      started.emplace_back(E_CAL_CLIENT(*client), pending);
    }
    const bool answered = runUntil(
        [&] { return std::all_of(started.begin(), started.end(), [](const auto& entry) { return entry.second->result; }); },
        kCallLimit);
    if (!answered) {
      for (auto& [client, pending] : started) {
        if (pending->result) {
          delete pending;
        } else {
          pending->abandoned = true;
        }
      }
      g_cancellable_cancel(cancellable.get());
      return std::unexpected(storeError(kNoAnswer));
    }

    Ref<ICalTime> from(utcTime(start));
    Ref<ICalTime> to(utcTime(end));
    ICalTimezone* local = localZone();
    std::vector<StoreEvent> events;
    std::set<std::string> taken;  // of one UID in several calendars, the first calendar's is the event
    std::optional<CalendarStoreError> failure;
    for (std::size_t i = 0; i < started.size(); ++i) {
      auto [client, pending] = started[i];
      GSList* components = nullptr;
      GError* raw = nullptr;
      const bool listed = e_cal_client_get_object_list_finish(client, pending->result, &components, &raw);
      Error error(raw);
      delete pending;
      if (!listed) {
        if (!failure) failure = failureOf(error.get(), kCannotRead);
        continue;
      }
      // Occurrences that a detached instance replaces, by UID and original start.
      std::set<std::pair<std::string, sys_seconds>> replaced;
      for (GSList* item = components; item; item = item->next) {
        auto* component = I_CAL_COMPONENT(item->data);
        if (!i_cal_component_get_first_property(component, I_CAL_RECURRENCEID_PROPERTY)) continue;
        Ref<ICalTime> id(i_cal_component_get_recurrenceid(component));
        if (id && i_cal_component_get_uid(component)) replaced.emplace(i_cal_component_get_uid(component), instantOf(id.get()));
      }
      Collected collected{uids[i], {}, &replaced};
      // The zones the components name that are not built in, fetched within the bound, so the
      // expansion never waits on the service for one.
      auto zones = zonesOf(client, components);
      if (!zones) {
        g_slist_free_full(components, g_object_unref);
        if (!failure) failure = zones.error();
        continue;
      }
      for (GSList* item = components; item; item = item->next) {
        auto* component = I_CAL_COMPONENT(item->data);
        if (i_cal_component_isa(component) != I_CAL_VEVENT_COMPONENT) continue;
        const char* uid = i_cal_component_get_uid(component);
        if (!uid || taken.contains(uid)) continue;
        collected.detached = i_cal_component_get_first_property(component, I_CAL_RECURRENCEID_PROPERTY) != nullptr;
        GError* expandRaw = nullptr;
        e_cal_recur_generate_instances_sync(component, from.get(), to.get(), &Collected::add, &collected, &knownZone,
                                            &*zones, local, nullptr, &expandRaw);
        g_clear_error(&expandRaw);
      }
      g_slist_free_full(components, g_object_unref);
      for (auto& event : collected.events) taken.insert(event.identifier);
      for (auto& event : collected.events) events.push_back(std::move(event));
    }
    if (failure) return std::unexpected(*failure);
    std::stable_sort(events.begin(), events.end(),
                     [](const StoreEvent& a, const StoreEvent& b) { return *a.start < *b.start; });
    return events;
  }

  std::expected<void, CalendarStoreError> saveEvent(StoreEvent& event) override {
    if (const auto refused = vdir::unwritable(event)) return std::unexpected(storeError(*refused));
    auto target = clientFor(event.calendarIdentifier);
    if (!target) return std::unexpected(target.error());
    if (e_client_is_readonly(*target)) return std::unexpected(storeError(kReadOnly));
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

    if (event.identifier.empty()) {
      gchar* random = g_uuid_string_random();
      std::string uid(random);
      g_free(random);
      std::transform(uid.begin(), uid.end(), uid.begin(), [](char c) { return g_ascii_toupper(c); });
      auto created = create(E_CAL_CLIENT(*target), vdir::writeEventComponent(event, nullptr, uid, now));
      if (!created) return std::unexpected(created.error());
      event.identifier = *created;
      return {};
    }

    auto lookup = find(event.identifier);
    if (!lookup) return std::unexpected(lookup.error());
    if (!*lookup) return std::unexpected(storeError("Der Termin wurde nicht gefunden."));
    const HeldEvent held = **lookup;
    if (held.recurring) return std::unexpected(storeError(kRecurringChange));
    const auto file = vdir::parseEventFile(held.text);
    if (!file || file->events.empty()) return std::unexpected(storeError(kCannotSave));
    const std::string vevent = vdir::writeEventComponent(event, &file->events.front(), file->events.front().uid, now);

    if (held.sourceUid == event.calendarIdentifier) {
      Ref<ICalComponent> component(i_cal_component_new_from_string(vevent.c_str()));
      if (!component) return std::unexpected(storeError(kCannotSave));
      ECalClient* client = E_CAL_CLIENT(*target);
      auto result = call([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        e_cal_client_modify_object(client, component.get(), E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE, cancellable,
                                   ready, data);
      });
      if (!result) return std::unexpected(storeError(kNoAnswer));
      GError* raw = nullptr;
      if (!e_cal_client_modify_object_finish(client, result.get(), &raw)) {
        Error error(raw);
        return std::unexpected(failureOf(error.get(), kCannotSave));
      }
      return {};
    }

    // A move: the new copy first, then the old one goes; a copy that cannot lose its original
    // is taken back, so the event is never in two calendars.
    auto source = clientFor(held.sourceUid);
    if (!source) return std::unexpected(source.error());
    if (e_client_is_readonly(*source)) return std::unexpected(storeError("Der Kalender des Termins ist schreibgeschützt."));
    auto created = create(E_CAL_CLIENT(*target), vevent);
    if (!created) return std::unexpected(created.error());
    if (auto removed = remove(E_CAL_CLIENT(*source), file->events.front().uid, kCannotMove); !removed) {
      (void)remove(E_CAL_CLIENT(*target), *created, kCannotMove);
      return std::unexpected(storeError(kCannotMove));
    }
    held_.erase(event.identifier);
    event.identifier = *created;
    return {};
  }

  std::expected<void, CalendarStoreError> removeEvent(const StoreEvent& event) override {
    auto lookup = find(event.identifier);
    if (!lookup) return std::unexpected(lookup.error());
    if (!*lookup) return {};
    const HeldEvent held = **lookup;
    if (held.recurring) return std::unexpected(storeError(kRecurringRemove));
    auto client = clientFor(held.sourceUid);
    if (!client) return std::unexpected(client.error());
    if (e_client_is_readonly(*client)) return std::unexpected(storeError(kReadOnly));
    auto removed = remove(E_CAL_CLIENT(*client), event.identifier, kCannotRemove);
    if (!removed) return std::unexpected(removed.error());
    held_.erase(event.identifier);
    return {};
  }

 private:
  using Zones = std::map<std::string, ICalTimezone*, std::less<>>;

  // A TZID as the expansion asks for it: built in, else one the service gave for these components.
  static ICalTimezone* knownZone(const gchar* tzid, gpointer data, GCancellable*, GError**) {
    if (!tzid) return nullptr;
    if (ICalTimezone* zone = builtinZone(tzid)) return zone;
    const auto& zones = *static_cast<const Zones*>(data);
    const auto found = zones.find(std::string_view(tzid));
    return found == zones.end() ? nullptr : found->second;
  }

  static ICalTimezone* builtinZone(const char* tzid) {
    if (std::string_view(tzid) == "UTC") return i_cal_timezone_get_utc_timezone();
    if (ICalTimezone* zone = i_cal_timezone_get_builtin_timezone(tzid)) return zone;
    return i_cal_timezone_get_builtin_timezone_from_tzid(tzid);
  }

  // The zones of `components`' TZIDs that are not built in, asked of the calendar at once and
  // within the bound; the calendar keeps them for the client's lifetime.
  std::expected<Zones, CalendarStoreError> zonesOf(ECalClient* client, GSList* components) {
    std::set<std::string> wanted;
    for (GSList* item = components; item; item = item->next) {
      auto* component = I_CAL_COMPONENT(item->data);
      for (ICalProperty* property = i_cal_component_get_first_property(component, I_CAL_ANY_PROPERTY); property;
           property = i_cal_component_get_next_property(component, I_CAL_ANY_PROPERTY)) {
        if (ICalParameter* parameter = i_cal_property_get_first_parameter(property, I_CAL_TZID_PARAMETER)) {
          const char* tzid = i_cal_parameter_get_tzid(parameter);
          if (tzid && !builtinZone(tzid)) wanted.insert(tzid);
          g_object_unref(parameter);
        }
        g_object_unref(property);
      }
    }
    Zones zones;
    if (wanted.empty()) return zones;
    std::vector<std::pair<std::string, Pending*>> started;
    Ref<GCancellable> cancellable(g_cancellable_new());
    for (const auto& tzid : wanted) {
      auto* pending = new Pending;
      e_cal_client_get_timezone(client, tzid.c_str(), cancellable.get(), &Pending::ready, pending);
      started.emplace_back(tzid, pending);
    }
    const bool answered = runUntil(
        [&] { return std::all_of(started.begin(), started.end(), [](const auto& entry) { return entry.second->result; }); },
        kCallLimit);
    for (auto& [tzid, pending] : started) {
      if (!pending->result) {
        pending->abandoned = true;
        continue;
      }
      ICalTimezone* zone = nullptr;
      GError* raw = nullptr;
      if (e_cal_client_get_timezone_finish(client, pending->result, &zone, &raw) && zone) zones.emplace(tzid, zone);
      g_clear_error(&raw);
      delete pending;
    }
    if (!answered) {
      g_cancellable_cancel(cancellable.get());
      return std::unexpected(storeError(kNoAnswer));
    }
    return zones;
  }

  // The source registry, made once per run within its bound; null after a failure, which
  // `registryFailure_` then describes.
  ESourceRegistry* registry() {
    if (registryTried_) return registry_.get();
    registryTried_ = true;
    auto result = call([](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
      e_source_registry_new(cancellable, ready, data);
    }, kRegistryLimit);
    if (!result) {
      registryFailure_ = storeError(kNoAnswer);
      return nullptr;
    }
    GError* raw = nullptr;
    registry_.reset(e_source_registry_new_finish(result.get(), &raw));
    Error error(raw);
    if (!registry_) registryFailure_ = failureOf(error.get(), kUnreachable);
    return registry_.get();
  }

  // The enabled calendar sources, by title and then identifier.
  std::vector<Ref<ESource>> calendarSources() {
    std::vector<Ref<ESource>> sources;
    ESourceRegistry* sourceRegistry = registry();
    if (!sourceRegistry) return sources;
    GList* list = e_source_registry_list_enabled(sourceRegistry, E_SOURCE_EXTENSION_CALENDAR);
    for (GList* item = list; item; item = item->next) sources.emplace_back(E_SOURCE(item->data));
    g_list_free(list);
    std::stable_sort(sources.begin(), sources.end(), [](const Ref<ESource>& a, const Ref<ESource>& b) {
      const int order = g_utf8_collate(e_source_get_display_name(a.get()), e_source_get_display_name(b.get()));
      return order != 0 ? order < 0 : std::string_view(e_source_get_uid(a.get())) < e_source_get_uid(b.get());
    });
    return sources;
  }

  StoreCalendar describe(ESource* source) {
    StoreCalendar calendar;
    calendar.identifier = e_source_get_uid(source);
    calendar.title = e_source_get_display_name(source) ? e_source_get_display_name(source) : "";
    auto* selectable = E_SOURCE_SELECTABLE(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
    gchar* color = e_source_selectable_dup_color(selectable);
    calendar.color = colorComponents(color);
    g_free(color);
    auto client = clientFor(calendar.identifier);
    calendar.allowsContentModifications = client && !e_client_is_readonly(*client);
    return calendar;
  }

  // Opens the calendars of `uids` at once, each within the one bound; what fails is remembered.
  void connectAll(const std::vector<std::string>& uids) {
    ESourceRegistry* sourceRegistry = registry();
    if (!sourceRegistry) return;
    std::vector<std::pair<std::string, Pending*>> started;
    Ref<GCancellable> cancellable(g_cancellable_new());
    for (const auto& uid : uids) {
      if (clients_.contains(uid) || failures_.contains(uid)) continue;
      Ref<ESource> source(e_source_registry_ref_source(sourceRegistry, uid.c_str()));
      if (!source) {
        failures_.emplace(uid, storeError(kNoSuchCalendar));
        continue;
      }
      auto* pending = new Pending;
      e_cal_client_connect(source.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS, kConnectWaitSeconds, cancellable.get(),
                           &Pending::ready, pending);
      started.emplace_back(uid, pending);
    }
    const bool allDone = runUntil(
        [&] {
          return std::all_of(started.begin(), started.end(), [](const auto& entry) { return entry.second->result; });
        },
        kCallLimit);
    // A finished call reads its result before anything is cancelled: a task finished under a
    // cancelled cancellable reports the cancellation instead.
    for (auto& [uid, pending] : started) {
      if (!pending->result) {
        pending->abandoned = true;
        failures_.emplace(uid, storeError(kNoAnswer));
        continue;
      }
      GError* raw = nullptr;
      EClient* client = e_cal_client_connect_finish(pending->result, &raw);
      Error error(raw);
      delete pending;
      if (client) {
        clients_.emplace(uid, Ref<EClient>(client));
      } else {
        failures_.emplace(uid, failureOf(error.get(), kCannotOpen));
      }
    }
    if (!allDone) g_cancellable_cancel(cancellable.get());
  }

  std::expected<EClient*, CalendarStoreError> clientFor(const std::string& uid) {
    if (!registry()) return std::unexpected(registryFailure_.value_or(storeError(kUnreachable)));
    if (!clients_.contains(uid) && !failures_.contains(uid)) connectAll({uid});
    if (const auto found = clients_.find(uid); found != clients_.end()) return found->second.get();
    if (const auto failed = failures_.find(uid); failed != failures_.end()) return std::unexpected(failed->second);
    return std::unexpected(storeError(kCannotOpen));
  }

  // Creates the event `vevent` in `client`; the identifier the service gives it.
  std::expected<std::string, CalendarStoreError> create(ECalClient* client, const std::string& vevent) {
    Ref<ICalComponent> component(i_cal_component_new_from_string(vevent.c_str()));
    if (!component) return std::unexpected(storeError(kCannotSave));
    auto result = call([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
      e_cal_client_create_object(client, component.get(), E_CAL_OPERATION_FLAG_NONE, cancellable, ready, data);
    });
    if (!result) return std::unexpected(storeError(kNoAnswer));
    gchar* uid = nullptr;
    GError* raw = nullptr;
    if (!e_cal_client_create_object_finish(client, result.get(), &uid, &raw)) {
      Error error(raw);
      return std::unexpected(failureOf(error.get(), kCannotSave));
    }
    std::string identifier = uid ? uid : i_cal_component_get_uid(component.get());
    g_free(uid);
    return identifier;
  }

  std::expected<void, CalendarStoreError> remove(ECalClient* client, const std::string& uid, std::string_view otherwise) {
    auto result = call([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
      e_cal_client_remove_object(client, uid.c_str(), nullptr, E_CAL_OBJ_MOD_ALL, E_CAL_OPERATION_FLAG_NONE, cancellable,
                                 ready, data);
    });
    if (!result) return std::unexpected(storeError(kNoAnswer));
    GError* raw = nullptr;
    if (!e_cal_client_remove_object_finish(client, result.get(), &raw)) {
      Error error(raw);
      // What is gone already counts as removed.
      if (g_error_matches(error.get(), E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_OBJECT_NOT_FOUND)) return {};
      return std::unexpected(failureOf(error.get(), otherwise));
    }
    return {};
  }

  // The event with this UID in the first calendar that holds it; a failure when it was not
  // found and a calendar could not be asked, since it may be there.
  std::expected<std::optional<HeldEvent>, CalendarStoreError> find(std::string_view identifier) {
    if (identifier.empty()) return std::nullopt;
    const std::string uid(identifier);
    if (const auto known = held_.find(uid); known != held_.end()) return known->second;
    std::optional<CalendarStoreError> failure;
    const auto sources = calendarSources();
    std::vector<std::string> uids;
    for (const auto& source : sources) uids.push_back(e_source_get_uid(source.get()));
    connectAll(uids);
    for (const auto& sourceUid : uids) {
      auto client = clientFor(sourceUid);
      if (!client) {
        failure = client.error();
        continue;
      }
      ECalClient* calendar = E_CAL_CLIENT(*client);
      auto result = call([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
        e_cal_client_get_objects_for_uid(calendar, uid.c_str(), cancellable, ready, data);
      });
      if (!result) return std::unexpected(storeError(kNoAnswer));
      GSList* components = nullptr;
      GError* raw = nullptr;
      const bool found = e_cal_client_get_objects_for_uid_finish(calendar, result.get(), &components, &raw);
      Error error(raw);
      if (!found) {
        if (!g_error_matches(error.get(), E_CAL_CLIENT_ERROR, E_CAL_CLIENT_ERROR_OBJECT_NOT_FOUND)) {
          failure = failureOf(error.get(), kCannotRead);
        }
        continue;
      }
      HeldEvent held;
      held.sourceUid = sourceUid;
      held.recurring = g_slist_length(components) > 1;
      for (GSList* item = components; item; item = item->next) {
        auto* component = E_CAL_COMPONENT(item->data);
        if (e_cal_component_has_recurrences(component) || e_cal_component_is_instance(component)) held.recurring = true;
        if (held.text.empty() && !e_cal_component_is_instance(component)) {
          held.text = textOf(e_cal_component_get_icalcomponent(component));
        }
      }
      if (held.text.empty() && components) held.text = textOf(e_cal_component_get_icalcomponent(E_CAL_COMPONENT(components->data)));
      g_slist_free_full(components, g_object_unref);
      if (held.text.empty()) continue;
      held_.emplace(uid, held);
      return held;
    }
    if (failure) return std::unexpected(*failure);
    return std::nullopt;
  }

  Ref<ESourceRegistry> registry_;
  bool registryTried_ = false;
  std::optional<CalendarStoreError> registryFailure_;
  std::map<std::string, Ref<EClient>> clients_;
  std::map<std::string, CalendarStoreError> failures_;
  std::map<std::string, HeldEvent> held_;
};

// Whether the session bus has the source registry, running or to be started on demand.
bool registryOnBus() {
  auto connected = call([](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
    g_bus_get(G_BUS_TYPE_SESSION, cancellable, ready, data);
  }, kLookupLimit);
  if (!connected) return false;
  GError* raw = nullptr;
  Ref<GDBusConnection> bus(g_bus_get_finish(connected.get(), &raw));
  Error error(raw);
  if (!bus) return false;
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    const bool owner = std::string_view(method) == "NameHasOwner";
    auto answered = call([&](GCancellable* cancellable, GAsyncReadyCallback ready, gpointer data) {
      g_dbus_connection_call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                             owner ? g_variant_new("(s)", kRegistryName) : nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                             static_cast<int>(kLookupLimit.count()), cancellable, ready, data);
    }, kLookupLimit);
    if (!answered) return false;
    GError* callRaw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(bus.get(), answered.get(), &callRaw);
    Error callError(callRaw);
    if (!reply) continue;
    bool found = false;
    if (owner) {
      gboolean has = FALSE;
      g_variant_get(reply, "(b)", &has);
      found = has;
    } else {
      GVariantIter* names = nullptr;
      g_variant_get(reply, "(as)", &names);
      const gchar* name = nullptr;
      while (g_variant_iter_next(names, "&s", &name)) {
        if (std::string_view(name) == kRegistryName) found = true;
      }
      g_variant_iter_free(names);
    }
    g_variant_unref(reply);
    if (found) return true;
  }
  return false;
}

}  // namespace
}  // namespace vondrel::platform

extern "C" __attribute__((visibility("default"))) vondrel::platform::CalendarStore* vondrel_calendar_eds_open() {
  if (!vondrel::platform::registryOnBus()) return nullptr;
  return new vondrel::platform::EdsCalendarStore();
}
