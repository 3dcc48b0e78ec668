#include "Libs/DeviceCalendar/DeviceCalendarState.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "Libs/DeviceCalendar/DeviceCalendarBas.h"
#include "Libs/DeviceCalendar/DeviceCalendarIcs.h"
#include "Libs/DeviceCalendar/DeviceCalendarRRule.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

namespace {

constexpr const char* kTag = "DeviceCalendarState";
constexpr int64_t kDayMs = 86400000;
constexpr int kNoMemory = -4;
constexpr int kStorage = -7;
constexpr int kLimit = -6;

struct Interval {
  int64_t start, end;
};

// The heap keeps the latest start on top, so the earliest intervals stay.
bool LaterStart(const Interval& a, const Interval& b) { return a.start < b.start; }

struct Entry {
  int64_t start, end;
  uint32_t position, sequence;
  int rawHeat;
  const DeviceCalendarEvent* event;  // only during the take
  char title[DeviceCalendarState_MAX_TITLE + 1];
};

bool EntryBefore(const Entry& a, const Entry& b)
{
  if (a.start != b.start) return a.start < b.start;
  if (a.position != b.position) return a.position < b.position;
  return a.sequence < b.sequence;
}

struct Work {
  DeviceCalendar* calendar = nullptr;
  const char* region = nullptr;
  int64_t now = 0;
  int64_t windowEnd = 0;
  bool warn = false;
  int kind = DeviceCalendarState_KIND_NONE;
  uint8_t protection = 1;
  int64_t nextChange = std::numeric_limits<int64_t>::max();
  int64_t nextStart = 0;
  int64_t chainEnd = 0;
  std::vector<Entry> entries;
  bool more = false;
  std::vector<Interval> intervals;  // a heap of the earliest starts (LaterStart)
  bool overflow = false;
  uint32_t sequence = 0;
  uint32_t position = 0;  // of the file being taken
  std::vector<int64_t> keys;
  DeviceCalendarRRule_Budget budget{0, DeviceCalendarState_MAX_STEPS};
  int failure = 0;  // set by the consumer
};

// The file key of an indexed name: its stem up to "~" or ".ics".
std::string_view FileKey(std::string_view name) { return name.substr(0, std::min(name.find('~'), name.size() - 4)); }

// 0 and the parsed event; kSkipped with the read or parse code in *cause; kNoMemory ends
// the computation. The parser's codes overlap the store's, so they are told apart here.
constexpr int kSkipped = 1;

int ReadEvent(Work& work, uint32_t position, DeviceCalendarEvent* event, int* cause)
{
  char* text = nullptr;
  size_t length = 0;
  *cause = DeviceCalendar_ReadFile(work.calendar, static_cast<int>(position), &text, &length);
  if (*cause == kNoMemory) return kNoMemory;
  if (*cause != 0) return kSkipped;
  const std::string key(FileKey(work.calendar->index[position].name));
  *cause = DeviceCalendarIcs_Parse(event, text, length, key.c_str(), work.region);
  WAllocator_Free(text);
  if (*cause == DeviceCalendarIcs_NO_MEMORY) return kNoMemory;
  return *cause == 0 ? 0 : kSkipped;
}

bool IntervalsFull(const Work& work)
{
  return work.intervals.size() >= static_cast<size_t>(DeviceCalendarState_MAX_CHAIN);
}

void AddInterval(Work& work, int64_t s, int64_t e)
{
  if (IntervalsFull(work)) {
    work.overflow = true;
    if (s >= work.intervals.front().start) return;
    std::pop_heap(work.intervals.begin(), work.intervals.end(), LaterStart);
    work.intervals.pop_back();
  }
  work.intervals.push_back({s, e});
  std::push_heap(work.intervals.begin(), work.intervals.end(), LaterStart);
}

void AddEntry(Work& work, const Entry& entry)
{
  const auto at = std::upper_bound(work.entries.begin(), work.entries.end(), entry, EntryBefore);
  if (work.entries.size() >= static_cast<size_t>(DeviceCalendarState_MAX_BOOKINGS)) {
    work.more = true;
    if (at == work.entries.end()) return;
    work.entries.pop_back();
  }
  work.entries.insert(at, entry);
}

void ClearBookings(Work& work)
{
  work.entries.clear();
  work.more = false;
  work.chainEnd = 0;
}

void Take(Work& work, const DeviceCalendarOccurrence& occurrence)
{
  int64_t s = occurrence.start;
  int64_t e = occurrence.end;
  if (occurrence.allDay && s < e) {
    // All-day bookings end at local midnight, also on days of 23 or 25 hours.
    const int64_t days = (e - s + kDayMs / 2) / kDayMs;
    if (days >= 1) {
      work.budget.steps += 2;
      DeviceCalendarCivilTime parts{};
      DeviceCalendarRRule_LocalParts(s, &parts);
      const int64_t midnight = DeviceCalendarRRule_LocalInstant(parts.year, parts.month, parts.day + days, 0, 0, 0);
      if (midnight > s) e = midnight;
    }
  }
  const int heat = occurrence.event ? occurrence.event->heat : 0;
  if (!(s < e && work.now < e && s < work.windowEnd) || heat == DeviceCalendarState_HEAT_IGNORED) return;
  const uint32_t sequence = work.sequence++;
  if (work.now < e) AddInterval(work, s, e);
  if (work.now < s) {
    work.nextChange = std::min(work.nextChange, s);
    if (work.kind == DeviceCalendarState_KIND_ACTIVE) return;
    if (work.kind == DeviceCalendarState_KIND_NONE || s < work.nextStart) {
      work.kind = DeviceCalendarState_KIND_NEXT;
      work.nextStart = s;
      ClearBookings(work);
    } else if (s != work.nextStart) {
      return;
    }
  } else {
    work.nextChange = std::min(work.nextChange, e);
    if (work.kind != DeviceCalendarState_KIND_ACTIVE) {
      work.kind = DeviceCalendarState_KIND_ACTIVE;
      ClearBookings(work);
    }
    if (heat == DeviceCalendarState_HEAT_UNBOOKED) work.protection = 0;
  }
  work.chainEnd = std::max(work.chainEnd, e);
  Entry entry{s, e, work.position, sequence, heat, occurrence.event, {}};
  if (occurrence.event) {
    const size_t n = strnlen(occurrence.event->summary, DeviceCalendarState_MAX_TITLE);
    std::memcpy(entry.title, occurrence.event->summary, n);
  }
  AddEntry(work, entry);
}

// Whether a master's later slots (all starting after s) can still change the state: not
// once s lies ahead, after the next change and the next start, and the chain's intervals are
// full of earlier ones.
bool LaterSlotsMatter(const Work& work, int64_t s)
{
  if (s <= work.now || s < work.nextChange || !IntervalsFull(work) || s < work.intervals.front().start) return true;
  return !(work.kind == DeviceCalendarState_KIND_ACTIVE ||
           (work.kind == DeviceCalendarState_KIND_NEXT && s >= work.nextStart));
}

int TakeExpanded(void* user, const DeviceCalendarOccurrence* occurrence)
{
  Work& work = *static_cast<Work*>(user);
  // A slot that an override replaces is dropped here; the override was taken on its own.
  if (!(occurrence->hasRecurrenceId && !occurrence->isOverride &&
        std::find(work.keys.begin(), work.keys.end(), occurrence->recurrenceId) != work.keys.end())) {
    try {
      Take(work, *occurrence);
    } catch (const std::bad_alloc&) {
      work.failure = kNoMemory;
      return 1;
    }
  }
  return LaterSlotsMatter(work, occurrence->start) ? 0 : 1;
}

void WarnSkipped(const Work& work, const char* name, int cause)
{
  if (work.warn) VLOG(VLOG_LEVEL_WRN, kTag, "%s: %s skipped for control (%d)", work.calendar->id, name, cause);
}

void WarnReader(const Work& work, const char* name, const DeviceCalendarEvent& event)
{
  if (!work.warn) return;
  const char* id = work.calendar->id;
  if (event.flags & DeviceCalendarIcs_FLAG_FOREIGN_ZONE)
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: %s: TZID \"%s\" is not the device's zone, read as local wall time", id, name,
         event.tzid);
  if (event.flags & DeviceCalendarIcs_FLAG_RULE_REJECTED)
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: %s: RRULE outside the supported subset, only DTSTART controls", id, name);
  if (event.flags & DeviceCalendarIcs_FLAG_EXDATES_CUT)
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: %s: more than %d EXDATEs, the earliest are ignored", id, name,
         DeviceCalendarIcs_MAX_EXDATES);
}

