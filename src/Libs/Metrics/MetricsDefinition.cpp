#include "Libs/Metrics/MetricsDefinition.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/File.h"
#include "core/Progress.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesMeta.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

namespace {

constexpr const char* kTag = "MetricsDefinition";
constexpr const char* kProgressModule = "Metrics";

struct OutputType {
  std::string_view name;
  uint8_t type;
};
constexpr std::array<OutputType, 11> kOutputTypes{{
    {"FLOAT", ComValue_Type_FLOAT},
    {"DOUBLE", ComValue_Type_DOUBLE},
    {"INT8", ComValue_Type_I8},
    {"INT16", ComValue_Type_I16},
    {"INT32", ComValue_Type_I32},
    {"INT64", ComValue_Type_I64},
    {"UINT8", ComValue_Type_UI8},
    {"UINT16", ComValue_Type_UI16},
    {"UINT32", ComValue_Type_UI32},
    {"UINT64", ComValue_Type_UI64},
    {"BOOL", ComValue_Type_BOOL},
}};

uint64_t NonNegative(const json_t* object, const char* key, uint64_t fallback)
{
  const int64_t n = EngineSupport_Number(object, key, static_cast<int64_t>(fallback));
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// The definition's name, or its id text when the name is empty.
const char* Label(const MetricsDefinition* record)
{
  return record->name && record->name[0] ? record->name : record->id.text;
}

uint64_t SeriesInterval(const MetricsDefinition* record)
{
  return record->interval.kind == CalendarInterval_FIXED ? record->interval.interval
                                                         : MetricsDefinition_CALENDAR_SERIES_MS;
}

void DropSlotWork(MetricsSlotWork* work)
{
  work->inProgress = 0;
  MetricsAggregate_CursorReset(&work->cursor);
}

void FreeSlotWork(MetricsSlotWork* work)
{
  delete[] work->stats.items;
  *work = MetricsSlotWork{};
}

void FreeSources(MetricsDefinition* record)
{
  for (int i = 0; i < record->sourceCount; ++i) {
    MetricSource& source = record->sources[i];
    if (source.series && source.seriesId) TimeSeriesRegistry_Release(source.seriesId, TimeSeriesRegistry_READER);
    std::free(source.id);
    std::free(source.source);
    std::free(source.seriesId);
  }
  delete[] record->sources;
  record->sources = nullptr;
  record->sourceCount = 0;
}

void ReleaseOutput(MetricsDefinition* record)
{
  if (record->outputHeld) {
    TimeSeries_Sync(record->output);
    TimeSeriesRegistry_Release(record->outputId.text, TimeSeriesRegistry_WRITER);
  }
  record->output = nullptr;
  record->outputHeld = 0;
}

// Everything Initialize built, on failure or at dispose.
void FreeRecord(MetricsDefinition* record)
{
  ReleaseOutput(record);
  FreeSources(record);
  MetricsExpression_Dispose(record->expression);
  std::free(record->expressionText);
  std::free(record->name);
  FreeSlotWork(&record->slot);
  FreeSlotWork(&record->live);
  Progress_End(&record->progressId);
}

// The start time as the definition stores it: local text, or ms before local time works.
void WriteBackStart(json_t* json, uint64_t start)
{
  char text[kDateTimeTextSize];
  if (DateTimeMS_FormatLocalDateOrDateTime(start, text, sizeof(text)) == 0 && text[0]) {
    json_object_set_new(json, "startTime", json_string(text));
  } else {
    json_object_set_new(json, "startTime", json_integer(static_cast<json_int_t>(start)));
  }
}

uint64_t ReadStart(const json_t* json)
{
  const json_t* value = json_object_get(json, "startTime");
  if (json_is_string(value)) {
    uint64_t start = 0;
    return DateTimeMS_ParseLocalToEpoch(json_string_value(value), &start) == 0 ? start : 0;
  }
  const int64_t ms = EngineSupport_Number(json, "startTime", 0);
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// The range of an integer type, as reals.
template <typename Integer>
constexpr std::pair<double, double> RangeOf()
{
  return {static_cast<double>(std::numeric_limits<Integer>::min()),
          static_cast<double>(std::numeric_limits<Integer>::max())};
}

// The metric's value as its output type holds it: reals as they are; integers truncated
// toward zero and saturated to the type's range (a value beyond it keeps its type's end,
// not the low bits); BOOL as ComValue_SetFloat converts.
ComValue OutputValue(uint8_t type, float v)
{
  ComValue value{};
  value.type = type;
  double x = static_cast<double>(v);
  std::pair<double, double> range{-HUGE_VAL, HUGE_VAL};
  switch (type) {
    case ComValue_Type_DOUBLE: ComValue_SetDouble(&value, x, 1); return value;
    case ComValue_Type_FLOAT: ComValue_SetFloat(&value, v, 1); return value;
    case ComValue_Type_UI8: range = RangeOf<uint8_t>(); break;
    case ComValue_Type_UI16: range = RangeOf<uint16_t>(); break;
    case ComValue_Type_UI32: range = RangeOf<uint32_t>(); break;
    case ComValue_Type_UI64: range.first = 0; break;
    case ComValue_Type_I8: range = RangeOf<int8_t>(); break;
    case ComValue_Type_I16: range = RangeOf<int16_t>(); break;
    case ComValue_Type_I32: range = RangeOf<int32_t>(); break;
    default: break;
  }
  if (!std::isnan(x)) x = std::clamp(x, range.first, range.second);
  ComValue_SetDouble(&value, x, 0);
  return value;
}

void AcquireSources(MetricsDefinition* record)
{
  for (int i = 0; i < record->sourceCount; ++i) {
    MetricSource& source = record->sources[i];
    if (source.series) continue;
    if (!source.source || !source.source[0]) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "MetricsDefinition '%s': Source[%i] has no address", Label(record), i);
      continue;
    }
    const char* seriesText = source.source;
    if (std::strchr(source.source, '.')) {
      // A point address: the series the point logs to.
      VirtualPoint* point = nullptr;
      if (VirtualManager_GetPoint(source.source, &point) != 0 || !point || !point->logHeld || !point->cold->logSeries)
        continue;
      seriesText = point->cold->logUuid.text;
    }
    TimeSeries* series = nullptr;
    const int result = TimeSeriesRegistry_Acquire(seriesText, TimeSeriesRegistry_READER, &series);
    if (result < 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "MetricsDefinition '%s': Source[%i] '%s' acquire failed (%i)", Label(record), i,
           source.source, result);
      continue;
    }
    if (result == TimeSeriesRegistry_NEW) {
      // Nothing was recorded there yet; the file is not ours to format.
      TimeSeriesRegistry_Release(seriesText, TimeSeriesRegistry_READER);
      continue;
    }
    char* id = EngineSupport_CopyText(seriesText);
    if (!id) {
      TimeSeriesRegistry_Release(seriesText, TimeSeriesRegistry_READER);
      continue;
    }
    std::free(source.seriesId);
    source.seriesId = id;
    source.series = series;
  }
}

