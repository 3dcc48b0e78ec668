// Time-zone rules: only a POSIX TZ rule is handed to the C library, so no outside text can
// make it open a zone file.
#include "core/VornCore.h"

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "Libs/CivilTime.h"
#include "Libs/DateTimeMS.h"
#include "Libs/VLog/VLog.h"

namespace {

constexpr const char* kTag = "VornCore";

struct Cursor {
  const char* p;
  bool more() const { return *p != '\0'; }
};

// Decimal number of 1 to 3 digits within [low, high].
bool Number(Cursor& c, int low, int high, int* out = nullptr)
{
  if (!std::isdigit(static_cast<unsigned char>(*c.p))) return false;
  int value = 0, digits = 0;
  while (std::isdigit(static_cast<unsigned char>(*c.p)) && digits < 3) {
    value = value * 10 + (*c.p - '0');
    ++c.p;
    ++digits;
  }
  if (std::isdigit(static_cast<unsigned char>(*c.p)) || value < low || value > high) return false;
  if (out) *out = value;
  return true;
}

// A zone name: three or more letters, or "<" letters, digits, "+" and "-" ">".
bool Name(Cursor& c)
{
  const char* start = c.p;
  if (*c.p == '<') {
    ++c.p;
    while (std::isalnum(static_cast<unsigned char>(*c.p)) || *c.p == '+' || *c.p == '-')
      ++c.p;
    if (*c.p != '>' || c.p - start < 4) return false;
    ++c.p;
    return true;
  }
  while (std::isalpha(static_cast<unsigned char>(*c.p)))
    ++c.p;
  return c.p - start >= 3;
}

// [+-]hh[:mm[:ss]] with hours up to maxHours.
bool Offset(Cursor& c, int maxHours)
{
  if (*c.p == '+' || *c.p == '-') ++c.p;
  if (!Number(c, 0, maxHours)) return false;
  for (int part = 0; part < 2 && *c.p == ':'; ++part) {
    ++c.p;
    if (!Number(c, 0, 59)) return false;
  }
  return true;
}

// Jn, n or Mm.w.d, optionally followed by "/" and a time.
bool RuleDate(Cursor& c)
{
  if (*c.p == 'J') {
    ++c.p;
    if (!Number(c, 1, 365)) return false;
  } else if (*c.p == 'M') {
    ++c.p;
    if (!Number(c, 1, 12) || *c.p++ != '.' || !Number(c, 1, 5) || *c.p++ != '.' || !Number(c, 0, 6)) return false;
  } else if (!Number(c, 0, 365)) {
    return false;
  }
  if (*c.p == '/') {
    ++c.p;
    return Offset(c, 167);
  }
  return true;
}

}  // namespace

int VornCore_IsValidTZ(const char* text)
{
  if (!text) return 0;
  Cursor c{text};
  if (!Name(c) || !Offset(c, 24)) return 0;
  if (!c.more()) return 1;
  if (!Name(c)) return 0;
  if (*c.p != ',' && c.more() && !Offset(c, 24)) return 0;
  if (!c.more()) return 1;
  if (*c.p++ != ',' || !RuleDate(c) || *c.p++ != ',' || !RuleDate(c)) return 0;
  return c.more() ? 0 : 1;
}

void VornCore_ApplyTimeZone(const char* text)
{
  if (!VornCore_IsValidTZ(text)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Time zone \"%s\" is not a POSIX TZ rule — using \"%s\"", text ? text : "",
         VornCore_DEFAULT_TZ);
    text = VornCore_DEFAULT_TZ;
  }
  setenv("TZ", text, 1);
  tzset();
  CivilTime_ZoneApplied();
  g_VornCore.timeZoneApplied = 1;
  g_DateTimeMS_TimeZoneApplied = 1;
}