// Takes the overrides that follow the master at position, last first.
int TakeOverrides(Work& work, uint32_t position, int overrides, const DeviceCalendarEvent& master, int64_t from,
                  DeviceCalendarEvent* scratch)
{
  for (uint32_t p = position + overrides; p > position; --p) {
    int cause = 0;
    const int read = ReadEvent(work, p, scratch, &cause);
    if (read == kNoMemory) return kNoMemory;
    if (read != 0 || !scratch->isOverride || std::strcmp(scratch->uid, master.uid) != 0) continue;
    const int64_t key = scratch->recurrenceId;
    if (std::find(work.keys.begin(), work.keys.end(), key) != work.keys.end()) continue;
    if (work.keys.size() >= DeviceCalendarState_MAX_OVERRIDE_KEYS) continue;
    work.keys.push_back(key);
    if (std::binary_search(master.exdates, master.exdates + master.exdateCount, key)) continue;
    if (scratch->start < 0 || scratch->end < 0 || key < 0 || scratch->start >= work.windowEnd) continue;
    const int64_t end = std::max(scratch->end, scratch->start + 1);
    if (end <= from) continue;
    const DeviceCalendarOccurrence occurrence{scratch->start, end, 1, key, 1, scratch->allDay, scratch};
    work.position = p;
    Take(work, occurrence);
  }
  return 0;
}

