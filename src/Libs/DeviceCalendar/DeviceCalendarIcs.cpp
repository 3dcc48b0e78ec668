#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "Libs/CivilTime.h"
#include "Libs/DeviceCalendar/DeviceCalendarText.h"
#include "Libs/WAllocator.h"

namespace {

using Text = std::string_view;

constexpr int64_t kDayMs = 86400000;
constexpr int64_t kHourMs = 3600000;

// ---- parameters --------------------------------------------------------------------------

// VALUE=DATE anywhere in the parameters, not followed by "-" (VALUE=DATE-TIME).
bool HasValueDate(Text params)
{
  constexpr Text kValueDate = "VALUE=DATE";
  for (size_t at = DeviceCalendarText_AsciiFind(params, kValueDate); at != Text::npos;
       at = DeviceCalendarText_AsciiFind(params, kValueDate, at + 1)) {
    const size_t after = at + kValueDate.size();
    if (after >= params.size() || params[after] != '-') return true;
  }
  return false;
}

// The TZID parameter's text, empty without.
Text Tzid(Text params)
{
  constexpr Text kTzid = ";TZID=";
  const size_t at = DeviceCalendarText_AsciiFind(params, kTzid);
  if (at == Text::npos) return {};
  Text rest = params.substr(at + kTzid.size());
  if (!rest.empty() && rest[0] == '"') {
    rest.remove_prefix(1);
    return rest.substr(0, rest.find('"'));
  }
  rest = rest.substr(0, rest.find_first_of(":;"));
  if (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  return rest;
}

// ---- values ------------------------------------------------------------------------------

struct Property {
  bool present = false;
  Text params;
  Text value;
};

struct Reader {
  DeviceCalendarEvent* event;
  Text region;

  // A date or date-time property value; flags a foreign TZID.
  bool ReadDate(Text params, Text value, int64_t* ms)
  {
    DeviceCalendarRRule_Zone zone{};
    if (!DeviceCalendarRRule_ReadDate(value, HasValueDate(params), Tzid(params), region, ms, &zone)) return false;
    if (zone == DeviceCalendarRRule_FOREIGN) event->flags |= DeviceCalendarIcs_FLAG_FOREIGN_ZONE;
    return true;
  }

  void AddExdate(int64_t t)
  {
    int64_t* list = event->exdates;
    int& n = event->exdateCount;
    if (n == DeviceCalendarIcs_MAX_EXDATES) {
      event->flags |= DeviceCalendarIcs_FLAG_EXDATES_CUT;
      if (t <= list[0]) return;
      std::copy(list + 1, list + n, list);
      --n;
    }
    int64_t* at = std::upper_bound(list, list + n, t);
    std::copy_backward(at, list + n, list + n + 1);
    *at = t;
    ++n;
  }

  void ReadExdates(Text params, Text value)
  {
    const bool date = HasValueDate(params);
    const Text tzid = Tzid(params);
    for (;;) {
      const size_t comma = value.find(',');
      int64_t t = 0;
      DeviceCalendarRRule_Zone zone{};
      if (DeviceCalendarRRule_ReadDate(value.substr(0, comma), date, tzid, region, &t, &zone)) {
        if (zone == DeviceCalendarRRule_FOREIGN) event->flags |= DeviceCalendarIcs_FLAG_FOREIGN_ZONE;
        AddExdate(t);
      }
      if (comma == Text::npos) return;
      value.remove_prefix(comma + 1);
    }
  }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An optional number followed by the unit letter (either case); false when the unit is not
// next. *any is raised when a unit was read.
bool DurationUnit(Text& text, char unit, double* value, bool* any)
{
  size_t i = 0;
  double n = 0;
  while (i < text.size() && IsDigit(text[i]))
    n = n * 10 + (text[i++] - '0');
  if (i == 0 || i >= text.size() || (text[i] != unit && text[i] != unit - 'A' + 'a')) return false;
  text.remove_prefix(i + 1);
  *value = n;
  *any = true;
  return true;
}

// A DURATION in ms; false when it does not read or is negative or not finite.
bool ReadDuration(Text text, double* ms)
{
  text = DeviceCalendarText_Trim(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || (text[0] != 'P' && text[0] != 'p')) return false;
  text.remove_prefix(1);
  double w = 0, d = 0, h = 0, m = 0, s = 0;
  bool any = false;
  DurationUnit(text, 'W', &w, &any);
  DurationUnit(text, 'D', &d, &any);
  if (!text.empty() && (text[0] == 'T' || text[0] == 't')) {
    text.remove_prefix(1);
    DurationUnit(text, 'H', &h, &any);
    DurationUnit(text, 'M', &m, &any);
    DurationUnit(text, 'S', &s, &any);
  }
  if (!text.empty() || !any) return false;
  const double length = ((((w * 7 + d) * 24 + h) * 60 + m) * 60000 + s * 1000) * (negative ? -1 : 1);
  if (!std::isfinite(length) || length < 0) return false;
  *ms = length;
  return true;
}

// X-VORN-HEAT: a decimal number rounded half away from zero and clamped to -1000..1000.
void ReadHeat(Text text, DeviceCalendarEvent* event)
{
  text = DeviceCalendarText_Trim(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  size_t i = 0;
  int64_t magnitude = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i)
    if (magnitude <= 1000000) magnitude = magnitude * 10 + (text[i] - '0');
  bool valid = i > 0;
  if (valid && i < text.size()) {
    valid = text[i] == '.' && i + 1 < text.size() && std::all_of(text.begin() + i + 1, text.end(), IsDigit);
    if (valid && text[i + 1] >= '5') ++magnitude;
  }
  if (!valid) {
    event->flags |= DeviceCalendarIcs_FLAG_HEAT_INVALID;
    return;
  }
  if (magnitude > DeviceCalendarIcs_MAX_HEAT) {
    magnitude = DeviceCalendarIcs_MAX_HEAT;
    event->flags |= DeviceCalendarIcs_FLAG_HEAT_CLAMPED;
  }
  event->heat = static_cast<int32_t>(negative ? -magnitude : magnitude);
}

// Copies at most limit bytes cut at a character boundary; true when it had to cut.
bool CopyCut(Text text, char* out, size_t limit)
{
  const size_t n = DeviceCalendarText_CutLength(text, limit);
  std::copy_n(text.begin(), n, out);
  out[n] = '\0';
  return n < text.size();
}

// SUMMARY unescaped into out, cut to 128 bytes at a character boundary; true when cut.
bool ReadSummary(Text text, char* out)
{
  char unescaped[DeviceCalendarIcs_MAX_SUMMARY + 4];  // enough to see the character that crosses the limit
  size_t total = 0;
  for (size_t i = 0; i < text.size(); ++i, ++total) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      c = text[++i];
      if (c == 'n' || c == 'N') c = '\n';
    }
    if (total < sizeof unescaped) unescaped[total] = c;
  }
  return CopyCut({unescaped, std::min(total, sizeof unescaped)}, out, DeviceCalendarIcs_MAX_SUMMARY) ||
         total > sizeof unescaped;
}

// Line ends to LF (CR LF and lone CR), then unfolding of LF followed by a blank; in place.
size_t Normalise(char* text, size_t length)
{
  size_t out = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\r') {
      text[out++] = '\n';
      if (i + 1 < length && text[i + 1] == '\n') ++i;
    } else {
      text[out++] = text[i];
    }
  }
  length = out;
  out = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\n' && i + 1 < length && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
      ++i;
      continue;
    }
    text[out++] = text[i];
  }
  return out;
}

