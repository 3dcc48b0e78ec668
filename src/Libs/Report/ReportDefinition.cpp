#include "Libs/Report/ReportDefinition.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "core/Progress.h"
#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/TimeSeries/TimeSeriesRegistry.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

namespace {

constexpr const char* kTag = "ReportDefinition";
constexpr const char* kProgressModule = "Reports";

// The definition's name, or its id text when the name is empty.
const char* Label(const ReportDefinition* record)
{
  return record->name && record->name[0] ? record->name : record->id.text;
}

// Local "YYYY-MM-DD HH:MM:SS", or the ms when local time cannot be formatted.
json_t* TimeJSON(uint64_t ms)
{
  char text[kDateTimeTextSize];
  if (DateTimeMS_FormatLocalDateTime(ms, text, sizeof(text)) == 0 && text[0]) return json_string(text);
  return json_integer(static_cast<json_int_t>(ms));
}

json_t* IntervalJSON(const CalendarInterval& interval)
{
  return interval.kind == CalendarInterval_FIXED ? json_integer(static_cast<json_int_t>(interval.interval))
                                                 : json_string(CalendarInterval_TypeName(interval.kind));
}

std::string OutputFolder(const char* idText) { return std::string(ReportDefinition_OUTPUT_FOLDER) + "/" + idText; }

// "2025-03-01_00-00-00.json", or "<ms>.json" before local time works.
std::string OutputName(uint64_t period)
{
  char text[kDateTimeTextSize];
  if (DateTimeMS_FormatLocalDateTime(period, text, sizeof(text)) == 0 && text[0]) {
    std::string name(text);
    std::replace(name.begin(), name.end(), ' ', '_');
    std::replace(name.begin(), name.end(), ':', '-');
    return name + ".json";
  }
  return std::to_string(period) + ".json";
}

std::string OutputPath(const ReportDefinition* record, uint64_t period)
{
  return OutputFolder(record->id.text) + "/" + OutputName(period);
}

void FreeGeneration(ReportGeneration* generation)
{
  delete[] generation->boundaries;
  delete[] generation->usedSources;
  delete[] generation->stats.items;
  json_decref(generation->output);
  *generation = ReportGeneration{};
}

void FreeRecord(ReportDefinition* record)
{
  FreeGeneration(&record->generation);
  Progress_End(&record->progressId);
  for (int i = 0; i < record->sourceCount; ++i) {
    ReportSource& source = record->sources[i];
    if (source.series && source.ts) TimeSeriesRegistry_Release(source.ts, TimeSeriesRegistry_READER);
    std::free(source.id);
    std::free(source.ts);
  }
  delete[] record->sources;
  for (int i = 0; i < record->columnCount; ++i) {
    ReportColumn& column = record->columns[i];
    std::free(column.id);
    std::free(column.label);
    std::free(column.unit);
    std::free(column.expressionText);
    MetricsExpression_Dispose(column.expression);
  }
  delete[] record->columns;
  std::free(record->name);
}

// Generates again from the start time, or else from the running period, at once.
void RestartSchedule(ReportDefinition* record, uint64_t now, uint64_t running)
{
  ReportDefinition_GenAbort(record);
  record->caughtUp = 0;
  record->cursor = record->startTime ? record->startTime : running;
  record->nextRun = now;
}

// A rising edge of the trigger point generates again from the start time (or this period).
void ReadTrigger(ReportDefinition* record, uint64_t now, uint64_t wall, uint64_t running)
{
  if (EngineSupport_ReadTrigger(record->triggerPoint, wall, ReportDefinition_TRIGGER_LOCKOUT_MS, &record->triggerSeen,
                                &record->triggerLast, &record->lastTriggerTime))
    RestartSchedule(record, now, running);
}

// The stored output of the period is final.
bool StoredClosed(const ReportDefinition* record, uint64_t period)
{
  json_t* stored = json_load_file(OutputPath(record, period).c_str(), 0, nullptr);
  const char* state = EngineSupport_Text(stored, "state");
  const bool closed = state && std::strcmp(state, "closed") == 0;
  json_decref(stored);
  return closed;
}

void AppendRow(ReportDefinition* record)
{
  ReportGeneration& g = record->generation;
  json_t* row = json_object();
  json_t* period = json_object();
  json_object_set_new(period, "start", TimeJSON(g.rowStart));
  json_object_set_new(period, "end", TimeJSON(g.rowEnd));
  json_object_set_new(row, "period", period);
  const char* state = "closed";
  if (g.generatedAt < g.rowEnd) {
    state = "open";
    g.open = 1;
  } else {
    for (int i = 0; i < record->sourceCount; ++i) {
      if (!g.usedSources || !g.usedSources[i]) continue;
      const bool missing = !record->sources[i].series || (g.stats.items && g.stats.items[i].hasGaps);
      if (missing) {
        state = "incomplete";
        g.incomplete = 1;
        break;
      }
    }
  }
  json_object_set_new(row, "state", json_string(state));
  json_t* values = json_array();
  for (int c = 0; c < record->columnCount; ++c) {
    const MetricsExpressionNode* expression = record->columns[c].expression;
    if (g.stats.items && MetricsExpression_CanEvaluate(expression, &g.stats)) {
      float v = MetricsExpression_Evaluate(expression, &g.stats);
      if (!std::isfinite(v)) v = 0;
      json_array_append_new(values, json_real(static_cast<double>(v)));
    } else {
      json_array_append_new(values, json_null());
    }
  }
  json_object_set_new(row, "values", values);
  json_array_append_new(g.rows, row);
}

// Takes every source's series as a reader: true when all have one.
bool AcquireSources(ReportDefinition* record)
{
  bool all = true;
  for (int i = 0; i < record->sourceCount; ++i) {
    ReportSource& source = record->sources[i];
    if (source.series) continue;
    if (!source.ts || !source.ts[0]) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "'%s': Source[%i] has no ts UUID", Label(record), i);
      all = false;
      continue;
    }
    TimeSeries* series = nullptr;
    const int result = TimeSeriesRegistry_Acquire(source.ts, TimeSeriesRegistry_READER, &series);
    if (result < 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "'%s': Source[%i] '%s' acquire failed (%i)", Label(record), i, source.ts, result);
      all = false;
      continue;
    }
    source.series = series;
  }
  return all;
}

}  // namespace

