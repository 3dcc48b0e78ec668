// Segment sender: carries a message whose body does not fit into one frame.
//
// The sender asks the remote to accept a segmented message of the total size (request),
// sends the body in chunks, each acknowledged with the number of bytes written (transfer),
// and asks the remote to confirm (confirm). All pieces are SegmentRequests with the header
// of the whole message and this transfer's segment id; the message itself stays in the
// transport's queue (state SEGMENTED) until the sender gives it back.
#pragma once

#include <cstdint>

#include "Libs/Communication/ComMessage.h"

struct wComDevice;

enum wComSegmentSender_State : int {
  wComSegmentSender_State_Initiated = 0,
  wComSegmentSender_State_Request = 1,
  wComSegmentSender_State_Requesting = 2,
  wComSegmentSender_State_Transfer = 3,
  wComSegmentSender_State_Transfering = 4,
  wComSegmentSender_State_Confirm = 5,
  wComSegmentSender_State_Confirming = 6,
  wComSegmentSender_State_Done = 7,
  wComSegmentSender_State_Timeout = 8,
  wComSegmentSender_State_Error = 9,
  wComSegmentSender_State_Remove = 10,
  wComSegmentSender_State_Dispose = 11,
};
extern const char* const wComSegmentSender_State_PRI[12];

// Reasons a receiver gives when it denies a transfer (allow 1).
enum wComSegmentSender_DeniedReason : uint8_t {
  wComSegmentSender_DeniedReason_NoReason = 0,
  wComSegmentSender_DeniedReason_OutOfMemory = 1,
  wComSegmentSender_DeniedReason_TooLarge = 2,
  wComSegmentSender_DeniedReason_UnSupported = 3,
};
extern const char* const wComSegmentSender_DeniedReason_PRI[4];

// Piece kinds by segment.address and segment.size; all bodies open with version 1.
inline constexpr uint8_t wComSegment_VERSION = 1;
// Room of the request piece's body.
inline constexpr int wComSegment_REQUEST_ROOM = 128;
// The exchange must progress at least every BASE + 2 x time-out.
inline constexpr uint64_t wComSegment_DEADLINE_BASE = 2000;

struct wComSegmentSender {
  uint8_t inFlight;  // a piece is queued and its REMOVED has not come yet
  wComDevice* device;
  ComValue segmentId;
  ComMessage* message;  // owned by the transport, held until the end
  int state;
  uint64_t nextAction;   // 0: at once
  uint64_t deadline;     // 0: not set
  uint32_t chunkLength;  // bytes of the chunk in flight
};

// 0; -1 out of memory; -2 no segment id. Marks the message SEGMENTED.
int wComSegmentSender_InitializePtr(wComDevice* device, const ComValue* segmentId, ComMessage* message,
                                    wComSegmentSender** out);
void wComSegmentSender_Work(wComSegmentSender* sender, uint64_t now);
// Event callbacks of the three kinds of piece (ComMessage_EventResult): an answer that
// moves the transfer on claims its event with FINISH; everything else PASSes.
int wComSegmentSender_RequestCallback(void* sender, int event, ComMessage* piece, ComMessage* answer, uint64_t now);
int wComSegmentSender_TransferCallback(void* sender, int event, ComMessage* piece, ComMessage* answer, uint64_t now);
int wComSegmentSender_ConfirmCallback(void* sender, int event, ComMessage* piece, ComMessage* answer, uint64_t now);
void wComSegmentSender_RemoveCallbacks(wComSegmentSender* sender, void* user);
void wComSegmentSender_Dispose(wComSegmentSender* sender);
void wComSegmentSender_DisposePtr(wComSegmentSender** sender);
