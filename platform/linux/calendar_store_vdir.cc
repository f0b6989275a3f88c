// The calendar store on Linux: iCalendar files in vdir layout, one folder per calendar and one
// .ics file per event, read and written with libical. Linux has no consent prompt, so the
// authorization status follows what the file system allows.
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <set>
#include <thread>

#include "calendar_events_vdir.h"
#include "calendar_sources_vdir.h"
#include "calendar_store_linux.h"
#include "common/descriptor.h"
#include "common/files.h"
#include "common/random.h"
#include "platform/calendar_store.h"
#include "xdg_linux.h"

namespace vondrel::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_seconds;
using vdir::CalendarFolder;
using vdir::EventFile;

constexpr std::string_view kDefaultCalendarTitle = "Kalender";

CalendarStoreError storeError(std::string_view message) { return CalendarStoreError{std::string(message)}; }

bool isFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The small files beside a calendar's events ("color", "displayname") are a line each.
constexpr std::size_t kMetadataBytes = 4096;

// The "color" file's "#RRGGBB" or "#RRGGBBAA" (as CalDAV servers give it), whitespace around
// allowed, as components; none when absent or malformed.
std::optional<std::vector<double>> colorOf(const fs::path& folder) {
  const auto text = files::readFile(folder / "color", {.maxBytes = kMetadataBytes});
  if (!text) return std::nullopt;
  const std::string color = vdir::trimmed(*text);
  if ((color.size() != 7 && color.size() != 9) || color[0] != '#') return std::nullopt;
  std::vector<double> components;
  for (std::size_t i = 1; i < color.size(); i += 2) {
    const int high = hexValue(color[i]);
    const int low = hexValue(color[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    components.push_back((high * 16 + low) / 255.0);
  }
  return components;
}

StoreCalendar describeCalendar(const CalendarFolder& calendar) {
  StoreCalendar described;
  described.identifier = calendar.identifier;
  const auto name = files::readFile(calendar.folder / "displayname", {.maxBytes = kMetadataBytes});
  described.title = name && !vdir::trimmed(*name).empty() ? vdir::trimmed(*name) : calendar.folder.filename().string();
  described.color = colorOf(calendar.folder);
  described.allowsContentModifications = !calendar.readOnly && ::access(calendar.folder.c_str(), W_OK | X_OK) == 0;
  return described;
}

// The .ics files of a calendar folder, sorted by name; temporary and hidden files are not events.
// `unreadable` is set when the folder could not be listed whole.
std::vector<fs::path> eventFilesOf(const fs::path& folder, bool* unreadable = nullptr) {
  std::vector<fs::path> found;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  const bool missing = error == std::errc::no_such_file_or_directory;
  for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') || !name.ends_with(".ics")) continue;
    found.push_back(it->path());
  }
  if (error && !missing && unreadable) *unreadable = true;
  // Names in one folder: comparing the native strings orders them as paths do, at a fraction of the cost.
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return found;
}

constexpr std::string_view kUnreadable = "Ein Termin des Kalenders konnte nicht gelesen werden.";
constexpr std::string_view kBusy = "Der Kalender wird gerade von einem anderen Vorgang geändert.";
constexpr std::string_view kNoLock = "Der Kalender kann nicht zum Ändern gesperrt werden.";
constexpr auto kLockWait = std::chrono::seconds(10);

// One lock per user serialises every change of event files, so that concurrent helpers never
// lose an update or leave an event in two calendars. Held until destroyed.
class ChangeLock {
 public:
  static std::expected<ChangeLock, CalendarStoreError> acquire() {
    ChangeLock lock;
    std::optional<fs::path> folder;
    if (const auto data = xdg::dataHome()) {
      folder = *data / "vondrel-notes";
    } else if (const auto runtime = xdg::runtimeDir()) {
      folder = *runtime / "vondrel-notes";
    }
    // Without any per-user folder there is nobody to share a lock with but the same user
    // without a home, which the calendar sources cannot serve either.
    if (!folder) return lock;
    if (!files::createDirectories(*folder, 0700)) return std::unexpected(storeError(kNoLock));
    lock.fd_ = files::Descriptor(::open((*folder / "calendar.lock").c_str(),
                                 O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (lock.fd_.get() < 0) return std::unexpected(storeError(kNoLock));
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
        return std::unexpected(storeError(kBusy));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return lock;
  }

 private:
  files::Descriptor fd_;
};

// Whether `uid` can name a file as khal and vdirsyncer would name it.
bool isFileNameUid(std::string_view uid) {
  if (uid.empty() || uid.size() > 200 || uid.starts_with('.')) return false;
  return std::all_of(uid.begin(), uid.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '+' || c == '-';
  });
}

struct ReadFile {
  std::string text;
  std::optional<EventFile> file;
  bool unreadable = false;  // could not be read, or over the limits
};

ReadFile readEventFile(const fs::path& path) {
  ReadFile read;
  const vdir::FileLimits limits = vdir::defaultFileLimits();
  auto text = files::readFile(path, {.maxBytes = limits.maxBytes});
  if (!text) {
    // A file removed since the folder was listed is simply gone.
    read.unreadable = text.error().code != ENOENT;
    return read;
  }
  read.text = std::move(*text);
  bool overLimit = false;
  read.file = vdir::parseEventFile(read.text, limits, &overLimit);
  read.unreadable = overLimit;
  return read;
}

// The processors this process may run on (a process pinned to one gains nothing from threads).
std::size_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

class VdirCalendarStore final : public CalendarStore {
 public:
  int authorizationStatus() override {
    bool storageExists = false;
    for (const auto& root : vdir::resolveCalendarSources().roots) {
      if (isFolder(root) && ::access(root.c_str(), R_OK | X_OK) == 0) return calendar_authorization::fullAccess;
      struct stat info {};
      if (::stat(root.c_str(), &info) == 0 || errno == EACCES) storageExists = true;
    }
    return storageExists ? calendar_authorization::denied : calendar_authorization::notDetermined;
  }

  void requestFullAccess(AccessCompletion completion) override {
    const int status = authorizationStatus();
    // A readable root without a calendar is access with nowhere to write: it gets the default
    // calendar as a missing root does.
    const bool empty = status == calendar_authorization::fullAccess && vdir::resolveCalendarSources().calendars.empty();
    if (status != calendar_authorization::notDetermined && !empty) {
      completion(status == calendar_authorization::fullAccess, std::nullopt);
      return;
    }
    // The default calendar goes where the sources will find it; access is granted only once
    // they do, else the caller reads the status as it is.
    for (const auto& folder : vdir::resolveCalendarSources().defaultCalendars) {
      if (!files::createDirectories(folder, 0700)) continue;
      if (!fs::exists(folder / "displayname")) (void)files::replaceFile(folder / "displayname", kDefaultCalendarTitle);
      const auto sources = vdir::resolveCalendarSources();
      const bool found = std::any_of(sources.calendars.begin(), sources.calendars.end(),
                                     [&](const CalendarFolder& calendar) { return calendar.folder == folder; });
      if (found && authorizationStatus() == calendar_authorization::fullAccess) {
        completion(true, std::nullopt);
        return;
      }
    }
    completion(empty, std::nullopt);
  }

  std::vector<StoreCalendar> eventCalendars() override {
    std::vector<StoreCalendar> calendars;
    for (const auto& calendar : vdir::resolveCalendarSources().calendars) calendars.push_back(describeCalendar(calendar));
    return calendars;
  }

  std::optional<StoreCalendar> calendarWithIdentifier(std::string_view identifier) override {
    for (const auto& calendar : vdir::resolveCalendarSources().calendars) {
      if (calendar.identifier == identifier) return describeCalendar(calendar);
    }
    return std::nullopt;
  }

  std::expected<std::optional<StoreEvent>, CalendarStoreError> eventWithIdentifier(std::string_view identifier) override {
    auto found = find(identifier);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::nullopt;
    const Found& event = **found;
    return vdir::describeEvent(event.file, *event.file.event(event.uid), event.calendar.identifier);
  }

  StoreEvent newEvent() override { return {}; }

  std::expected<std::vector<StoreEvent>, CalendarStoreError> eventsMatching(
      sys_seconds start, sys_seconds end, const std::vector<StoreCalendar>& calendars) override {
    std::set<std::string> wanted;
    for (const auto& calendar : calendars) wanted.insert(calendar.identifier);
    const auto sources = vdir::resolveCalendarSources();
    // Files of calendars after the last wanted one cannot hide a wanted event, so they are not read.
    std::size_t calendarCount = 0;
    for (std::size_t i = 0; i < sources.calendars.size(); ++i) {
      if (wanted.contains(sources.calendars[i].identifier)) calendarCount = i + 1;
    }
    struct Item {
      std::size_t calendar = 0;
      bool listed = false;
      fs::path path;
      // The file's events in file order: UID and occurrences.
      std::vector<std::pair<std::string, std::vector<StoreEvent>>> events;
    };
    std::vector<Item> items;
    for (std::size_t i = 0; i < calendarCount; ++i) {
      const bool listed = wanted.contains(sources.calendars[i].identifier);
      for (auto& path : eventFilesOf(sources.calendars[i].folder)) items.push_back(Item{i, listed, std::move(path), {}});
    }

    // Reading and expanding the files is independent per file, so it is spread over a few
    // threads; the results are merged in root order below.
    // libical fills its table of built-in zones on first use without a lock: fill it here, once.
    icaltimezone_get_builtin_timezones();
    icaltimezone_get_utc_timezone();
    vdir::OccurrenceBudget budget(vdir::kRequestRecurrenceSteps, vdir::kRequestSeriesOccurrences);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t index = next++; index < items.size(); index = next++) {
        Item& item = items[index];
        const auto read = readEventFile(item.path);
        if (!read.file) continue;
        for (const auto& event : read.file->events) {
          auto& [uid, occurrences] = item.events.emplace_back(event.uid, std::vector<StoreEvent>{});
          if (item.listed) {
            vdir::appendOccurrences(*read.file, event, sources.calendars[item.calendar].identifier, start, end,
                                    budget, occurrences);
          }
        }
      }
    };
    const std::size_t threadCount = std::min<std::size_t>({usableProcessors(), 8, items.size() / 64 + 1});
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < threadCount; ++i) threads.emplace_back(work);
    work();
    for (auto& thread : threads) thread.join();

    std::vector<StoreEvent> events;
    std::set<std::string> seenUids;
    for (auto& item : items) {
      for (auto& [uid, occurrences] : item.events) {
        // Of two events with one UID, the first in root order is the event.
        if (!seenUids.insert(uid).second) continue;
        for (auto& occurrence : occurrences) events.push_back(std::move(occurrence));
      }
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const StoreEvent& a, const StoreEvent& b) { return *a.start < *b.start; });
    return events;
  }

  std::expected<void, CalendarStoreError> saveEvent(StoreEvent& event) override {
    const auto sources = vdir::resolveCalendarSources();
    const auto target = std::find_if(sources.calendars.begin(), sources.calendars.end(),
                                     [&](const CalendarFolder& c) { return c.identifier == event.calendarIdentifier; });
    if (target == sources.calendars.end()) return std::unexpected(storeError("Der Kalender wurde nicht gefunden."));
    if (!describeCalendar(*target).allowsContentModifications) {
      return std::unexpected(storeError("Der Kalender ist schreibgeschützt."));
    }
    if (const auto refused = vdir::unwritable(event)) return std::unexpected(storeError(*refused));
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

    if (event.identifier.empty()) {
      const auto uid = random::uuidV4();
      if (!uid) return std::unexpected(storeError("Der Termin konnte nicht gespeichert werden."));
      const std::string text = vdir::newCalendarText(vdir::writeEventComponent(event, nullptr, *uid, now), nullptr);
      if (!files::createFileExclusively(target->folder / (*uid + ".ics"), text, 0600)) {
        return std::unexpected(storeError("Der Termin konnte nicht gespeichert werden."));
      }
      event.identifier = *uid;
      return {};
    }

    auto lock = ChangeLock::acquire();
    if (!lock) return std::unexpected(lock.error());
    auto lookup = find(event.identifier);
    if (!lookup) return std::unexpected(lookup.error());
    if (!*lookup) return std::unexpected(storeError("Der Termin wurde nicht gefunden."));
    const Found& found = **lookup;
    const vdir::FileEvent& existing = *found.file.event(found.uid);
    if (existing.recurring) {
      return std::unexpected(storeError("Wiederkehrende Termine können hier nicht geändert werden."));
    }
    const bool moving = found.calendar.folder != target->folder;
    if (moving && !describeCalendar(found.calendar).allowsContentModifications) {
      return std::unexpected(storeError("Der Kalender des Termins ist schreibgeschützt."));
    }
    // A file whose text cannot be matched to its events is never rewritten: bytes we cannot place
    // could be lost.
    if (!found.file.spliceable) return std::unexpected(storeError("Der Termin konnte nicht gespeichert werden."));
    const bool alone = found.file.events.size() == 1;
    const std::string vevent = vdir::writeEventComponent(event, &existing, found.uid, now);
    // The file's other contents keep their text byte for byte; an event without a calendar
    // around it gets one.
    const std::string text = found.file.bareEvent ? vdir::newCalendarText(vevent, &found.file)
                                                  : vdir::spliceEvent(found.text, existing, vevent);
    struct stat info {};
    const std::optional<mode_t> mode =
        ::stat(found.path.c_str(), &info) == 0 ? std::optional<mode_t>(info.st_mode & 07777) : std::nullopt;

    if (!moving) {
      // A file is replaced only by text that reads back with the same events: a UID that would
      // not survive the rewrite (a bare line break inside it, say) would turn it into another.
      if (!readsBackWith(text, found.file, {})) {
        return std::unexpected(storeError("Der Termin konnte nicht gespeichert werden."));
      }
      if (!files::replaceFile(found.path, text, mode)) {
        return std::unexpected(storeError("Der Termin konnte nicht gespeichert werden."));
      }
      event.identifier = found.uid;
      return {};
    }

    // A moved event keeps its file's name when it was alone in it, else it is named as khal
    // names new files; the old copy goes once the new one is safe.
    const bool onlyThis = alone && (found.file.bareEvent || vdir::holdsOnlyZones(vdir::spliceEvent(found.text, existing, "")));
    const std::string moved = onlyThis ? text : vdir::newCalendarText(vevent, &found.file);
    const auto reread = vdir::parseEventFile(moved);
    if (!reread || reread->events.size() != 1 || reread->events[0].uid != found.uid) {
      return std::unexpected(storeError("Der Termin konnte nicht gespeichert werden."));
    }
    fs::path movedPath = target->folder / movedFileName(found, onlyThis);
    auto created = files::createFileExclusively(movedPath, moved, mode.value_or(0600));
    if (!created && created.error().code == EEXIST) {
      // Another file has the name already: a random one is as good to khal and vdirsyncer.
      if (const auto uid = random::uuidV4()) {
        movedPath = target->folder / (*uid + ".ics");
        created = files::createFileExclusively(movedPath, moved, mode.value_or(0600));
      }
    }
    if (!created) return std::unexpected(storeError("Der Termin konnte nicht verschoben werden."));
    if (!leaveOut(found)) {
      ::unlink(movedPath.c_str());
      return std::unexpected(storeError("Der Termin konnte nicht verschoben werden."));
    }
    event.identifier = found.uid;
    return {};
  }

  std::expected<void, CalendarStoreError> removeEvent(const StoreEvent& event) override {
    // A calendar that cannot be changed is refused before anything is locked.
    for (const auto& calendar : vdir::resolveCalendarSources().calendars) {
      if (calendar.identifier == event.calendarIdentifier && !describeCalendar(calendar).allowsContentModifications) {
        return std::unexpected(storeError("Der Kalender ist schreibgeschützt."));
      }
    }
    auto lock = ChangeLock::acquire();
    if (!lock) return std::unexpected(lock.error());
    auto lookup = find(event.identifier);
    if (!lookup) return std::unexpected(lookup.error());
    if (!*lookup) return {};
    const Found& found = **lookup;
    if (found.file.event(found.uid)->recurring) {
      return std::unexpected(storeError("Wiederkehrende Termine können hier nicht entfernt werden."));
    }
    if (!describeCalendar(found.calendar).allowsContentModifications) {
      return std::unexpected(storeError("Der Kalender ist schreibgeschützt."));
    }
    if (!leaveOut(found)) return std::unexpected(storeError("Der Termin konnte nicht entfernt werden."));
    return {};
  }

 private:
  struct Found {
    CalendarFolder calendar;
    fs::path path;
    std::string text;
    EventFile file;
    std::string uid;
  };

  // Whether `text` reads as `file`'s events, less those in `without`, in the same order.
  static bool readsBackWith(const std::string& text, const EventFile& file, const std::set<std::string>& without) {
    const auto reread = vdir::parseEventFile(text);
    std::vector<std::string> expected;
    for (const auto& event : file.events) {
      if (!without.contains(event.uid)) expected.push_back(event.uid);
    }
    if (!reread) return expected.empty();
    std::vector<std::string> uids;
    for (const auto& event : reread->events) uids.push_back(event.uid);
    return uids == expected;
  }

  static std::string movedFileName(const Found& found, bool alone) {
    if (alone) return found.path.filename().string();
    if (isFileNameUid(found.uid)) return found.uid + ".ics";
    return random::uuidV4().value_or("event") + ".ics";
  }

  // Takes the found event out of its file: the whole file when it holds nothing else, else just
  // its VEVENTs, the others kept byte for byte.
  static bool leaveOut(const Found& found) {
    if (!found.file.spliceable) return false;
    const std::string text = vdir::spliceEvent(found.text, *found.file.event(found.uid), "");
    // A file left with nothing but time zones goes; one that still holds to-dos, journal entries
    // or other components keeps them.
    if (found.file.bareEvent || vdir::holdsOnlyZones(text)) {
      if (::unlink(found.path.c_str()) != 0 && errno != ENOENT) return false;
      files::syncFolder(found.path.parent_path());
      return true;
    }
    if (!readsBackWith(text, found.file, {found.uid})) return false;
    struct stat info {};
    const std::optional<mode_t> mode =
        ::stat(found.path.c_str(), &info) == 0 ? std::optional<mode_t>(info.st_mode & 07777) : std::nullopt;
    return files::replaceFile(found.path, text, mode).has_value();
  }

  // The event with this UID, found by reading the calendars' files in root order; the request's
  // text never becomes part of a path. When it is not found and a file could not be read, the
  // event may be in that file: a failure then, so that nothing acts as if it were absent.
  static std::expected<std::optional<Found>, CalendarStoreError> find(std::string_view uid) {
    if (uid.empty()) return std::nullopt;
    bool unreadable = false;
    for (const auto& calendar : vdir::resolveCalendarSources().calendars) {
      for (const auto& path : eventFilesOf(calendar.folder, &unreadable)) {
        auto read = readEventFile(path);
        unreadable = unreadable || read.unreadable;
        if (read.file && read.file->event(uid)) {
          return Found{calendar, path, std::move(read.text), std::move(*read.file), std::string(uid)};
        }
      }
    }
    if (unreadable) return std::unexpected(storeError(kUnreadable));
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<CalendarStore> makeVdirCalendarStore() { return std::make_unique<VdirCalendarStore>(); }

}  // namespace vondrel::platform
