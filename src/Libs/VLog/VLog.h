// VLog: the program's one log.
//
// Every log call is a cheap filter test followed by one formatted write:
//
//   if (VLog_ShouldLog(VLOG_LEVEL_ERR, "Service"))
//     VLog_Write(VLOG_LEVEL_ERR, "Service", VLOG_FILE, __LINE__, "Service_Start(%s): ...", name);
//
// or the same through the VLOG macro below. A write formats the message once and hands one
// record to every registered sink whose minimum level the record reaches, in the order the
// sinks were added. The log never reports errors to its callers.
#pragma once

#include <cstddef>
#include <cstdint>

// Levels; the table of their texts is shared by VLog_LevelString and VLog_LevelFromString.
enum VLog_Level : int {
  VLOG_LEVEL_TRC = 0,
  VLOG_LEVEL_DBG = 1,
  VLOG_LEVEL_INF = 2,
  VLOG_LEVEL_WRN = 3,
  VLOG_LEVEL_ERR = 4,
  VLOG_LEVEL_FTL = 5,
  VLOG_LEVEL_OFF = 6,
};

// Calls below this level are not compiled into the program (see VLOG).
constexpr int VLOG_COMPILE_LEVEL = VLOG_LEVEL_WRN;
// The formatted message text, terminator included; longer texts are cut to 1023 characters.
constexpr size_t VLOG_TEXT_SIZE = 1024;
// The line buffer every sink formats a record into.
constexpr size_t VLOG_LINE_SIZE = 1152;
// At most this many tag overrides.
constexpr size_t VLOG_MAX_TAG_OVERRIDES = 32;

// One record, built on the writer's stack and valid only while the sinks' write calls run.
// A record without a tag but with a text is a raw record: a stored line replayed as it stands.
struct VLogRecord {
  uint64_t monotonic_ms;  // monotonic clock when the call was made
  uint64_t wall_ms;       // wall clock (UTC, ms since 1970) when the call was made
  int level;              // 0 to 6
  const char* tag;        // or nullptr
  const char* file;       // the caller's source file, or nullptr
  uint16_t line;          // the caller's line
  const char* text;       // the formatted message
  uint16_t length;        // the text's length
};

struct VLog_Sink;
using VLog_SinkWriteFn = void (*)(VLog_Sink* sink, const VLogRecord* record);
using VLog_SinkFlushFn = void (*)(VLog_Sink* sink);

// One static record per sink.
struct VLog_Sink {
  const char* name;        // "stdout", "ramring", "file" or "wcom"
  int min_level;           // a record reaches the sink only when its level is at least this
  VLog_SinkWriteFn write;  // takes one record
  VLog_SinkFlushFn flush;  // or nullptr
  VLog_Sink* next;         // next sink in the list
};

// 0, or 1 when already initialised (then nothing changes). Empties the sink list, sets the
// global level to 0 and clears the tag overrides.
int VLog_Initialize();
// Appends the sink unless it is already in the list; nullptr has no effect.
void VLog_AddSink(VLog_Sink* sink);
// Calls every sink's flush function, in list order.
void VLog_FlushAll();
// Flushes all, unlinks every sink, clears the overrides and marks the log not initialised.
void VLog_Shutdown();

void VLog_SetGlobalLevel(int level);
int VLog_GetGlobalLevel();
// Sets the override of a tag: replaces one for the same tag (same constant or equal text),
// otherwise adds one while fewer than VLOG_MAX_TAG_OVERRIDES exist.
void VLog_SetTagLevel(const char* tag, int level);

// True when a message of this level and tag is wanted: an override set for this very tag
// constant decides, otherwise the global level does.
bool VLog_ShouldLog(int level, const char* tag);
int VLog_GetCompileLevel();

// "TRC", "DBG", "INF", "WRN", "ERR", "FTL", "OFF"; "???" for any other level.
const char* VLog_LevelString(int level);
// 0 and the level when the text is exactly one of the level texts (case matters), else -1.
int VLog_LevelFromString(const char* text, int* level);

