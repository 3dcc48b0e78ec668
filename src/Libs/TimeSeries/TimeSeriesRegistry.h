// TimeSeriesRegistry: the open time series, each file opened once and shared between one
// writer and any number of readers, closed when the last holder lets go.
//
// The registry also installs a handler for SIGINT, SIGTERM and SIGHUP (each only while its
// disposition is the default) that syncs the descriptors of every open series, restores
// the default disposition and raises the signal again, so the process ends as it would
// have without it. The handler stays installed after Dispose.
//
// Main-loop thread only, apart from that handler.
#pragma once

#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct TimeSeries;

// Acquire and Release modes; any mode other than the writer's is a reader's.
inline constexpr int TimeSeriesRegistry_READER = 0;
inline constexpr int TimeSeriesRegistry_WRITER = 1;
// Open series whose descriptors the signal handler syncs; beyond these a series still
// syncs after each of its writes.
inline constexpr int TimeSeriesRegistry_SIGNAL_SLOTS = 1024;

// TimeSeriesRegistry_Acquire.
enum TimeSeriesRegistry_AcquireResult : int {
  TimeSeriesRegistry_ACQUIRED = 0,
  TimeSeriesRegistry_NEW = 1,            // new or empty file: the caller formats it
  TimeSeriesRegistry_WRITER_TAKEN = -1,  // a writer holds it already
  TimeSeriesRegistry_OPEN_FAILED = -2,   // not opened (damaged, no file) or out of memory
  TimeSeriesRegistry_NULL_ARGUMENT = -3,
};

// TimeSeriesRegistry_Release.
enum TimeSeriesRegistry_ReleaseResult : int {
  TimeSeriesRegistry_RELEASED = 0,
  TimeSeriesRegistry_UNKNOWN = -1,     // null text or no open series of that uuid
  TimeSeriesRegistry_NO_WRITER = -2,   // writer release without a writer hold
  TimeSeriesRegistry_NO_READERS = -3,  // reader release without reader holds
};

// One open series.
struct TimeSeriesRegistryEntry {
  TimeSeries* series;  // owned
  uuid id;             // found by its canonical text
  int readers;
  uint8_t writer;
};

struct TimeSeriesRegistry {
  LinkedList entries;  // TimeSeriesRegistryEntry records, in opening order
};

// Creates the registry and installs the signal handlers: 0; 1 it exists; -1 out of memory.
int TimeSeriesRegistry_Initialize();
// Closes every open series, warning for each entry still held, and frees the registry.
void TimeSeriesRegistry_Dispose();
// Shares the open series of the uuid or opens it, taking a writer hold (mode 1) or a reader
// hold: a TimeSeriesRegistry_AcquireResult with *series set on 0 and 1. Creates the
// registry when needed.
int TimeSeriesRegistry_Acquire(const char* uuidText, int mode, TimeSeries** series);
// Gives a hold back; the series is closed when no hold remains. A
// TimeSeriesRegistry_ReleaseResult.
int TimeSeriesRegistry_Release(const char* uuidText, int mode);
// 1 when the open series of the uuid has a writer, else 0.
int TimeSeriesRegistry_HasWriter(const char* uuidText);
// 0 and the open series, or 1 when it is not open.
int TimeSeriesRegistry_Find(const char* uuidText, TimeSeries** series);
