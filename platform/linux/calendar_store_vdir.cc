// The calendar store on Linux: iCalendar files in vdir layout, one folder per calendar and one
// .ics file per event, read and written with libical. Linux has no consent prompt, so the
// authorization status follows what the file system allows.
#include <fcntl.h>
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
#include "common/files.h"
#include "common/random.h"
#include "platform/calendar_store.h"

namespace vondrel::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_seconds;
using vdir::CalendarFolder;
using vdir::EventFile;

constexpr std::string_view kDefaultCalendarFolder = "private";
constexpr std::string_view kDefaultCalendarTitle = "Kalender";

CalendarStoreError storeError(std::string_view message) { return CalendarStoreError{std::string(message)}; }

bool isFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The "color" file's "#RRGGBB" as components; none when absent or malformed.
std::optional<std::vector<double>> colorOf(const fs::path& folder) {
  const auto text = files::readFile(folder / "color");
  if (!text) return std::nullopt;
  const std::string color = trimmed(*text);
  if (color.size() != 7 || color[0] != '#') return std::nullopt;
  std::vector<double> components;
  for (int i = 0; i < 3; ++i) {
    const int high = hexValue(color[static_cast<std::size_t>(1 + 2 * i)]);
    const int low = hexValue(color[static_cast<std::size_t>(2 + 2 * i)]);
    if (high < 0 || low < 0) return std::nullopt;
    components.push_back((high * 16 + low) / 255.0);
  }
  return components;
}

StoreCalendar describeCalendar(const CalendarFolder& calendar) {
  StoreCalendar described;
  described.identifier = calendar.identifier;
  const auto name = files::readFile(calendar.folder / "displayname");
  described.title = name && !trimmed(*name).empty() ? trimmed(*name) : calendar.folder.filename().string();
  described.color = colorOf(calendar.folder);
  described.allowsContentModifications = !calendar.readOnly && ::access(calendar.folder.c_str(), W_OK | X_OK) == 0;
  return described;
}

