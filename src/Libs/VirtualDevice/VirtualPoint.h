// VirtualPoint: one named, typed value of a VirtualDevice.
//
// The device's owner produces the current value (VirtualPoint_SetValue) or consumes the
// pending one (VirtualPoint_GetValue takes it over as the current value). Writers
// (connections, peers, the user interface, MCP) offer values that become pending. An input
// (direction 0) with connections pulls its sources every second and refuses offered values;
// every point pushes its current value to its connections, and a pulse point holds its
// pulse value for 250 ms before it falls back to its default. The point paces its updates
// to the user interface and may log its value into a time series named by the MD5 of
// "cdb-<device uuid>-<point name>".
//
// Logging starts once the wall clock counts as set (g_SystemTimeMS_IsSet). A series that
// the wall clock has left behind (a write refused as too far past its end) or run ahead of
// (its start further ahead than such a write could reach) is kept, its writes refused, until
// the clock has stayed there for VirtualPoint_LOG_AWAY_INTERVALS log intervals of monotonic
// time; then it is set aside and started anew at the current time (TimeSeries_Restart).
//
// Point JSON: "name" (string), "unit", "description" (strings), "mcp" (bool), "type"
// (ComValue type 0..17), "direction" (0 or 1), "value" (initial value text, used when
// nothing is stored), "default" and "pulse" (value texts), "logInterval" (ms, 0 = off).
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Communication/ComValue.h"
#include "Libs/uuid.h"

struct TimeSeries;
struct VirtualDevice;
struct VirtualPoint;

inline constexpr int VirtualPoint_MAX_DESTINATIONS = 16;
inline constexpr const char* VirtualPoint_DEFAULT_NAME = "No name!";
// Pulses last this long on the wall clock.
inline constexpr uint64_t VirtualPoint_PULSE_MS = 250;
// An input with connections pulls its sources this often.
inline constexpr uint64_t VirtualPoint_PULL_MS = 1000;
// Changes go to the connections at most this often; every point but a pulse point sends
// its value again after the refresh period.
inline constexpr uint64_t VirtualPoint_TRANSMIT_MIN_MS = 50;
inline constexpr uint64_t VirtualPoint_TRANSMIT_REFRESH_MS = 2000;
// User-interface pacing (change interval, refresh interval) with and without a heartbeat.
inline constexpr uint64_t VirtualPoint_UI_INTERVAL_MS = 1000;
inline constexpr uint64_t VirtualPoint_UI_REFRESH_MS = 4000;
inline constexpr uint64_t VirtualPoint_UI_IDLE_INTERVAL_MS = 600000;
inline constexpr uint64_t VirtualPoint_UI_IDLE_REFRESH_MS = 240000;
// Log intervals the wall clock must stay away from a log series before it is set aside: a
// wrong clock message put right soon after leaves the series as it is.
inline constexpr uint64_t VirtualPoint_LOG_AWAY_INTERVALS = 3;
// Log series: uuid source text and the description used when the point has none.
inline constexpr const char* VirtualPoint_LOG_NAME_FORMAT = "cdb-%s-%s";
inline constexpr const char* VirtualPoint_LOG_DESCRIPTION_FORMAT = "VirtualPoint log %s.%s";

enum {
  VirtualPoint_INPUT = 0,
  VirtualPoint_OUTPUT = 1,
};

// Results of offering a value (VirtualPoint_ReceivedValue, VirtualPoint_WriteValue).
enum {
  VirtualPoint_TAKEN = 0,
  VirtualPoint_UNCHANGED = 1,
  VirtualPoint_REFUSED = 2,  // an input with a connection takes values only by pulling
  VirtualPoint_UNUSABLE = -1,
};

// One connection slot: the destination and the local point it last resolved to, valid while
// generation is the manager's (0: not resolved). Packed (20 bytes) so that a point's only
// slot fits in its first line beside what a pass reads there.
struct __attribute__((packed, aligned(4))) VirtualPoint_Slot {
  char* destination;  // "<uuid>.<point>", none = free
  VirtualPoint* route;
  uint32_t generation;
};

// What only pulse points, points with a default value and logging points use; allocated
// with the point only for those.
struct VirtualPoint_Cold {
  ComValue pulse;         // NONE: not a pulse point
  ComValue defaultValue;  // pending value after a pulse
  ComValue lastReceived;  // last value offered to a pulse point (edge detection)
  uint64_t pulseEnd;      // wall clock; 0 no pulse running
  uint8_t pulseUnread;    // a pulse was taken that its owner has not read yet (an owner that
                          // reads late still sees a pulse the bus has ended)
  TimeSeries* logSeries;  // held as writer, or none
  uuid logUuid;
  uint64_t nextLogTime;  // monotonic; 0 not yet computed
  uint64_t logInterval;  // ms; 0 no logging
  uint64_t awaySince;    // monotonic since the wall clock left the series; 0 it has not
};

