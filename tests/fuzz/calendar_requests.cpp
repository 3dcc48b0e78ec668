// Requests of the service "Calendar": input lines "<method>\t<JSON body>" reach the service
// through the framework as encrypted requests of an unowned device (a line starting "!"
// arrives unencrypted, "~" closes and opens the first calendar again). Each input starts a
// fresh service with two calendars open in an empty folder and disposes it at its end. Every
// admitted request is answered with a reply, and the indexes stay sorted and within their limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/Services/Services.h"
#include "PointBusHarness.h"

namespace {

constexpr const char* kIds[] = {"ca1e0000-0000-4000-8000-0000000000a1", "ca1e0000-0000-4000-8000-0000000000b2"};

void Check(bool holds)
{
  if (!holds) std::abort();
}

// A fresh service with the two calendars open in an empty folder: 0; -1 when it did not start.
int Start()
{
  static const bool registry = [] {
    fuzz_points::Bus::Get();
    return Services_InitializeGlobal() >= 0;
  }();
  std::error_code ignored;
  std::filesystem::remove_all(DeviceCalendar_FOLDER, ignored);
  if (!registry || DeviceCalendarService_Initialize() != 0) return -1;
  DeviceCalendar* calendar = nullptr;
  for (const char* id : kIds)
    Check(DeviceCalendarService_Open(id, nullptr, &calendar) == 0);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (Start() != 0) return 0;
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
  // Nothing of the input outlives it: the calendars and the parked sets go with the service.
  DeviceCalendarService_Dispose();
  return 0;
}