int ReportDefinition_Initialize(ReportDefinition* record, json_t* json)
{
  if (!record || !json) return ReportDefinition_MISSING;
  *record = ReportDefinition{};
  if (const int read = EngineSupport_ReadId(kTag, json, &record->id); read != EngineSupport_ID_READ) {
    *record = ReportDefinition{};
    return read == EngineSupport_NO_ID ? ReportDefinition_NO_ID : ReportDefinition_BAD_ID;
  }
  auto fail = [record](int code) {
    FreeRecord(record);
    *record = ReportDefinition{};
    return code;
  };
  const char* name = EngineSupport_Text(json, "name");
  record->name = EngineSupport_CopyText(name ? name : ReportDefinition_DEFAULT_NAME);
  if (!record->name) return fail(ReportDefinition_SOURCES_MEMORY);
  record->enabled = EngineSupport_Flag(json, "enabled", 1);
  record->interval = {CalendarInterval_MONTHLY, 0};
  if (json_t* interval = json_object_get(json, "interval")) {
    if (CalendarInterval_Parse(interval, &record->interval.kind, &record->interval.interval) != 0) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "ReportDefinition '%s': Failed to parse interval", Label(record));
      return fail(ReportDefinition_BAD_INTERVAL);
    }
  }
  if (record->interval.kind == CalendarInterval_FIXED && record->interval.interval == 0)
    return fail(ReportDefinition_ZERO_INTERVAL);
  record->periods = static_cast<int>(std::clamp<int64_t>(
      EngineSupport_Number(json, "periods", ReportDefinition_DEFAULT_PERIODS), 1, ReportDefinition_MAX_PERIODS));

  uint64_t start = 0;
  if (const json_t* value = json_object_get(json, "startTime"); json_is_string(value)) {
    if (DateTimeMS_ParseLocalToEpoch(json_string_value(value), &start) != 0) start = 0;
  } else if (const int64_t ms = EngineSupport_Number(json, "startTime", 0); ms > 0) {
    start = static_cast<uint64_t>(ms);
  }
  if (start) {
    record->startTime = CalendarInterval_AlignStart(record->interval, start);
    char text[kDateTimeTextSize];
    if (DateTimeMS_FormatLocalDateOrDateTime(record->startTime, text, sizeof(text)) == 0 && text[0]) {
      json_object_set_new(json, "startTime", json_string(text));
    } else {
      json_object_set_new(json, "startTime", json_integer(static_cast<json_int_t>(record->startTime)));
    }
  }
  const int64_t offset = EngineSupport_Number(json, "scheduleOffsetMs", 0);
  record->scheduleOffsetMs = offset > 0 ? static_cast<uint64_t>(offset) : 0;

  const json_t* sources = json_object_get(json, "sources");
  if (!json_is_array(sources)) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "ReportDefinition '%s': Missing or invalid 'sources' array", Label(record));
    return fail(ReportDefinition_NO_SOURCES);
  }
  const size_t sourceCount = json_array_size(sources);
  if (sourceCount == 0) return fail(ReportDefinition_EMPTY_SOURCES);
  record->sources = new (std::nothrow) ReportSource[sourceCount]{};
  if (!record->sources) return fail(ReportDefinition_SOURCES_MEMORY);
  record->sourceCount = static_cast<int>(sourceCount);
  std::vector<const char*> names(sourceCount, nullptr);
  for (size_t i = 0; i < sourceCount; ++i) {
    const json_t* entry = json_array_get(sources, i);
    ReportSource& source = record->sources[i];
    const char* id = EngineSupport_Text(entry, "id");
    const char* ts = EngineSupport_Text(entry, "ts");
    source.id = EngineSupport_CopyText(id);
    source.ts = EngineSupport_CopyText(ts);
    if ((id && !source.id) || (ts && !source.ts)) return fail(ReportDefinition_SOURCES_MEMORY);
    names[i] = source.id;
  }

  const json_t* columns = json_object_get(json, "columns");
  if (!json_is_array(columns)) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "ReportDefinition '%s': Missing or invalid 'columns' array", Label(record));
    return fail(ReportDefinition_NO_COLUMNS);
  }
  const size_t columnCount = json_array_size(columns);
  if (columnCount == 0) return fail(ReportDefinition_EMPTY_COLUMNS);
  record->columns = new (std::nothrow) ReportColumn[columnCount]{};
  if (!record->columns) return fail(ReportDefinition_COLUMNS_MEMORY);
  record->columnCount = static_cast<int>(columnCount);
  for (size_t i = 0; i < columnCount; ++i) {
    const json_t* entry = json_array_get(columns, i);
    ReportColumn& column = record->columns[i];
    column.id = EngineSupport_CopyText(EngineSupport_Text(entry, "id"));
    column.label = EngineSupport_CopyText(EngineSupport_Text(entry, "label"));
    column.unit = EngineSupport_CopyText(EngineSupport_Text(entry, "unit"));
    const char* expression = EngineSupport_Text(entry, "expression");
    if (!expression || !expression[0]) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "'%s': Column[%i] missing expression", Label(record), static_cast<int>(i));
      return fail(ReportDefinition_BAD_COLUMN);
    }
    column.expression = MetricsExpression_Parse(expression, names.data(), record->sourceCount);
    if (!column.expression) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "'%s': Failed to parse column[%i] expression \"%s\"", Label(record),
                   static_cast<int>(i), expression);
      return fail(ReportDefinition_BAD_COLUMN);
    }
    column.expressionText = EngineSupport_CopyText(expression);
    if (!column.expressionText) return fail(ReportDefinition_BAD_COLUMN);
  }
  record->document = json;
  return ReportDefinition_LOADED;
}

