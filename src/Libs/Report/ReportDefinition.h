// ReportDefinition: one report, a table with one row per period (a month, say) and one
// column per expression over recorded series. For every period from its start time (or
// only the running one) it writes an output file holding the rows of the `periods` periods
// that end with that period, when it starts, when a period ends and when its trigger is
// set; outputs whose stored state is "closed" are not produced again. Rows are aggregated
// under the engine's read budget, resuming where they stopped.
//
// Stored form: "reports/<id>.json" (unknown keys are kept):
//   "id"                uuid text, required
//   "name"              text, "(unnamed)"; names the points
//   "enabled"           boolean (a number above 0 is true), true
//   "interval"          ms, or "daily", "weekly", "monthly", "yearly"; "monthly"
//   "periods"           rows per output, 12 (below 1: 1; above 1000: 1000)
//   "startTime"         local "YYYY-MM-DD[ HH:MM[:SS]]" or ms; aligned and written back
//   "scheduleOffsetMs"  a period counts as ended this long after its end; 0
//   "sources"           [{"id": name in the expressions, "ts": series uuid text}], at least one
//   "columns"           [{"id", "label", "unit", "expression"}], at least one
//
// Outputs: "reports/output/<id>/<period start as YYYY-MM-DD_HH-MM-SS>.json", written
// atomically: {"id", "name", "generated", "startTime" (when set), "interval", "periods",
// "columns": [{"id", "label", "unit"}], "rows": [{"period": {"start", "end"}, "state",
// "values"}], "state"}. A row is "open" while the output was made before its end, else
// "incomplete" when a used source has no series or gaps, else "closed"; the output's state
// is "incomplete" when some row is, else "open" when some row is, else "closed".
#pragma once

#include <jansson.h>

#include <cstdint>
#include <string>

#include "Libs/CalendarInterval/CalendarInterval.h"
#include "Libs/Metrics/MetricsAggregate.h"
#include "Libs/Metrics/MetricsExpression.h"
#include "Libs/uuid.h"

struct TimeSeries;
struct VirtualPoint;

inline constexpr const char* ReportDefinition_FOLDER = "reports";
inline constexpr const char* ReportDefinition_OUTPUT_FOLDER = "reports/output";
inline constexpr const char* ReportDefinition_TRIGGER_POINT_FORMAT = "reports/%s/trigger";
inline constexpr const char* ReportDefinition_LAST_GENERATED_POINT_FORMAT = "reports/%s/lastGenerated";
inline constexpr const char* ReportDefinition_DEFAULT_NAME = "(unnamed)";
inline constexpr int ReportDefinition_DEFAULT_PERIODS = 12;
inline constexpr int ReportDefinition_MAX_PERIODS = 1000;
// The work runs at most this often unless it asked to continue.
inline constexpr uint64_t ReportDefinition_RUN_MS = 1000;
inline constexpr uint64_t ReportDefinition_TRIGGER_LOCKOUT_MS = 1000;
// Output file names considered by ReportDefinition_LatestOutputPathForId.
inline constexpr int ReportDefinition_OUTPUT_NAME_MAX = 127;
inline constexpr int ReportDefinition_STACK_SOURCES = 8;
inline constexpr int ReportDefinition_PROGRESS_TASK_MAX = 47;
inline constexpr int ReportDefinition_LABEL_SIZE = 48;
inline constexpr int ReportDefinition_POINT_NAME_SIZE = 192;
inline constexpr int ReportDefinition_PATH_SIZE = 256;

// ReportDefinition_Initialize.
enum ReportDefinition_LoadResult : int {
  ReportDefinition_LOADED = 0,
  ReportDefinition_MISSING = -1,
  ReportDefinition_NO_ID = -2,
  ReportDefinition_BAD_ID = -3,
  ReportDefinition_BAD_INTERVAL = -4,
  ReportDefinition_ZERO_INTERVAL = -5,
  ReportDefinition_NO_SOURCES = -6,
  ReportDefinition_EMPTY_SOURCES = -7,
  ReportDefinition_SOURCES_MEMORY = -8,
  ReportDefinition_NO_COLUMNS = -9,
  ReportDefinition_EMPTY_COLUMNS = -10,
  ReportDefinition_COLUMNS_MEMORY = -11,
  ReportDefinition_BAD_COLUMN = -12,  // an expression missing or not parsing (or no memory)
};