// Takes the output series as the writer and formats it when it does not fit: 0, or -1
// (logged, nothing held).
int AcquireOutput(MetricsDefinition* record, uint64_t wall)
{
  TimeSeries* series = nullptr;
  const int result = TimeSeriesRegistry_Acquire(record->outputId.text, TimeSeriesRegistry_WRITER, &series);
  if (result < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "MetricsDefinition '%s': TimeSeriesRegistry_Acquire failed (%i)", Label(record), result);
    return -1;
  }
  const uint64_t interval = SeriesInterval(record);
  const uint64_t wanted = MetricsDefinition_AlignSlotStart(record, record->startTime ? record->startTime : wall);
  if (result == TimeSeriesRegistry_NEW) {
    const int created = TimeSeries_Create(series, wanted, interval, record->outputType);
    if (created != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "MetricsDefinition '%s': TimeSeries_Create failed (%i)", Label(record), created);
      TimeSeriesRegistry_Release(record->outputId.text, TimeSeriesRegistry_WRITER);
      return -1;
    }
    TimeSeries_SetUnit(series, record->unit);
  } else if (series->interval != interval || (record->startTime && series->start != wanted) ||
             series->type != record->outputType) {
    // A series of another value type would refuse every write: it is formatted anew too.
    const uint64_t start = record->startTime ? wanted : MetricsDefinition_AlignSlotStart(record, series->start);
    const int created = TimeSeries_Create(series, start, interval, record->outputType);
    if (created != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "MetricsDefinition '%s': TimeSeries_Create (reset) failed (%i)", Label(record),
           created);
      TimeSeriesRegistry_Release(record->outputId.text, TimeSeriesRegistry_WRITER);
      return -1;
    }
    TimeSeries_SetUnit(series, record->unit);
    record->value = 0;
    record->valueValid = 0;
  }
  record->output = series;
  record->outputHeld = 1;
  return 0;
}