int ReportDefinition_InitializePtr(json_t* json, ReportDefinition** out)
{
  return EngineSupport_InitializePtr(json, out, ReportDefinition_Initialize, ReportDefinition_MISSING);
}

void ReportDefinition_Work(ReportDefinition* record, uint64_t now, int* budget)
{
  if (!record || !record->enabled || !g_SystemTimeMS_IsSet) return;
  const uint64_t wall = SystemTimeMS(nullptr);
  const uint64_t running = CalendarInterval_AlignStart(record->interval, wall);
  if (!record->initialised) {
    const bool all = AcquireSources(record);
    if (!all) return;
    record->nextDue = CalendarInterval_NextBoundary(record->interval, running);
    record->cursor = record->startTime ? record->startTime : running;
    record->caughtUp = 0;
    record->nextRun = now;
    record->initialised = 1;
  }

  ReadTrigger(record, now, wall, running);
  if (wall >= record->nextDue + record->scheduleOffsetMs) {
    while (wall >= record->nextDue + record->scheduleOffsetMs) {
      const uint64_t next = CalendarInterval_NextBoundary(record->interval, record->nextDue);
      if (next <= record->nextDue) break;
      record->nextDue = next;
    }
    RestartSchedule(record, now, running);
  } else if (CalendarInterval_SetBack(record->interval, record->nextDue, wall)) {
    // Reckoned before the wall clock was set back: the running period is due next.
    record->nextDue = CalendarInterval_NextBoundary(record->interval, running);
    RestartSchedule(record, now, running);
  }
  if (now < record->nextRun) return;
  record->nextRun = now + ReportDefinition_RUN_MS;
  if (record->caughtUp && !record->generation.generating) {
    ReportDefinition_ReportProgress(record, wall);
    return;
  }

  bool more = false;
  if (record->generation.generating) {
    if (ReportDefinition_GenStep(record, budget) != 1)
      record->cursor = CalendarInterval_NextBoundary(record->interval, record->cursor);
    more = true;
  } else if (record->cursor <= running) {
    if (record->cursor < running && StoredClosed(record, record->cursor)) {
      record->cursor = CalendarInterval_NextBoundary(record->interval, record->cursor);
    } else if (ReportDefinition_GenBegin(record, record->cursor) != 0 ||
               ReportDefinition_GenStep(record, budget) != 1) {
      record->cursor = CalendarInterval_NextBoundary(record->interval, record->cursor);
    }
    more = true;
  }
  if (record->cursor > running && !record->generation.generating) record->caughtUp = 1;
  ReportDefinition_ReportProgress(record, wall);
  if (more && (!record->caughtUp || record->generation.generating)) record->nextRun = now;
}