// One pass over the calendar's files: 0, kNoMemory or kStorage.
int Pass(Work& work, DeviceCalendarEvent* master, DeviceCalendarEvent* scratch)
{
  work.intervals.clear();
  work.overflow = false;
  work.sequence = 0;
  DeviceCalendar* calendar = work.calendar;
  const uint32_t generation = calendar->indexGeneration;
  for (uint32_t position = 0; position < calendar->count; ++position) {
    // Overrides are handled with the master before them; one without a master is unused.
    if (calendar->index[position].override) continue;
    const int overrides = DeviceCalendar_OverrideCount(calendar, static_cast<int>(position));
    const std::string name(calendar->index[position].name);
    int cause = 0;
    const int read = ReadEvent(work, position, master, &cause);
    if (read == kNoMemory) return kNoMemory;
    if (read != 0) {
      WarnSkipped(work, name.c_str(), cause);
    } else if (master->isOverride) {
      WarnSkipped(work, name.c_str(), -1);
    } else {
      WarnReader(work, name.c_str(), *master);
      const int64_t duration = std::max<int64_t>(master->end - master->start, 0);
      const int64_t from = std::max<int64_t>(work.now - duration, 0);
      work.keys.clear();
      if (master->hasRule && overrides > 0 && TakeOverrides(work, position, overrides, *master, from, scratch) != 0)
        return kNoMemory;
      work.position = position;
      // Slots of heat -2 or without length are never taken, so such a master needs no walk.
      const int expanded = master->heat == DeviceCalendarState_HEAT_IGNORED || master->end <= master->start
                               ? 0
                               : DeviceCalendarRRule_ExpandCounted(master, nullptr, 0, from, work.windowEnd,
                                                                   TakeExpanded, &work, &work.budget);
      if (work.failure != 0) return work.failure;
      if (expanded == DeviceCalendarRRule_NO_MEMORY) return kNoMemory;
      if (expanded == DeviceCalendarRRule_OVER_BUDGET || work.budget.steps > work.budget.limit) return kLimit;
    }
    if (calendar->indexGeneration != generation) return kStorage;
  }
  return 0;
}

