// Event files over arbitrary bytes: the reader's result codes and the record's promises,
// the expansion of what it read over a month, and a written copy that reads back the same.
#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"

#include "CalendarZone.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

struct Window {
  int64_t from, to, last;
  int count;
};

int Check(void* user, const DeviceCalendarOccurrence* o)
{
  auto& w = *static_cast<Window*>(user);
  if (o->start < 0 || o->end < 0 || o->recurrenceId < 0) std::abort();
  if (!o->isOverride && o->event->hasRule) {
    if (o->start < w.from || o->start >= w.to || o->start <= w.last) std::abort();
    w.last = o->start;
  }
  if (++w.count > DeviceCalendarRRule_MAX_SLOTS + 1) std::abort();
  return 0;
}

bool PrintableAscii(std::string_view text)
{
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  CalendarZone_Apply();
  DeviceCalendarEvent event;
  const int result = DeviceCalendarIcs_Parse(&event, reinterpret_cast<const char*>(data), size, "key", "Europe/Berlin");
  if (result != 0) {
    if (result < -6 || result > -2 || result == -3) std::abort();
    const DeviceCalendarEvent zero{};
    if (std::memcmp(&event, &zero, sizeof event) != 0) std::abort();
    return 0;
  }
  if (event.uid[255] || event.summary[128] || event.tzid[63] || event.ruleText[255]) std::abort();
  if (event.end < event.start || event.heat < -1000 || event.heat > 1000) std::abort();
  if (event.exdateCount < 0 || event.exdateCount > 64 ||
      !std::is_sorted(event.exdates, event.exdates + event.exdateCount))
    std::abort();
  if ((event.hasRule && event.isOverride) || (!event.hasRule && event.exdateCount)) std::abort();
  if (event.ruleValid && (event.rule.freq < 1 || event.rule.freq > 4)) std::abort();

  if (!event.isOverride && event.start >= 0 && event.start < DeviceCalendarRRule_END_MS) {
    Window window{event.start, event.start + 31 * 86400000LL, -1, 0};
    if (DeviceCalendarRRule_Expand(&event, nullptr, 0, window.from, window.to, Check, &window) != 0) std::abort();
  }

  // A written copy reads back with the same fields.
  const std::string_view uid(event.uid), summary(event.summary);
  if (uid.empty() || uid.front() == ' ' || uid.back() == ' ' || !PrintableAscii(uid)) return 0;
  const int64_t start = event.start / 1000 * 1000, end = std::max(event.end / 1000 * 1000, start + 1000);
  const DeviceCalendarIcsEvent written{event.uid, start, start, end, event.summary, event.heat, 1, nullptr, 0};
  static char buffer[DeviceCalendarIcs_MAX_TEXT + 1];
  size_t length = 0;
  const int wrote = DeviceCalendarIcs_Write(&written, buffer, sizeof buffer, &length);
  if (wrote != 0) {
    if (start >= 0 && end < DeviceCalendarRRule_END_MS) std::abort();
    return 0;
  }
  DeviceCalendarEvent back;
  if (DeviceCalendarIcs_Parse(&back, buffer, length, nullptr, nullptr) != 0) std::abort();
  if (uid != back.uid || back.start != start || back.end != end || back.heat != event.heat || !back.sourceBas)
    std::abort();
  if (PrintableAscii(summary) && (summary.empty() || summary.back() != ' ') && summary != back.summary) std::abort();
  return 0;
}
