// Booking-server answers over arbitrary bytes: the envelope reader and the booking list,
// whose records must be sorted, unique without regard to case, inside their limits and of
// the requested resources.
#include "Libs/BNS/BNSProtocol.h"
#include "Libs/WAllocator.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const char* const kResources[] = {"11111111-2222-4333-8444-555555555555",
                                           "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"};
  const std::string text(reinterpret_cast<const char*>(data), size);
  int code = -1;
  char* msg = nullptr;
  json_t* payload = nullptr;
  const int parsed = BNSProtocol_ParseResponse(text.c_str(), &code, &msg, &payload);
  if (parsed == 0 && (code < 0 || code > 9999 || !msg || std::strlen(msg) > BNSProtocol_MSG_LIMIT)) std::abort();
  if (parsed != 0 && (msg || payload)) std::abort();
  WAllocator_Free(msg);
  // The payload as given, or the whole text read as one.
  json_t* list = payload ? payload : json_loads(text.c_str(), 0, nullptr);
  BNSBookingList bookings{};
  if (BNSProtocol_ParseBookings(list, kResources, 2, &bookings) == 0) {
    if (bookings.count > BNSProtocol_MAX_BOOKINGS || (bookings.count == 0) != (bookings.items == nullptr)) std::abort();
    for (uint32_t i = 0; i < bookings.count; ++i) {
      const BNSBooking& b = bookings.items[i];
      if (b.start >= b.end || b.heat < -1000 || b.heat > 1000 || !b.title || !b.signature) std::abort();
      if (std::strlen(b.title) > BNSProtocol_TITLE_LIMIT || std::strlen(b.signature) > BNSProtocol_SIGNATURE_LIMIT)
        std::abort();
      if (std::strcmp(b.resource, kResources[0]) != 0 && std::strcmp(b.resource, kResources[1]) != 0) std::abort();
      if (i > 0 && bookings.items[i - 1].start > b.start) std::abort();
      for (uint32_t k = 0; k < i; ++k)
        if (BNSProtocol_EqualsNoCase(bookings.items[k].id, b.id)) std::abort();
    }
  }
  BNSProtocol_BookingList_Dispose(&bookings);
  json_decref(list);
  return 0;
}