// The slot to go on from after the wall clock was set back: the running one, or the first
// slot when that lies later.
uint64_t ResumeSlot(const MetricsDefinition* record, uint64_t wall)
{
  return std::max(MetricsDefinition_AlignSlotStart(record, wall), record->startTime);
}

// Whether a slot lies after the slot to go on from and beyond the slot after the running
// one: it was reckoned, or its value stored, while the wall clock ran ahead of where it has
// since been set back to.
bool AheadOfWall(const MetricsDefinition* record, uint64_t t, uint64_t wall)
{
  return t > ResumeSlot(record, wall) && CalendarInterval_SetBack(record->interval, t, wall);
}

// Goes on from ResumeSlot. An output series that starts after it holds nothing but values of
// the run ahead and could not take the slots to come: it is formatted anew.
void ResumeFromCurrentSlot(MetricsDefinition* record, uint64_t wall)
{
  const uint64_t resume = ResumeSlot(record, wall);
  TimeSeries* series = record->output;
  if (series && series->start > resume &&
      TimeSeries_Create(series, resume, SeriesInterval(record), record->outputType) == 0)
    TimeSeries_SetUnit(series, record->unit);
  record->nextSlot = resume;
  record->value = 0;
  record->valueValid = 0;
  DropSlotWork(&record->slot);
  DropSlotWork(&record->live);
}

// After the last stored value, or from the series start when there is none; from
// ResumeSlot when the last value lies ahead of the wall clock.
void FindResumePoint(MetricsDefinition* record, uint64_t wall)
{
  TimeSeries* series = record->output;
  uint64_t t = std::max(MetricsDefinition_AlignSlotStart(record, wall), TimeSeries_GetEndTime(series));
  ComValue stored{};
  if (TimeSeries_GetValue(series, &t, &stored, TimeSeries_MODE_LATEST) == TimeSeries_GET_FOUND) {
    if (AheadOfWall(record, t, wall)) {
      ResumeFromCurrentSlot(record, wall);
      return;
    }
    record->nextSlot = MetricsDefinition_NextSlotBoundary(record, MetricsDefinition_AlignSlotStart(record, t));
    record->value = ComValue_ToFloat(&stored);
    record->valueValid = 1;
  } else {
    record->nextSlot = series->start ? series->start : MetricsDefinition_AlignSlotStart(record, wall);
  }
}

// A rising edge of the trigger point starts again from the first slot.
void ReadTrigger(MetricsDefinition* record, uint64_t now, uint64_t wall)
{
  if (!EngineSupport_ReadTrigger(record->triggerPoint, wall, MetricsDefinition_TRIGGER_LOCKOUT_MS, &record->triggerSeen,
                                 &record->triggerLast, &record->lastTriggerTime))
    return;
  record->recompute = 1;
  record->nextPoll = now;
}