enum PropertyName {
  kUid,
  kDtstart,
  kDtend,
  kDuration,
  kRecurrenceId,
  kSummary,
  kRrule,
  kHeat,
  kSource,
  kPropertyCount
};
constexpr Text kPropertyNames[kPropertyCount] = {"UID",     "DTSTART", "DTEND",       "DURATION",     "RECURRENCE-ID",
                                                 "SUMMARY", "RRULE",   "X-VORN-HEAT", "X-VORN-SOURCE"};

// Reads the first VEVENT's lines into properties (the last of each name wins; EXDATE values go to
// the reader); nested components are read past. False when the event does not end.
bool CollectProperties(Reader& reader, Text text, Property (&properties)[kPropertyCount])
{
  bool inEvent = false, ended = false;
  int nested = 0;
  while (!text.empty() && !ended) {
    const size_t lf = text.find('\n');
    const Text line = DeviceCalendarText_Trim(text.substr(0, lf));
    text.remove_prefix(lf == Text::npos ? text.size() : lf + 1);
    if (line.empty()) continue;
    if (!inEvent) {
      inEvent = DeviceCalendarText_KeywordEquals(line, "BEGIN:VEVENT");
    } else if (nested > 0) {
      if (DeviceCalendarText_KeywordStartsWith(line, "BEGIN:"))
        ++nested;
      else if (DeviceCalendarText_KeywordStartsWith(line, "END:"))
        --nested;
    } else if (DeviceCalendarText_KeywordEquals(line, "END:VEVENT")) {
      ended = true;
    } else if (DeviceCalendarText_KeywordStartsWith(line, "BEGIN:")) {
      nested = 1;
    } else {
      // The first colon outside double quotes ends name and parameters.
      size_t colon = Text::npos;
      bool quoted = false;
      for (size_t i = 0; i < line.size() && colon == Text::npos; ++i) {
        if (line[i] == '"')
          quoted = !quoted;
        else if (line[i] == ':' && !quoted)
          colon = i;
      }
      if (colon == Text::npos) continue;
      const Text head = line.substr(0, colon);
      const size_t semicolon = head.find(';');
      const Text name = head.substr(0, semicolon);
      const Text params = semicolon == Text::npos ? Text{} : head.substr(semicolon);
      const Text value = line.substr(colon + 1);
      if (DeviceCalendarText_KeywordEquals(name, "EXDATE")) {
        reader.ReadExdates(params, value);
        continue;
      }
      for (int p = 0; p < kPropertyCount; ++p)
        if (DeviceCalendarText_KeywordEquals(name, kPropertyNames[p])) properties[p] = {true, params, value};
    }
  }
  return ended;
}

