// Answers of the booking-server block's server over arbitrary bytes, taken by a block record
// that is then worked: the booking, the stored title and the published texts stay coherent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "Libs/Logics/Blocks/Timing/TQBBokning.h"
#include "Libs/VLog/VLog.h"

namespace {

bool StartsWith(const wString& text, const char* prefix)
{
  return text.text && std::strncmp(text.text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool quiet = [] {
    VLog_SetGlobalLevel(VLOG_LEVEL_ERR + 1);
    return true;
  }();
  (void)quiet;
  Logics_TQBBokning self{};
  for (wString* text :
       {&self.nextTitle, &self.infoText, &self.server, &self.path, &self.scheduleId, &self.body, &self.storedTitle})
    if (wString_Initialize(text, 8) != 0) std::abort();
  double high = 21.0, low = 16.0;
  self.setpHigh = &high;
  self.setpLow = &low;
  self.start = self.end = Logics_TQBBokning_NONE;
  self.nextPoll = UINT32_MAX;  // never polls
  Logics_TQBBokning_TakeAnswer(&self, reinterpret_cast<const char*>(data), size);
  Logics_TQBBokning_Work(&self, 0.0, 1);
  if (self.hasBooking) {
    if (self.start == Logics_TQBBokning_NONE || self.end == Logics_TQBBokning_NONE) std::abort();
    if (!StartsWith(self.infoText, self.active ? "Avslutas om " : "Bokad om: ")) std::abort();
    if (std::strcmp(self.nextTitle.text, self.storedTitle.text) != 0) std::abort();
  } else if (self.active || self.timeToStart != 4294967295.0) {
    std::abort();
  }
  // Copies of an answer are taken the same way: the record settles.
  const uint32_t start = self.start, end = self.end;
  Logics_TQBBokning_TakeAnswer(&self, reinterpret_cast<const char*>(data), size);
  if (self.start != start || self.end != end) std::abort();
  for (wString* text :
       {&self.nextTitle, &self.infoText, &self.server, &self.path, &self.scheduleId, &self.body, &self.storedTitle})
    wString_Dispose(text);
  return 0;
}
