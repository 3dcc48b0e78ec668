// The streaming sink "wcom": the most recent formatted lines in a 131072-byte ring,
// numbered with a running sequence number from process start, kept for apps that read the
// log remotely.
//
// Each record is [level, 1 byte][length, 2 bytes, low byte first][line bytes], wrapping at
// the end of the ring. The record at index i (0 the oldest) has the sequence number
// first + i. Room is made by evicting the oldest records, which are counted as dropped; a
// send cursor that falls behind the oldest record restarts there.
//
// The session "STRING(VLog)" on the core's cloud session streams the ring to one app:
// "read" (or "load") sends every line held and then each new one as an UnAck "line"
// message {"seq", "level", "line"}, at most VLOG_WCOM_PUMP_LINES every
// VLOG_WCOM_PUMP_PERIOD_MS, until "stop" or 30 s without a request. "status", "clear" and
// "level" answer the state object {"count", "dropped", "first", "next", "streaming",
// "level", "compileLevel"}. Requests follow the shared stream rules (wComStream).
#pragma once

#include "Libs/VLog/VLog.h"
#include "core/wComStream.h"

#include <jansson.h>

#include <cstddef>
#include <cstdint>

constexpr size_t VLOG_WCOM_RING_SIZE = 131072;
constexpr size_t VLOG_WCOM_HEADER = 3;
constexpr size_t VLOG_WCOM_LINE_MAX = 65535;
inline constexpr const char* VLOG_WCOM_CHANNEL = "STRING(VLog)";
inline constexpr const char* VLOG_WCOM_SESSION_TYPE = "f0196c43-bb3f-4b05-a97b-02aed41fe0d8";
constexpr uint64_t VLOG_WCOM_PUMP_PERIOD_MS = 50;
constexpr int VLOG_WCOM_PUMP_LINES = 8;
// A line whose send fails this many times in a row is given up (counted as dropped).
constexpr uint32_t VLOG_WCOM_MAX_SEND_FAILURES = 10;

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

// The stream to the app that asked.
struct VLog_Sink_WCom_Stream {
  wComStream stream;
  uint32_t failures;  // consecutive failed sends
};

extern VLog_Sink_WCom_Ring g_VLog_Sink_WCom_Ring;
extern VLog_Sink_WCom_Stream g_VLog_Sink_WCom_Stream;
extern VLog_Sink g_VLog_Sink_WCom;

// Empties the ring and the stream state (all counters 0, not streaming, no destination),
// sets the minimum level and adds the sink "wcom".
void VLog_Sink_WCom_Initialize(int minLevel);
// The sink's write function: keeps one formatted line (a raw record's text as it stands).
void VLog_Sink_WCom_Write(VLog_Sink* sink, const VLogRecord* record);
// Forgets every record held: first advances by the count, the send cursor moves to the end.
void VLog_Sink_WCom_Clear();
uint32_t VLog_Sink_WCom_Count();
uint32_t VLog_Sink_WCom_DroppedCount();

// Spawns the session "STRING(VLog)" and creates the task "VLogWCom": 0; 1 when the session
// exists; -1 when it cannot be spawned (logged, no task).
int VLog_Sink_WCom_Start();
// Deletes the task, gives the session back, stops streaming, clears the failure count and
// the destination; the ring keeps its lines.
void VLog_Sink_WCom_Dispose();
// The session's checks and methods: "read", "load", "clear", "stop", "status", "level"; any
// other -1 "Unknown method" at once.
int VLog_Sink_WCom_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
// The pump, on every turn of the task.
void VLog_Sink_WCom_TaskFunc(StateMachineTask* task, uint64_t now);