// Formats the message (printf style) and hands the record to the sinks. Each call formats
// into a buffer of its own, so a log call made from inside a sink leaves the record being
// delivered intact.
void VLog_Write(int level, const char* tag, const char* file, unsigned line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Writes "{%04d-%02d-%02d %02d:%02d:%02d.%03u}{%s}{%s} %s" (UTC, level, tag or "-", text),
// plus " (%s:%u)" with source file and line from WRN up, cut to the buffer.
// Returns the line's length; 0 with no buffer or no room, an empty line with no record.
size_t VLog_FormatLine(const VLogRecord* record, char* buffer, size_t size);

// The caller's source file as lines show it: the path below "src/" without its extension
// ("Libs/Services/Service"), worked out at compile time.
namespace vlog_detail {
template <size_t N>
struct SourceName {
  char text[N]{};
  consteval SourceName(const char (&path)[N])
  {
    size_t start = 0;
    for (size_t i = 0; i + 4 <= N - 1; ++i)
      if (path[i] == 's' && path[i + 1] == 'r' && path[i + 2] == 'c' && path[i + 3] == '/' &&
          (i == 0 || path[i - 1] == '/'))
        start = i + 4;
    size_t end = N - 1;
    for (size_t i = N - 1; i > start; --i) {
      if (path[i - 1] == '/') break;
      if (path[i - 1] == '.') {
        end = i - 1;
        break;
      }
    }
    for (size_t i = start; i < end; ++i)
      text[i - start] = path[i];
  }
};
template <SourceName S>
inline constexpr const char* SourceText = S.text;
}  // namespace vlog_detail

#define VLOG_FILE (::vlog_detail::SourceText<::vlog_detail::SourceName(__FILE__)>)

// Log sites that outside input can make fire at will (a bad frame, a failed decryption) keep
// their own pace: at most one line per VLOG_SITE_INTERVAL_MS from each site; the next line
// that passes after lines were dropped is preceded by one line with their number. Keyed by
// site, not by sender, since a sender can forge its source.
constexpr uint64_t VLOG_SITE_INTERVAL_MS = 1000;

// The state of one log site (a static record per VLOG_LIMITED call).
struct VLog_Site {
  uint64_t nextMS;      // monotonic ms from which the next line passes
  uint32_t suppressed;  // lines dropped since the last one that passed
  uint32_t generation;  // the log's generation when the site last wrote; another one: fresh
  uint32_t intervalMS;  // the pace; 0: VLOG_SITE_INTERVAL_MS
};

// Sites that repeat on their own (a device that stays absent, sessions that keep expiring)
// are paced slower, so a first start's log keeps its other lines.
constexpr uint32_t VLOG_RETRY_INTERVAL_MS = 60000;

// True when the site's line may be written now; when lines were dropped before it, first
// writes "(%u similar lines suppressed)" at the same level and tag. False: the line is
// dropped and counted. A log initialised anew starts every site fresh.
bool VLog_SitePass(VLog_Site* site, int level, const char* tag, const char* file, unsigned line);

// The two-step log call; levels below the compiled-in level vanish at compile time.
#define VLOG(level, tag, ...)                                            \
  do {                                                                   \
    if ((level) >= VLOG_COMPILE_LEVEL && VLog_ShouldLog((level), (tag))) \
      VLog_Write((level), (tag), VLOG_FILE, __LINE__, __VA_ARGS__);      \
  } while (0)

// VLOG paced by the given site record (one per object whose lines are paced apart).
#define VLOG_LIMITED_AT(site, level, tag, ...)                             \
  do {                                                                     \
    if ((level) >= VLOG_COMPILE_LEVEL && VLog_ShouldLog((level), (tag))) { \
      if (VLog_SitePass((site), (level), (tag), VLOG_FILE, __LINE__))      \
        VLog_Write((level), (tag), VLOG_FILE, __LINE__, __VA_ARGS__);      \
    }                                                                      \
  } while (0)

// VLOG for a site that repeats at its own pace: one line per intervalMS, as VLOG_LIMITED.
#define VLOG_PACED(intervalMS, level, tag, ...)               \
  do {                                                        \
    static VLog_Site vlog_site{0, 0, 0, (intervalMS)};        \
    VLOG_LIMITED_AT(&vlog_site, (level), (tag), __VA_ARGS__); \
  } while (0)

// VLOG for a site that outside input can repeat at will: paced by VLog_SitePass.
#define VLOG_LIMITED(level, tag, ...)                         \
  do {                                                        \
    static VLog_Site vlog_site{};                             \
    VLOG_LIMITED_AT(&vlog_site, (level), (tag), __VA_ARGS__); \
  } while (0)
