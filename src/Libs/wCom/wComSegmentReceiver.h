// Segment receiver: assembles a segmented message on the receiving device.
//
// It accepts the request of a transfer, writes each chunk into a new message with the
// header of the whole message and, once the confirm finds every byte arrived, hands that
// message to the transport as if it had arrived whole. A segmented Response marks the
// request it answers SEGMENTED and keeps it from timing out meanwhile. A delivered transfer
// leaves a small record (its id, source and deadline; the message goes at delivery) until the
// wait set by its confirm has passed, so that a confirm sent again (its answer lost or late) is
// answered as complete instead of finding no receiver, and it is never delivered twice. A
// request under its id starts a new transfer (a restarted sender counts its ids from 1 again),
// and until that transfer's first chunk a confirm is still the delivered one's. The record
// asks for no pass before its deadline and gives its slot to a new request when the device is
// full; a receiver waiting for its next piece asks for none either.
//
// What an unauthenticated sender can make it hold is bounded: the wait a request asks for
// is clamped to wComSegmentReceiver_MAX_WAIT, the body grows with the bytes that arrived (a chunk may not start
// beyond them), and a receiver without chunks for wComSegmentReceiver_IDLE_MS may be
// dropped for a new request when the device's slots are full.
#pragma once

#include <cstdint>

#include "Libs/Communication/ComMessage.h"

struct wComDevice;

enum wComSegmentReceiver_State : int {
  wComSegmentReceiver_State_Initiated = 0,
  wComSegmentReceiver_State_Requested = 1,
  wComSegmentReceiver_State_Receiving = 2,
  wComSegmentReceiver_State_Done = 3,
  wComSegmentReceiver_State_Timeout = 4,
  wComSegmentReceiver_State_Error = 5,
  wComSegmentReceiver_State_Remove = 6,
  wComSegmentReceiver_State_Dispose = 7,
};
extern const char* const wComSegmentReceiver_State_PRI[8];

// Answer statuses. Request: 0 accepted (then allow and, for allow 1, a denied reason).
enum : uint8_t {
  wComSegmentReceiver_Status_OK = 0,
  wComSegmentReceiver_Status_NO_VERSION = 2,
  wComSegmentReceiver_Status_BAD_VERSION = 3,
  wComSegmentReceiver_Status_BAD_TYPE = 4,
  wComSegmentReceiver_Status_NO_MEMORY = 5,
  wComSegmentReceiver_Status_NOT_WAITING = 6,
};
// Transfer and confirm: 1 version unreadable, 2 version not 1, 3 chunk not written (also
// a chunk outside the announced total or starting beyond the bytes held) / transfer
// incomplete at the confirm.
enum : uint8_t {
  wComSegmentReceiver_Piece_NO_VERSION = 1,
  wComSegmentReceiver_Piece_BAD_VERSION = 2,
  wComSegmentReceiver_Piece_NOT_WRITTEN = 3,
};

// Largest total a transfer may announce; beyond, it is denied as TooLarge.
inline constexpr uint32_t wComSegmentReceiver_MAX_TOTAL = 1024 * 1024;
// Wait time until a request sets it.
inline constexpr uint64_t wComSegmentReceiver_DEFAULT_WAIT = 2000;
// Longest wait a request may ask for: the wait of a sender whose message has a 60 s time-out.
inline constexpr uint64_t wComSegmentReceiver_MAX_WAIT = 2 * (60000 + 1000);
// With every slot of a device taken, a receiver that has had no chunk for this long gives
// its slot to a new request.
inline constexpr uint64_t wComSegmentReceiver_IDLE_MS = 2000;
inline constexpr uint64_t wComSegmentReceiver_ANSWER_TIMEOUT = 1000;

struct wComSegmentReceiver {
  wComDevice* device;
  ComValue segmentId;
  ComValue source;
  ComMessage* message;  // the assembled message (owned)
  int state;
  uint64_t deadline;  // 0: not set
  uint64_t waitTime;
  ComMessage* request;      // the waiting request of a segmented Response, while listed
  uint8_t markedSegmented;  // this receiver marked that request SEGMENTED
  uint32_t total;           // announced total size
  uint32_t received;        // bytes arrived without a gap from the start
  uint64_t lastChunk;       // time of the first request or of the last chunk written
  uint8_t delivered;        // the message went up at a confirm; only the record is left
  uint64_t deliveredUntil;  // the deadline of the last transfer delivered under this id (0: none)
};

// 0; -1 out of memory; -2 the piece is not a request.
int wComSegmentReceiver_InitializePtr(wComDevice* device, ComMessage* piece, wComSegmentReceiver** out);
// 1 handled; -2 the answer could not be created; -3 it could not be queued.
int wComSegmentReceiver_MessageReceived(wComSegmentReceiver* receiver, ComMessage* piece, uint64_t now);
// Answers a request piece that finds no receiver (the device full, or none could be made):
// status 5, so that its sender asks again after its pause. 1, or -2/-3.
int wComSegmentReceiver_NoMemory(wComDevice* device, ComMessage* piece);
void wComSegmentReceiver_Work(wComSegmentReceiver* receiver, uint64_t now);
// When the receiver's work next has something to do: at its deadline while it waits for a piece
// or holds a delivered transfer's record, else at once (now).
uint64_t wComSegmentReceiver_NextDue(const wComSegmentReceiver* receiver, uint64_t now);
void wComSegmentReceiver_RemoveCallbacks(wComSegmentReceiver* receiver, void* user);
void wComSegmentReceiver_Dispose(wComSegmentReceiver* receiver);
void wComSegmentReceiver_DisposePtr(wComSegmentReceiver** receiver);