// Walks the intervals in order of start from the chain end until a gap.
void ResolveChain(Work& work)
{
  std::sort_heap(work.intervals.begin(), work.intervals.end(), LaterStart);
  int64_t chainEnd = work.chainEnd;
  bool gap = false;
  for (const Interval& interval : work.intervals) {
    if (interval.start > chainEnd) {
      gap = true;
      break;
    }
    chainEnd = std::max(chainEnd, interval.end);
  }
  if (!gap && work.overflow)
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: the chain runs through more than %d occurrences; it ends here", work.calendar->id,
         DeviceCalendarState_MAX_CHAIN);
  work.chainEnd = chainEnd;
}

void Store(DeviceCalendarStateCache* cache, const Work& work, char* titles)
{
  DeviceCalendarState& state = cache->state;
  DeviceCalendarState_None(&state);
  state.kind = work.kind;
  state.active = work.kind == DeviceCalendarState_KIND_ACTIVE;
  state.protection = work.kind == DeviceCalendarState_KIND_ACTIVE ? work.protection : 1;
  const auto ms = [](int64_t t) { return static_cast<uint64_t>(std::max<int64_t>(t, 0)); };
  if (work.kind != DeviceCalendarState_KIND_NONE) {
    state.start = ms(work.entries.front().start);
    state.chainEnd = ms(work.chainEnd);
  }
  state.count = static_cast<int>(work.entries.size());
  state.more = work.more;
  for (size_t i = 0; i < work.entries.size(); ++i) {
    const Entry& entry = work.entries[i];
    char* title = titles + i * (DeviceCalendarState_MAX_TITLE + 1);
    std::memcpy(title, entry.title, DeviceCalendarState_MAX_TITLE + 1);
    state.bookings[i] = {DeviceCalendarState_ControlHeat(entry.rawHeat), entry.rawHeat, ms(entry.start), ms(entry.end),
                         title};
  }
  WAllocator_Free(cache->titles);
  cache->titles = titles;
}

int ComputeOrThrow(DeviceCalendar* calendar, DeviceCalendarStateCache* cache, uint64_t now, const char* region)
{
  ++cache->computations;
  if (DeviceCalendar_FinishJournal(calendar) != 0) return kStorage;
  Work work;
  work.calendar = calendar;
  work.region = region;
  work.now = static_cast<int64_t>(now);
  work.windowEnd = static_cast<int64_t>(now + DeviceCalendarState_WINDOW_MS);
  work.warn = !(cache->warned && cache->warnedRevision == calendar->revision);
  work.keys.reserve(std::min<size_t>(calendar->count, DeviceCalendarState_MAX_OVERRIDE_KEYS));
  work.intervals.reserve(DeviceCalendarState_MAX_CHAIN);
  work.entries.reserve(DeviceCalendarState_MAX_BOOKINGS);
  struct EventFree {
    void operator()(DeviceCalendarEvent* e) const { WAllocator_Free(e); }
  };
  std::unique_ptr<DeviceCalendarEvent, EventFree> master(
      static_cast<DeviceCalendarEvent*>(WAllocator_Calloc(sizeof(DeviceCalendarEvent))));
  std::unique_ptr<DeviceCalendarEvent, EventFree> scratch(
      static_cast<DeviceCalendarEvent*>(WAllocator_Calloc(sizeof(DeviceCalendarEvent))));
  if (!master || !scratch) return kNoMemory;
  const int passed = Pass(work, master.get(), scratch.get());
  cache->steps = work.budget.steps;
  if (passed != 0) return passed;
  if (work.kind != DeviceCalendarState_KIND_NONE) ResolveChain(work);
  char* titles =
      static_cast<char*>(WAllocator_Calloc(DeviceCalendarState_MAX_BOOKINGS * (DeviceCalendarState_MAX_TITLE + 1)));
  if (!titles) return kNoMemory;
  Store(cache, work, titles);
  cache->changesAt = static_cast<uint64_t>(work.nextChange);
  cache->key.validUntil = std::min(cache->changesAt, now + DeviceCalendarState_MAX_VALID_MS);
  cache->hasState = 1;
  cache->warned = 1;
  cache->warnedRevision = calendar->revision;
  return 0;
}

