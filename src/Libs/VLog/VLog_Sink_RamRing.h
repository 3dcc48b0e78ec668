// The memory sink "ramring": the most recent formatted lines in a 10240-byte ring.
//
// Each record is stored as [level, 1 byte][length, 2 bytes, low byte first][line bytes]; the
// oldest whole records make room for a new one.
#pragma once

#include "Libs/VLog/VLog.h"

#include <cstdint>

constexpr size_t VLOG_RAMRING_SIZE = 10240;
constexpr size_t VLOG_RAMRING_HEADER = 3;

extern VLog_Sink g_VLog_Sink_RamRing;

// Sets the minimum level, empties the ring and adds the sink to the log.
void VLog_Sink_RamRing_Initialize(int minLevel);
void VLog_Sink_RamRing_Write(VLog_Sink* sink, const VLogRecord* record);
// Records held, and records dropped so far (evicted or too long to keep).
uint32_t VLog_Sink_RamRing_Count();
uint32_t VLog_Sink_RamRing_DroppedCount();
// Replays the stored lines, oldest first, into another sink's write function as raw records
// (level kept, no tag, no source file); only records of at least minLevel.
void VLog_Sink_RamRing_Dump(VLog_Sink* sink, int minLevel);
