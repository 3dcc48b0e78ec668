// The service "Calendar" for the fuzz harnesses, started once on the point bus's scratch
// folder with two calendars open in an empty folder. After each input Reset() closes every
// calendar that is not byte for byte as it was opened, empties its folder and opens the two
// again, so each input meets the same two empty calendars without a new service.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/Services/Services.h"
#include "Libs/WAllocator.h"
#include "PointBusHarness.h"

namespace fuzz_calendar {

constexpr const char* kIds[] = {"ca1e0000-0000-4000-8000-0000000000a1", "ca1e0000-0000-4000-8000-0000000000b2"};

// A calendar as it was just opened: its record, byte for byte, and its name.
struct Opened {
  DeviceCalendar* calendar = nullptr;
  std::array<uint8_t, sizeof(DeviceCalendar)> bytes{};
  std::string name;

  void Take(DeviceCalendar* opened)
  {
    calendar = opened;
    std::memcpy(bytes.data(), opened, sizeof(DeviceCalendar));
    name = opened->name ? opened->name : "";
  }
  bool Same(const DeviceCalendar* now) const
  {
    return now == calendar && std::memcmp(bytes.data(), now, sizeof(DeviceCalendar)) == 0 &&
           name == (now->name ? now->name : "");
  }
};

inline std::array<Opened, std::size(kIds)>& OpenedCalendars()
{
  static std::array<Opened, std::size(kIds)> s_opened;
  return s_opened;
}

// Opens each calendar of kIds that is not open and notes it as just opened.
inline void OpenMissing()
{
  for (size_t i = 0; i < std::size(kIds); ++i) {
    if (DeviceCalendarService_Find(kIds[i])) continue;
    DeviceCalendar* calendar = nullptr;
    if (DeviceCalendarService_Open(kIds[i], nullptr, &calendar) != 0) std::abort();
    OpenedCalendars()[i].Take(calendar);
  }
}

// The registry and the service with the two calendars open in an empty folder, started once:
// false when they did not start.
inline bool Started()
{
  static const bool started = [] {
    fuzz_points::Bus::Get();
    if (Services_InitializeGlobal() < 0) return false;
    fuzz_support::EmptyFolder(DeviceCalendar_FOLDER);
    if (DeviceCalendarService_Initialize() != 0) return false;
    OpenMissing();
    return true;
  }();
  return started;
}

// Whether this open calendar is one of kIds, as it was just opened.
inline bool Untouched(const DeviceCalendar* calendar)
{
  for (const Opened& opened : OpenedCalendars())
    if (opened.Same(calendar)) return true;
  return false;
}

// Back to the two calendars as just opened: every other open calendar is closed and its
// folder emptied, the parked sets of the closed ones forgotten, and any calendar folder the
// input left besides the two removed.
inline void Reset()
{
  DeviceCalendarService* service = g_DeviceCalendar;
  bool touched = service->parkedCount != 0 || service->count != static_cast<int>(std::size(kIds));
  for (int i = service->count - 1; i >= 0; --i) {
    DeviceCalendar* calendar = service->open[i];
    if (Untouched(calendar)) continue;
    touched = true;
    const std::string dir = calendar->dir;
    DeviceCalendarService_Close(calendar);
    fuzz_support::EmptyFolder(dir);
  }
  if (!touched) return;
  WAllocator_Free(service->parked);
  service->parked = nullptr;
  service->parkedCount = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(DeviceCalendar_FOLDER, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name != kIds[0] && name != kIds[1]) std::filesystem::remove_all(entry.path(), ignored);
  }
  OpenMissing();
}

}  // namespace fuzz_calendar
