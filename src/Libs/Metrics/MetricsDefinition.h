// MetricsDefinition: one metric, a time series derived from the series of its sources. For
// every slot of its interval it aggregates the sources (MetricsAggregate), evaluates its
// expression (MetricsExpression) and stores the value at the slot's start in its output
// series, catching up from its start time under a read budget. A call finishes slots until
// its budget is spent, writes their values with one sync and then marks them stored block by
// block in slot order, so the stored slots always end at a slot boundary that a restart goes
// on from. The running slot's partial value goes to the live point; the trigger point
// recomputes the whole history.
//
// Stored form: the JSON object "metrics/<id>.json", written with an indent of 2 through a
// scratch file (unknown keys are kept):
//   "id"                    uuid text, required; also the file name
//   "name"                  text, "(unnamed)"; names the points
//   "enabled"               boolean (a number above 0 is true), true
//   "interval"              ms, or "daily", "weekly", "monthly", "yearly"; 900000
//   "pollInterval"          ms, 60000 (0 also means 60000)
//   "startTime"             local "YYYY-MM-DD[ HH:MM[:SS]]" or ms; none. Aligned to the slot
//                           grid on load and written back ("%Y-%m-%d" at local midnight)
//   "maxLatenessIntervals"  a slot waits for missing data this many largest source
//                           intervals after its end; 0
//   "scheduleOffsetMs"      a slot is computed only this long after its end; 0
//   "sources"               [{"id": name in the expression, "source": series uuid text or
//                           "<device uuid>.<point name>" of a logging point}], at least one
//   "expression"            text, required
//   "output"                {"unit": up to 8 characters, "type": "FLOAT", "DOUBLE", "INT8" ..
//                           "INT64", "UINT8" .. "UINT64" or "BOOL" (others: FLOAT)}
//
// The output series is TS/<uuid_GenerateHash("metric:<id>")>.ts: the fixed interval, or one
// hour for calendar kinds, of the output type. Its meta names the metric and holds the
// expression. Values reach integer and BOOL outputs as ComValue_SetFloat converts them.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/Metrics/MetricsAggregate.h"
#include "Libs/Metrics/MetricsExpression.h"
#include "Libs/uuid.h"

struct TimeSeries;
struct VirtualPoint;

inline constexpr const char* MetricsDefinition_FOLDER = "metrics";
inline constexpr const char* MetricsDefinition_FILE_FORMAT = "metrics/%s.json";
inline constexpr const char* MetricsDefinition_OUTPUT_NAME_FORMAT = "metric:%s";
inline constexpr const char* MetricsDefinition_LIVE_POINT_FORMAT = "metrics/%s/live";
inline constexpr const char* MetricsDefinition_TRIGGER_POINT_FORMAT = "metrics/%s/trigger";
inline constexpr const char* MetricsDefinition_DEFAULT_NAME = "(unnamed)";
inline constexpr uint64_t MetricsDefinition_DEFAULT_INTERVAL_MS = 900000;
inline constexpr uint64_t MetricsDefinition_DEFAULT_POLL_MS = 60000;
// Series interval of the calendar kinds.
inline constexpr uint64_t MetricsDefinition_CALENDAR_SERIES_MS = 3600000;
// Triggers accepted closer together than this are ignored.
inline constexpr uint64_t MetricsDefinition_TRIGGER_LOCKOUT_MS = 1000;
inline constexpr int MetricsDefinition_UNIT_MAX = 8;
// Slots one call finishes at most: their values are synced together.
inline constexpr int MetricsDefinition_PASS_SLOTS = 512;
// Sources whose series go on the stack when a slot is aggregated; more are allocated.
inline constexpr int MetricsDefinition_STACK_SOURCES = 8;
// Progress texts: the task ("Calculating " and the name) and the current item.
inline constexpr int MetricsDefinition_PROGRESS_TASK_MAX = 47;
inline constexpr int MetricsDefinition_LABEL_SIZE = 48;
inline constexpr int MetricsDefinition_POINT_NAME_SIZE = 192;

// MetricsDefinition_Initialize.
enum MetricsDefinition_LoadResult : int {
  MetricsDefinition_LOADED = 0,
  MetricsDefinition_MISSING = -1,       // no record or JSON (InitializePtr: also no memory for the record)
  MetricsDefinition_NO_ID = -2,         // "id" missing or not a string
  MetricsDefinition_BAD_ID = -3,        // "id" is not a uuid
  MetricsDefinition_BAD_INTERVAL = -4,  // "interval" unreadable, or a fixed interval of 0
  MetricsDefinition_NO_SOURCES = -5,    // "sources" missing or not an array
  MetricsDefinition_EMPTY_SOURCES = -6,
  MetricsDefinition_NO_MEMORY = -7,
  MetricsDefinition_NO_EXPRESSION = -8,
  MetricsDefinition_BAD_EXPRESSION = -9,
};

// MetricsDefinition_AggregateStep, besides the results of MetricsAggregate_Step.
enum MetricsDefinition_StepResult : int {
  MetricsDefinition_STEP_NO_SET = -1,        // the stats set has no array
  MetricsDefinition_STEP_NO_SERIES = -10,    // a source has no series
  MetricsDefinition_STEP_NO_INTERVAL = -11,  // a source series has interval 0
  MetricsDefinition_STEP_NO_MEMORY = -12,
};

