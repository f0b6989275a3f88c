// Which calendar store a run uses: the user's choice of khal or vdirsyncer keeps the vdir
// folders, a desktop whose calendars live in Evolution Data Server gets those, and the vdir
// folders serve everywhere else.
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "calendar_sources_vdir.h"
#include "calendar_store_linux.h"
#include "common/program_info.h"
#include "session_bus_linux.h"
#include "xdg_linux.h"

namespace vondrel::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnavailable = "Der Kalenderdienst ist nicht verfügbar.";

// The calendar service, asked for by name where it cannot be reached (no session bus, or no
// libecal on the machine): no calendars, and an access request that says why.
class UnavailableCalendarStore final : public CalendarStore {
 public:
  int authorizationStatus() override { return calendar_authorization::notDetermined; }
  void requestFullAccess(AccessCompletion completion) override {
    completion(false, CalendarStoreError{std::string(kUnavailable)});
  }
  std::vector<StoreCalendar> eventCalendars() override { return {}; }
  std::optional<StoreCalendar> calendarWithIdentifier(std::string_view) override { return std::nullopt; }
  std::expected<std::optional<StoreEvent>, CalendarStoreError> eventWithIdentifier(std::string_view) override {
    return std::unexpected(CalendarStoreError{std::string(kUnavailable)});
  }
  StoreEvent newEvent() override { return {}; }
  std::expected<std::vector<StoreEvent>, CalendarStoreError> eventsMatching(std::chrono::sys_seconds,
                                                                            std::chrono::sys_seconds,
                                                                            const std::vector<StoreCalendar>&) override {
    return std::unexpected(CalendarStoreError{std::string(kUnavailable)});
  }
  std::expected<void, CalendarStoreError> saveEvent(StoreEvent&) override {
    return std::unexpected(CalendarStoreError{std::string(kUnavailable)});
  }
  std::expected<void, CalendarStoreError> removeEvent(const StoreEvent&) override {
    return std::unexpected(CalendarStoreError{std::string(kUnavailable)});
  }
};

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Whether the user keeps calendars for khal or vdirsyncer: roots named for us, a khal
// configuration, or a default root that already holds a calendar.
bool vdirChosen() {
  if (isSet("VONDREL_CALENDAR_ROOTS")) return true;
  if (const auto config = xdg::configHome()) {
    std::error_code error;
    if (fs::exists(*config / "khal" / "config", error)) return true;
  }
  return !vdir::resolveCalendarSources().calendars.empty();
}

// The Evolution Data Server store, or null when its library or its registry is not there.
std::unique_ptr<CalendarStore> openEds() {
  if (!session_bus::mayAnswer()) return nullptr;
  const fs::path programs = program_info::executableDirectory();
  if (programs.empty()) return nullptr;
  // Kept loaded: GLib's types cannot be registered twice in one process.
  void* library = ::dlopen((programs / calendar_eds::libraryName).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library) return nullptr;
  auto entry = reinterpret_cast<calendar_eds::Entry>(::dlsym(library, calendar_eds::entryName));
  return std::unique_ptr<CalendarStore>(entry ? entry() : nullptr);
}

}  // namespace

std::unique_ptr<CalendarStore> CalendarStore::platformDefault() {
  const char* chosen = std::getenv("VONDREL_CALENDAR_BACKEND");
  const std::string_view backend = chosen ? chosen : "";
  if (backend == "vdir") return makeVdirCalendarStore();
  if (backend == "eds") {
    auto store = openEds();
    if (!store) return std::make_unique<UnavailableCalendarStore>();
    return store;
  }
  if (vdirChosen()) return makeVdirCalendarStore();
  if (auto store = openEds()) return store;
  return makeVdirCalendarStore();
}

}  // namespace vondrel::platform