int ReportDefinition_GenBegin(ReportDefinition* record, uint64_t reportPeriod)
{
  if (!record) return -1;
  ReportDefinition_GenAbort(record);
  ReportGeneration& g = record->generation;
  g.reportPeriod = reportPeriod;
  g.generatedAt = SystemTimeMS(nullptr);
  const size_t periods = static_cast<size_t>(record->periods);
  g.boundaries = new (std::nothrow) uint64_t[periods + 1];
  if (!g.boundaries) return -2;
  g.boundaries[periods] = CalendarInterval_NextBoundary(record->interval, reportPeriod);
  for (size_t k = periods; k > 0; --k)
    g.boundaries[k - 1] = g.boundaries[k] ? CalendarInterval_AlignStart(record->interval, g.boundaries[k] - 1) : 0;
  if (record->sourceCount > 0) {
    const size_t n = static_cast<size_t>(record->sourceCount);
    g.usedSources = new (std::nothrow) uint8_t[n]{};
    g.stats.items = new (std::nothrow) SourceStats[n]{};
    if (!g.usedSources || !g.stats.items) {
      ReportDefinition_GenAbort(record);
      return -3;
    }
    g.stats.count = record->sourceCount;
    for (int c = 0; c < record->columnCount; ++c)
      MetricsExpression_CollectSources(record->columns[c].expression, g.usedSources, record->sourceCount);
  }
  g.output = json_object();
  json_object_set_new(g.output, "id", json_string(record->id.text));
  json_object_set_new(g.output, "name", json_string(record->name ? record->name : ""));
  json_object_set_new(g.output, "generated", TimeJSON(g.generatedAt));
  if (record->startTime) {
    json_t* start = json_object_get(record->document, "startTime");
    json_object_set_new(g.output, "startTime",
                        start ? json_deep_copy(start) : json_integer(static_cast<json_int_t>(record->startTime)));
  }
  json_object_set_new(g.output, "interval", IntervalJSON(record->interval));
  json_object_set_new(g.output, "periods", json_integer(record->periods));
  json_t* columns = json_array();
  for (int c = 0; c < record->columnCount; ++c) {
    const ReportColumn& column = record->columns[c];
    json_t* entry = json_object();
    json_object_set_new(entry, "id", json_string(column.id ? column.id : ""));
    json_object_set_new(entry, "label", json_string(column.label ? column.label : ""));
    json_object_set_new(entry, "unit", json_string(column.unit ? column.unit : ""));
    json_array_append_new(columns, entry);
  }
  json_object_set_new(g.output, "columns", columns);
  g.rows = json_array();
  json_object_set_new(g.output, "rows", g.rows);
  g.generating = 1;
  g.rowIndex = 0;
  return 0;
}

