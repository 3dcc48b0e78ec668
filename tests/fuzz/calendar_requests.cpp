// Requests of the service "Calendar": input lines "<method>\t<JSON body>" reach the service
// through the framework as encrypted requests of an unowned device (a line starting "!"
// arrives unencrypted, "~" closes and opens the first calendar again). The service starts
// once with two calendars open in an empty folder; after each input every calendar that is
// not byte for byte as it was opened is closed, its folder emptied and opened again, so each
// input meets the same two empty calendars. Every admitted request is answered with a reply,
// and the indexes stay sorted and within their limit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/Services/Services.h"
#include "Libs/WAllocator.h"
#include "PointBusHarness.h"

namespace {

constexpr const char* kIds[] = {"ca1e0000-0000-4000-8000-0000000000a1", "ca1e0000-0000-4000-8000-0000000000b2"};

void Check(bool holds)
{
  if (!holds) std::abort();
}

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

std::array<Opened, std::size(kIds)> s_opened;

// Opens each calendar of kIds that is not open and notes it as just opened.
void OpenMissing()
{
  for (size_t i = 0; i < std::size(kIds); ++i) {
    if (DeviceCalendarService_Find(kIds[i])) continue;
    DeviceCalendar* calendar = nullptr;
    Check(DeviceCalendarService_Open(kIds[i], nullptr, &calendar) == 0);
    s_opened[i].Take(calendar);
  }
}

// The service with the two calendars open in an empty folder, started once: false when it
// did not start.
bool Started()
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
bool Untouched(const DeviceCalendar* calendar)
{
  for (const Opened& opened : s_opened)
    if (opened.Same(calendar)) return true;
  return false;
}

// Back to the two calendars as just opened: every other open calendar is closed and its
// folder emptied, the parked sets of the closed ones forgotten, and any calendar folder the
// input left besides the two removed.
void Reset()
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (!Started()) return 0;
  Service* service = g_DeviceCalendar->service;
  fuzz_points::ForEachRequest(data, size, 24, [&](ComMessage& message, json_t* body, bool plain) {
    if (std::strcmp(reinterpret_cast<const char*>(message.method.data), "~") == 0) {
      DeviceCalendar* calendar = DeviceCalendarService_Find(kIds[0]);
      if (calendar) DeviceCalendarService_Close(calendar);
      Check(DeviceCalendarService_Open(kIds[0], nullptr, &calendar) == 0);
      return;
    }
    json_t* reply = nullptr;
    const int code = Service_MessageReceived(service, &message, body, &reply, fuzz_points::Bus::Now());
    if (plain)
      Check(code == -1 && !reply);
    else
      Check(reply != nullptr);
    json_decref(reply);
  });
  for (int i = 0; i < g_DeviceCalendar->count; ++i) {
    const DeviceCalendar* calendar = g_DeviceCalendar->open[i];
    Check(calendar->count <= DeviceCalendar_MAX_FILES);
    for (uint32_t k = 1; k < calendar->count; ++k)
      Check(DeviceCalendar_CompareNames(calendar->index[k - 1].name, calendar->index[k].name) < 0);
  }
  Reset();
  return 0;
}