void ReportProgress(MetricsDefinition* record, uint64_t wall)
{
  const uint64_t next = record->nextSlot;
  const uint64_t slotLength = MetricsDefinition_NextSlotBoundary(record, next) - next;
  const bool behind = wall >= MetricsDefinition_NextSlotBoundary(record, next) + record->scheduleOffsetMs &&
                      wall > next && wall - next > 2 * slotLength;
  if (!behind) {
    Progress_End(&record->progressId);
    record->progressBegin = 0;
    return;
  }
  if (!record->progressId) {
    char task[MetricsDefinition_PROGRESS_TASK_MAX + 1];
    std::snprintf(task, sizeof(task), "Calculating %s", Label(record));
    record->progressId = Progress_Begin(kProgressModule, task);
    record->progressBegin = next;
  }
  char label[MetricsDefinition_LABEL_SIZE];
  CalendarInterval_Label(record->interval, next, label, sizeof(label));
  const float current = record->slot.inProgress
                            ? MetricsAggregate_CursorProgress(&record->slot.cursor, record->sourceCount,
                                                              record->slot.slotStart, record->slot.slotEnd)
                            : 0.0f;
  const uint64_t begin = record->progressBegin;
  const float total = begin == 0 || begin >= wall || next < begin
                          ? 0.0f
                          : static_cast<float>(static_cast<double>(next - begin) / static_cast<double>(wall - begin));
  Progress_Update(record->progressId, label, current, total);
}

// Stores the slots finished in this call: their values with one sync, then their valid bytes
// block by block. When one is not stored, the slots from it on are aggregated again at the
// next poll: false.
bool StoreFinished(MetricsDefinition* record)
{
  const int count = static_cast<int>(record->writtenSlots.size());
  if (count == 0) return true;
  int failure = TimeSeries_SET_WRITTEN;
  const int stored = TimeSeries_StoreValues(
      record->output, record->writtenSlots.data(), count,
      [](void* context, int index, ComValue* value) {
        const auto* owner = static_cast<const MetricsDefinition*>(context);
        *value = OutputValue(owner->outputType, owner->writtenValues[static_cast<size_t>(index)]);
      },
      record, &failure);
  if (stored > 0) {
    record->value = record->writtenValues[static_cast<size_t>(stored - 1)];
    record->valueValid = 1;
  }
  if (stored == count) return true;
  VLOG(VLOG_LEVEL_ERR, kTag, "MetricsDefinition '%s': TimeSeries_SetValue failed (%i)", Label(record), failure);
  record->nextSlot = record->writtenSlots[static_cast<size_t>(stored)];
  return false;
}

void WorkLive(MetricsDefinition* record, uint64_t wall, int* budget, bool* more)
{
  const uint64_t next = record->nextSlot;
  if (!(next < wall && wall < MetricsDefinition_NextSlotBoundary(record, next))) {
    DropSlotWork(&record->live);
    return;
  }
  MetricsSlotWork& live = record->live;
  if (!live.inProgress) {
    if (budget && *budget <= 0) return;
    if (MetricsDefinition_EnsureSlotBuffer(record, &live.stats) != 0) return;
    MetricsAggregate_CursorReset(&live.cursor);
    live.inProgress = 1;
    live.slotStart = next;
    live.slotEnd = wall;
    live.now = wall;
  }
  const int result = MetricsDefinition_AggregateStep(record, &live.cursor, live.slotStart, live.slotEnd, live.now,
                                                     budget, &live.stats);
  if (result == MetricsAggregate_BUDGET) {
    *more = true;
    return;
  }
  DropSlotWork(&live);
  if (result == MetricsAggregate_DONE && MetricsExpression_CanEvaluate(record->expression, &live.stats)) {
    record->value = MetricsExpression_Evaluate(record->expression, &live.stats);
    record->valueValid = 1;
  }
}

}  // namespace

