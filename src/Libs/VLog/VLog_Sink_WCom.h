// The streaming sink "wcom": the most recent formatted lines in a 131072-byte ring,
// numbered with a running sequence number from process start, kept for apps that read the
// log remotely.
//
// Each record is [level, 1 byte][length, 2 bytes, low byte first][line bytes], wrapping at
// the end of the ring. The record at index i (0 the oldest) has the sequence number
// first + i. Room is made by evicting the oldest records, which are counted as dropped; a
// send cursor that falls behind the oldest record restarts there.
#pragma once

#include "Libs/VLog/VLog.h"

#include <cstddef>
#include <cstdint>

constexpr size_t VLOG_WCOM_RING_SIZE = 131072;
constexpr size_t VLOG_WCOM_HEADER = 3;
constexpr size_t VLOG_WCOM_LINE_MAX = 65535;

// The ring's state; positions are taken modulo VLOG_WCOM_RING_SIZE.
struct VLog_Sink_WCom_Ring {
  uint32_t writePos;  // where the next record goes
  uint32_t readPos;   // the oldest record
  uint32_t used;      // bytes held
  uint32_t count;     // records held
  uint32_t dropped;   // lines evicted, plus lines given up by the stream
  uint32_t first;     // sequence number of the oldest record held
  uint32_t sendSeq;   // sequence number of the next record to stream
  uint32_t sendPos;   // ring position of that record
  uint8_t bytes[VLOG_WCOM_RING_SIZE];
};

extern VLog_Sink_WCom_Ring g_VLog_Sink_WCom_Ring;
extern VLog_Sink g_VLog_Sink_WCom;

// Empties the ring (all counters 0), sets the minimum level and adds the sink "wcom".
void VLog_Sink_WCom_Initialize(int minLevel);
// The sink's write function: keeps one formatted line (a raw record's text as it stands).
void VLog_Sink_WCom_Write(VLog_Sink* sink, const VLogRecord* record);
// Forgets every record held: first advances by the count, the send cursor moves to the end.
void VLog_Sink_WCom_Clear();
uint32_t VLog_Sink_WCom_Count();
uint32_t VLog_Sink_WCom_DroppedCount();
