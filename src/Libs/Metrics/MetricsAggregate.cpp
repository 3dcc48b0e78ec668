#include "Libs/Metrics/MetricsAggregate.h"

#include <cstring>

#include "Libs/Communication/ComValue.h"
#include "Libs/TimeSeries/TimeSeries.h"

namespace {

bool BudgetUsed(uint32_t budget, uint32_t reads) { return budget != 0 && reads >= budget; }

void AimInterpolation(MeterInterpolation* interpolation, uint64_t target)
{
  *interpolation = MeterInterpolation{};
  interpolation->target = target;
  interpolation->beforeTime = target;
  interpolation->afterTime = target;
}

uint64_t IntervalOf(const TimeSeries* series) { return series ? series->interval : 0; }

// The per-source state of the cursor's current source.
void PrepareSource(MetricsAggregate* cursor, TimeSeries* const* series, uint64_t slotStart)
{
  cursor->phase = MetricsAggregate_SCAN;
  cursor->scanTime = slotStart;
  cursor->seriesInterval = IntervalOf(series[cursor->sourceIndex]);
  cursor->firstSeen = 0;
  cursor->first = cursor->last = cursor->sum = 0;
  cursor->min = MetricsAggregate_FLOAT_MAX;
  cursor->max = -MetricsAggregate_FLOAT_MAX;
  cursor->count = 0;
  cursor->endValid = cursor->startValid = 0;
  cursor->endValue = cursor->startValue = 0;
}

void FinishSource(const MetricsAggregate* cursor, uint64_t slotStart, uint64_t slotEnd, SourceStats* stats)
{
  if (cursor->count > 0) {
    stats->hasValues = 1;
    stats->first = cursor->first;
    stats->last = cursor->last;
    stats->min = cursor->min;
    stats->max = cursor->max;
    stats->sum = cursor->sum;
    stats->count = cursor->count;
    stats->avg = cursor->sum / static_cast<float>(cursor->count);
  }
  stats->expected = slotStart < slotEnd ? static_cast<int32_t>((slotEnd - slotStart) / cursor->seriesInterval) : 0;
  stats->hasGaps = stats->count < stats->expected ? 1 : 0;
  if (cursor->endValid && cursor->startValid) {
    stats->delta = cursor->endValue - cursor->startValue;
    stats->deltaValid = 1;
  }
}

}  // namespace

void MetricsAggregate_CursorReset(MetricsAggregate* cursor)
{
  if (cursor) *cursor = MetricsAggregate{};
}

