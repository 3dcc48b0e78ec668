// ReplaySession: one client's binary replay session, a child of the core's cloud session
// on the channel UUID(<session id>), addressed to the client.
//
// Requests (methods are STRING values, bodies big-endian; answered by a Response with
// time-out 1000 ms and 1 retry):
//   "Heartbeat"  anything                                 [u8 1] to a Request; the session
//                                                          lives 60000 ms more
//   "load"       [u8 1][16 bytes series uuid]              [u8 1][u8 0][u64 start][u64 end]
//                                                          [u64 interval][u8 type][unit\0],
//                                                          or [u8 1][i8 -1]
//   "SetFrame"   [u8 1][16 bytes uuid][u64 from][u64 to]   [u8 1][i8 code] (ReplaySession_Frame_*)
// Frames pushed to the client (UnAck, time-out 1000 ms, 1 retry), at most one per 100 ms:
//   "Frame"      [u8 1][u8 n] then [u64 slot start ms][ComValue binary form] per stored
//                slot; n counts the slots visited, with or without a value
//   "EndFrame"   [u8 1], once after the last frame of a walk
//
// Messages from any source but the client are dropped unanswered; "load" of a series that
// has no file answers [u8 1][i8 -1] and creates none; loading a series again answers from
// the hold already taken.
//
// The slots of the chosen range are visited coarse to fine, each exactly once: range ends
// first, then the midpoints of ever smaller intervals. For N slots the walk is that of the
// smallest M >= N with M - 1 a power of two, skipping indexes of N or more.
#pragma once

#include <cstdint>

#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct ComMessage;
struct TimeSeries;
struct wComSession;

inline constexpr const char* ReplaySession_SESSION_TYPE = "fdfdfc49-ef74-4e4e-b1a9-aeee8b06c9d4";
inline constexpr uint8_t ReplaySession_VERSION = 1;
inline constexpr uint64_t ReplaySession_LIFETIME_MS = 60000;
inline constexpr uint64_t ReplaySession_FRAME_PERIOD_MS = 100;
inline constexpr uint64_t ReplaySession_ANSWER_TIMEOUT_MS = 1000;
inline constexpr uint64_t ReplaySession_FRAME_TIMEOUT_MS = 1000;
inline constexpr uint32_t ReplaySession_MAX_FRAME_SLOTS = 255;
// A frame grows while its body plus this margin stays within the room less the header.
inline constexpr uint32_t ReplaySession_FRAME_MARGIN = 32;
inline constexpr uint32_t ReplaySession_HEADER_RESERVE = 12;

// "SetFrame" answer codes.
enum ReplaySession_FrameCode : int8_t {
  ReplaySession_Frame_STARTED = 0,
  ReplaySession_Frame_VERSION = -1,
  ReplaySession_Frame_SHORT = -2,
  ReplaySession_Frame_REFUSED = -3,  // "to" before "from", not loaded, interval 0, fewer than 2 slots
};

// ReplaySession_Initialize results.
enum {
  ReplaySession_INIT_OK = 0,
  ReplaySession_INIT_NO_OUT = -1,
  ReplaySession_INIT_NO_MEMORY = -2,
  ReplaySession_INIT_SPAWN = -3,  // error "wComSession_Spawn failed: %i"
};

// A series opened by "load", held as a reader.
struct ReplaySessionSeries {
  char* uuidText;  // owned
  TimeSeries* series;
};

struct ReplaySession {
  uuid id;               // its text is the session id given to the client
  ComValue remote;       // the client's address
  wComSession* session;  // the spawned child
  uint64_t expires;      // 0 until the first work pass
  LinkedList loaded;     // ReplaySessionSeries, in load order
  TimeSeries* current;   // chosen by "SetFrame"
  uint64_t rangeStart;
  uint64_t rangeEnd;
  uint64_t nextFrame;
  uint32_t slots;       // N, slots of the range
  uint32_t walkSlots;   // M, the walk's own size (M - 1 a power of two, M >= N)
  uint32_t step;        // s
  uint32_t multiplier;  // k
  uint8_t active;
  uint8_t done;
  int64_t carried;  // a visited slot whose entry did not fit the last frame, or -1
};

// A session for the client at remote, spawned from parent: a ReplaySession_INIT_* code.
int ReplaySession_Initialize(ReplaySession** out, wComSession* parent, const ComValue* remote);
// Releases every hold, withdraws the spawned session, frees the record, clears the pointer.
void ReplaySession_Dispose(ReplaySession** session);
// The spawned session's raw handler: 1 handled, 0 not one of its methods.
int ReplaySession_BinaryReceived(void* user, ComMessage* message, uint64_t now);
// One pass: expiry, then at most one frame. 1 when the session has expired, else 0.
int ReplaySession_Work(ReplaySession* session, uint64_t now);

// Starts a walk over N slots (N >= 2).
void ReplaySession_StartWalk(ReplaySession* session, uint32_t slots);
// One step of the walk: 1 and the slot index, or 0 when the step yields none (the walk may
// then be done).
int ReplaySession_Step(ReplaySession* session, uint32_t* slot);
