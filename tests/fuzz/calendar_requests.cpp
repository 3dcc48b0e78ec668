// Requests of the service "Calendar": input lines "<method>\t<JSON body>" reach the service
// through the framework as encrypted requests of an unowned device (a line starting "!"
// arrives unencrypted, "~" closes and opens the first calendar again). The service starts
// once with two calendars open in an empty folder; after each input every calendar that is
// not byte for byte as it was opened is closed, its folder emptied and opened again, so each
// input meets the same two empty calendars. Every admitted request is answered with a reply,
// and the indexes stay sorted and within their limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CalendarFixture.h"

namespace {

using fuzz_calendar::kIds;

void Check(bool holds)
{
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (!fuzz_calendar::Started()) return 0;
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
  fuzz_calendar::Reset();
  return 0;
}