int ReportDefinition_GenStep(ReportDefinition* record, int* budget)
{
  if (!record || !record->generation.generating) return -1;
  ReportGeneration& g = record->generation;
  while (g.rowIndex < record->periods) {
    const uint64_t rowStart = g.boundaries[g.rowIndex];
    const uint64_t rowEnd = g.boundaries[g.rowIndex + 1];
    if (record->startTime && rowStart < record->startTime) {
      ++g.rowIndex;
      continue;
    }
    if (budget && *budget <= 0) return 1;
    if (!g.aggregating) {
      if (g.stats.items) std::memset(g.stats.items, 0, sizeof(SourceStats) * static_cast<size_t>(g.stats.count));
      MetricsAggregate_CursorReset(&g.aggregate);
      g.aggregating = 1;
      g.rowStart = rowStart;
      g.rowEnd = rowEnd;
    }
    if (g.stats.items) {
      if (budget && *budget <= 0) return 1;
      std::array<TimeSeries*, ReportDefinition_STACK_SOURCES> onStack{};
      std::unique_ptr<TimeSeries*[]> onHeap;
      TimeSeries** series = onStack.data();
      if (record->sourceCount > ReportDefinition_STACK_SOURCES) {
        onHeap.reset(new (std::nothrow) TimeSeries*[static_cast<size_t>(record->sourceCount)]);
        series = onHeap.get();
      }
      if (series) {
        for (int i = 0; i < record->sourceCount; ++i)
          series[i] = record->sources[i].series;
        uint32_t reads = 0;
        const int result = MetricsAggregate_Step(&g.aggregate, series, record->sourceCount, g.rowStart,
                                                 std::min(g.rowEnd, g.generatedAt), g.generatedAt, 0,
                                                 budget ? static_cast<uint32_t>(*budget) : 0, &reads, &g.stats);
        if (budget) *budget = std::max(0, *budget - static_cast<int>(reads));
        if (result == MetricsAggregate_BUDGET) return 1;
      }
    }
    g.aggregating = 0;
    AppendRow(record);
    ++g.rowIndex;
  }
  const int written = ReportDefinition_GenWrite(record);
  ReportDefinition_GenAbort(record);
  return written;
}

int ReportDefinition_GenWrite(ReportDefinition* record)
{
  if (!record || !record->generation.output) return -1;
  ReportGeneration& g = record->generation;
  json_object_set_new(g.output, "state", json_string(g.incomplete ? "incomplete" : g.open ? "open" : "closed"));
  const std::string folder = OutputFolder(record->id.text);
  if (Folder_Create(folder.c_str()) < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ReportDefinition '%s': Failed to create output dir %s", Label(record), folder.c_str());
    return -4;
  }
  const std::string path = OutputPath(record, g.reportPeriod);
  std::unique_ptr<char, decltype(&std::free)> text(json_dumps(g.output, JSON_INDENT(2) | JSON_PRESERVE_ORDER),
                                                   &std::free);
  if (!text || File_WriteAtomicTmp(path.c_str(), text.get(), static_cast<int32_t>(std::strlen(text.get()))) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ReportDefinition '%s': Failed to write %s", Label(record), path.c_str());
    return -5;
  }
  record->lastGenerated = g.generatedAt;
  ReportDefinition_PublishLastGenerated(record);
  return 0;
}