// The .ics files of a calendar folder, sorted by name; temporary and hidden files are not events.
std::vector<fs::path> eventFilesOf(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') || !name.ends_with(".ics")) continue;
    found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

void syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A random version-4 UUID in upper case.
std::optional<std::string> newUid() {
  std::uint8_t bytes[16];
  if (!random::secureBytes(bytes)) return std::nullopt;
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uid;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uid += '-';
    uid += kHex[bytes[i] >> 4];
    uid += kHex[bytes[i] & 0xF];
  }
  return uid;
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
    if (status != calendar_authorization::notDetermined) {
      completion(status == calendar_authorization::fullAccess, std::nullopt);
      return;
    }
    const auto parent = vdir::resolveCalendarSources().defaultParent;
    if (!parent) {
      completion(false, storeError("Es gibt keinen Ort für den Kalender."));
      return;
    }
    const fs::path folder = *parent / kDefaultCalendarFolder;
    if (!files::createDirectories(folder, 0700) ||
        !files::replaceFile(folder / "displayname", kDefaultCalendarTitle)) {
      completion(false, storeError("Der Kalender konnte nicht angelegt werden."));
      return;
    }
    completion(true, std::nullopt);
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

  std::optional<StoreEvent> eventWithIdentifier(std::string_view identifier) override {
    auto found = find(identifier);
    if (!found) return std::nullopt;
    return vdir::describeEvent(found->file, found->calendar.identifier);
  }

  StoreEvent newEvent() override { return {}; }

  std::vector<StoreEvent> eventsMatching(sys_seconds start, sys_seconds end,
                                         const std::vector<StoreCalendar>& calendars) override {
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
      std::string uid;
      std::vector<StoreEvent> occurrences;
    };
    std::vector<Item> items;
    for (std::size_t i = 0; i < calendarCount; ++i) {
      const bool listed = wanted.contains(sources.calendars[i].identifier);
      for (auto& path : eventFilesOf(sources.calendars[i].folder)) items.push_back(Item{i, listed, std::move(path), {}, {}});
    }

    // Reading and expanding the files is independent per file, so it is spread over a few
    // threads; the results are merged in root order below.
    // libical fills its table of built-in zones on first use without a lock: fill it here, once.
    icaltimezone_get_builtin_timezones();
    icaltimezone_get_utc_timezone();
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t index = next++; index < items.size(); index = next++) {
        Item& item = items[index];
        auto file = readEventFile(item.path);
        if (!file) continue;
        item.uid = file->uid;
        if (item.listed) {
          vdir::appendOccurrences(*file, sources.calendars[item.calendar].identifier, start, end, item.occurrences);
        }
      }
    };
    const std::size_t threadCount =
        std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, items.size() / 64 + 1});
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < threadCount; ++i) threads.emplace_back(work);
    work();
    for (auto& thread : threads) thread.join();

    std::vector<StoreEvent> events;
    std::set<std::string> seenUids;
    for (auto& item : items) {
      // Of two events with one UID, the first in root order is the event.
      if (item.uid.empty() || !seenUids.insert(item.uid).second) continue;
      for (auto& occurrence : item.occurrences) events.push_back(std::move(occurrence));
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
    if (!event.start || !event.end) return std::unexpected(storeError("Der Termin hat keine Zeit."));
    if (*event.end < *event.start) return std::unexpected(storeError("Das Ende des Termins liegt vor seinem Beginn."));
    for (const auto offset : event.alarmOffsets) {
      if (offset < INT_MIN || offset > INT_MAX) {
        return std::unexpected(storeError("Die Erinnerung liegt zu weit vor dem Termin."));
      }
    }
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

    if (event.identifier.empty()) {
      const auto uid = newUid();
      if (!uid) return std::unexpected(storeError("Der Termin konnte nicht gespeichert werden."));
      const std::string text = vdir::writeEventText(event, nullptr, *uid, now);
      if (!files::createFileExclusively(target->folder / (*uid + ".ics"), text, 0600)) {
        return std::unexpected(storeError("Der Termin konnte nicht gespeichert werden."));
      }
      event.identifier = *uid;
      return {};
    }

    auto found = find(event.identifier);
    if (!found) return std::unexpected(storeError("Der Termin wurde nicht gefunden."));
    if (found->file.recurring) {
      return std::unexpected(storeError("Wiederkehrende Termine können hier nicht geändert werden."));
    }
    const bool moving = found->calendar.folder != target->folder;
    if (moving && !describeCalendar(found->calendar).allowsContentModifications) {
      return std::unexpected(storeError("Der Kalender des Termins ist schreibgeschützt."));
    }
    const std::string text = vdir::writeEventText(event, &found->file, found->file.uid, now);
    // A file is replaced only by text that reads back as the same event: a UID that would not
    // survive the rewrite (a bare line break inside it, say) would turn it into another event.
    if (auto reread = vdir::parseEventFile(text); !reread || reread->uid != found->file.uid) {
      return std::unexpected(storeError("Der Termin konnte nicht gespeichert werden."));
    }
    struct stat info {};
    const std::optional<mode_t> mode =
        ::stat(found->path.c_str(), &info) == 0 ? std::optional<mode_t>(info.st_mode & 07777) : std::nullopt;
    if (!moving) {
      if (!files::replaceFile(found->path, text, mode)) {
        return std::unexpected(storeError("Der Termin konnte nicht gespeichert werden."));
      }
    } else {
      // The file keeps its name in its new calendar; the old one goes once the new one is safe.
      if (!files::createFileExclusively(target->folder / found->path.filename(), text, mode.value_or(0600))) {
        return std::unexpected(storeError("Der Termin konnte nicht verschoben werden."));
      }
      if (::unlink(found->path.c_str()) != 0) {
        return std::unexpected(storeError("Der Termin konnte nicht verschoben werden."));
      }
      syncFolder(found->path.parent_path());
    }
    event.identifier = found->file.uid;
    return {};
  }

  std::expected<void, CalendarStoreError> removeEvent(const StoreEvent& event) override {
    auto found = find(event.identifier);
    if (!found) return {};
    if (found->file.recurring) {
      return std::unexpected(storeError("Wiederkehrende Termine können hier nicht entfernt werden."));
    }
    if (!describeCalendar(found->calendar).allowsContentModifications) {
      return std::unexpected(storeError("Der Kalender ist schreibgeschützt."));
    }
    if (::unlink(found->path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(storeError("Der Termin konnte nicht entfernt werden."));
    }
    syncFolder(found->path.parent_path());
    return {};
  }

 private:
  struct Found {
    CalendarFolder calendar;
    fs::path path;
    EventFile file;
  };

  static std::optional<EventFile> readEventFile(const fs::path& path) {
    const auto text = files::readFile(path);
    if (!text) return std::nullopt;
    return vdir::parseEventFile(*text);
  }

  // The event with this UID, found by reading the calendars' files in root order; the request's
  // text never becomes part of a path.
  static std::optional<Found> find(std::string_view uid) {
    if (uid.empty()) return std::nullopt;
    for (const auto& calendar : vdir::resolveCalendarSources().calendars) {
      for (const auto& path : eventFilesOf(calendar.folder)) {
        auto file = readEventFile(path);
        if (file && file->uid == uid) return Found{calendar, path, std::move(*file)};
      }
    }
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<CalendarStore> CalendarStore::platformDefault() { return std::make_unique<VdirCalendarStore>(); }

}  // namespace vondrel::platform
