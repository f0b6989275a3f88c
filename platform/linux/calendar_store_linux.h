// The Linux calendar stores behind `CalendarStore::platformDefault`, and the library that holds
// the Evolution Data Server one.
#pragma once

#include <memory>

#include "platform/calendar_store.h"

namespace vondrel::platform {

// iCalendar files in vdir layout (linux/calendar_sources_vdir.h says where).
std::unique_ptr<CalendarStore> makeVdirCalendarStore();

namespace calendar_eds {

// The library beside the programs that holds the Evolution Data Server store, opened with
// dlopen only when that store is chosen, so that the vdir path never loads GLib or libecal.
inline constexpr const char* libraryName = "libvondrel-calendar-eds.so";
// Its entry: the store when the session bus has the calendar service's source registry (owned
// or activatable, told within `registryLookupLimit`), else null. The caller owns the store.
inline constexpr const char* entryName = "vondrel_calendar_eds_open";
using Entry = CalendarStore* (*)();

}  // namespace calendar_eds
}  // namespace vondrel::platform
