#include "Libs/VLog/VLog.h"

#include "Libs/CivilTime.h"
#include "Libs/SystemClock.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr std::array<const char*, 7> k_levelTexts = {"TRC", "DBG", "INF", "WRN", "ERR", "FTL", "OFF"};

struct TagOverride {
  const char* tag;
  int level;
};

struct VLogState {
  bool initialized = false;
  VLog_Sink* sinks = nullptr;
  int globalLevel = VLOG_LEVEL_TRC;
  std::array<TagOverride, VLOG_MAX_TAG_OVERRIDES> overrides{};
  size_t overrideCount = 0;
  uint32_t generation = 1;  // raised by every initialisation; paced sites start fresh
};

VLogState s_log;

}  // namespace

int VLog_Initialize()
{
  if (s_log.initialized) return 1;
  s_log.sinks = nullptr;
  s_log.globalLevel = VLOG_LEVEL_TRC;
  s_log.overrideCount = 0;
  s_log.initialized = true;
  ++s_log.generation;
  return 0;
}

bool VLog_SitePass(VLog_Site* site, int level, const char* tag, const char* file, unsigned line)
{
  const auto now = static_cast<uint64_t>(SystemMonotonicMS(nullptr));
  if (site->generation != s_log.generation) *site = VLog_Site{0, 0, s_log.generation, site->intervalMS};
  if (site->nextMS != 0 && now < site->nextMS) {
    ++site->suppressed;
    return false;
  }
  site->nextMS = now + (site->intervalMS ? site->intervalMS : VLOG_SITE_INTERVAL_MS);
  if (site->suppressed > 0) {
    VLog_Write(level, tag, file, line, "(%u similar lines suppressed)", site->suppressed);
    site->suppressed = 0;
  }
  return true;
}

void VLog_AddSink(VLog_Sink* sink)
{
  if (!sink) return;
  VLog_Sink** link = &s_log.sinks;
  for (; *link; link = &(*link)->next)
    if (*link == sink) return;
  sink->next = nullptr;
  *link = sink;
}

void VLog_FlushAll()
{
  for (VLog_Sink* sink = s_log.sinks; sink; sink = sink->next)
    if (sink->flush) sink->flush(sink);
}

void VLog_Shutdown()
{
  VLog_FlushAll();
  while (VLog_Sink* sink = s_log.sinks) {
    s_log.sinks = sink->next;
    sink->next = nullptr;
  }
  s_log.overrideCount = 0;
  s_log.initialized = false;
}

void VLog_SetGlobalLevel(int level) { s_log.globalLevel = level; }
int VLog_GetGlobalLevel() { return s_log.globalLevel; }

void VLog_SetTagLevel(const char* tag, int level)
{
  if (!tag) return;
  for (size_t i = 0; i < s_log.overrideCount; ++i) {
    TagOverride& entry = s_log.overrides[i];
    if (entry.tag == tag || std::strcmp(entry.tag, tag) == 0) {
      entry.level = level;
      return;
    }
  }
  if (s_log.overrideCount < s_log.overrides.size()) s_log.overrides[s_log.overrideCount++] = {tag, level};
}

bool VLog_ShouldLog(int level, const char* tag)
{
  if (tag)
    for (size_t i = 0; i < s_log.overrideCount; ++i)
      if (s_log.overrides[i].tag == tag) return level >= s_log.overrides[i].level;
  return level >= s_log.globalLevel;
}

int VLog_GetCompileLevel() { return VLOG_COMPILE_LEVEL; }

const char* VLog_LevelString(int level)
{
  if (level < 0 || level >= static_cast<int>(k_levelTexts.size())) return "???";
  return k_levelTexts[static_cast<size_t>(level)];
}

int VLog_LevelFromString(const char* text, int* level)
{
  if (!text || !level) return -1;
  for (size_t i = 0; i < k_levelTexts.size(); ++i)
    if (std::strcmp(text, k_levelTexts[i]) == 0) {
      *level = static_cast<int>(i);
      return 0;
    }
  return -1;
}

void VLog_Write(int level, const char* tag, const char* file, unsigned line, const char* format, ...)
{
  if (!s_log.initialized) return;

  VLogRecord record{};
  record.monotonic_ms = SystemMonotonicMS(nullptr);
  record.wall_ms = SystemTimeMS(nullptr);

  // A buffer per call: a sink that logs while it takes this record must not overwrite it.
  char text[VLOG_TEXT_SIZE];
  int written = -1;
  if (format) {
    va_list args;
    va_start(args, format);
    written = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
  }
  if (written < 0) {
    text[0] = '\0';
    written = 0;
  }

  record.level = level;
  record.tag = tag;
  record.file = file;
  record.line = static_cast<uint16_t>(line);
  record.text = text;
  record.length = static_cast<uint16_t>(std::min<size_t>(static_cast<size_t>(written), sizeof text - 1));

  for (VLog_Sink* sink = s_log.sinks; sink; sink = sink->next)
    if (sink->write && sink->min_level <= level) sink->write(sink, &record);
}

size_t VLog_FormatLine(const VLogRecord* record, char* buffer, size_t size)
{
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  if (!record) return 0;

  const char* levelText = VLog_LevelString(record->level);
  const char* tag = record->tag ? record->tag : "-";
  const char* text = record->text ? record->text : "";

  const auto seconds = static_cast<int64_t>(record->wall_ms / 1000);
  const unsigned millis = static_cast<unsigned>(record->wall_ms % 1000);
  tm utc{};
  int written;
  if (CivilTime_Utc(seconds, &utc))
    written =
        std::snprintf(buffer, size, "{%04d-%02d-%02d %02d:%02d:%02d.%03u}{%s}{%s} %s", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis, levelText, tag, text);
  else
    written = std::snprintf(buffer, size, "[%s][%s] %s", levelText, tag, text);
  if (written < 0) {
    buffer[0] = '\0';
    return 0;
  }
  size_t length = std::min(static_cast<size_t>(written), size - 1);

  if (record->level >= VLOG_LEVEL_WRN && record->file && size - length >= 2) {
    const int suffix =
        std::snprintf(buffer + length, size - length, " (%s:%u)", record->file, static_cast<unsigned>(record->line));
    if (suffix > 0)
      length += std::min(static_cast<size_t>(suffix), size - length - 1);
    else
      buffer[length] = '\0';
  }
  return length;
}