// ReportDefinition_LatestOutputPathForId.
enum ReportDefinition_LatestResult : int {
  ReportDefinition_LATEST_FOUND = 0,
  ReportDefinition_LATEST_BAD_ARGUMENT = -1,  // no buffer, or an id that is not a 36-character uuid text
  ReportDefinition_LATEST_NO_FOLDER = -3,
  ReportDefinition_LATEST_NONE = -4,
};

struct ReportSource {
  char* id;
  char* ts;
  TimeSeries* series;  // held as a reader
};

struct ReportColumn {
  char* id;
  char* label;
  char* unit;
  char* expressionText;
  MetricsExpressionNode* expression;
};

// The output in production; cleared between outputs.
struct ReportGeneration {
  uint8_t generating;
  uint64_t reportPeriod;
  uint64_t generatedAt;  // wall ms
  uint64_t* boundaries;  // periods + 1
  uint8_t* usedSources;  // one per source
  json_t* output;
  json_t* rows;  // borrowed from output
  SourceStatsSet stats;
  MetricsAggregate aggregate;
  uint8_t aggregating;
  uint64_t rowStart;
  uint64_t rowEnd;
  int32_t rowIndex;
  uint8_t incomplete;
  uint8_t open;
};

struct ReportDefinition {
  uuid id;
  char* name;
  uint8_t enabled;
  CalendarInterval interval;
  int periods;
  uint64_t startTime;  // 0 none
  uint64_t scheduleOffsetMs;
  ReportSource* sources;
  int sourceCount;
  ReportColumn* columns;
  int columnCount;
  uint8_t initialised;
  uint64_t nextDue;  // wall ms
  uint64_t cursor;   // wall ms
  uint8_t caughtUp;
  uint64_t nextRun;  // task clock
  uint64_t lastGenerated;
  VirtualPoint* triggerPoint;  // set by the engine
  VirtualPoint* lastGeneratedPoint;
  uint8_t triggerLast;
  uint8_t triggerSeen;
  uint64_t lastTriggerTime;
  ReportGeneration generation;
  uint32_t progressId;
  uint64_t progressBegin;
  json_t* document;  // owned
  std::string file;  // the file it was loaded from when that is not named after its id; else empty
};

// Reads the JSON (see the stored form); a ReportDefinition_LoadResult. On success the
// record owns the JSON; on failure the caller keeps it.
int ReportDefinition_Initialize(ReportDefinition* record, json_t* json);
int ReportDefinition_InitializePtr(json_t* json, ReportDefinition** out);
// One turn with the task clock's now and the remaining series reads (none: no limit).
void ReportDefinition_Work(ReportDefinition* record, uint64_t now, int* budget);
// Writes "reports/<id>.json": 0; -1 no record or JSON; -3 the write failed (logged).
int ReportDefinition_Save(ReportDefinition* record);
json_t* ReportDefinition_ToSummaryJSON(ReportDefinition* record);
json_t* ReportDefinition_ToDetailsJSON(ReportDefinition* record);
// The newest output file of the report whose id text is given; see
// ReportDefinition_LatestResult. The text names a folder only when it is a uuid text.
int ReportDefinition_LatestOutputPathForId(const char* idText, char* buffer, int size);
// Removes "reports/output/<id>" with its content: 0; -1 no record.
int ReportDefinition_DeleteOutput(ReportDefinition* record);
void ReportDefinition_PublishLastGenerated(ReportDefinition* record);
// The running period's output at once, without a budget: GenWrite's result or a negative code.
int ReportDefinition_Generate(ReportDefinition* record);
// Drops the output in production and the schedule; the next work starts afresh.
void ReportDefinition_Invalidate(ReportDefinition* record);
void ReportDefinition_Dispose(ReportDefinition* record);
void ReportDefinition_DisposePtr(ReportDefinition** record);
void ReportDefinition_TriggerPointName(const ReportDefinition* record, char* buffer, int size);
void ReportDefinition_LastGeneratedPointName(const ReportDefinition* record, char* buffer, int size);

// Production steps: begin an output (0; -1 no record; -2 / -3 no memory), produce rows
// under the budget (1 more to do, else GenWrite's result), write it (0; -4 folder not made;
// -5 file not written), drop it unwritten.
int ReportDefinition_GenBegin(ReportDefinition* record, uint64_t reportPeriod);
int ReportDefinition_GenStep(ReportDefinition* record, int* budget);
int ReportDefinition_GenWrite(ReportDefinition* record);
void ReportDefinition_GenAbort(ReportDefinition* record);
void ReportDefinition_ReportProgress(ReportDefinition* record, uint64_t wall);
