#include "Libs/DeviceCalendar/DeviceCalendarRRule.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include "Libs/CivilTime.h"
#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"
#include "Libs/DeviceCalendar/DeviceCalendarText.h"
#include "Libs/WAllocator.h"

namespace {

constexpr int64_t kDaySeconds = 86400;
constexpr std::string_view kWeekdayCodes[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

// ---- civil dates -------------------------------------------------------------------------

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int64_t FloorMod(int64_t a, int64_t b) { return a - b * FloorDiv(a, b); }

using Civil = CivilTime_Date;

// Day number of (year, month from 0, day), fields carried over.
int64_t DayNumber(int64_t year, int64_t month0, int64_t day)
{
  const int64_t carried = year + FloorDiv(month0, 12);
  return CivilTime_DaysFromCivil(carried, FloorMod(month0, 12) + 1, 1) + day - 1;
}

int MonthLength(int64_t year, int month0)
{
  return static_cast<int>(DayNumber(year, month0 + 1, 1) - DayNumber(year, month0, 1));
}

int Weekday(int64_t day) { return static_cast<int>(FloorMod(day + 4, 7)); }

int64_t SecondsOf(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second)
{
  return DayNumber(year, month, day) * kDaySeconds + hour * 3600 + minute * 60 + second;
}

// ---- the device zone ---------------------------------------------------------------------

// Offset of the device zone at an instant in seconds; 0 when the system cannot convert it.
int64_t Offset(int64_t seconds)
{
  struct tm tm {};
  if (!CivilTime_Local(seconds, &tm)) return 0;
  return CivilTime_FromUtc(&tm) - seconds;
}

// Wall time read as UTC seconds to the instant: a repeated time gives its first occurrence,
// a skipped one moves forward by the gap.
int64_t WallToInstant(int64_t wall)
{
  const int64_t o1 = Offset(wall - kDaySeconds);
  const int64_t o2 = Offset(wall + kDaySeconds);
  if (o1 == o2) return wall - o1;
  for (int64_t o : {std::max(o1, o2), std::min(o1, o2)})
    if (Offset(wall - o) == o) return wall - o;
  return wall - o1;
}

// Wall time of the zone named explicitly: the occurrence whose offset holds at the wall
// time read as UTC. A time that does not exist (the spring gap) moves forward by the gap as
// in WallToInstant; west of Greenwich the offset rule alone would move it back.
int64_t ZonedWallToInstant(int64_t wall)
{
  const int64_t o = Offset(wall);
  const int64_t other = Offset(wall - o);
  const int64_t instant = other != o ? wall - other : wall - o;
  return instant + Offset(instant) == wall ? instant : WallToInstant(wall);
}

// Local day number and second of day of an instant in whole seconds.
void LocalDay(int64_t seconds, int64_t* day, int64_t* secondOfDay)
{
  const int64_t local = seconds + Offset(seconds);
  *day = FloorDiv(local, kDaySeconds);
  *secondOfDay = local - *day * kDaySeconds;
}

// ---- parsing -----------------------------------------------------------------------------

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// INTERVAL and COUNT: optional sign, digits, anything after them ignored; false when no digit
// or the value is not finite.
bool ReadNumber(std::string_view text, double* value)
{
  text = DeviceCalendarText_Trim(text);
  double sign = 1;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text[0] == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  if (text.empty() || !IsDigit(text[0])) return false;
  double n = 0;
  for (size_t i = 0; i < text.size() && IsDigit(text[i]); ++i)
    n = n * 10 + (text[i] - '0');
  if (!std::isfinite(n)) return false;
  *value = sign * n;
  return true;
}

// A list member: optional sign, one to three digits, non-zero, magnitude up to bound.
bool ReadMember(std::string_view text, int bound, bool allowNegative, int* value)
{
  text = DeviceCalendarText_Trim(text);
  int sign = 1;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    if (text[0] == '-') {
      if (!allowNegative) return false;
      sign = -1;
    }
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 3 || !std::ranges::all_of(text, IsDigit)) return false;
  int n = 0;
  for (char c : text)
    n = n * 10 + (c - '0');
  if (n == 0 || n > bound) return false;
  *value = sign * n;
  return true;
}

// Calls each(member) for every comma-separated member; false as soon as one fails.
template <typename Each>
bool ForEachMember(std::string_view list, Each each)
{
  for (;;) {
    const size_t comma = list.find(',');
    if (!each(list.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

int WeekdayCode(std::string_view code)
{
  for (int d = 0; d < 7; ++d)
    if (DeviceCalendarText_KeywordEquals(code, kWeekdayCodes[d])) return d;
  return -1;
}

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool ReadWeekdayMember(std::string_view member, DeviceCalendarRule* rule)
{
  member = DeviceCalendarText_Trim(member);
  if (member.size() < 2) return false;
  const std::string_view code = member.substr(member.size() - 2);
  if (!IsAsciiLetter(code[0]) || !IsAsciiLetter(code[1])) return false;
  const int weekday = WeekdayCode(code);
  if (weekday < 0) return false;
  std::string_view number = member.substr(0, member.size() - 2);
  int sign = 1;
  if (!number.empty() && (number[0] == '+' || number[0] == '-')) {
    sign = number[0] == '-' ? -1 : 1;
    number.remove_prefix(1);
    if (number.empty()) return false;
  }
  if (!std::ranges::all_of(number, IsDigit)) return false;
  int n = 0;
  for (char c : number)
    if (n <= 999) n = n * 10 + (c - '0');
  const int ordinal = sign * std::min(n, 6);
  if (rule->byDayCount < INT32_MAX) ++rule->byDayCount;
  if (rule->byDayWeight[weekday] < DeviceCalendarRRule_MAX_WEIGHT) ++rule->byDayWeight[weekday];
  rule->byDayOrdinals[weekday] |= static_cast<uint16_t>(1u << (6 + ordinal));
  return true;
}

void SetBit(uint8_t* bits, int p) { bits[p / 8] |= static_cast<uint8_t>(1u << (p % 8)); }
bool GetBit(const uint8_t* bits, int p) { return (bits[p / 8] >> (p % 8)) & 1; }

bool ReadPart(std::string_view name, std::string_view value, DeviceCalendarRule* rule, bool* hasCount)
{
  using Text = std::string_view;
  const auto is = [&](Text keyword) { return DeviceCalendarText_KeywordEquals(name, keyword); };
  if (is("FREQ")) {
    static constexpr Text kFreqs[] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
    rule->freq = 0;
    for (int f = 0; f < 4; ++f)
      if (DeviceCalendarText_KeywordEquals(value, kFreqs[f])) rule->freq = f + 1;
    return true;
  }
  if (is("INTERVAL") || is("COUNT")) {
    double n = 0;
    if (!ReadNumber(value, &n) || n < 1) return false;
    if (is("INTERVAL")) {
      rule->interval =
          n > DeviceCalendarRRule_MAX_INTERVAL ? DeviceCalendarRRule_MAX_INTERVAL : static_cast<uint64_t>(n);
    } else {
      rule->count = n > static_cast<double>(DeviceCalendarRRule_MAX_COUNT) ? DeviceCalendarRRule_MAX_COUNT
                                                                           : static_cast<uint64_t>(n);
      *hasCount = true;
    }
    return true;
  }
  if (is("UNTIL")) {
    DeviceCalendarText_Zone zone{};
    if (!DeviceCalendarText_ReadDate(value, false, {}, {}, &rule->until, &zone)) return false;
    rule->hasUntil = 1;
    return true;
  }
  if (is("WKST")) {
    const int weekday = WeekdayCode(value);
    if (weekday < 0) return false;
    rule->weekStart = static_cast<uint8_t>(weekday);
    return true;
  }
  if (is("BYDAY")) return ForEachMember(value, [&](Text m) { return ReadWeekdayMember(m, rule); });
  if (is("BYMONTHDAY")) {
    rule->byMonthDayPositive = rule->byMonthDayNegative = 0;
    rule->hasByMonthDay = 1;
    return ForEachMember(value, [&](Text m) {
      int d = 0;
      if (!ReadMember(m, 31, true, &d)) return false;
      (d > 0 ? rule->byMonthDayPositive : rule->byMonthDayNegative) |= 1u << std::abs(d);
      return true;
    });
  }
  if (is("BYMONTH")) {
    std::ranges::fill(rule->byMonthWeight, 0);
    rule->hasByMonth = 1;
    return ForEachMember(value, [&](Text m) {
      int month = 0;
      if (!ReadMember(m, 12, false, &month)) return false;
      if (rule->byMonthWeight[month - 1] < DeviceCalendarRRule_MAX_WEIGHT) ++rule->byMonthWeight[month - 1];
      return true;
    });
  }
  if (is("BYSETPOS")) {
    std::ranges::fill(rule->bySetPosPositive, 0);
    std::ranges::fill(rule->bySetPosNegative, 0);
    rule->hasBySetPos = 1;
    return ForEachMember(value, [&](Text m) {
      int p = 0;
      if (!ReadMember(m, DeviceCalendarRRule_MAX_SETPOS, true, &p)) return false;
      SetBit(p > 0 ? rule->bySetPosPositive : rule->bySetPosNegative, std::abs(p));
      return true;
    });
  }
  return false;
}

// ---- walking -----------------------------------------------------------------------------

struct Candidate {
  int64_t instant;
  uint32_t weight;
  bool selected;
};

// The emitting end of a walk: order, UNTIL and COUNT, then the slot function.
struct Emitter {
  const DeviceCalendarRule* rule;
  int64_t dtstart;
  int64_t last = 0;
  bool any = false;
  uint64_t emitted = 0;
  int (*slot)(void* context, int64_t t);  // non-zero stops
  void* context;

  // True when the walk must stop.
  bool Emit(int64_t t)
  {
    if (t < dtstart || (any && t <= last)) return false;
    if (rule && rule->hasUntil && t > rule->until) return true;
    if (rule && rule->count && emitted >= rule->count) return true;
    last = t;
    any = true;
    ++emitted;
    return slot(context, t) != 0;
  }
};

bool ByMonthDayMatches(const DeviceCalendarRule& rule, int day, int length)
{
  if (!rule.hasByMonthDay) return true;
  if ((rule.byMonthDayPositive >> day) & 1) return true;
  const int fromEnd = length - day + 1;
  return fromEnd >= 1 && fromEnd <= 31 && ((rule.byMonthDayNegative >> fromEnd) & 1);
}

bool ByMonthMatches(const DeviceCalendarRule& rule, int month0)
{
  return !rule.hasByMonth || rule.byMonthWeight[month0];
}

// Adds the days of a month's day set (ascending) at the time of day.
void AddMonthDays(const DeviceCalendarRule& rule, int64_t year, int month0, int startDay, int64_t timeOfDay,
                  uint32_t weight, std::span<Candidate> buffer, size_t* count)
{
  const int length = MonthLength(year, month0);
  const int64_t first = DayNumber(year, month0, 1);
  const int firstWeekday = Weekday(first);
  for (int day = 1; day <= length; ++day) {
    bool in = true;
    if (rule.hasByMonthDay) {
      in = ByMonthDayMatches(rule, day, length);
    } else if (rule.byDayCount == 0) {
      in = day == startDay;
    }
    if (in && rule.byDayCount > 0) {
      const int weekday = (firstWeekday + day - 1) % 7;
      const uint16_t ordinals = rule.byDayOrdinals[weekday];
      const int nth = (day - 1) / 7 + 1;
      const int nthFromEnd = (length - day) / 7 + 1;
      in = rule.byDayWeight[weekday] &&
           (((ordinals >> 6) & 1) || ((ordinals >> (6 + nth)) & 1) || ((ordinals >> (6 - nthFromEnd)) & 1));
    }
    if (!in || *count >= buffer.size()) continue;
    buffer[(*count)++] = {WallToInstant((first + day - 1) * kDaySeconds + timeOfDay) * 1000, weight, false};
  }
}

int WalkRule(const DeviceCalendarRule& rule, Emitter& emitter, int64_t windowEnd)
{
  const int64_t seconds = FloorDiv(emitter.dtstart, 1000);
  int64_t d0 = 0, timeOfDay = 0;
  LocalDay(seconds, &d0, &timeOfDay);
  const Civil start = CivilTime_FromDays(d0);
  const int startWeekday = Weekday(d0);
  const int64_t w0 = d0 - FloorMod(startWeekday - rule.weekStart, 7);
  if (emitter.Emit(emitter.dtstart)) return 0;

  auto* buffer = static_cast<Candidate*>(WAllocator_Alloc(sizeof(Candidate) * DeviceCalendarRRule_MAX_CANDIDATES));
  if (!buffer) return DeviceCalendarRRule_NO_MEMORY;
  const std::span<Candidate> candidates(buffer, DeviceCalendarRRule_MAX_CANDIDATES);
  const auto yearOf = [](int64_t day) { return CivilTime_FromDays(day).year; };
  const bool byDay = rule.byDayCount > 0;

  for (int n = 0; n < DeviceCalendarRRule_MAX_PERIODS; ++n) {
    const int64_t k = static_cast<int64_t>(n) * static_cast<int64_t>(rule.interval);
    size_t count = 0;
    int64_t periodStart = 0;
    if (rule.freq == DeviceCalendarRRule_DAILY) {
      const int64_t day = d0 + k;
      const Civil c = CivilTime_FromDays(day);
      if (c.year > DeviceCalendarRRule_LAST_YEAR) break;
      periodStart = WallToInstant(day * kDaySeconds + timeOfDay) * 1000;
      const int weekday = Weekday(day);
      if ((!byDay || rule.byDayWeight[weekday]) && ByMonthMatches(rule, c.month - 1) &&
          ByMonthDayMatches(rule, c.day, MonthLength(c.year, c.month - 1)))
        candidates[count++] = {periodStart, 1, false};
    } else if (rule.freq == DeviceCalendarRRule_WEEKLY) {
      const int64_t weekFirst = w0 + 7 * k;
      if (yearOf(weekFirst) > DeviceCalendarRRule_LAST_YEAR) break;
      periodStart = WallToInstant(weekFirst * kDaySeconds) * 1000;
      for (int weekday = 0; weekday < 7; ++weekday) {
        if (byDay ? !rule.byDayWeight[weekday] : weekday != startWeekday) continue;
        const int64_t day = weekFirst + FloorMod(weekday - rule.weekStart, 7);
        const Civil c = CivilTime_FromDays(day);
        if (c.year > DeviceCalendarRRule_LAST_YEAR || !ByMonthMatches(rule, c.month - 1) ||
            !ByMonthDayMatches(rule, c.day, MonthLength(c.year, c.month - 1)))
          continue;
        candidates[count++] = {WallToInstant(day * kDaySeconds + timeOfDay) * 1000,
                               byDay ? rule.byDayWeight[weekday] : 1u, false};
      }
    } else if (rule.freq == DeviceCalendarRRule_MONTHLY) {
      const int64_t index = start.year * 12 + (start.month - 1) + k;
      const int64_t year = FloorDiv(index, 12);
      const int month0 = static_cast<int>(FloorMod(index, 12));
      if (year > DeviceCalendarRRule_LAST_YEAR) break;
      periodStart = WallToInstant(DayNumber(year, month0, 1) * kDaySeconds) * 1000;
      if (ByMonthMatches(rule, month0)) AddMonthDays(rule, year, month0, start.day, timeOfDay, 1, candidates, &count);
    } else {
      const int64_t year = start.year + k;
      if (year > DeviceCalendarRRule_LAST_YEAR) break;
      periodStart = WallToInstant(DayNumber(year, 0, 1) * kDaySeconds) * 1000;
      for (int month0 = 0; month0 < 12; ++month0) {
        uint32_t weight = 1;
        if (rule.hasByMonth) {
          weight = rule.byMonthWeight[month0];
          if (!weight) continue;
        } else if (!rule.hasByMonthDay && month0 != start.month - 1) {
          continue;
        }
        AddMonthDays(rule, year, month0, start.day, timeOfDay, weight, candidates, &count);
      }
    }

    // Order the period's candidates and merge equal instants, adding their weights.
    std::stable_sort(candidates.begin(), candidates.begin() + count,
                     [](const Candidate& a, const Candidate& b) { return a.instant < b.instant; });
    size_t merged = 0;
    for (size_t i = 0; i < count; ++i) {
      if (merged && candidates[merged - 1].instant == candidates[i].instant)
        candidates[merged - 1].weight += candidates[i].weight;
      else
        candidates[merged++] = candidates[i];
    }
    count = merged;

    if (rule.hasBySetPos) {
      uint64_t total = 0;
      for (size_t i = 0; i < count; ++i)
        total += candidates[i].weight;
      // Selects the candidate holding position (1-based) of the weighted sequence.
      const auto select = [&](uint64_t position) {
        uint64_t reached = 0;
        for (size_t i = 0; i < count; ++i) {
          reached += candidates[i].weight;
          if (position <= reached) {
            candidates[i].selected = true;
            return;
          }
        }
      };
      for (int p = 1; p <= DeviceCalendarRRule_MAX_SETPOS && static_cast<uint64_t>(p) <= total; ++p) {
        if (GetBit(rule.bySetPosPositive, p)) select(p);
        if (GetBit(rule.bySetPosNegative, p)) select(total - p + 1);
      }
    } else {
      for (size_t i = 0; i < count; ++i)
        candidates[i].selected = true;
    }

    bool stop = false;
    for (size_t i = 0; i < count && !stop; ++i)
      if (candidates[i].selected) stop = emitter.Emit(candidates[i].instant);
    if (stop) break;
    if (rule.count && emitter.emitted >= rule.count) break;
    if (rule.hasUntil && periodStart > rule.until) break;
    if (periodStart > windowEnd) break;
  }
  WAllocator_Free(buffer);
  return 0;
}

// ---- expansion ---------------------------------------------------------------------------

bool IsOverrideOf(const DeviceCalendarEvent* candidate, const DeviceCalendarEvent* event)
{
  return candidate && candidate->isOverride && std::strcmp(candidate->uid, event->uid) == 0;
}

bool Excluded(const DeviceCalendarEvent* event, int64_t t)
{
  const int n = std::clamp<int>(event->exdateCount, 0, DeviceCalendarIcs_MAX_EXDATES);
  return std::binary_search(event->exdates, event->exdates + n, t);
}

struct Expansion {
  const DeviceCalendarEvent* event;
  std::span<const DeviceCalendarEvent* const> overrides;
  int64_t from;
  int64_t to;
  DeviceCalendarRRule_Callback callback;
  void* user;
  int slots = 0;
  bool consumerStopped = false;

  // Hands over an occurrence unless a time is negative; true when the consumer stops.
  bool Deliver(const DeviceCalendarOccurrence& occurrence)
  {
    if (occurrence.start < 0 || occurrence.end < 0 || occurrence.recurrenceId < 0) return false;
    consumerStopped = callback(user, &occurrence) != 0;
    return consumerStopped;
  }

  static int Slot(void* context, int64_t t)
  {
    auto& self = *static_cast<Expansion*>(context);
    if (t >= self.to) return 1;
    if (t < self.from) return 0;
    ++self.slots;
    const bool overridden = std::ranges::any_of(self.overrides, [&](const DeviceCalendarEvent* o) {
      return IsOverrideOf(o, self.event) && o->recurrenceId == t;
    });
    if (!Excluded(self.event, t) && !overridden) {
      const DeviceCalendarOccurrence occurrence{
          t, t + (self.event->end - self.event->start), 1, t, 0, self.event->allDay, self.event};
      if (self.Deliver(occurrence)) return 1;
    }
    return self.slots >= DeviceCalendarRRule_MAX_SLOTS;
  }
};

bool Overlaps(const DeviceCalendarEvent* e, int64_t from, int64_t to)
{
  return e->start < to && std::max(e->end, e->start + 1) > from;
}

}  // namespace

int DeviceCalendarRRule_Parse(DeviceCalendarRule* rule, const char* text, size_t length)
{
  if (!rule || !text) return DeviceCalendarRRule_BAD_ARGUMENT;
  *rule = {};
  rule->interval = 1;
  rule->weekStart = 1;
  std::string_view rest = DeviceCalendarText_Trim({text, length});
  bool hasCount = false;
  bool accepted = !rest.empty();
  while (accepted) {
    const size_t semicolon = rest.find(';');
    const std::string_view part = rest.substr(0, semicolon);
    const size_t equals = part.find('=');
    if (equals != std::string_view::npos)
      accepted = ReadPart(DeviceCalendarText_Trim(part.substr(0, equals)),
                          DeviceCalendarText_Trim(part.substr(equals + 1)), rule, &hasCount);
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  if (!accepted || rule->freq == 0 || (hasCount && rule->hasUntil)) {
    *rule = {};
    return DeviceCalendarRRule_REJECTED;
  }
  return DeviceCalendarRRule_OK;
}

int DeviceCalendarRRule_Expand(const DeviceCalendarEvent* event, const DeviceCalendarEvent* const* overrides,
                               size_t overrideCount, int64_t from, int64_t to, DeviceCalendarRRule_Callback callback,
                               void* user)
{
  if (!event || !callback || (!overrides && overrideCount)) return DeviceCalendarRRule_BAD_ARGUMENT;
  if (event->isOverride) return DeviceCalendarRRule_REJECTED;
  // Negative ends count as beyond the limit.
  const auto clamp = [](int64_t v) {
    return static_cast<uint64_t>(v) > static_cast<uint64_t>(DeviceCalendarRRule_END_MS) ? DeviceCalendarRRule_END_MS
                                                                                        : v;
  };
  from = clamp(from);
  to = clamp(to);
  if (from >= to) return DeviceCalendarRRule_OK;
  Expansion expansion{event, {overrides, overrides ? overrideCount : 0}, from, to, callback, user};

  if (!event->hasRule) {
    if (Overlaps(event, from, to)) expansion.Deliver({event->start, event->end, 0, 0, 0, event->allDay, event});
    return DeviceCalendarRRule_OK;
  }
  Emitter emitter{event->ruleValid ? &event->rule : nullptr, event->start, 0, false, 0, &Expansion::Slot, &expansion};
  if (event->ruleValid) {
    const int result = WalkRule(event->rule, emitter, to);
    if (result != 0) return result;
  } else {
    emitter.Emit(event->start);
  }
  if (expansion.consumerStopped) return DeviceCalendarRRule_OK;

  const auto& list = expansion.overrides;
  for (size_t i = 0; i < list.size(); ++i) {
    const DeviceCalendarEvent* o = list[i];
    if (!IsOverrideOf(o, event)) continue;
    const bool superseded = std::any_of(list.begin() + static_cast<std::ptrdiff_t>(i) + 1, list.end(),
                                        [&](const DeviceCalendarEvent* later) {
                                          return IsOverrideOf(later, event) && later->recurrenceId == o->recurrenceId;
                                        });
    if (superseded || Excluded(event, o->recurrenceId) || !Overlaps(o, from, to)) continue;
    if (expansion.Deliver({o->start, o->end, 1, o->recurrenceId, 1, o->allDay, o})) break;
  }
  return DeviceCalendarRRule_OK;
}

int64_t DeviceCalendarRRule_UtcInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                       int64_t second)
{
  return SecondsOf(year, month, day, hour, minute, second) * 1000;
}

int64_t DeviceCalendarRRule_LocalInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                         int64_t second)
{
  return WallToInstant(SecondsOf(year, month, day, hour, minute, second)) * 1000;
}

int64_t DeviceCalendarRRule_ZonedInstant(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                         int64_t second)
{
  return ZonedWallToInstant(SecondsOf(year, month, day, hour, minute, second)) * 1000;
}

void DeviceCalendarRRule_LocalParts(int64_t ms, DeviceCalendarCivilTime* parts)
{
  if (!parts) return;
  int64_t day = 0, secondOfDay = 0;
  LocalDay(FloorDiv(ms, 1000), &day, &secondOfDay);
  const Civil c = CivilTime_FromDays(day);
  *parts = {c.year,
            c.month - 1,
            c.day,
            static_cast<int32_t>(secondOfDay / 3600),
            static_cast<int32_t>(secondOfDay / 60 % 60),
            static_cast<int32_t>(secondOfDay % 60),
            Weekday(day)};
}

int64_t DeviceCalendarRRule_LocalOffset(int64_t ms) { return Offset(FloorDiv(ms, 1000)) * 1000; }