// The record starts on a cache line (VirtualPoint_InitializePtr). Its first line holds what
// a pass reads for every point it works: the times, the flags, the slots and the current
// value's type and number, so that an idle point's turn, a push through the point's only
// slot and a routed read of a number each touch one line of it. A point with one slot keeps
// it there (firstSlot); from the second on, the slots are an array of their own (slots) in
// its place. The pending value's number shares a line with the owner, the save urgency and
// the due place, which a taken value updates. The texts follow.
struct alignas(64) VirtualPoint {
  uint64_t lastPull;      // monotonic; 0 never
  uint64_t lastTransmit;  // monotonic; 0 never
  uint64_t lastUIUpdate;  // monotonic; 0 never
  union __attribute__((packed, aligned(4))) {
    VirtualPoint_Slot firstSlot;  // slotsCapacity 0 or 1
    VirtualPoint_Slot* slots;     // slotsCapacity 2 and more
  };
  uint8_t direction;  // VirtualPoint_INPUT or VirtualPoint_OUTPUT
  uint8_t changedForConnections;
  uint8_t changedForUI;
  uint8_t connected;      // some destination slot is occupied
  uint8_t logHeld;        // cold->logSeries is held
  uint8_t logWaiting;     // 1 until the series is taken once the wall clock counts as set
  uint8_t isPulse;        // cold->pulse is set
  uint8_t slotsUsed;      // slot slotsUsed and above are free
  uint8_t slotsCapacity;  // up to VirtualPoint_MAX_DESTINATIONS
  ComValue value;         // current: shown, transmitted, stored, logged; its type is the point's
  char* name;
  alignas(64) VirtualDevice* device;  // the owner
  VirtualPoint_Cold* cold;            // none unless the point pulses, has a default value or logs
  int saveUrgency;                    // VirtualDevice_URGENCY_*
  int dueSlot;                        // index in the device's due list
  uint8_t firstRead;                  // until the owner's first VirtualPoint_GetValue
  uint8_t mcp;                        // 1: exposed to MCP clients
  ComValue pending;                   // last received, pulled or pulsed, waiting for the owner
  char* unit;
  char* description;
  json_t* settings;  // the user interface's settings, never none
};

// The point's slots (slotsCapacity of them, slotsUsed in use).
inline VirtualPoint_Slot* VirtualPoint_Slots(VirtualPoint* point)
{
  return point->slotsCapacity > 1 ? point->slots : &point->firstSlot;
}
inline const VirtualPoint_Slot* VirtualPoint_Slots(const VirtualPoint* point)
{
  return point->slotsCapacity > 1 ? point->slots : &point->firstSlot;
}

// Copies a value as far as its type uses the area (a number's bytes only, any other type
// whole): what the copy shows is the same as a full copy's.
void VirtualPoint_CopyValue(ComValue* to, const ComValue* from);

// Producer: -1 no value; 1 equal to the current value; 0 it becomes the current value.
int VirtualPoint_SetValue(VirtualPoint* point, const ComValue* value);
// Consumer: on the first call or when the pending value differs, the pending value becomes
// the current value (0), else 1. The current value is copied out (out may be none).
int VirtualPoint_GetValue(VirtualPoint* point, ComValue* out);
// 1 when VirtualPoint_GetValue would take a value (the first read, or a pending value that
// differs from the current one), else 0.
int VirtualPoint_ValueWaiting(const VirtualPoint* point);
// The current value without side effects: 0; -1 a null argument.
int VirtualPoint_PeekValue(VirtualPoint* point, ComValue* out);
// Offers a value (none: a plain pulse). A value of another numeric type is converted into
// the point's type before it is compared with the pending value. VirtualPoint_TAKEN,
// _UNCHANGED, _REFUSED or _UNUSABLE; a taken value tells the device's pendingChanged.
int VirtualPoint_ReceivedValue(VirtualPoint* point, const ComValue* value);
// VirtualPoint_ReceivedValue, raising the save urgency to 3 when taken.
int VirtualPoint_WriteValue(VirtualPoint* point, const ComValue* value);
// Replaces the settings with a copy (none gives {}): 0; -1 no point; -2 not an object;
// -3 the copy failed.
int VirtualPoint_SetSettings(VirtualPoint* point, json_t* settings);
// The settings (borrowed).
json_t* VirtualPoint_GetSettings(VirtualPoint* point);
// 1 when a slot holds the destination (any slot for none), else 0.
int VirtualPoint_IsConnected(VirtualPoint* point, const char* destination);
// 0 added; 1 already there; -1 all slots taken.
int VirtualPoint_Connect(VirtualPoint* point, const char* destination);
// 0 removed; 1 not connected.
int VirtualPoint_Disconnect(VirtualPoint* point, const char* destination);
// The point's read JSON (the caller owns it).
json_t* VirtualPoint_GetData(VirtualPoint* point);
// One work pass with the monotonic now: pulse end, pull, transmit, user-interface update,
// logging.
void VirtualPoint_Work(VirtualPoint* point, uint64_t now);
// The monotonic time before which VirtualPoint_Work has nothing to do for the point as it
// stands (0: every pass, as while a pulse runs or the point logs, which follow the wall clock).
// An event that gives the point work sooner wakes it (VirtualDevice_WakePoint).
uint64_t VirtualPoint_NextWork(const VirtualPoint* point);

// Sets a point up from its JSON (the reference passes and is released) with the stored
// value text and settings (each may be none): 0; -1 out of memory; -2 set-up failed.
int VirtualPoint_InitializePtr(VirtualDevice* device, json_t* pointJson, const char* storedValue,
                               json_t* storedSettings, VirtualPoint** out);
// Releases the log series, frees the point and clears the pointer.
void VirtualPoint_DisposePtr(VirtualPoint** point);