struct MetricSource {
  char* id;            // the name the expression uses
  char* source;        // series uuid text or point address
  char* seriesId;      // uuid text of the acquired series
  TimeSeries* series;  // held as a reader
};

// One slot being aggregated, with the values fixed when it began.
struct MetricsSlotWork {
  MetricsAggregate cursor;
  SourceStatsSet stats;
  uint8_t inProgress;
  uint64_t slotStart;
  uint64_t slotEnd;
  uint64_t now;  // wall ms
};

struct MetricsDefinition {
  uuid id;
  char* name;
  uint8_t enabled;
  CalendarInterval interval;
  uint64_t pollInterval;
  uint64_t nextPoll;   // task clock
  uint64_t startTime;  // aligned; 0 none
  uint64_t maxLatenessIntervals;
  uint64_t scheduleOffsetMs;
  MetricSource* sources;
  int sourceCount;
  MetricsExpressionNode* expression;
  char* expressionText;
  TimeSeries* output;  // held as the writer while outputHeld
  uuid outputId;
  uint8_t outputHeld;
  uint8_t outputType;  // ComValue type
  char unit[MetricsDefinition_UNIT_MAX + 1];
  uint64_t nextSlot;  // start of the next slot to compute
  uint8_t initialised;
  VirtualPoint* livePoint;  // set by the engine
  VirtualPoint* triggerPoint;
  float value;
  uint8_t valueValid;
  uint8_t triggerSeen;
  uint8_t triggerLast;
  uint64_t lastTriggerTime;  // wall ms
  uint8_t recompute;
  MetricsSlotWork slot;
  MetricsSlotWork live;
  uint32_t progressId;
  uint64_t progressBegin;
  // Slots this call finished with a value and those values, stored at its end (kept for reuse).
  std::vector<uint64_t> writtenSlots;
  std::vector<float> writtenValues;
  json_t* document;  // the file's object, owned
  std::string file;  // the file it was loaded from when that is not named after its id; else empty
};

// Reads the JSON (see the stored form); a MetricsDefinition_LoadResult. The start time is
// aligned and written back into the JSON. On success the record owns the JSON; on failure
// the caller keeps it and nothing else is held.
int MetricsDefinition_Initialize(MetricsDefinition* record, json_t* json);
int MetricsDefinition_InitializePtr(json_t* json, MetricsDefinition** out);
// One turn with the task clock's now and the remaining series reads (none: no limit): the
// trigger, the poll, acquiring sources and output, the slots the budget allows (at most
// MetricsDefinition_PASS_SLOTS), progress, the live value. Asks for the next pass
// (nextPoll = now) while work is left.
void MetricsDefinition_Work(MetricsDefinition* record, uint64_t now, int* budget);
// Writes "metrics/<id>.json": 0; -1 no record or JSON; -2 the write failed (logged).
int MetricsDefinition_Save(MetricsDefinition* record);
// {"id", "name", "enabled", "interval"} and, with an output series, "lastValue", "lastTime".
json_t* MetricsDefinition_ToSummaryJSON(MetricsDefinition* record);
// {"definition"} and, with an output series and historyCount > 0, "history" newest first.
json_t* MetricsDefinition_ToDetailsJSON(MetricsDefinition* record, int historyCount);
// Sets the live point to DOUBLE(value) when both exist.
void MetricsDefinition_PublishValue(MetricsDefinition* record);
void MetricsDefinition_Sync(MetricsDefinition* record);
// Deletes the output series' files and gives up the writer hold: TimeSeries_Delete's result,
// or -1 when the series cannot be opened. A series not held yet is opened for it.
int MetricsDefinition_DeleteOutput(MetricsDefinition* record);
// Flushes and lets go of the output, the sources and the expression, ends the progress entry
// and forgets (never destroys) the points; the JSON is released.
void MetricsDefinition_Dispose(MetricsDefinition* record);
void MetricsDefinition_DisposePtr(MetricsDefinition** record);
uint64_t MetricsDefinition_NextSlotBoundary(const MetricsDefinition* record, uint64_t t);
uint64_t MetricsDefinition_AlignSlotStart(const MetricsDefinition* record, uint64_t t);
// The point names into the buffer ("" without a record): named after the metric, or its id
// text when the name is empty.
void MetricsDefinition_LivePointName(const MetricsDefinition* record, char* buffer, int size);
void MetricsDefinition_TriggerPointName(const MetricsDefinition* record, char* buffer, int size);
// Aggregates the slot over the sources' series with the remaining budget (none: no limit),
// lowered by the reads made: a MetricsDefinition_StepResult, 1 when the budget is already 0,
// else MetricsAggregate_Step's result.
int MetricsDefinition_AggregateStep(MetricsDefinition* record, MetricsAggregate* cursor, uint64_t slotStart,
                                    uint64_t slotEnd, uint64_t now, int* budget, SourceStatsSet* stats);
// One zeroed entry per source (kept when the length matches): 0; -1 no sources; -2 no memory.
int MetricsDefinition_EnsureSlotBuffer(MetricsDefinition* record, SourceStatsSet* stats);