int MetricsDefinition_Initialize(MetricsDefinition* record, json_t* json)
{
  if (!record || !json) return MetricsDefinition_MISSING;
  *record = MetricsDefinition{};
  if (const int read = EngineSupport_ReadId(kTag, json, &record->id); read != EngineSupport_ID_READ) {
    *record = MetricsDefinition{};
    return read == EngineSupport_NO_ID ? MetricsDefinition_NO_ID : MetricsDefinition_BAD_ID;
  }
  auto fail = [record](int code) {
    FreeRecord(record);
    *record = MetricsDefinition{};
    return code;
  };

  const char* name = EngineSupport_Text(json, "name");
  record->name = EngineSupport_CopyText(name ? name : MetricsDefinition_DEFAULT_NAME);
  if (!record->name) return fail(MetricsDefinition_NO_MEMORY);
  record->enabled = EngineSupport_Flag(json, "enabled", 1);
  record->pollInterval = NonNegative(json, "pollInterval", MetricsDefinition_DEFAULT_POLL_MS);
  if (record->pollInterval == 0) record->pollInterval = MetricsDefinition_DEFAULT_POLL_MS;
  record->interval = {CalendarInterval_FIXED, MetricsDefinition_DEFAULT_INTERVAL_MS};
  if (json_t* interval = json_object_get(json, "interval")) {
    if (CalendarInterval_Parse(interval, &record->interval.kind, &record->interval.interval) != 0) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "MetricsDefinition '%s': Failed to parse interval", Label(record));
      return fail(MetricsDefinition_BAD_INTERVAL);
    }
  }
  if (record->interval.kind == CalendarInterval_FIXED && record->interval.interval == 0)
    return fail(MetricsDefinition_BAD_INTERVAL);

  if (const uint64_t start = ReadStart(json)) {
    record->startTime = MetricsDefinition_AlignSlotStart(record, start);
    WriteBackStart(json, record->startTime);
  }
  record->maxLatenessIntervals = NonNegative(json, "maxLatenessIntervals", 0);
  record->scheduleOffsetMs = NonNegative(json, "scheduleOffsetMs", 0);

  const json_t* sources = json_object_get(json, "sources");
  if (!json_is_array(sources)) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "MetricsDefinition '%s': Missing or invalid 'sources' array", Label(record));
    return fail(MetricsDefinition_NO_SOURCES);
  }
  const size_t count = json_array_size(sources);
  if (count == 0) return fail(MetricsDefinition_EMPTY_SOURCES);
  record->sources = new (std::nothrow) MetricSource[count]{};
  if (!record->sources) return fail(MetricsDefinition_NO_MEMORY);
  record->sourceCount = static_cast<int>(count);
  std::vector<const char*> names(count, nullptr);
  for (size_t i = 0; i < count; ++i) {
    const json_t* entry = json_array_get(sources, i);
    MetricSource& source = record->sources[i];
    const char* id = EngineSupport_Text(entry, "id");
    const char* address = EngineSupport_Text(entry, "source");
    source.id = EngineSupport_CopyText(id);
    source.source = EngineSupport_CopyText(address);
    if ((id && !source.id) || (address && !source.source)) return fail(MetricsDefinition_NO_MEMORY);
    names[i] = source.id;
  }

  const char* expression = EngineSupport_Text(json, "expression");
  if (!expression) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "MetricsDefinition '%s': Missing 'expression'", Label(record));
    return fail(MetricsDefinition_NO_EXPRESSION);
  }
  record->expression = MetricsExpression_Parse(expression, names.data(), record->sourceCount);
  if (!record->expression) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "MetricsDefinition '%s': Failed to parse expression \"%s\"", Label(record),
                 expression);
    return fail(MetricsDefinition_BAD_EXPRESSION);
  }
  record->expressionText = EngineSupport_CopyText(expression);
  if (!record->expressionText) return fail(MetricsDefinition_NO_MEMORY);

  record->outputType = ComValue_Type_FLOAT;
  if (const json_t* output = json_object_get(json, "output"); json_is_object(output)) {
    if (const char* unit = EngineSupport_Text(output, "unit"))
      std::snprintf(record->unit, sizeof(record->unit), "%s", unit);
    if (const char* type = EngineSupport_Text(output, "type"))
      for (const OutputType& known : kOutputTypes)
        if (known.name == type) record->outputType = known.type;
  }
  char outputName[64];
  std::snprintf(outputName, sizeof(outputName), MetricsDefinition_OUTPUT_NAME_FORMAT, record->id.text);
  uuid_GenerateHash(&record->outputId, outputName);
  record->document = json;
  return MetricsDefinition_LOADED;
}