int Compute(DeviceCalendar* calendar, DeviceCalendarStateCache* cache, uint64_t now, const char* region)
{
  try {
    return ComputeOrThrow(calendar, cache, now, region);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

// A failure's code as the log gives it: with the budget when the work passed it.
struct Cause {
  char text[64];
  explicit Cause(int code)
  {
    if (code == kLimit)
      std::snprintf(text, sizeof text, "%d, more than %llu steps of work", code,
                    static_cast<unsigned long long>(DeviceCalendarState_MAX_STEPS));
    else
      std::snprintf(text, sizeof text, "%d", code);
  }
};

// The first failure of a run is logged.
void LogFailure(const DeviceCalendar* calendar, const DeviceCalendarStateCache* cache, int code, uint64_t now)
{
  const char* kept = cache->hasState && now < cache->changesAt ? "the previous state" : "no booking";
  if (code == kLimit)
    VLOG(VLOG_LEVEL_ERR, kTag,
         "%s: the control state could not be computed (%s), %s kept, retried when the calendar changes or after "
         "%llu s, each wait twice the last up to %llu s",
         calendar->id, Cause(code).text, kept, static_cast<unsigned long long>(DeviceCalendarState_RETRY_MS / 1000),
         static_cast<unsigned long long>(DeviceCalendarState_MAX_RETRY_MS / 1000));
  else
    VLOG(VLOG_LEVEL_ERR, kTag, "%s: the control state could not be computed (%d), %s kept, retried in %llu s",
         calendar->id, code, kept, static_cast<unsigned long long>(DeviceCalendarState_RETRY_MS / 1000));
}

// Keeps the last state after a failed computation and sets the retry: computations over the
// budget wait twice as long each time (the same work would fail again), others 10 s.
void Failed(const DeviceCalendar* calendar, DeviceCalendarStateCache* cache, int code, uint64_t now)
{
  if (!cache->failing) LogFailure(calendar, cache, code, now);
  const bool overAgain = code == kLimit && cache->failing && cache->failure == kLimit;
  cache->retryMs =
      overAgain ? std::min(cache->retryMs * 2, DeviceCalendarState_MAX_RETRY_MS) : DeviceCalendarState_RETRY_MS;
  cache->failing = 1;
  cache->failure = code;
  cache->key.validUntil = now + cache->retryMs;
}

bool NeedsComputation(const DeviceCalendar* calendar, const DeviceCalendarStateCache* cache, uint64_t now,
                      uint32_t zone)
{
  const DeviceCalendarStateKey& key = cache->key;
  return !key.valid || key.revision != calendar->revision || key.indexCount != calendar->count ||
         key.indexGeneration != calendar->indexGeneration || key.zoneChecksum != zone || now >= key.validUntil ||
         now < key.computedAt;
}

}  // namespace

void DeviceCalendarState_None(DeviceCalendarState* out)
{
  if (!out) return;
  *out = DeviceCalendarState{};
  out->protection = 1;
}

int DeviceCalendarState_ControlHeat(int code) { return code < DeviceCalendarState_HEAT_CLEANING ? 0 : code; }

uint32_t DeviceCalendarState_ZoneChecksum(const char* region)
{
  const char* tz = std::getenv("TZ");
  const std::string_view zone = tz ? tz : "";
  const std::string_view place = region ? region : "";
  uint32_t crc = crc32(0, reinterpret_cast<const uint8_t*>(zone.data()), zone.size());
  crc = crc32(crc, reinterpret_cast<const uint8_t*>("\n"), 1);
  return crc32(crc, reinterpret_cast<const uint8_t*>(place.data()), place.size());
}

int DeviceCalendar_GetState(DeviceCalendar* calendar, uint64_t now, bool clockSet, const char* region,
                            DeviceCalendarState* out)
{
  if (!out) return -1;
  DeviceCalendarState_None(out);
  if (!calendar) return -1;
  if (!clockSet) return 0;
  if (!calendar->stateCache) {
    g_DeviceCalendar_FreeStateCache = DeviceCalendarState_FreeCache;
    calendar->stateCache = static_cast<DeviceCalendarStateCache*>(WAllocator_Calloc(sizeof(DeviceCalendarStateCache)));
    if (!calendar->stateCache) {
      out->online = static_cast<uint8_t>(DeviceCalendar_IsOnline(calendar, now, 1));
      return -4;
    }
  }
  DeviceCalendarStateCache* cache = calendar->stateCache;
  const uint32_t zone = DeviceCalendarState_ZoneChecksum(region);
  if (NeedsComputation(calendar, cache, now, zone)) {
    const int computed = Compute(calendar, cache, now, region);
    cache->key.revision = calendar->revision;
    cache->key.indexCount = calendar->count;
    cache->key.indexGeneration = calendar->indexGeneration;
    cache->key.zoneChecksum = zone;
    cache->key.computedAt = now;
    cache->key.valid = 1;
    if (computed != 0) {
      Failed(calendar, cache, computed, now);
    } else {
      cache->failing = 0;
    }
  }
  if (cache->failing && cache->hasState && now >= cache->changesAt) {
    // The kept state no longer says what runs now.
    cache->hasState = 0;
    VLOG(VLOG_LEVEL_WRN, kTag,
         "%s: the kept state passed its next change; no booking until the control state can be computed (%s)",
         calendar->id, Cause(cache->failure).text);
  }
  if (cache->hasState) {
    *out = cache->state;
    if (out->kind != DeviceCalendarState_KIND_NONE) {
      out->msToStart = !out->active && now < out->start ? out->start - now : 0;
      out->msToEnd = now < out->chainEnd ? out->chainEnd - now : 0;
    }
  }
  out->online = static_cast<uint8_t>(DeviceCalendar_IsOnline(calendar, now, 1));
  return cache->failing ? -4 : 0;
}

void DeviceCalendarState_FreeCache(DeviceCalendar* calendar)
{
  if (!calendar || !calendar->stateCache) return;
  WAllocator_Free(calendar->stateCache->titles);
  WAllocator_Free(calendar->stateCache);
  calendar->stateCache = nullptr;
}

void DeviceCalendarState_Invalidate(DeviceCalendar* calendar)
{
  if (calendar && calendar->stateCache) calendar->stateCache->key.valid = 0;
}

uint32_t DeviceCalendarState_Computations(const DeviceCalendar* calendar)
{
  return calendar && calendar->stateCache ? calendar->stateCache->computations : 0;
}

int DeviceCalendar_RequestSync(DeviceCalendar* calendar, uint64_t timeMs)
{
  if (!calendar) return -1;
  if (!calendar->bas) return -2;
  if (!g_DeviceCalendar_SyncHook) return -3;
  return g_DeviceCalendar_SyncHook(calendar, timeMs, 0);
}

int DeviceCalendar_MigrateBlockConstants(DeviceCalendar* calendar, const char* customer, const char* resources,
                                         int daysAhead)
{
  if (!calendar) return -1;
  if (calendar->bas || calendar->migrated || !customer || !*customer || !resources || !*resources) return 0;
  if (!g_DeviceCalendar_MigrateHook) return -3;
  return g_DeviceCalendar_MigrateHook(calendar, customer, resources, daysAhead);
}
