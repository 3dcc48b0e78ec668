#include "Libs/DeviceCalendar/DeviceCalendarRRule.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <string_view>

#include "Libs/CivilTime.h"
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

bool Digits(std::string_view text) { return std::ranges::all_of(text, IsDigit); }

int64_t Number(std::string_view digits)
{
  int64_t value = 0;
  for (char c : digits)
    value = value * 10 + (c - '0');
  return value;
}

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
    DeviceCalendarRRule_Zone zone{};
    if (!DeviceCalendarRRule_ReadDate(value, false, {}, {}, &rule->until, &zone)) return false;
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
//
// Candidates are built as day numbers: every slot keeps DTSTART's local time of day, so the
// order of days is the order of instants, and only a slot that can reach the consumer needs
// a wall-time conversion. Periods that end before the window are skipped by arithmetic; a
// COUNT rule still counts its slots there, at day level and without conversions.

struct Candidate {
  int64_t day;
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

// Steps of work against an optional budget: false once it is spent.
struct Steps {
  DeviceCalendarRRule_Budget* budget;
  bool Spend(uint64_t n = 1)
  {
    if (!budget) return true;
    budget->steps += n;
    return budget->steps <= budget->limit;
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

int64_t CeilDiv(int64_t a, int64_t b) { return -FloorDiv(-a, b); }

// The candidate days of one rule, period by period.
class Periods {
public:
  Periods(const DeviceCalendarRule& rule, int64_t d0) : rule_(rule), d0_(d0), start_(CivilTime_FromDays(d0))
  {
    startWeekday_ = Weekday(d0);
    w0_ = d0 - FloorMod(startWeekday_ - rule.weekStart, 7);
    byDay_ = rule.byDayCount > 0;
  }

  // The first period whose days can reach day (0 when that is the first).
  int64_t FirstReaching(int64_t day) const
  {
    const auto step = static_cast<int64_t>(rule_.interval);
    int64_t n = 0;
    if (rule_.freq == DeviceCalendarRRule_DAILY) {
      n = CeilDiv(day - d0_, step);
    } else if (rule_.freq == DeviceCalendarRRule_WEEKLY) {
      n = CeilDiv(day - 6 - w0_, 7 * step);
    } else {
      const Civil c = CivilTime_FromDays(day);
      n = rule_.freq == DeviceCalendarRRule_MONTHLY
              ? CeilDiv(c.year * 12 + c.month - (start_.year * 12 + start_.month), step)
              : CeilDiv(c.year - start_.year, step);
    }
    return std::clamp<int64_t>(n, 0, DeviceCalendarRRule_MAX_PERIODS);
  }

  // Periods whose selected slots repeat with this cycle (in periods) once past the first, or
  // 0 when they follow the calendar's months.
  int Cycle() const
  {
    if (rule_.hasByMonth || rule_.hasByMonthDay) return 0;
    if (rule_.freq == DeviceCalendarRRule_WEEKLY) return 1;
    return rule_.freq == DeviceCalendarRRule_DAILY ? 7 : 0;
  }

  // Builds period n's candidates in ascending order of day, with its first day; false when
  // the walk ends there (a year after 9999).
  bool Build(int64_t n, std::span<Candidate> buffer, size_t* count, int64_t* firstDay) const
  {
    const int64_t k = n * static_cast<int64_t>(rule_.interval);
    *count = 0;
    if (rule_.freq == DeviceCalendarRRule_DAILY) {
      const int64_t day = d0_ + k;
      const Civil c = CivilTime_FromDays(day);
      if (c.year > DeviceCalendarRRule_LAST_YEAR) return false;
      *firstDay = day;
      if ((!byDay_ || rule_.byDayWeight[Weekday(day)]) && ByMonthMatches(rule_, c.month - 1) &&
          ByMonthDayMatches(rule_, c.day, MonthLength(c.year, c.month - 1)))
        buffer[(*count)++] = {day, 1, false};
    } else if (rule_.freq == DeviceCalendarRRule_WEEKLY) {
      const int64_t weekFirst = w0_ + 7 * k;
      if (CivilTime_FromDays(weekFirst).year > DeviceCalendarRRule_LAST_YEAR) return false;
      *firstDay = weekFirst;
      // Days of the week in their order from the week's start.
      for (int offset = 0; offset < 7; ++offset) {
        const int weekday = (rule_.weekStart + offset) % 7;
        if (byDay_ ? !rule_.byDayWeight[weekday] : weekday != startWeekday_) continue;
        const int64_t day = weekFirst + offset;
        const Civil c = CivilTime_FromDays(day);
        if (c.year > DeviceCalendarRRule_LAST_YEAR || !ByMonthMatches(rule_, c.month - 1) ||
            !ByMonthDayMatches(rule_, c.day, MonthLength(c.year, c.month - 1)))
          continue;
        buffer[(*count)++] = {day, byDay_ ? rule_.byDayWeight[weekday] : 1u, false};
      }
    } else if (rule_.freq == DeviceCalendarRRule_MONTHLY) {
      const int64_t index = start_.year * 12 + (start_.month - 1) + k;
      const int64_t year = FloorDiv(index, 12);
      const int month0 = static_cast<int>(FloorMod(index, 12));
      if (year > DeviceCalendarRRule_LAST_YEAR) return false;
      *firstDay = DayNumber(year, month0, 1);
      if (ByMonthMatches(rule_, month0)) AddMonthDays(year, month0, 1, buffer, count);
    } else {
      const int64_t year = start_.year + k;
      if (year > DeviceCalendarRRule_LAST_YEAR) return false;
      *firstDay = DayNumber(year, 0, 1);
      for (int month0 = 0; month0 < 12; ++month0) {
        uint32_t weight = 1;
        if (rule_.hasByMonth) {
          weight = rule_.byMonthWeight[month0];
          if (!weight) continue;
        } else if (!rule_.hasByMonthDay && month0 != start_.month - 1) {
          continue;
        }
        AddMonthDays(year, month0, weight, buffer, count);
      }
    }
    Select(buffer.first(*count));
    return true;
  }

private:
  // Adds the days of a month's day set, ascending.
  void AddMonthDays(int64_t year, int month0, uint32_t weight, std::span<Candidate> buffer, size_t* count) const
  {
    const int length = MonthLength(year, month0);
    const int64_t first = DayNumber(year, month0, 1);
    const int firstWeekday = Weekday(first);
    for (int day = 1; day <= length; ++day) {
      bool in = true;
      if (rule_.hasByMonthDay) {
        in = ByMonthDayMatches(rule_, day, length);
      } else if (!byDay_) {
        in = day == start_.day;
      }
      if (in && byDay_) {
        const int weekday = (firstWeekday + day - 1) % 7;
        const uint16_t ordinals = rule_.byDayOrdinals[weekday];
        const int nth = (day - 1) / 7 + 1;
        const int nthFromEnd = (length - day) / 7 + 1;
        in = rule_.byDayWeight[weekday] &&
             (((ordinals >> 6) & 1) || ((ordinals >> (6 + nth)) & 1) || ((ordinals >> (6 - nthFromEnd)) & 1));
      }
      if (!in || *count >= buffer.size()) continue;
      buffer[(*count)++] = {first + day - 1, weight, false};
    }
  }

  // Marks the selected candidates. With BYSETPOS a candidate of weight w holds w positions;
  // the holders of the positions counted from the front and from the back are found by two
  // cursors over the running totals, one pass for all members.
  void Select(std::span<Candidate> candidates) const
  {
    if (!rule_.hasBySetPos) {
      for (Candidate& c : candidates)
        c.selected = true;
      return;
    }
    std::array<uint64_t, DeviceCalendarRRule_MAX_CANDIDATES> reached;  // the first candidates.size() used
    uint64_t total = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      candidates[i].selected = false;
      reached[i] = total += candidates[i].weight;
    }
    size_t front = 0, back = candidates.size();
    for (int p = 1; p <= DeviceCalendarRRule_MAX_SETPOS && static_cast<uint64_t>(p) <= total; ++p) {
      if (GetBit(rule_.bySetPosPositive, p)) {
        while (reached[front] < static_cast<uint64_t>(p))
          ++front;
        candidates[front].selected = true;
      }
      if (GetBit(rule_.bySetPosNegative, p)) {
        const uint64_t position = total - static_cast<uint64_t>(p) + 1;
        while (back > 0 && reached[back - 1] >= position)
          --back;
        candidates[back].selected = true;
      }
    }
  }

  const DeviceCalendarRule& rule_;
  int64_t d0_;
  Civil start_;
  int startWeekday_ = 0;
  int64_t w0_ = 0;
  bool byDay_ = false;
};

// Counts the selected slots after DTSTART's day in periods [n, end) at day level, as the
// emitter would count them, stopping early once COUNT is reached. False when the budget is
// spent.
bool CountPeriods(const Periods& periods, int64_t d0, std::span<Candidate> buffer, int64_t* n, int64_t end,
                  uint64_t count, uint64_t* emitted, Steps& steps, bool* ended)
{
  for (; *n < end && *emitted < count; ++*n) {
    if (!steps.Spend()) return false;
    size_t built = 0;
    int64_t firstDay = 0;
    if (!periods.Build(*n, buffer, &built, &firstDay)) {
      *ended = true;
      return true;
    }
    for (size_t i = 0; i < built && *emitted < count; ++i)
      if (buffer[i].selected && buffer[i].day > d0) ++*emitted;
  }
  return true;
}

// Counts the slots of the periods before period end that a COUNT rule emits; by whole
// cycles where the selection repeats. False when the budget is spent.
bool SkipCounting(const Periods& periods, int64_t d0, std::span<Candidate> buffer, int64_t end, uint64_t count,
                  uint64_t* emitted, Steps& steps, bool* ended)
{
  // Period 0 holds DTSTART's own day; from period 1 on the slots repeat every cycle.
  int64_t n = 0;
  if (!CountPeriods(periods, d0, buffer, &n, std::min<int64_t>(end, 1), count, emitted, steps, ended)) return false;
  const int cycle = periods.Cycle();
  if (cycle == 0) return CountPeriods(periods, d0, buffer, &n, end, count, emitted, steps, ended);
  const uint64_t before = *emitted;
  if (!CountPeriods(periods, d0, buffer, &n, std::min<int64_t>(end, 1 + cycle), count, emitted, steps, ended))
    return false;
  if (*ended || *emitted >= count || n >= end) return true;
  const uint64_t perCycle = *emitted - before;
  const int64_t cycles = (end - n) / cycle;
  if (perCycle > 0 && static_cast<uint64_t>(cycles) >= (count - *emitted + perCycle - 1) / perCycle) {
    *emitted = count;
    return true;
  }
  *emitted += static_cast<uint64_t>(cycles) * perCycle;
  n += cycles * cycle;
  return CountPeriods(periods, d0, buffer, &n, end, count, emitted, steps, ended);
}

int WalkRule(const DeviceCalendarRule& rule, Emitter& emitter, int64_t from, int64_t windowEnd, Steps& steps)
{
  const int64_t seconds = FloorDiv(emitter.dtstart, 1000);
  int64_t d0 = 0, timeOfDay = 0;
  LocalDay(seconds, &d0, &timeOfDay);
  if (emitter.Emit(emitter.dtstart)) return 0;

  // Slots on days before this one lie before the window whatever the zone's offsets.
  int64_t nearDay = 0, endDay = 0, untilDay = 0, ignored = 0;
  LocalDay(FloorDiv(from, 1000), &nearDay, &ignored);
  nearDay -= 2;
  LocalDay(FloorDiv(windowEnd, 1000), &endDay, &ignored);
  if (rule.hasUntil) LocalDay(FloorDiv(rule.until, 1000), &untilDay, &ignored);
  if (!steps.Spend(3)) return DeviceCalendarRRule_OVER_BUDGET;

  auto* buffer = static_cast<Candidate*>(WAllocator_Alloc(sizeof(Candidate) * DeviceCalendarRRule_MAX_CANDIDATES));
  if (!buffer) return DeviceCalendarRRule_NO_MEMORY;
  const std::unique_ptr<Candidate, void (*)(void*)> owner(buffer, WAllocator_Free);
  const std::span<Candidate> candidates(buffer, DeviceCalendarRRule_MAX_CANDIDATES);
  const Periods periods(rule, d0);

  int64_t n = periods.FirstReaching(nearDay);
  if (rule.count) {
    bool ended = false;
    if (!SkipCounting(periods, d0, candidates, n, rule.count, &emitter.emitted, steps, &ended))
      return DeviceCalendarRRule_OVER_BUDGET;
    if (ended || emitter.emitted >= rule.count) return 0;
  }
  for (; n < DeviceCalendarRRule_MAX_PERIODS; ++n) {
    if (!steps.Spend()) return DeviceCalendarRRule_OVER_BUDGET;
    size_t count = 0;
    int64_t firstDay = 0;
    if (!periods.Build(n, candidates, &count, &firstDay)) break;
    bool stop = false;
    for (size_t i = 0; i < count && !stop; ++i) {
      const Candidate& c = candidates[i];
      if (!c.selected) continue;
      if (c.day < nearDay) {
        // Before the window: only COUNT notices it.
        if (rule.count && c.day > d0) {
          if (emitter.emitted >= rule.count)
            stop = true;
          else
            ++emitter.emitted;
        }
        continue;
      }
      if (!steps.Spend()) return DeviceCalendarRRule_OVER_BUDGET;
      stop = emitter.Emit(WallToInstant(c.day * kDaySeconds + timeOfDay) * 1000);
    }
    if (stop) break;
    if (rule.count && emitter.emitted >= rule.count) break;
    // Past UNTIL or the window end by whole days: every later slot would stop the walk.
    if (rule.hasUntil && firstDay > untilDay + 2) break;
    if (firstDay > endDay + 2) break;
  }
  return 0;
}

// ---- expansion ---------------------------------------------------------------------------

bool IsOverrideOf(const DeviceCalendarEvent* candidate, const DeviceCalendarEvent* event)
{
  return candidate && candidate->isOverride && std::strcmp(candidate->uid, event->uid) == 0;
}

bool Excluded(const DeviceCalendarEvent* event, int64_t t)
{
  const int n = std::clamp<int>(event->exdateCount, 0, static_cast<int>(std::size(event->exdates)));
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
  return DeviceCalendarRRule_ExpandCounted(event, overrides, overrideCount, from, to, callback, user, nullptr);
}

int DeviceCalendarRRule_ExpandCounted(const DeviceCalendarEvent* event, const DeviceCalendarEvent* const* overrides,
                                      size_t overrideCount, int64_t from, int64_t to,
                                      DeviceCalendarRRule_Callback callback, void* user,
                                      DeviceCalendarRRule_Budget* budget)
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
    Steps steps{budget};
    const int result = WalkRule(event->rule, emitter, from, to, steps);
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

uint64_t DeviceCalendarRRule_CountSteps(const DeviceCalendarEvent* event, uint64_t limit)
{
  if (!event || !event->hasRule || !event->ruleValid || !event->rule.count) return 0;
  int64_t d0 = 0, timeOfDay = 0;
  LocalDay(FloorDiv(event->start, 1000), &d0, &timeOfDay);
  std::array<Candidate, DeviceCalendarRRule_MAX_CANDIDATES> buffer;
  DeviceCalendarRRule_Budget budget{0, limit};
  Steps steps{&budget};
  uint64_t emitted = 1;  // DTSTART
  bool ended = false;
  SkipCounting(Periods(event->rule, d0), d0, buffer, DeviceCalendarRRule_MAX_PERIODS, event->rule.count, &emitted,
               steps, &ended);
  return budget.steps;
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

bool DeviceCalendarRRule_ReadDate(std::string_view value, bool valueDate, std::string_view tzid,
                                  std::string_view region, int64_t* ms, DeviceCalendarRRule_Zone* zone)
{
  value = DeviceCalendarText_Trim(value);
  if (value.size() != 8 && value.size() != 15 && value.size() != 16) return false;
  if (!Digits(value.substr(0, 8))) return false;
  const bool utc = value.size() == 16;
  if (value.size() > 8 && (value[8] != 'T' || !Digits(value.substr(9, 6)))) return false;
  if (utc && value[15] != 'Z') return false;
  int64_t year = Number(value.substr(0, 4));
  if (year < 100) year += 1900;
  const int64_t month = Number(value.substr(4, 2)) - 1;
  const int64_t day = Number(value.substr(6, 2));
  if (value.size() == 8 || valueDate) {
    *ms = DeviceCalendarRRule_LocalInstant(year, month, day, 0, 0, 0);
    *zone = DeviceCalendarRRule_LOCAL;
    return true;
  }
  const int64_t hour = Number(value.substr(9, 2));
  const int64_t minute = Number(value.substr(11, 2));
  const int64_t second = Number(value.substr(13, 2));
  if (utc) {
    *ms = DeviceCalendarRRule_UtcInstant(year, month, day, hour, minute, second);
    *zone = DeviceCalendarRRule_UTC;
  } else if (tzid.empty()) {
    *ms = DeviceCalendarRRule_LocalInstant(year, month, day, hour, minute, second);
    *zone = DeviceCalendarRRule_LOCAL;
  } else if (!region.empty() && DeviceCalendarText_AsciiEquals(tzid, region)) {
    *ms = DeviceCalendarRRule_ZonedInstant(year, month, day, hour, minute, second);
    *zone = DeviceCalendarRRule_REGION;
  } else {
    *ms = DeviceCalendarRRule_LocalInstant(year, month, day, hour, minute, second);
    *zone = DeviceCalendarRRule_FOREIGN;
  }
  return true;
}
