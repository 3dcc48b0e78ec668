// The enrollment carrier: while the enrollment window shows a setup code, the controller
// joins a temporary cloud network whose id both sides compute from that code and opens the
// component session "OwnerTrust" on it. A client that knows the code joins the same network
// and speaks the enrollment messages there. The first client whose message the protocol
// handled is bound; messages from any other source are ignored from then on.
//
// Network id: the version-5 (SHA-1) UUID of the 16 code characters (no terminator) under the
// namespace g_Settings.enrollNetworkNamespace, which the enrollment clients share.
//
// One carrier exists, driven by the controller's enrollment glue: opened when a code is
// armed, worked every main-loop pass, closed with the window. A close requested while a
// received message is being handled waits for the next Work, so the session delivering the
// message is not torn down under it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/Communication/ComValue.h"

struct ComMessage;
struct CloudClientNetwork;
struct CloudClientSession;

inline constexpr const char* OwnerTrust_EnrollSession_NAME = "STRING(OwnerTrust)";
inline constexpr const char* OwnerTrust_EnrollSession_CHANNEL = "UI8(0)";
// The protocol's MTU on this carrier (the cloud stack segments larger messages).
inline constexpr int OwnerTrust_EnrollSession_MTU = 2048;
inline constexpr size_t OwnerTrust_EnrollSession_SCRATCH_SIZE = 4097;
// Outgoing messages taken from the protocol per Work pass.
inline constexpr int OwnerTrust_EnrollSession_SENDS_PER_PASS = 4;
inline constexpr uint64_t OwnerTrust_EnrollSession_SEND_TIMEOUT_MS = 2000;
// Retries of a message the stack has to segment (larger than the transport's size less
// the segment header), else one.
inline constexpr int OwnerTrust_EnrollSession_SEGMENTED_RETRIES = 3;
inline constexpr int OwnerTrust_EnrollSession_SEGMENT_HEADER = 12;

struct OwnerTrustEnrollSession {
  uint8_t open;
  CloudClientNetwork* network;  // owned while open
  CloudClientSession* session;  // owned by the network
  uint8_t networkId[16];
  ComValue networkIdValue;  // the id as a UUID value
  ComValue peer;            // source of the bound client; NONE until then
  uint8_t inReceive;
  uint8_t closeDeferred;
  uint8_t scratch[OwnerTrust_EnrollSession_SCRATCH_SIZE];  // body of every outgoing message
};

// The carrier's record (tests inspect it).
const OwnerTrustEnrollSession* OwnerTrust_EnrollSession_Record();

// -1 null or non-canonical code; -2 the namespace does not parse or the hash failed; 0 and
// the id in out16.
int OwnerTrust_EnrollSession_NetworkIdFromCode(const char* code, uint8_t out16[16]);
// Opens the carrier for the code (an open one is closed first). 0; -1 bad code or id;
// -2 the protocol's MTU could not be set; -3 no cloud client or the network could not be
// joined; -4 the session could not be opened (the network is removed again). Every failure
// leaves the carrier closed.
int OwnerTrust_EnrollSession_Open(const char* code);
// Closes the carrier (deferred to the next Work when called from inside the receive
// handler): the protocol reset, the handlers detached, the network and session removed.
void OwnerTrust_EnrollSession_Close();
int OwnerTrust_EnrollSession_IsOpen();
// -1 closed; 0 and the id.
int OwnerTrust_EnrollSession_GetNetworkId(uint8_t out16[16]);
// Every main-loop pass: a deferred close, a close when the window has closed, and up to four
// outgoing protocol messages sent to the bound peer.
void OwnerTrust_EnrollSession_Work(uint64_t now);
// The session's receive handler: 1 when the message was consumed, else 0.
int OwnerTrust_EnrollSession_Received(void* session, ComMessage* message, uint64_t now);
// The window's hold predicate: 1 while an enrollment exchange is active.
int OwnerTrust_EnrollSession_HoldPredicate(void* context);
// The protocol's transport predicate: 1 while the carrier is open.
int OwnerTrust_EnrollSession_TransportPredicate(void* context);
