// Recurrence rules over arbitrary text: the parser's all-or-nothing record, and the walk of
// an accepted rule over two years, whose slots must ascend inside the window and respect
// COUNT, UNTIL and the slot limit.
#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"

#include "CalendarZone.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t kStart = 1704103200000;  // 2024-01-01T10:00:00Z
constexpr int64_t kEnd = kStart + 731 * 86400000LL;

struct Walk {
  const DeviceCalendarRule* rule;
  int64_t last = -1;
  uint64_t count = 0;
};

int Check(void* user, const DeviceCalendarOccurrence* o)
{
  auto& w = *static_cast<Walk*>(user);
  if (o->start < kStart || o->start >= kEnd || o->start <= w.last) std::abort();
  if (w.rule->hasUntil && o->start > w.rule->until) std::abort();
  ++w.count;
  if ((w.rule->count && w.count > w.rule->count) || w.count > DeviceCalendarRRule_MAX_SLOTS) std::abort();
  w.last = o->start;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  CalendarZone_Apply();
  DeviceCalendarEvent event{};
  const int result = DeviceCalendarRRule_Parse(&event.rule, reinterpret_cast<const char*>(data), size);
  if (result == -1) {
    const DeviceCalendarRule zero{};
    if (std::memcmp(&event.rule, &zero, sizeof zero) != 0) std::abort();
    return 0;
  }
  const DeviceCalendarRule& rule = event.rule;
  if (result != 0 || rule.freq < 1 || rule.freq > 4 || rule.interval < 1 ||
      rule.interval > DeviceCalendarRRule_MAX_INTERVAL || rule.count > DeviceCalendarRRule_MAX_COUNT ||
      (rule.count && rule.hasUntil) || rule.weekStart > 6)
    std::abort();
  event.start = kStart;
  event.end = kStart + 3600000;
  event.hasRule = event.ruleValid = 1;
  Walk walk{&rule};
  if (DeviceCalendarRRule_Expand(&event, nullptr, 0, kStart, kEnd, Check, &walk) != 0) std::abort();
  if (walk.count == 0 && (!rule.hasUntil || rule.until >= kStart)) std::abort();  // DTSTART always counts
  return 0;
}