void ReportDefinition_GenAbort(ReportDefinition* record)
{
  if (record) FreeGeneration(&record->generation);
}

void ReportDefinition_ReportProgress(ReportDefinition* record, uint64_t wall)
{
  if (!record) return;
  const uint64_t cursor = record->cursor;
  const uint64_t length = CalendarInterval_NextBoundary(record->interval, cursor) - cursor;
  if (record->caughtUp || length == 0 || cursor >= wall || wall - cursor <= 2 * length) {
    Progress_End(&record->progressId);
    record->progressBegin = 0;
    return;
  }
  if (!record->progressId) {
    char task[ReportDefinition_PROGRESS_TASK_MAX + 1];
    std::snprintf(task, sizeof(task), "Generating %s", Label(record));
    record->progressId = Progress_Begin(kProgressModule, task);
    record->progressBegin = cursor;
  }
  char label[ReportDefinition_LABEL_SIZE];
  CalendarInterval_Label(record->interval, cursor, label, sizeof(label));
  const ReportGeneration& g = record->generation;
  float current = 0;
  if (g.generating) {
    const float row = g.aggregating ? MetricsAggregate_CursorProgress(&g.aggregate, record->sourceCount, g.rowStart,
                                                                      std::min(g.rowEnd, g.generatedAt))
                                    : 0.0f;
    current = std::min(1.0f, (static_cast<float>(g.rowIndex) + row) / static_cast<float>(record->periods));
  }
  const uint64_t begin = record->progressBegin;
  const float total = begin == 0 || begin >= wall || begin > cursor
                          ? 0.0f
                          : static_cast<float>(static_cast<double>(cursor - begin) / static_cast<double>(wall - begin));
  Progress_Update(record->progressId, label, current, total);
}

int ReportDefinition_Save(ReportDefinition* record)
{
  if (!record || !record->document) return -1;
  const std::string path = std::string(ReportDefinition_FOLDER) + "/" + record->id.text + ".json";
  return EngineSupport_SaveDocument(kTag, path.c_str(), record->document) == 0 ? 0 : -3;
}

json_t* ReportDefinition_ToSummaryJSON(ReportDefinition* record)
{
  json_t* summary = json_object();
  if (!record) return summary;
  json_object_set_new(summary, "id", json_string(record->id.text));
  json_object_set_new(summary, "name", json_string(record->name ? record->name : ""));
  json_object_set_new(summary, "enabled", json_boolean(record->enabled));
  json_object_set_new(summary, "interval", IntervalJSON(record->interval));
  json_object_set_new(summary, "periods", json_integer(record->periods));
  json_object_set_new(summary, "lastGenerated", json_integer(static_cast<json_int_t>(record->lastGenerated)));
  return summary;
}

json_t* ReportDefinition_ToDetailsJSON(ReportDefinition* record)
{
  json_t* details = json_object();
  if (!record) return details;
  json_object_set_new(details, "definition", record->document ? json_deep_copy(record->document) : json_object());
  json_object_set_new(details, "lastGenerated", json_integer(static_cast<json_int_t>(record->lastGenerated)));
  char path[ReportDefinition_PATH_SIZE];
  if (ReportDefinition_LatestOutputPathForId(record->id.text, path, sizeof(path)) == 0)
    if (json_t* output = json_load_file(path, 0, nullptr)) json_object_set_new(details, "output", output);
  return details;
}