// The end from DTEND, else from DURATION (an all-day whole number of days in local days), else
// a day after an all-day start or an hour after any other; never before the start.
void ReadEnd(Reader& reader, const Property (&properties)[kPropertyCount], DeviceCalendarEvent* event)
{
  bool hasEnd =
      properties[kDtend].present && reader.ReadDate(properties[kDtend].params, properties[kDtend].value, &event->end);
  double length = 0;
  if (!hasEnd && properties[kDuration].present && ReadDuration(properties[kDuration].value, &length)) {
    hasEnd = true;
    if (event->allDay && std::fmod(length, static_cast<double>(kDayMs)) == 0) {
      const double days = std::min(length / kDayMs, static_cast<double>(DeviceCalendarIcs_MAX_DURATION_DAYS));
      DeviceCalendarCivilTime local{};
      DeviceCalendarRRule_LocalParts(event->start, &local);
      event->end =
          DeviceCalendarRRule_LocalInstant(local.year, local.month, local.day + static_cast<int64_t>(days), 0, 0, 0);
    } else if (static_cast<double>(event->start) + length >= static_cast<double>(DeviceCalendarIcs_MAX_END)) {
      event->end = DeviceCalendarIcs_MAX_END;
    } else {
      event->end = event->start + static_cast<int64_t>(length);
    }
  }
  if (!hasEnd || event->end < event->start) event->end = event->start + (event->allDay ? kDayMs : kHourMs);
}

// RECURRENCE-ID makes an override; otherwise RRULE gives the rule. EXDATE values count for a
// rule only.
void ReadRecurrence(Reader& reader, const Property (&properties)[kPropertyCount], DeviceCalendarEvent* event)
{
  const Property& recurrence = properties[kRecurrenceId];
  if (recurrence.present && reader.ReadDate(recurrence.params, recurrence.value, &event->recurrenceId))
    event->isOverride = 1;
  else
    event->recurrenceId = 0;

  const Property& rrule = properties[kRrule];
  if (!event->isOverride && rrule.present && !rrule.value.empty()) {
    event->hasRule = 1;
    if (CopyCut(rrule.value, event->ruleText, DeviceCalendarIcs_MAX_RULE_TEXT))
      event->flags |= DeviceCalendarIcs_FLAG_RULE_TEXT_CUT;
    if (DeviceCalendarRRule_Parse(&event->rule, rrule.value.data(), rrule.value.size()) == DeviceCalendarRRule_OK)
      event->ruleValid = 1;
    else
      event->flags |= DeviceCalendarIcs_FLAG_RULE_REJECTED;
  }
  if (!event->hasRule) {
    event->exdateCount = 0;
    std::fill(std::begin(event->exdates), std::end(event->exdates), 0);
    event->flags &= ~DeviceCalendarIcs_FLAG_EXDATES_CUT;
  }
}

