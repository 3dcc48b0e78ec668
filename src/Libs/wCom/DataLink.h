// Link frames over a byte stream that the link opens, reads, writes and closes through its
// carrier (Libs/Carrier.h; the TCP connection to the cloud router).
//
// The link reconnects after 6000 ms without a good frame, after 6000 ms without write
// progress while bytes are pending, at once when its carrier reports a failed read or write
// (a closed stream included), and when its owner asks. It sends a keepalive frame when 2000 ms
// passed since the last frame it prepared. Per pass it reads until the carrier has nothing
// more (at most 8 reads of 507 bytes), and writes frames until nothing is left to send or the
// carrier takes no more: a frame is prepared only when the last one is written, and written in
// the pass that prepared it. A carrier that tells when it holds nothing (its pending operation)
// is read only when it may hold bytes.
#pragma once

#include "Libs/Carrier.h"
#include "Libs/wCom/wComLink.h"

#include <cstdint>

constexpr uint64_t DataLink_ALIVE_MS = 6000;        // silence before the link drops
constexpr uint64_t DataLink_WRITE_STALL_MS = 6000;  // no write progress before it drops
constexpr uint64_t DataLink_KEEPALIVE_MS = 2000;
constexpr uint64_t DataLink_CONNECT_RETRY_MS = 100;         // connect still in progress
constexpr uint64_t DataLink_FAULT_WAIT_MS = 100;            // Timeout and Error before Disconnect
constexpr uint64_t DataLink_RECONNECT_WAIT_MS = 1000;       // Disconnected before Idle
constexpr uint32_t DataLink_READ_MAX = LinkFrame_MAX_SIZE;  // bytes per read
constexpr uint32_t DataLink_READS_PER_PASS = 8;

enum DataLink_State : int {
  DataLink_State_Idle = 0,
  DataLink_State_Connecting = 1,
  DataLink_State_Connected = 2,
  DataLink_State_NothingToDo = 3,
  DataLink_State_Disconnect = 4,
  DataLink_State_Disconnected = 5,
  DataLink_State_Timeout = 6,
  DataLink_State_Error = 7,
};

// One direction: the frame bytes and the message whose body is bound to them.
struct DataLink_Record {
  wComLinkBuffer frame;
  ComMessage message;
};

struct DataLink {
  Carrier carrier;  // a read or write below 0 sends the link to Error; tick ends every pass not skipped
  int state;
  LinkFrame_Reader reader;
  uint8_t readEnabled;
  uint8_t readMore;  // the last pass's reads stopped at their limit: the next pass reads on
  wCom_UpperSlots upper;
  uint64_t waitUntil;  // passes are skipped while this lies ahead
  uint64_t aliveUntil;
  uint64_t keepaliveAt;
  uint64_t writeProgressAt;  // last empty send record or write progress; 0 after a stall
  DataLink_Record rx;
  DataLink_Record tx;
  uint8_t txEmpty;  // the send record is as ResetRecord left it: a pass with nothing to send keeps it
};

// Clears the link, enables reading, empties both records; 0.
int DataLink_Initialize(DataLink* link);
// Allocates and initialises a link: 0, -1 (null out pointer or no memory).
int DataLink_InitializePtr(DataLink** out);
// Copies the carrier; without an open operation the link is Connected at once.
// 0, -1 for a null link.
int DataLink_Setup(DataLink* link, const Carrier* carrier);
// One pass; a null link is ignored.
void DataLink_Work(DataLink* link, uint64_t now);
// After a pass, when the next one has timed work (a keepalive, the silence limit, a wait's
// end): now or earlier when it acts on its next pass whatever the time (a state to leave,
// reads, bytes or frames left over, a carrier read on every pass or ticked); UINT64_MAX for a
// null link. What its carrier receives, and what the layer above hands it, come as readiness
// or a wake-up of the worker, not as a time.
uint64_t DataLink_NextDue(const DataLink* link, uint64_t now);
// Takes the link down at once from Connecting, Connected or NothingToDo.
void DataLink_Reconnect(DataLink* link);
// The largest body a frame of this link carries (500).
int DataLink_GetMaxSize(void* link, ComMessage* message);
// Calls the carrier's close when set and clears the link.
void DataLink_Dispose(DataLink* link);
void DataLink_DisposePtr(DataLink** link);
const char* DataLink_StateToString(int state);
const char* DataLink_ReadStateToString(int state);
