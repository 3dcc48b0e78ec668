// The enrollment exchange's framing: the version byte of every body, the one outgoing slot
// the carrier polls, the sealed channel after the PAKE (AES-128-CCM with per-direction nonces
// and a replay floor), the 60 s idle time-out and the "OtSeg" segmentation of sealed messages
// larger than a small carrier MTU. The message handlers share the one record below.
//
// Sealed frame, the payload of every sealed message:
//
//   offset 0      8 bytes  message counter, big-endian
//   offset 8      n bytes  AES-128-CCM ciphertext of the n-byte plaintext
//   offset 8+n   16 bytes  CCM tag
//
// Nonce (13 bytes): direction (1 client to device, 2 device to client), the counter
// big-endian, four zero bytes. Additional data: the method name's ASCII bytes. Session key
// bytes 0..15 open client frames, bytes 16..31 seal device frames.
//
// "OtSeg" body after the version byte: [u8 index][u8 count][chunk]. The reassembled data is
// [u8 name length][name][sealed frame].
//
// Results: 0 done / nothing to send, 1 handled / a message was filled, -1 refused (for the
// exchange operations: the exchange failed, state Failed, everything wiped).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"

struct ComMessage;

constexpr uint8_t OwnerTrust_Enrollment_VERSION = 1;
constexpr int OwnerTrust_Enrollment_MTU_DEFAULT = 448;
constexpr int OwnerTrust_Enrollment_MTU_MIN = 448;
constexpr int OwnerTrust_Enrollment_MTU_MAX = 4096;
// Longest method name; the queued name keeps a terminator beside it.
constexpr size_t OwnerTrust_Enrollment_NAME_MAX = 15;
constexpr size_t OwnerTrust_Enrollment_SESSION_KEY_SIZE = 32;
constexpr size_t OwnerTrust_Enrollment_COUNTER_SIZE = 8;
constexpr size_t OwnerTrust_Enrollment_NONCE_SIZE = 13;
constexpr size_t OwnerTrust_Enrollment_TAG_SIZE = 16;
// A sealed frame is the plaintext plus this.
constexpr size_t OwnerTrust_Enrollment_SEAL_OVERHEAD =
    OwnerTrust_Enrollment_COUNTER_SIZE + OwnerTrust_Enrollment_TAG_SIZE;
constexpr uint8_t OwnerTrust_Enrollment_TO_DEVICE = 1;
constexpr uint8_t OwnerTrust_Enrollment_TO_CLIENT = 2;
// Egress limit while the large-carrier flag is set (when MTU - 24 is smaller).
constexpr size_t OwnerTrust_Enrollment_LARGE_EGRESS = 2008;
constexpr size_t OwnerTrust_Enrollment_SEGMENT_CHUNK = 445;
constexpr uint8_t OwnerTrust_Enrollment_SEGMENTS_MIN = 2;
constexpr uint8_t OwnerTrust_Enrollment_SEGMENTS_MAX = 5;
// Most bytes of one segmented message, in either direction.
constexpr size_t OwnerTrust_Enrollment_SEGMENTED_MAX = 2048;
// Scratch up to this size is taken from the stack.
constexpr size_t OwnerTrust_Enrollment_STACK_SCRATCH = 448;
// An active exchange silent for longer than this is reset.
constexpr uint64_t OwnerTrust_Enrollment_IDLE_MS = 60000;

constexpr char OwnerTrust_Enrollment_SEGMENT_METHOD[] = "OtSeg";
constexpr char OwnerTrust_Enrollment_STATUS_METHOD[] = "OtStatus";
constexpr char OwnerTrust_Enrollment_ATTEST_METHOD[] = "OtAttest";

// The client's sealed messages: the names a segmented message may carry.
constexpr const char* OwnerTrust_Enrollment_SEALED_NAMES[] = {
    "OtClaim", "OtWifiConnect", "OtInfo", "OtOwnerAdd", "OtOwnerRemove", "OtSetNetwork", "OtAttestReq", "OtOwnerProof"};

enum OwnerTrustEnrollmentState : uint8_t {
  OwnerTrust_Enrollment_IDLE = 0,
  OwnerTrust_Enrollment_PARAMS_SENT = 1,
  OwnerTrust_Enrollment_SHARE_ANSWERED = 2,
  OwnerTrust_Enrollment_SECURE = 3,
  OwnerTrust_Enrollment_CLAIMED = 4,
  OwnerTrust_Enrollment_FAILED = 5,
};

// Gates new exchanges; 0 refuses.
using OwnerTrustEnrollmentPredicate = int (*)(void* context);
// The message handlers' entry for a sealed message that arrived in segments: the inner name
// and its opened plaintext; its result is the receive result.
using OwnerTrustEnrollmentSealedHandler = int (*)(const char* name, const uint8_t* plaintext, size_t length,
                                                  uint64_t now);