int MetricsDefinition_InitializePtr(json_t* json, MetricsDefinition** out)
{
  return EngineSupport_InitializePtr(json, out, MetricsDefinition_Initialize, MetricsDefinition_MISSING);
}

void MetricsDefinition_Work(MetricsDefinition* record, uint64_t now, int* budget)
{
  if (!record || !record->enabled || !g_SystemTimeMS_IsSet) return;
  const uint64_t wall = SystemTimeMS(nullptr);
  ReadTrigger(record, now, wall);
  if (now < record->nextPoll) return;
  record->nextPoll = now + record->pollInterval;

  if (!record->initialised) {
    AcquireSources(record);
    for (int i = 0; i < record->sourceCount; ++i)
      if (!record->sources[i].series) return;
    if (AcquireOutput(record, wall) != 0) return;
    TimeSeriesMeta_Set(record->outputId.text, record->name, record->expressionText);
    FindResumePoint(record, wall);
    record->initialised = 1;
  }
  if (AheadOfWall(record, record->nextSlot, wall)) ResumeFromCurrentSlot(record, wall);

  if (record->recompute) {
    record->recompute = 0;
    const uint64_t from = record->startTime ? record->startTime : record->output->start ? record->output->start : wall;
    record->nextSlot = MetricsDefinition_AlignSlotStart(record, from);
    record->value = 0;
    record->valueValid = 0;
    DropSlotWork(&record->slot);
    DropSlotWork(&record->live);
  }

  uint64_t largest = 0;
  for (int i = 0; i < record->sourceCount; ++i)
    largest = std::max(largest, record->sources[i].series->interval);

  bool more = false;
  int finished = 0;
  MetricsSlotWork& slot = record->slot;
  record->writtenSlots.clear();
  record->writtenValues.clear();
  for (;;) {
    const uint64_t slotStart = record->nextSlot;
    const uint64_t slotEnd = MetricsDefinition_NextSlotBoundary(record, slotStart);
    if (slotStart >= wall || wall < slotEnd + record->scheduleOffsetMs) break;
    if (finished >= MetricsDefinition_PASS_SLOTS || (budget && *budget <= 0)) {
      more = true;
      break;
    }
    if (!slot.inProgress) {
      if (MetricsDefinition_EnsureSlotBuffer(record, &slot.stats) != 0) {
        VLOG(VLOG_LEVEL_ERR, kTag, "MetricsDefinition '%s': Failed to allocate slot data. Will retry.", Label(record));
        break;
      }
      MetricsAggregate_CursorReset(&slot.cursor);
      slot.inProgress = 1;
      slot.slotStart = slotStart;
      slot.slotEnd = slotEnd;
      slot.now = wall;
    }
    const int result = MetricsDefinition_AggregateStep(record, &slot.cursor, slot.slotStart, slot.slotEnd, slot.now,
                                                       budget, &slot.stats);
    if (result == MetricsAggregate_BUDGET) {
      more = true;
      break;
    }
    DropSlotWork(&slot);
    if (result != MetricsAggregate_DONE) break;
    if (MetricsExpression_CanEvaluate(record->expression, &slot.stats)) {
      float v = MetricsExpression_Evaluate(record->expression, &slot.stats);
      if (!std::isfinite(v)) v = 0;
      record->writtenSlots.push_back(slotStart);
      record->writtenValues.push_back(v);
      record->nextSlot = slotEnd;
      ++finished;
      continue;
    }
    // Data missing: wait for it up to the lateness allowed, then go on without a value.
    if (wall >= slotEnd + record->maxLatenessIntervals * largest) {
      record->nextSlot = slotEnd;
      ++finished;
      continue;
    }
    break;
  }
  if (!StoreFinished(record)) more = false;

  ReportProgress(record, wall);
  WorkLive(record, wall, budget, &more);
  if (more) record->nextPoll = now;
  MetricsDefinition_PublishValue(record);
}

