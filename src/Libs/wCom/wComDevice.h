// Remote device: this controller's presence as one node on one network of a transport.
//
// A device carries the node id under which the controller speaks on that network, the
// sessions that talk through it and the segmented transfers in progress. It stamps and
// sends outgoing messages (segmenting those too large for one frame), takes turns with its
// sessions in producing messages, hands each received message to the session it is
// addressed to, and answers the built-in service requests "Discover" and "Sign".
//
// The layers around it: the transport and the segment layer below reach the device through
// its slots (wComDevice_Record.h), which wComDevice_Initialize fills; the device reaches its
// sessions above through theirs (wComSession_Record.h). "Sign" takes the node's own private
// key from the key entries through the key slots (Auth_Client_Record.h); "Discover" reports
// the name and area from the core's configuration (VornCore_ReadConfig, loaded on first use).
//
// Result codes: 0 done; 1 refused without harm; negative: failed, as each operation lists.
#pragma once

#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/wCom/wComDevice_Record.h"
#include "Libs/wCom/wComNetwork.h"

struct wComSession;
struct wComSegmentSender;
struct wComSegmentReceiver;

// Room a message body must leave in one frame for the segment header.
inline constexpr int wComDevice_SEGMENT_RESERVE = 12;
// Sessions are worked at this period.
inline constexpr uint64_t wComDevice_SESSION_WORK_PERIOD = 100;
// Time-out of the answers to "Discover" and "Sign".
inline constexpr uint64_t wComDevice_ANSWER_TIMEOUT = 1000;
// Concurrent segment receivers per device; a request beyond takes the slot of the oldest record
// of a delivered transfer, else of the oldest receiver idle for wComSegmentReceiver_IDLE_MS, or
// is answered with status 5 (no memory).
inline constexpr int wComDevice_MAX_RECEIVERS = 16;
// Key-entry tag under which the device's own key is looked up.
inline constexpr int wComDevice_OWN_KEY_TAG = 1;

// "Sign" answer codes.
enum : int8_t {
  wComDevice_Sign_OK = 0,
  wComDevice_Sign_FAILED = -3,
  wComDevice_Sign_TOO_LONG = -4,  // the signature would be 256 bytes or longer
};

int wComDevice_Initialize(wComDevice* device, wComTransport* transport, const ComValue* ownId, const ComValue* network);
// 0, -1 no memory, -2 set-up failed.
int wComDevice_InitializePtr(wComTransport* transport, const ComValue* ownId, const ComValue* network,
                             wComDevice** out);
// Replaces the network and makes every session announce itself at its next work pass.
void wComDevice_SetNetworkID(wComDevice* device, const ComValue* network);

// Creates a message in the transport's queue with proto WCOM, src = own id, network set.
// 0, -1 refused by the transport, -2 without transport.
int wComDevice_CreateMessage(wComDevice* device, uint32_t type, int bodySize, ComMessage** out);
// The transport's response creation; -2 without transport.
int wComDevice_CreateResponseMessage(wComDevice* device, int bodySize, ComMessage* request, ComMessage** out);
void wComDevice_DestroyMessage(wComDevice* device, ComMessage* message);
// Sends, segmenting when the body does not fit. 0 sent or handed to a segment sender,
// 1 not in state INIT, 2 segmented send without own id, 3 segmented send without dst,
// -1 no segment sender, -2 without transport, -3 the transport refused (also a body that
// can go neither whole nor segmented).
int wComDevice_SendMessage(wComDevice* device, ComMessage* message, uint64_t timeout, int retries);

// The device's turn in the transport's rotation: 1 when a message was produced.
int wComDevice_NextMessage(wComDevice* device, ComMessage* out, uint64_t now);
// Dispatch of a received message: 1 taken, else 0 or the own taker's / a receiver's result. A
// segment piece goes to its receiver; a request that finds none is answered with status 5, any
// other piece of no transfer held here goes nowhere (1).
int wComDevice_MessageReceived(wComDevice* device, ComMessage* message, uint64_t now);
// Session and transfer housekeeping, on every transport pass; the sessions are worked at the
// first boundary of the 100 ms grid at which one of them has work.
void wComDevice_Work(wComDevice* device, uint64_t now);
// After a pass, when the device next has timed work: the boundary of its 100 ms session grid at
// or after its sessions' earliest due time (wComSession_NextDue), or a receiver's deadline while
// it waits for a piece or holds a delivered transfer's record (wComSegmentReceiver_NextDue); now
// while a receiver has other work, a transfer is being sent, the device is disposed or a producer
// above it or in a session may have something to send; UINT64_MAX when nothing is timed.
uint64_t wComDevice_NextDue(const wComDevice* device, uint64_t now);
// A session's work was made due outside the device's pass: the worker wakes at the next
// boundary of the session grid.
void wComDevice_WakeSessions(const wComDevice* device);

// The first session with that type text, function, channel and remote: 0 found, 1 none.
int wComDevice_GetSession(wComDevice* device, const char* typeUuid, const ComValue* function, const ComValue* channel,
                          const ComValue* remote, wComSession** out);
// Unlists the session (wComSession.h has creating and destroying one on a device).
void wComDevice_RemoveSession(wComDevice* device, wComSession* session);

// Creates a segment sender for the message (a new segment id when none is given).
// 0, -1 not created, -2 without transport or not listed.
int wComDevice_CreateSenderSegment(wComDevice* device, const ComValue* segmentId, ComMessage* message,
                                   wComSegmentSender** out);
int wComDevice_CreateReceiverSegment(wComDevice* device, ComMessage* first, wComSegmentReceiver** out);
// The receiver of the message's segment id and source: 0 found, 1 none.
int wComDevice_GetReceiverSegment(wComDevice* device, ComMessage* message, wComSegmentReceiver** out);
int wComDevice_GetSenderSegment(wComDevice* device, const ComValue* segmentId, wComSegmentSender** out);

void wComDevice_RemoveCallbacks(wComDevice* device, void* user);
void wComDevice_Dispose(wComDevice* device);
// Detaches every session, frees every transfer, clears the disposal flag.
void wComDevice_Cleanup(wComDevice* device);
void wComDevice_DisposePtr(wComDevice** device);

// Creates a device on the transport and lists it there. 0, -1 not created, -2 not listed.
int wComTransport_CreateDevice(wComTransport* transport, const ComValue* ownId, const ComValue* network,
                               wComDevice** out);
// Marks the device for disposal and clears the caller's pointer; the transport's next work pass
// frees it.
void wComTransport_RemoveDevice(wComTransport* transport, wComDevice** device);