// The one protocol record. Everything from state to the segment buffers belongs to one
// exchange and is wiped by reset and failure; the slot, the MTU, the predicate and the
// handler outlive exchanges.
struct OwnerTrustEnrollment {
  uint8_t initialised;
  uint8_t state;  // OwnerTrustEnrollmentState
  uint8_t sessionKey[OwnerTrust_Enrollment_SESSION_KEY_SIZE];
  uint8_t keysValid;
  uint64_t outboundCounter;  // next counter sealed
  uint64_t inboundFloor;     // lowest counter still acceptable
  uint64_t lastActivity;     // ms of the last message handled or sent
  uint8_t attestPing;        // send an empty "OtAttest" once the channel is up
  uint8_t largeCarrier;      // the client takes segmented replies

  // The outgoing slot: MTU bytes allocated once, the queued name and payload length.
  uint8_t* slot;
  int mtu;
  char queuedName[OwnerTrust_Enrollment_NAME_MAX + 1];
  int queuedLength;  // 0: nothing queued

  // Segmented send.
  uint8_t* sendBuffer;
  uint32_t sendTotal;
  uint32_t sendSent;
  uint8_t sendIndex;
  uint8_t sendCount;

  // Segmented receive.
  uint8_t* recvBuffer;
  uint32_t recvReceived;
  uint32_t recvSize;
  uint8_t recvIndex;
  uint8_t recvCount;

  // The message handlers' part of the exchange.
  OwnerTrustPasscodeSession passcode;
  uint8_t claimAttempted;  // a claim was answered in this exchange
  uint8_t ownerAdded;      // this exchange claimed the device or added an owner
  uint8_t ownerProved;     // an owner proof held
  uint8_t proofAttempted;  // one owner proof is evaluated per exchange

  // Process-wide: wrong PAKE confirmations in a row and the back-off deadline (0 none).
  uint8_t pakeFailures;
  uint64_t backoffDeadline;

  OwnerTrustEnrollmentPredicate predicate;
  void* predicateContext;
  OwnerTrustEnrollmentSealedHandler sealedHandler;
};

// The client's twelve message names; any other method is not an enrollment message.
constexpr const char* OwnerTrust_Enrollment_CLIENT_NAMES[] = {
    "OtParams",   "OtPake1",       "OtPake3",      "OtClaim",     "OtWifiConnect", "OtInfo",
    "OtOwnerAdd", "OtOwnerRemove", "OtSetNetwork", "OtAttestReq", "OtOwnerProof",  "OtSeg"};

// "OtStatus" values.
enum : uint8_t {
  OwnerTrust_Enrollment_STATUS_ESTABLISHED = 0,
  OwnerTrust_Enrollment_STATUS_CONFIRMATION_FAILED = 1,
  OwnerTrust_Enrollment_STATUS_BACKING_OFF = 2,
  OwnerTrust_Enrollment_STATUS_NOT_PROVISIONED = 3,
};

// Wrong confirmations back off 10 s, doubled per earlier failure (five times at most), at
// most 300 s; the counter stops at 31.
constexpr uint64_t OwnerTrust_Enrollment_BACKOFF_BASE_MS = 10000;
constexpr uint64_t OwnerTrust_Enrollment_BACKOFF_MAX_MS = 300000;
constexpr uint8_t OwnerTrust_Enrollment_BACKOFF_DOUBLINGS = 5;
constexpr uint8_t OwnerTrust_Enrollment_FAILURES_MAX = 31;
// After "OtSetNetworkAck" 0 the program restarts this much later.
constexpr uint64_t OwnerTrust_Enrollment_NETWORK_RESTART_MS = 3000;
// Owner proofs: the label, the body (label, device uuid, owner uuid, session HMAC of the
// label) and the accepted signature lengths.
constexpr char OwnerTrust_Enrollment_PROOF_LABEL[] = "VornCore OwnerTrust v1 owner proof";
constexpr size_t OwnerTrust_Enrollment_PROOF_LABEL_SIZE = sizeof OwnerTrust_Enrollment_PROOF_LABEL - 1;
constexpr size_t OwnerTrust_Enrollment_PROOF_BODY_SIZE = OwnerTrust_Enrollment_PROOF_LABEL_SIZE + 16 + 16 + 32;
// "OtInfoRsp": names are cut to this; the capabilities byte is the module's OR this.
constexpr size_t OwnerTrust_Enrollment_INFO_NAME_MAX = 64;
constexpr uint8_t OwnerTrust_Enrollment_INFO_CAPABILITIES = 0x30;
// "OtOwnerAdd" keys and "OtWifiConnect" fields.
constexpr size_t OwnerTrust_Enrollment_OWNER_KEY_MAX = 1024;
constexpr size_t OwnerTrust_Enrollment_SSID_MAX = 32;
constexpr size_t OwnerTrust_Enrollment_PASSPHRASE_MAX = 64;