int ReadEvent(Reader& reader, Text text, const char* fallbackUid)
{
  DeviceCalendarEvent* event = reader.event;
  Property properties[kPropertyCount];
  if (!CollectProperties(reader, text, properties)) return DeviceCalendarIcs_NO_EVENT;

  const Property& dtstart = properties[kDtstart];
  if (!dtstart.present || !reader.ReadDate(dtstart.params, dtstart.value, &event->start))
    return DeviceCalendarIcs_BAD_START;
  const Text tzid = Tzid(dtstart.params);
  event->allDay = HasValueDate(dtstart.params);
  if (event->allDay)
    event->startZone = DeviceCalendarIcs_ZONE_DATE;
  else if (DeviceCalendarText_Trim(dtstart.value).ends_with('Z'))
    event->startZone = DeviceCalendarIcs_ZONE_UTC;
  else if (tzid.empty())
    event->startZone = DeviceCalendarIcs_ZONE_FLOATING;
  else if (!reader.region.empty() && DeviceCalendarText_AsciiEquals(tzid, reader.region))
    event->startZone = DeviceCalendarIcs_ZONE_REGION;
  else
    event->startZone = DeviceCalendarIcs_ZONE_OTHER;
  CopyCut(tzid, event->tzid, DeviceCalendarIcs_MAX_TZID);

  ReadEnd(reader, properties, event);
  ReadRecurrence(reader, properties, event);

  Text uid = properties[kUid].present ? properties[kUid].value : Text{};
  if (uid.empty()) {
    event->flags |= DeviceCalendarIcs_FLAG_NO_UID;
    uid = fallbackUid ? Text{fallbackUid} : Text{};
  }
  if (uid.size() > DeviceCalendarIcs_MAX_UID || uid.find('\0') != Text::npos) return DeviceCalendarIcs_BAD_UID;
  std::copy(uid.begin(), uid.end(), event->uid);
  event->uid[uid.size()] = '\0';

  if (properties[kSummary].present && ReadSummary(properties[kSummary].value, event->summary))
    event->flags |= DeviceCalendarIcs_FLAG_SUMMARY_CUT;
  if (properties[kHeat].present) ReadHeat(properties[kHeat].value, event);
  event->sourceBas = properties[kSource].present &&
                     DeviceCalendarText_AsciiEquals(DeviceCalendarText_Trim(properties[kSource].value), "BAS");
  return DeviceCalendarIcs_OK;
}

// ---- writing -----------------------------------------------------------------------------

struct Writer {
  char* buffer;
  size_t capacity;
  size_t used = 0;
  size_t line = 0;  // octets of the current line
  bool full = false;

  void Put(Text bytes)
  {
    if (full) return;
    if (used + bytes.size() + 1 > capacity) {
      full = true;
      return;
    }
    std::memcpy(buffer + used, bytes.data(), bytes.size());
    used += bytes.size();
  }
  // One unit, folded before it when it would make the line longer than 75 octets.
  void Unit(Text unit)
  {
    if (line + unit.size() > DeviceCalendarIcs_MAX_LINE) {
      Put("\r\n ");
      line = 1;
    }
    Put(unit);
    line += unit.size();
  }
  void Write(Text text, bool escape)
  {
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (escape && (c == '\r' || c == '\n')) {
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        Unit("\\n");
      } else if (escape && (c == ',' || c == ';' || c == '\\')) {
        const char pair[2] = {'\\', static_cast<char>(c)};
        Unit({pair, 2});
      } else if (c == '\t' || (c >= 0x20 && c <= 0x7E)) {
        Unit(text.substr(i, 1));
      } else if (c >= 0x80) {
        size_t n = 1;
        while (n < 4 && i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80)
          ++n;
        Unit(text.substr(i, n));
        i += n - 1;
      }
    }
  }
  void Line(Text name, Text value, bool escape = false)
  {
    Write(name, false);
    Unit(":");
    Write(value, escape);
    Put("\r\n");
    line = 0;
  }
};

bool ValidName(const char* name)
{
  const Text text = name ? Text{name} : Text{};
  return !text.empty() && text.size() <= DeviceCalendarIcs_MAX_PROPERTY_NAME &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-'; });
}