int MetricsDefinition_Save(MetricsDefinition* record)
{
  if (!record || !record->document) return -1;
  char path[96];
  std::snprintf(path, sizeof(path), MetricsDefinition_FILE_FORMAT, record->id.text);
  return EngineSupport_SaveDocument(kTag, path, record->document) == 0 ? 0 : -2;
}

json_t* MetricsDefinition_ToSummaryJSON(MetricsDefinition* record)
{
  json_t* summary = json_object();
  if (!record || !summary) return summary;
  json_object_set_new(summary, "id", json_string(record->id.text));
  json_object_set_new(summary, "name", json_string(record->name ? record->name : ""));
  json_object_set_new(summary, "enabled", json_boolean(record->enabled));
  json_object_set_new(summary, "interval",
                      record->interval.kind == CalendarInterval_FIXED
                          ? json_integer(static_cast<json_int_t>(record->interval.interval))
                          : json_string(CalendarInterval_TypeName(record->interval.kind)));
  if (record->output) {
    uint64_t t = SystemTimeMS(nullptr);
    ComValue value{};
    if (TimeSeries_GetValue(record->output, &t, &value, TimeSeries_MODE_LATEST) == TimeSeries_GET_FOUND) {
      json_object_set_new(summary, "lastValue", json_real(ComValue_ToDouble(&value)));
      json_object_set_new(summary, "lastTime", json_integer(static_cast<json_int_t>(t)));
    }
  }
  return summary;
}

json_t* MetricsDefinition_ToDetailsJSON(MetricsDefinition* record, int historyCount)
{
  json_t* details = json_object();
  if (!record || !details) return details;
  json_object_set(details, "definition", record->document ? record->document : json_object());
  if (!record->output || historyCount <= 0) return details;
  json_t* history = json_array();
  uint64_t t = MetricsDefinition_AlignSlotStart(record, SystemTimeMS(nullptr));
  while (static_cast<int>(json_array_size(history)) < historyCount && t >= record->output->start) {
    uint64_t found = t;
    ComValue value{};
    if (TimeSeries_GetValue(record->output, &found, &value, TimeSeries_MODE_LATEST) != TimeSeries_GET_FOUND ||
        found == 0)
      break;
    json_t* entry = json_object();
    json_object_set_new(entry, "time", json_integer(static_cast<json_int_t>(found)));
    json_object_set_new(entry, "value", json_real(ComValue_ToDouble(&value)));
    json_array_append_new(history, entry);
    const uint64_t previous = MetricsDefinition_AlignSlotStart(record, found - 1);
    if (previous == t) break;
    t = previous;
  }
  json_object_set_new(details, "history", history);
  return details;
}

void MetricsDefinition_PublishValue(MetricsDefinition* record)
{
  if (!record || !record->livePoint || !record->valueValid) return;
  ComValue value{};
  ComValue_SetDouble(&value, static_cast<double>(record->value), 1);
  VirtualPoint_SetValue(record->livePoint, &value);
}

void MetricsDefinition_Sync(MetricsDefinition* record)
{
  if (record && record->output) TimeSeries_Sync(record->output);
}