int MetricsAggregate_InterpStep(TimeSeries* series, uint64_t now, uint64_t seriesInterval,
                                MeterInterpolation* interpolation, uint32_t budget, uint32_t* reads)
{
  if (!interpolation) return MetricsAggregate_DONE;
  uint32_t ownReads = 0;
  uint32_t& consumed = reads ? *reads : ownReads;
  MeterInterpolation& m = *interpolation;
  // Without a series or a grid nothing can be read (and a forward walk would not move).
  if (!series || seriesInterval == 0) m.phase = MeterInterpolation_DONE;
  while (m.phase != MeterInterpolation_DONE) {
    if (BudgetUsed(budget, consumed)) return MetricsAggregate_BUDGET;
    ComValue value;  // filled by a read that finds one
    if (m.phase == MeterInterpolation_BACKWARD) {
      uint64_t t = m.beforeTime;
      uint32_t steps = 0;
      const int got = TimeSeries_GetValueBudgeted(series, &t, &value, TimeSeries_MODE_LATEST,
                                                  budget != 0 ? budget - consumed : 0, &steps);
      consumed += steps;
      if (got == TimeSeries_GET_BUDGET) {
        m.beforeTime = t;
        return MetricsAggregate_BUDGET;
      }
      m.beforeFound = got == TimeSeries_GET_FOUND ? 1 : 0;
      if (m.beforeFound) {
        m.beforeTime = t;
        m.beforeValue = ComValue_ToFloat(&value);
      }
      // A value stored at the target itself is also the first one at or after it: the
      // forward walk would read the same slot again.
      if (m.beforeFound && m.beforeTime == m.target && m.target <= now) {
        m.afterFound = 1;
        m.afterTime = m.target;
        m.afterValue = m.beforeValue;
        m.phase = MeterInterpolation_DONE;
        continue;
      }
      // The forward walk starts at the first grid slot at or after the target.
      const uint64_t start = series->start;
      m.afterTime =
          start < m.target ? start + (m.target - start + seriesInterval - 1) / seriesInterval * seriesInterval : start;
      m.phase = MeterInterpolation_FORWARD;
      continue;
    }
    if (m.afterTime > now) {
      m.afterFound = 0;
      m.phase = MeterInterpolation_DONE;
      continue;
    }
    uint64_t t = m.afterTime;
    ++consumed;
    if (TimeSeries_GetValue(series, &t, &value, TimeSeries_MODE_EXACT) != TimeSeries_GET_FOUND) {
      m.afterTime += seriesInterval;
      continue;
    }
    m.afterFound = 1;
    m.afterTime = t;
    m.afterValue = ComValue_ToFloat(&value);
    m.phase = MeterInterpolation_DONE;
  }

  m.resultValid = m.afterFound;
  if (!m.afterFound) return MetricsAggregate_DONE;
  if (!m.beforeFound) {
    m.result = m.afterValue;
  } else if (m.beforeTime < m.afterTime) {
    const double share = static_cast<double>(m.target - m.beforeTime) / static_cast<double>(m.afterTime - m.beforeTime);
    m.result = static_cast<float>(static_cast<double>(m.beforeValue) +
                                  (static_cast<double>(m.afterValue) - static_cast<double>(m.beforeValue)) * share);
  } else {
    m.result = m.beforeValue;
  }
  return MetricsAggregate_DONE;
}