// The shared record (its handler fields are set by the message handlers).
OwnerTrustEnrollment* OwnerTrust_Enrollment_Record();

// Clears the protocol state (Idle) and allocates the outgoing slot of MTU bytes once:
// 0, or -1 (ERR) when the slot cannot be allocated. Marks the module initialised.
int OwnerTrust_Enrollment_Init();
// Frees the slot and the segment buffers and forgets everything (end of a run, tests).
void OwnerTrust_Enrollment_Dispose();
// -1 outside 448..4096; -2 while an exchange is active; 0 unchanged or changed (a new zeroed
// slot, the old one wiped and freed, the queue emptied); -3 no memory for the new slot.
int OwnerTrust_Enrollment_SetMtu(int mtu);
int OwnerTrust_Enrollment_GetMtu();
// Installs (or removes, null) the predicate that gates new exchanges.
void OwnerTrust_Enrollment_SetTransportPredicate(OwnerTrustEnrollmentPredicate fn, void* ctx);
// 1 while the state is 1..4.
int OwnerTrust_Enrollment_SessionActive();
// Wipes the exchange (passcode session, session key, slot contents, segment buffers) and
// clears the protocol state to Idle; the slot and the PAKE back-off stay.
void OwnerTrust_Enrollment_Reset();
// The carrier's poll: 1 when the method and body of message were filled (the body appended
// to its buffer), 0 when there is nothing to send.
int OwnerTrust_Enrollment_NextMessage(ComMessage* message, uint64_t now);
// The carrier's entry for each received message: 0 not an enrollment message (null, a method
// that is not a text or not one of the client's twelve names), 1 handled (a reply may be
// queued), -1 the exchange failed (nothing is sent, except "OtStatus" 1 after a wrong PAKE
// confirmation). Initialises the module on first use.
int OwnerTrust_Enrollment_MessageReceived(ComMessage* message, uint64_t now);

// ---- Operations of the message handlers ----

// The failure rule: wipes as reset, state Failed, flags cleared; -1.
int OwnerTrust_Enrollment_Fail();
// Resets an active exchange silent for more than 60000 ms: 1 when it did, else 0.
int OwnerTrust_Enrollment_ExpireIdle(uint64_t now);
// Installs the derived session key: keys valid, both counters from 0.
void OwnerTrust_Enrollment_SetSessionKey(const uint8_t key[OwnerTrust_Enrollment_SESSION_KEY_SIZE]);
// MTU - 24, or 2008 when the large-carrier flag is set and MTU - 24 is smaller.
size_t OwnerTrust_Enrollment_EgressLimit();
// The payload after the version byte: 0, or -1 when the byte is missing or not 1.
int OwnerTrust_Enrollment_Payload(const ComMessage* message, const uint8_t** payload, size_t* length);
// Copies a payload of exactly size bytes: 0, or -1 when the size differs.
int OwnerTrust_Enrollment_ReadExact(const ComMessage* message, uint8_t* out, size_t size);
// Replaces anything queued by (name, payload): 0; -1 no slot, a negative or larger than MTU
// length, or a name of 16 characters or more.
int OwnerTrust_Enrollment_QueuePlain(const char* name, const uint8_t* payload, int length);
// Queues the one-byte "OtStatus" reply.
int OwnerTrust_Enrollment_QueueStatus(uint8_t status);
// Seals (name, plaintext) and queues it whole, or as segments when the client takes them:
// 0, or -1 after failing the exchange.
int OwnerTrust_Enrollment_QueueSealed(const char* name, const uint8_t* plaintext, size_t length);
// Seals a device-to-client frame into out: its length (plaintext + 24), or -1 (keys not
// valid, plaintext above the egress limit, no room, crypto failure). The counter advances.
int OwnerTrust_Enrollment_Seal(const char* name, const uint8_t* plaintext, size_t length, uint8_t* out,
                               size_t capacity);
// Opens a client-to-device frame into out: the plaintext length (frame - 24), or -1 (keys
// not valid, frame under 24 bytes, no room, counter below the floor, authentication).
// On success the floor becomes counter + 1.
int OwnerTrust_Enrollment_Open(const char* name, const uint8_t* frame, size_t length, uint8_t* out, size_t capacity);
// One received "OtSeg" payload (after the version byte): 1 for a non-last segment, the
// sealed handler's result for the last one, -1 after failing the exchange.
int OwnerTrust_Enrollment_ReceiveSegment(const uint8_t* payload, size_t length, uint64_t now);