int MetricsDefinition_DeleteOutput(MetricsDefinition* record)
{
  if (!record) return -1;
  if (!record->outputHeld) {
    TimeSeries* series = nullptr;
    const int result = TimeSeriesRegistry_Acquire(record->outputId.text, TimeSeriesRegistry_WRITER, &series);
    if (result < 0) return -1;
    record->output = series;
    record->outputHeld = 1;
  }
  const int deleted = TimeSeries_Delete(record->output);
  TimeSeriesRegistry_Release(record->outputId.text, TimeSeriesRegistry_WRITER);
  record->output = nullptr;
  record->outputHeld = 0;
  record->initialised = 0;
  return deleted;
}

void MetricsDefinition_Dispose(MetricsDefinition* record)
{
  if (!record) return;
  FreeRecord(record);
  json_decref(record->document);
  *record = MetricsDefinition{};
}

void MetricsDefinition_DisposePtr(MetricsDefinition** record)
{
  EngineSupport_DisposePtr(record, MetricsDefinition_Dispose);
}

uint64_t MetricsDefinition_NextSlotBoundary(const MetricsDefinition* record, uint64_t t)
{
  return record ? CalendarInterval_NextBoundary(record->interval, t) : t;
}

uint64_t MetricsDefinition_AlignSlotStart(const MetricsDefinition* record, uint64_t t)
{
  return record ? CalendarInterval_AlignStart(record->interval, t) : t;
}

void MetricsDefinition_LivePointName(const MetricsDefinition* record, char* buffer, int size)
{
  EngineSupport_PointName(buffer, size, MetricsDefinition_LIVE_POINT_FORMAT, record ? Label(record) : nullptr);
}

void MetricsDefinition_TriggerPointName(const MetricsDefinition* record, char* buffer, int size)
{
  EngineSupport_PointName(buffer, size, MetricsDefinition_TRIGGER_POINT_FORMAT, record ? Label(record) : nullptr);
}

int MetricsDefinition_AggregateStep(MetricsDefinition* record, MetricsAggregate* cursor, uint64_t slotStart,
                                    uint64_t slotEnd, uint64_t now, int* budget, SourceStatsSet* stats)
{
  if (!stats || !stats->items) return MetricsDefinition_STEP_NO_SET;
  if (budget && *budget <= 0) return MetricsAggregate_BUDGET;
  if (!record) return MetricsDefinition_STEP_NO_SERIES;
  std::array<TimeSeries*, MetricsDefinition_STACK_SOURCES> onStack{};
  std::unique_ptr<TimeSeries*[]> onHeap;
  TimeSeries** series = onStack.data();
  if (record->sourceCount > MetricsDefinition_STACK_SOURCES) {
    onHeap.reset(new (std::nothrow) TimeSeries*[static_cast<size_t>(record->sourceCount)]);
    if (!onHeap) return MetricsDefinition_STEP_NO_MEMORY;
    series = onHeap.get();
  }
  for (int i = 0; i < record->sourceCount; ++i) {
    TimeSeries* source = record->sources[i].series;
    if (!source) return MetricsDefinition_STEP_NO_SERIES;
    if (source->interval == 0) return MetricsDefinition_STEP_NO_INTERVAL;
    series[i] = source;
  }
  uint32_t reads = 0;
  const uint32_t limit = budget ? static_cast<uint32_t>(*budget) : 0;
  const int result =
      MetricsAggregate_Step(cursor, series, record->sourceCount, slotStart, slotEnd, now, 0, limit, &reads, stats);
  if (budget) *budget = std::max(0, *budget - static_cast<int>(reads));
  return result;
}

int MetricsDefinition_EnsureSlotBuffer(MetricsDefinition* record, SourceStatsSet* stats)
{
  if (!record || !stats || record->sourceCount <= 0) return -1;
  if (stats->items && stats->count == record->sourceCount) return 0;
  auto* items = new (std::nothrow) SourceStats[static_cast<size_t>(record->sourceCount)]{};
  if (!items) return -2;
  delete[] stats->items;
  stats->items = items;
  stats->count = record->sourceCount;
  return 0;
}
