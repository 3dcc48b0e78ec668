// MetricsAggregate: the statistics of one time slot over the series of several sources:
// first, last, min, max, sum, count and mean of the stored values, the series slots the
// slot spans, and the increase of a meter across the slot (delta), found by interpolating
// the meter at the slot's end and start.
//
// The work is resumable: every series read counts against the caller's budget (a value the
// scan finds at the slot's start is the meter there, not read again), all progress lives in
// the caller's cursor, and a call whose budget runs out returns 1 to be called again
// with the same cursor, series, bounds, now and delay. Values are read as f32
// (ComValue_ToFloat); nothing is allocated.
#pragma once

#include <cstdint>

struct TimeSeries;

// MetricsAggregate_Step and MetricsAggregate_InterpStep.
enum MetricsAggregate_Result : int {
  MetricsAggregate_DONE = 0,      // the results are complete
  MetricsAggregate_BUDGET = 1,    // the budget is used up; call again
  MetricsAggregate_NOT_DUE = 4,   // now < slot end + delay; nothing done
  MetricsAggregate_MISSING = -1,  // no cursor, no results or their array, or fewer results than sources
};

// The phases of one source's work.
enum MetricsAggregate_Phase : uint8_t {
  MetricsAggregate_SCAN = 0,
  MetricsAggregate_INTERP_END = 1,
  MetricsAggregate_INTERP_START = 2,
  MetricsAggregate_FINISH = 3,
};

// The phases of a meter interpolation.
enum MeterInterpolation_Phase : uint8_t {
  MeterInterpolation_BACKWARD = 0,
  MeterInterpolation_FORWARD = 1,
  MeterInterpolation_DONE = 2,
};

// Running minimum and maximum start at the largest finite f32 and its negative.
inline constexpr float MetricsAggregate_FLOAT_MAX = 3.4028235e38f;

// The statistics of one source for one slot.
struct SourceStats {
  float delta;  // meter at the slot end minus meter at the slot start
  float last;
  float first;
  float avg;  // sum / count
  float min;
  float max;
  float sum;
  int32_t count;     // stored values read in the slot
  int32_t expected;  // series slots the slot spans
  uint8_t deltaValid;
  uint8_t hasValues;  // first, last, avg, min and max are set
  uint8_t hasGaps;    // count < expected
};

// The caller's results, one entry per source in source order.
struct SourceStatsSet {
  SourceStats* items;
  int count;
};

// The cursor of one interpolation of a meter at a target time.
struct MeterInterpolation {
  uint8_t phase;  // MeterInterpolation_Phase
  uint64_t target;
  uint8_t beforeFound;
  uint64_t beforeTime;  // while searching backwards: where the walk goes on
  float beforeValue;
  uint8_t afterFound;
  uint64_t afterTime;  // while searching forwards: the next time to read
  float afterValue;
  uint8_t resultValid;
  float result;
};

// The cursor of one slot over all sources; all zero means not started.
struct MetricsAggregate {
  uint8_t started;
  int32_t sourceIndex;
  uint8_t phase;  // MetricsAggregate_Phase
  uint64_t scanTime;
  uint64_t seriesInterval;
  uint8_t firstSeen;
  float first, last, min, max, sum;
  int32_t count;
  MeterInterpolation interpolation;
  uint8_t endValid;
  float endValue;
  uint8_t startValid;
  float startValue;
};

// Zeroes the cursor so that the next Step starts the slot afresh.
void MetricsAggregate_CursorReset(MetricsAggregate* cursor);
// Works on the slot [slotStart, slotEnd) for every source (a null series or one of interval 0
// gives an all-zero entry) with at most `budget` reads (0: no limit); *reads (may be null)
// gets the reads of this call. A MetricsAggregate_Result. The results may be read only after
// 0; the first call clears them.
int MetricsAggregate_Step(MetricsAggregate* cursor, TimeSeries* const* series, int sourceCount, uint64_t slotStart,
                          uint64_t slotEnd, uint64_t now, uint64_t delay, uint32_t budget, uint32_t* reads,
                          SourceStatsSet* results);
// Step on a fresh cursor without a budget.
int MetricsAggregate_Slot(TimeSeries* const* series, int sourceCount, uint64_t slotStart, uint64_t slotEnd,
                          uint64_t now, uint64_t delay, SourceStatsSet* results);
// How far the slot has got, from 0 to 1.
float MetricsAggregate_CursorProgress(const MetricsAggregate* cursor, int sourceCount, uint64_t slotStart,
                                      uint64_t slotEnd);
// Interpolates the meter at the cursor's target: the latest stored value at or before it
// (walking back), the first one at or after it up to now (walking forward), and the value
// on the straight line between them; only a value before the target is no result, only one
// after it is the result. A value stored at the target (up to now) ends both walks. Reads
// count into *reads against the budget (0: no limit).
// MetricsAggregate_DONE (resultValid says whether there is a value) or MetricsAggregate_BUDGET.
int MetricsAggregate_InterpStep(TimeSeries* series, uint64_t now, uint64_t seriesInterval,
                                MeterInterpolation* interpolation, uint32_t budget, uint32_t* reads);
// One interpolation at the target without a budget: true with the value, false when the
// interval is 0 or no value results.
bool MetricsAggregate_InterpolateMeter(TimeSeries* series, uint64_t target, uint64_t now, uint64_t seriesInterval,
                                       float* out);