int MetricsAggregate_Step(MetricsAggregate* cursor, TimeSeries* const* series, int sourceCount, uint64_t slotStart,
                          uint64_t slotEnd, uint64_t now, uint64_t delay, uint32_t budget, uint32_t* reads,
                          SourceStatsSet* results)
{
  uint32_t consumed = 0;
  if (reads) *reads = 0;
  if (!cursor || !results || !results->items || (sourceCount > 0 && (!series || results->count < sourceCount)))
    return MetricsAggregate_MISSING;
  if (now < slotEnd + delay) return MetricsAggregate_NOT_DUE;
  if (!cursor->started) {
    std::memset(results->items, 0, sizeof(SourceStats) * static_cast<size_t>(results->count));
    cursor->started = 1;
    cursor->sourceIndex = 0;
    if (sourceCount <= 0) return MetricsAggregate_DONE;
    PrepareSource(cursor, series, slotStart);
  }

  auto suspend = [&] {
    if (reads) *reads = consumed;
    return MetricsAggregate_BUDGET;
  };
  while (cursor->sourceIndex < sourceCount) {
    TimeSeries* source = series[cursor->sourceIndex];
    if (source && cursor->seriesInterval != 0) {
      if (cursor->phase == MetricsAggregate_SCAN) {
        while (cursor->scanTime < slotEnd) {
          if (BudgetUsed(budget, consumed)) return suspend();
          uint64_t t = cursor->scanTime;
          ComValue value;  // filled by a read that finds one
          ++consumed;
          if (TimeSeries_GetValue(source, &t, &value, TimeSeries_MODE_EXACT) == TimeSeries_GET_FOUND) {
            const float v = ComValue_ToFloat(&value);
            // A value stored at the slot's start is the meter there: its interpolation
            // would read that slot again.
            if (t == slotStart) {
              cursor->startValid = 1;
              cursor->startValue = v;
            }
            if (!cursor->firstSeen) {
              cursor->first = v;
              cursor->firstSeen = 1;
            }
            cursor->last = v;
            if (v < cursor->min) cursor->min = v;
            if (v > cursor->max) cursor->max = v;
            cursor->sum += v;
            cursor->count += 1;
          }
          cursor->scanTime += cursor->seriesInterval;
        }
        cursor->phase = MetricsAggregate_INTERP_END;
        AimInterpolation(&cursor->interpolation, slotEnd);
      }
      if (cursor->phase == MetricsAggregate_INTERP_END) {
        if (MetricsAggregate_InterpStep(source, now, cursor->seriesInterval, &cursor->interpolation, budget,
                                        &consumed) == MetricsAggregate_BUDGET)
          return suspend();
        cursor->endValid = cursor->interpolation.resultValid;
        cursor->endValue = cursor->interpolation.result;
        // Without a meter at the end no delta can result: the start is not looked for.
        if (cursor->endValid && cursor->startValid) {
          cursor->phase = MetricsAggregate_FINISH;
        } else if (cursor->endValid) {
          cursor->phase = MetricsAggregate_INTERP_START;
          AimInterpolation(&cursor->interpolation, slotStart);
        } else {
          cursor->phase = MetricsAggregate_FINISH;
        }
      }
      if (cursor->phase == MetricsAggregate_INTERP_START) {
        if (MetricsAggregate_InterpStep(source, now, cursor->seriesInterval, &cursor->interpolation, budget,
                                        &consumed) == MetricsAggregate_BUDGET)
          return suspend();
        cursor->startValid = cursor->interpolation.resultValid;
        cursor->startValue = cursor->interpolation.result;
        cursor->phase = MetricsAggregate_FINISH;
      }
      FinishSource(cursor, slotStart, slotEnd, &results->items[cursor->sourceIndex]);
    }
    cursor->sourceIndex += 1;
    if (cursor->sourceIndex < sourceCount) PrepareSource(cursor, series, slotStart);
  }
  if (reads) *reads = consumed;
  return MetricsAggregate_DONE;
}

int MetricsAggregate_Slot(TimeSeries* const* series, int sourceCount, uint64_t slotStart, uint64_t slotEnd,
                          uint64_t now, uint64_t delay, SourceStatsSet* results)
{
  MetricsAggregate cursor{};
  return MetricsAggregate_Step(&cursor, series, sourceCount, slotStart, slotEnd, now, delay, 0, nullptr, results);
}

float MetricsAggregate_CursorProgress(const MetricsAggregate* cursor, int sourceCount, uint64_t slotStart,
                                      uint64_t slotEnd)
{
  if (!cursor || sourceCount <= 0 || !cursor->started) return 0;
  if (cursor->sourceIndex >= sourceCount) return 1.0f;
  const float count = static_cast<float>(sourceCount);
  if (cursor->phase == MetricsAggregate_SCAN && slotStart < slotEnd) {
    float f = 1;
    if (cursor->scanTime <= slotStart) {
      f = 0;
    } else if (cursor->scanTime < slotEnd) {
      f = static_cast<float>(static_cast<double>(cursor->scanTime - slotStart) /
                             static_cast<double>(slotEnd - slotStart));
    }
    return (static_cast<float>(cursor->sourceIndex) + f) / count;
  }
  return (static_cast<float>(cursor->sourceIndex) + 1) / count;
}

bool MetricsAggregate_InterpolateMeter(TimeSeries* series, uint64_t target, uint64_t now, uint64_t seriesInterval,
                                       float* out)
{
  if (!series || seriesInterval == 0) return false;
  MeterInterpolation interpolation{};
  AimInterpolation(&interpolation, target);
  MetricsAggregate_InterpStep(series, now, seriesInterval, &interpolation, 0, nullptr);
  if (!interpolation.resultValid) return false;
  if (out) *out = interpolation.result;
  return true;
}