int ReportDefinition_LatestOutputPathForId(const char* idText, char* buffer, int size)
{
  if (!buffer || size <= 0) return ReportDefinition_LATEST_BAD_ARGUMENT;
  buffer[0] = '\0';
  // The text becomes a folder name: only an exact uuid text may ("../.." may not).
  if (!idText || !idText[0] || !uuid_Validate(idText)) return ReportDefinition_LATEST_BAD_ARGUMENT;
  const std::string folder = OutputFolder(idText);
  FolderIterator it{};
  if (Folder_Open(&it, folder.c_str()) != 0) return ReportDefinition_LATEST_NO_FOLDER;
  // An output named after a period that starts after now was written while the wall clock
  // ran ahead: it stays on disk but is not the newest.
  const std::string nowName = OutputName(SystemTimeMS(nullptr));
  std::string best;
  std::vector<std::string> scratch;  // left by writes cut before their rename
  for (; Folder_HasNext(&it); Folder_Next(&it)) {
    FolderItem item{};
    if (Folder_ReadItem(&it, &item) != 0 || item.isDirectory || !item.isRegularFile) continue;
    if (std::string_view(item.name).ends_with(".json.tmp")) scratch.push_back(item.fullPath);
    const size_t length = std::strlen(item.name);
    if (length > ReportDefinition_OUTPUT_NAME_MAX || length < 5 || std::strcmp(item.name + length - 5, ".json") != 0)
      continue;
    if (length == nowName.size() && std::strcmp(item.name, nowName.c_str()) > 0) continue;
    if (best.empty() || std::strcmp(item.name, best.c_str()) > 0) best = item.name;
  }
  Folder_Close(&it);
  for (const std::string& path : scratch)
    File_Remove(path.c_str());
  if (best.empty()) return ReportDefinition_LATEST_NONE;
  std::snprintf(buffer, static_cast<size_t>(size), "%s/%s", folder.c_str(), best.c_str());
  return ReportDefinition_LATEST_FOUND;
}

int ReportDefinition_DeleteOutput(ReportDefinition* record)
{
  if (!record) return -1;
  const std::string folder = OutputFolder(record->id.text);
  if (Folder_Exists(folder.c_str())) Folder_Remove(folder.c_str());
  return 0;
}

void ReportDefinition_PublishLastGenerated(ReportDefinition* record)
{
  if (!record || !record->lastGeneratedPoint || !record->lastGenerated) return;
  ComValue value{};
  value.type = ComValue_Type_UI64;
  value.length = 8;
  std::memcpy(value.data, &record->lastGenerated, sizeof(record->lastGenerated));
  VirtualPoint_SetValue(record->lastGeneratedPoint, &value);
}

int ReportDefinition_Generate(ReportDefinition* record)
{
  if (!record) return -1;
  const uint64_t running = CalendarInterval_AlignStart(record->interval, SystemTimeMS(nullptr));
  AcquireSources(record);
  const int begun = ReportDefinition_GenBegin(record, running);
  if (begun != 0) return begun;
  return ReportDefinition_GenStep(record, nullptr);
}

void ReportDefinition_Invalidate(ReportDefinition* record)
{
  if (!record) return;
  ReportDefinition_GenAbort(record);
  record->initialised = 0;
  record->nextDue = 0;
  record->cursor = 0;
  record->caughtUp = 0;
  record->nextRun = 0;
}

void ReportDefinition_Dispose(ReportDefinition* record)
{
  if (!record) return;
  FreeRecord(record);
  json_decref(record->document);
  *record = ReportDefinition{};
}

void ReportDefinition_DisposePtr(ReportDefinition** record)
{
  EngineSupport_DisposePtr(record, ReportDefinition_Dispose);
}

void ReportDefinition_TriggerPointName(const ReportDefinition* record, char* buffer, int size)
{
  EngineSupport_PointName(buffer, size, ReportDefinition_TRIGGER_POINT_FORMAT, record ? Label(record) : nullptr);
}

void ReportDefinition_LastGeneratedPointName(const ReportDefinition* record, char* buffer, int size)
{
  EngineSupport_PointName(buffer, size, ReportDefinition_LAST_GENERATED_POINT_FORMAT, record ? Label(record) : nullptr);
}
