// Transport: the queueing layer of the message stack.
//
// The transport owns every message created for sending, numbers it, hands it to the layer
// below when it is due, repeats it, times it out, matches answers to the messages waiting
// for them, confirms what it receives where the type asks for it and reports each step to
// the message's callbacks. It also keeps the remote-device objects through which sessions
// talk, and delivers each received message to the devices it concerns; it reaches the devices
// above it through their slots (wComDevice_Record.h).
//
// Result codes of this module: 0 done; 1 refused without harm (queue full, wrong state,
// nothing found); negative: failed, as each operation lists.
#pragma once

#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/wCom/wComNetwork.h"

struct wComDevice;

// Queue limit; ordinary types may fill it only up to the limit less the service reserve.
inline constexpr int wComTransport_QUEUE_LIMIT = 256;
inline constexpr int wComTransport_SERVICE_RESERVE = 32;
// Shortest time-out a send may ask for.
inline constexpr uint64_t wComTransport_MIN_TIMEOUT = 100;
// Time-out of automatic confirmations.
inline constexpr uint64_t wComTransport_CONFIRM_TIMEOUT = 1000;

struct wComTransport {
  wCom_UpperSlots upper;  // owner above (empty on the cloud road)
  wCom_LowerSlots lower;  // the bus or the network header layer
  int queueLimit;
  uint16_t messageId;
  ComValue segmentId;          // UI16
  LinkedList queue;            // owned ComMessage records, oldest first
  LinkedList devices;          // owned wComDevice objects
  LinkedListNode* deviceTurn;  // next device to ask for a message; null: the owner's turn
  uint32_t refused;            // messages not created because the queue was full
  // The queue's next timed work, as its last work pass found it and lowered by every change
  // since (0: at once), and whether a message may wait to be handed down.
  uint64_t due;
  uint8_t unsent;
};

int wComTransport_Initialize(wComTransport* transport);
int wComTransport_InitializePtr(wComTransport** out);

// Creates a message of the type in the queue, state INIT, with the next id.
// 0, 1 queue full, -1 record not created, -2 not queued.
int wComTransport_CreateMessage(wComTransport* transport, uint32_t type, int bodySize, ComMessage** out);
// Creates the response to a received request (Request, SegmentRequest, ServiceRequest).
// 0, 1 queue full, -1 record not created, -2 no response type, -3 not queued.
int wComTransport_CreateReponseMessage(wComTransport* transport, int bodySize, ComMessage* request, ComMessage** out);
// Queues a created message for sending. 0, 1 when it is not in state INIT.
int wComTransport_SendMessage(wComTransport* transport, ComMessage* message, uint64_t timeout, int retries);
// Queues a copy of a message (header and body) for sending; 0 or the creation result.
int wComTransport_CopyMessage(wComTransport* transport, ComMessage* message, uint64_t timeout, int retries);
// Marks a message REMOVE; the next work pass raises REMOVED and frees it.
void wComTransport_DestroyMessage(wComTransport* transport, ComMessage* message);
// Removes the user's callbacks from every queued message.
void wComTransport_RemoveCallbacks(wComTransport* transport, void* user);

// Layer chain: the lower layer pulls the next due message (1 produced, else 0); a message
// handed down stays queued (WAITING) when it has repetitions or waits for an answer, except a
// Response, ServiceResponse or SegmentResponse without the WCOM mark and without repetitions,
// which nothing confirms: it leaves the queue (SENT, then REMOVED) ...
int wComTransport_NextMessage(void* transport, ComMessage* out, uint64_t now);
// ... and pushes received ones: 1 taken, 0 not taken, -3 no taker or no room for the ConfirmAck.
int wComTransport_MessageReceived(void* transport, ComMessage* message, uint64_t now);
// Body bytes the lower layer can carry for the message (500 without a lower limit).
int wComTransport_GetMaxSize(void* transport, ComMessage* message);

// The queued message an answer belongs to: 0 found, 1 none.
int wComTransport_GetRequestMessage(wComTransport* transport, ComMessage* answer, ComMessage** out);
// Next segment id (UI16 1, 2, 3 ...).
void wComTransport_GetNextSegmentID(wComTransport* transport, ComValue* out);
// Next message id without creating a message.
uint16_t wComTransport_GetNextMessageID(wComTransport* transport);

// Resends, time-outs, removals and device housekeeping.
void wComTransport_Work(wComTransport* transport, uint64_t now);
// After a pass, when the queue next has timed work: the earliest resend or time-out of a queued
// message; now when the next pass acts whatever the time (a message to hand down or remove, a
// producer above to ask); UINT64_MAX when nothing is timed. Its devices tell theirs
// (wComDevice_NextDue). What arrives and what is sent or destroyed wake the worker instead.
// Kept by the work pass's walk over the queue and by each change after it; no walk of its own.
uint64_t wComTransport_NextDue(const wComTransport* transport, uint64_t now);

// The device with that own id and network: 0 found, 1 none. Devices are created and removed
// with wComTransport_CreateDevice and wComTransport_RemoveDevice (wComDevice.h).
int wComTransport_GetDevice(wComTransport* transport, const ComValue* id, const ComValue* network, wComDevice** out);

void wComTransport_Dispose(wComTransport* transport);
void wComTransport_DisposePtr(wComTransport** transport);

// Ends the segment layer's hold on a queued message: WAITING when it still waits for an answer,
// REMOVE when it waits for none or was answered while held; the transport's next pass looks at
// it (none: the transport is gone).
void wComTransport_GiveBack(wComTransport* transport, ComMessage* message, bool waits);
// A message held by the segment layer is dropped: REMOVE, for the transport's next pass.
void wComTransport_Drop(wComTransport* transport, ComMessage* message);

// Types that wait for an answer after sending.
bool wComTransport_TypeWaits(uint32_t type);
// Service types: Service, ServiceRequest, ServiceResponse, ConfirmServiceResponse.
bool wComTransport_IsServiceType(uint32_t type);
