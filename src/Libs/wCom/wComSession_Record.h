// The session record, and the slots through which the device below reaches its sessions.
//
// A device lists its sessions, reads their addresses and hands them their turns, received
// messages and work through the slots, which the session module fills when it initialises a
// session (wComSession_Initialize), so every listed session has them. An empty slot produces
// and takes nothing and does nothing.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/EventHooks.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct wComDevice;

inline constexpr int wComSession_KEY_LENGTH = 32;
inline constexpr int wComSession_IV_LENGTH = 16;
inline constexpr int wComSession_NONCE_LENGTH = 16;

using wComSession_NextMessageFn = int (*)(void* user, ComMessage* message, uint64_t now);
using wComSession_BinaryHandlerFn = int (*)(void* user, ComMessage* message, uint64_t now);
using wComSession_JSONHandlerFn = int (*)(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now);

struct wComSession {
  uint8_t allocated;
  uint8_t disposePending;
  wComDevice* device;
  wComSession* parent;
  uuid type;
  ComValue identity;  // the "function" of its messages
  ComValue channel;
  ComValue remote;
  void* user;
  wComSession_NextMessageFn nextMessage;
  wComSession_BinaryHandlerFn binaryHandler;
  wComSession_JSONHandlerFn jsonHandler;
  uint64_t created;
  uint64_t nextKeepalive;  // 0: at once
  uint64_t expiry;         // 0: never (set on encrypted children)
  uint64_t nextEncryptAttempt;
  // Early restarts of the request, each at most once per awaited event: keyAwaited is set
  // while the remote's key is missing (the attempt restarts when it is stored); refusals
  // counts code 1 answers since the last success (only the first one restarts early).
  uint8_t keyAwaited;
  uint8_t refusals;
  int encryptionState;
  uint8_t pendingKey[wComSession_KEY_LENGTH];
  uint32_t pendingKeyLength;
  uint8_t keyGenerated;
  uint8_t activeKey[wComSession_KEY_LENGTH];
  uint32_t activeKeyLength;
  uint8_t iv[wComSession_IV_LENGTH];
  uint8_t nonce[wComSession_NONCE_LENGTH];
  int nonceState;
  LinkedList encryptedChildren;  // server side
  wComSession* encryptedChild;   // client side
  EventHooks hooks;
  LinkedList spawned;
};

// The session operations the device calls (wComSession.h describes each).
struct wComSessionSlots {
  int (*nextMessage)(wComSession* session, ComMessage* message, uint64_t now);
  int (*messageReceived)(void* session, ComMessage* message, uint64_t now);
  void (*work)(wComSession* session, uint64_t now);
  uint64_t (*nextDue)(const wComSession* session);
};

// Fills every slot from the record (null: empties them).
void wComSessionSlots_Install(const wComSessionSlots* slots);

int wComSessionSlots_NextMessage(wComSession* session, ComMessage* message, uint64_t now);
int wComSessionSlots_MessageReceived(wComSession* session, ComMessage* message, uint64_t now);
void wComSessionSlots_Work(wComSession* session, uint64_t now);
// The earliest monotonic ms at which the session's work has something to do; 0: at the
// device's next 100 ms work; UINT64_MAX: nothing timed (an empty slot: nothing).
uint64_t wComSessionSlots_NextDue(const wComSession* session);
