// Legacy booking folders over arbitrary bytes: the input, split at its first two NUL bytes,
// becomes "schedule.json", "bookings.json" and "customer.json" of one folder. A read either
// fails or gives a schedule inside its limits whose cached bookings are sorted, unique without
// regard to case and of its own resources.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Libs/BNS/BNSSchedule.h"
#include "Libs/VLog/VLog.h"
#include "ScratchFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const char* const kUUID = "5c0ffee0-1111-4222-8333-444455556666";
  static const bool ready = [] {
    fuzz_support::EnterScratchFolder();
    VLog_SetGlobalLevel(VLOG_LEVEL_ERR + 1);
    std::filesystem::create_directories(std::string("bns/") + kUUID);
    return true;
  }();
  (void)ready;
  const char* const kFiles[] = {"schedule.json", "bookings.json", "customer.json"};
  size_t from = 0;
  for (int part = 0; part < 3; ++part) {
    const std::string path = std::string("bns/") + kUUID + "/" + kFiles[part];
    if (from > size) {
      std::filesystem::remove(path);
      continue;
    }
    const void* nul = part < 2 ? std::memchr(data + from, 0, size - from) : nullptr;
    const size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
    fuzz_support::PutFile(path.c_str(), data + from, end - from);
    from = end + 1;
  }
  BNSLegacySchedule* schedule = nullptr;
  const int read = BNSSchedule_Read(kUUID, &schedule);
  if ((read == 0) != (schedule != nullptr)) std::abort();
  if (!schedule) return 0;
  if (schedule->count > BNSSchedule_MAX_RESOURCES || schedule->daysAhead < 1 || schedule->daysAhead > 365) std::abort();
  if (schedule->hasList && schedule->bookingsDamaged) std::abort();
  const BNSBookingList& list = schedule->bookings;
  if (list.count > BNSProtocol_MAX_BOOKINGS || (list.count > 0 && !schedule->hasList)) std::abort();
  for (uint32_t i = 0; i < list.count; ++i) {
    const BNSBooking& b = list.items[i];
    if (b.start >= b.end || b.end > BNSProtocol_MAX_EPOCH_S * 1000 || b.heat < -1000 || b.heat > 1000) std::abort();
    if (std::strlen(b.title) > BNSProtocol_TITLE_LIMIT || std::strlen(b.signature) > BNSProtocol_SIGNATURE_LIMIT)
      std::abort();
    bool known = false;
    for (uint32_t r = 0; r < schedule->count && !known; ++r)
      known = std::strcmp(b.resource, schedule->resources[r]) == 0;
    if (!known || (i > 0 && list.items[i - 1].start > b.start)) std::abort();
    for (uint32_t k = 0; k < i; ++k)
      if (BNSProtocol_EqualsNoCase(list.items[k].id, b.id)) std::abort();
  }
  if (schedule->customerName && std::strlen(schedule->customerName) > BNSSchedule_NAME_LIMIT) std::abort();
  for (uint32_t r = 0; r < BNSSchedule_MAX_RESOURCES; ++r) {
    const char* name = schedule->resourceNames[r];
    if (name && (r >= schedule->count || std::strlen(name) > BNSSchedule_NAME_LIMIT)) std::abort();
  }
  BNSSchedule_Dispose(schedule);
  return 0;
}