bool ValidRecord(const DeviceCalendarIcsEvent& e)
{
  if (!e.uid) return false;
  const Text uid{e.uid};
  if (uid.empty() || uid.size() > DeviceCalendarIcs_MAX_UID || uid.front() == ' ' || uid.back() == ' ') return false;
  if (std::any_of(uid.begin(), uid.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return false;
  const auto limit = static_cast<uint64_t>(DeviceCalendarRRule_END_MS);
  if (!(static_cast<uint64_t>(e.start) < static_cast<uint64_t>(e.end) && static_cast<uint64_t>(e.end) < limit &&
        static_cast<uint64_t>(e.stamp) < limit))
    return false;
  if (e.propertyCount && !e.properties) return false;
  for (uint32_t i = 0; i < e.propertyCount; ++i)
    if (!ValidName(e.properties[i].name) || !e.properties[i].value) return false;
  return true;
}

}  // namespace

int DeviceCalendarIcs_Parse(DeviceCalendarEvent* event, const char* text, size_t length, const char* fallbackUid,
                            const char* region)
{
  if (event) *event = {};
  if (!event || !text) return DeviceCalendarIcs_BAD_ARGUMENT;
  if (length > DeviceCalendarIcs_MAX_TEXT) return DeviceCalendarIcs_TOO_LONG;
  std::unique_ptr<char, decltype(&WAllocator_Free)> copy(static_cast<char*>(WAllocator_Alloc(length + 1)),
                                                         &WAllocator_Free);
  if (!copy) return DeviceCalendarIcs_NO_MEMORY;
  std::memcpy(copy.get(), text, length);
  copy.get()[length] = '\0';
  const size_t normalised = Normalise(copy.get(), length);
  Reader reader{event, region ? Text{region} : Text{}};
  const int result = ReadEvent(reader, {copy.get(), normalised}, fallbackUid);
  if (result != DeviceCalendarIcs_OK) *event = {};
  return result;
}

int DeviceCalendarIcs_Write(const DeviceCalendarIcsEvent* event, char* buffer, size_t capacity, size_t* length)
{
  if (length) *length = 0;
  if (buffer && capacity > 0) buffer[0] = '\0';
  if (!event || !buffer || capacity == 0 || !ValidRecord(*event)) return DeviceCalendarIcs_BAD_ARGUMENT;
  Writer out{buffer, capacity};
  char stamp[17];
  out.Line("BEGIN", "VCALENDAR");
  out.Line("VERSION", "2.0");
  out.Line("PRODID", DeviceCalendarIcs_PRODID);
  out.Line("CALSCALE", "GREGORIAN");
  out.Line("BEGIN", "VEVENT");
  out.Line("UID", event->uid);
  DeviceCalendarIcs_FormatUtc(event->stamp, stamp);
  out.Line("DTSTAMP", stamp);
  DeviceCalendarIcs_FormatUtc(event->start, stamp);
  out.Line("DTSTART", stamp);
  DeviceCalendarIcs_FormatUtc(event->end, stamp);
  out.Line("DTEND", stamp);
  if (event->summary) out.Line("SUMMARY", event->summary, true);
  if (event->sourceBas == 1) out.Line("X-VORN-SOURCE", "BAS");
  char heat[12];
  std::snprintf(heat, sizeof heat, "%d", event->heat);
  out.Line("X-VORN-HEAT", heat);
  for (uint32_t i = 0; i < event->propertyCount; ++i)
    out.Line(event->properties[i].name, event->properties[i].value, true);
  out.Line("END", "VEVENT");
  out.Line("END", "VCALENDAR");
  if (out.full) {
    buffer[0] = '\0';
    return DeviceCalendarIcs_TOO_LONG;
  }
  buffer[out.used] = '\0';
  if (length) *length = out.used;
  return DeviceCalendarIcs_OK;
}

void DeviceCalendarIcs_FormatUtc(int64_t ms, char* buffer)
{
  if (!buffer) return;
  struct tm tm {};
  CivilTime_Utc(ms / 1000, &tm);
  std::snprintf(buffer, 17, "%04u%02u%02uT%02u%02u%02uZ", static_cast<unsigned>(tm.tm_year + 1900),
                static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min), static_cast<unsigned>(tm.tm_sec));
}
