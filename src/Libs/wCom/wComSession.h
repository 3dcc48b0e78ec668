// Session: one conversation between this node and one remote node.
//
// A session lives on a remote device, which lives on a transport. Components create
// messages on it, send them with a time-out, a retry count and a result callback, and
// receive requests through a JSON handler (answered {"code": <int>, "data": <value>}) or a
// binary handler. The session keeps the remote aware of it with "CF" keepalives, owns the
// encrypted child sessions of the "Encrypt" handshake, verifies RSA signatures of signed
// incoming messages and raises its life-cycle events through its hooks.
//
// Encryption: the node that wants it (client side) sends "Encrypt" carrying a fresh
// AES-256 key, RSA-encrypted with the remote's public key and usually signed; the remote
// (server side) answers with the identity of a new encrypted child session; both sides then
// talk through encrypted children whose bodies are [IV][AES-256-CBC ciphertext].
//
// Keys: the authentication client's key entries, reached through its key slots
// (Auth_Client_Record.h), hold the remote's public key (AddKey; RequestServerKey asks the
// server when it is missing), the node's own private key that signs "Encrypt" and opens RSA
// bodies (GetKey, AddAndUnlockKey) and the keys of signers that are no owners. Signatures of
// owners are checked against the gate's pinned keys (Gate_PinnedSignerKey, Gate_IsOwner).
// The session's record and the slots through which its device reaches it are in
// wComSession_Record.h.
//
// Sessions, messages and receiving are in wComSession.cpp, the encryption steps in
// wComSession_Crypto.cpp, the signature block in wComSession_Sign.cpp.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/EventHooks.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComSession_Record.h"

struct wComDevice;
struct ComPrivateKey;

// Session events raised on a session's hooks (the argument in brackets).
enum {
  wComSession_Event_NEW_ENCRYPTED_CHILD = 0,  // server side, a negative result refuses it [child]
  wComSession_Event_CHILD_REMOVED = 1,        // server-side child expired or released [child]
  wComSession_Event_ENCRYPTED = 2,            // encryption established [child]
  wComSession_Event_ENCRYPT_FAILED = 3,       // own request ended without success [session]
  wComSession_Event_CHILD_EXPIRED = 4,        // own child expired, a new request follows [session]
  wComSession_Event_PUBKEY_WANTED = 5,        // remote needs this device's public key [session]
  wComSession_Event_DISPOSED = 8,             // session is being disposed [session]
};

// Encryption states.
enum {
  wComSession_Crypt_PLAIN = 0,
  wComSession_Crypt_WANTED = 1,
  wComSession_Crypt_REQUESTED = 2,
  wComSession_Crypt_HAS_CHILD = 3,
  wComSession_Crypt_ENCRYPTED = 4,
};

// Nonce states.
enum {
  wComSession_Nonce_NONE = 0,
  wComSession_Nonce_OWN = 1,
  wComSession_Nonce_RECEIVED = 2,
};

// "Encrypt" answer codes.
enum {
  wComSession_Encrypt_OK = 0,
  wComSession_Encrypt_NEEDS_KEY = 1,  // the signature could not be verified
  wComSession_Encrypt_BAD_KEY_LENGTH = -1,
  wComSession_Encrypt_SHORT_KEY = -2,
  wComSession_Encrypt_NO_CHILD = -3,  // the child could not be created (or the cap is reached)
  wComSession_Encrypt_REFUSED = -4,   // a hook refused the new child
};

inline constexpr int wComSession_METHOD_MAX = 128;
// Keepalive: period at first, while encrypted, otherwise; and how long "at first" lasts.
inline constexpr uint64_t wComSession_KEEPALIVE_START = 1000;
inline constexpr uint64_t wComSession_KEEPALIVE_ENCRYPTED = 2000;
inline constexpr uint64_t wComSession_KEEPALIVE_PLAIN = 10000;
inline constexpr uint64_t wComSession_KEEPALIVE_START_PHASE = 10000;
inline constexpr uint64_t wComSession_KEEPALIVE_RETRY = 100;
// An encrypted child lives this long after its last sign of life.
inline constexpr uint64_t wComSession_CHILD_LIFETIME = 10000;
// Encryption request: time-out and the attempt delays.
inline constexpr uint64_t wComSession_ENCRYPT_TIMEOUT = 8000;
inline constexpr uint64_t wComSession_ENCRYPT_RETRY_NO_KEY = 5000;
inline constexpr uint64_t wComSession_ENCRYPT_RETRY_EXPIRED = 1000;
// After a first "needs your key" (code 1) from a remote that is not the key server: the
// remote fetches the key from the key server meanwhile.
inline constexpr uint64_t wComSession_ENCRYPT_RETRY_REFUSED = 1000;
inline constexpr uint64_t wComSession_RESPONSE_TIMEOUT = 2000;
inline constexpr uint64_t wComSession_SERVICE_TIMEOUT = 1000;
// Encrypted children one session serves at most; beyond, "Encrypt" is answered -3.
inline constexpr int wComSession_MAX_ENCRYPTED_CHILDREN = 32;
// Key entries created for unknown signers of received messages; beyond, messages of new
// signers stay unvalidated.
inline constexpr int wComSession_MAX_SIGNER_KEYS = 64;
// Key-entry tags of remotes and of signers of received messages looked up by sessions.
inline constexpr int wComSession_KEY_TAG = 0;
inline constexpr int wComSession_SIGNER_KEY_TAG = 2;

// Creation and tear-down.
int wComSession_Initialize(wComSession* session, wComDevice* device, const char* typeUuid, const ComValue* identity,
                           const ComValue* channel, const ComValue* remote);
// 0; -1 out of memory; -2 initialisation failed.
int wComSession_InitializePtr(wComDevice* device, const char* typeUuid, const ComValue* identity,
                              const ComValue* channel, const ComValue* remote, wComSession** out);
// A child on the parent's device; missing type, identity and remote come from the parent.
// 0; -2 parent without device; -3 a channel of type NONE; -1 not created.
int wComSession_Spawn(wComSession* parent, const char* typeUuid, const ComValue* identity, const ComValue* channel,
                      const ComValue* remote, wComSession** out);
void wComSession_Unspawn(wComSession* parent, wComSession* child);
void wComSession_Dispose(wComSession* session);

// Sessions on a device. Creates a session and lists it on the device: 0, -1 not created, -2
// not listed (session disposed).
int wComDevice_CreateSession(wComDevice* device, const char* typeUuid, const ComValue* function,
                             const ComValue* channel, const ComValue* remote, wComSession** out);
// Unlists the session from the device and disposes it.
void wComDevice_DestroySession(wComDevice* device, wComSession* session);

// 1 unchanged; else stores it, makes a keepalive go out at once and returns 0.
int wComSession_SetRemoteID(wComSession* session, const ComValue* remote);
void wComSession_SetIdentity(wComSession* session, const ComValue* identity, const ComValue* channel);

// Messages. Creation: 0; -2 no device; -1 not created; -3 method longer than 128.
int wComSession_CreateMessage(wComSession* session, const ComValue* destination, uint32_t type, const char* method,
                              int bodySize, ComMessage** out);
// 0; -1 creation failed; -2 the JSON body could not be set.
int wComSession_CreateJSONMessage(wComSession* session, const ComValue* destination, uint32_t type, const char* method,
                                  json_t* value, ComMessage** out);
// The response to a received request; -4 without device. The response to a Request that
// arrived decrypted (cryptography.AES_Decrypted) keeps that flag as its mark until it is
// encrypted: sent on a session that does not encrypt itself, it goes through the device's
// live encrypted session (state 4) whose identity is its function and whose remote is its
// destination, never in plaintext.
int wComSession_CreateResponseMessage(wComSession* session, int bodySize, ComMessage* request, ComMessage** out);
// 0; -1 the response could not be created; -2 the JSON body could not be set.
int wComSession_CreateReponseJSONMessage(wComSession* session, json_t* value, ComMessage* request, ComMessage** out);
// 0 queued; -1 no memory or refused by the encrypted child; -2 no device; -6 AES
// encryption failed; -7 the device refused it or the body could not grow; -8 an answer to a
// request that arrived encrypted finds no encrypted session to go back through (one
// warning; nothing is sent).
int wComSession_SendMessage(wComSession* session, ComMessage* message, uint64_t timeout, int retries,
                            ComMessage_EventCallbackFn callback, void* user);
// 0 sent; -1 no key record; -2 key not unlocked; -3 signing failed; -4 no room for the
// signature block; -5 the send was refused.
int wComSession_SendSignedMessage(wComSession* session, ComPrivateKey* key, ComMessage* message, uint64_t timeout,
                                  int retries, ComMessage_EventCallbackFn callback, void* user);
void wComSession_DestroyMessage(wComSession* session, ComMessage* message);
void wComSession_RemoveCallbacks(wComSession* session, void* user);

// Called by the device.
void wComSession_Work(wComSession* session, uint64_t now);
// When the work next has something to do: the keepalive, the expiry of an encrypted child, the
// encryption request's next attempt; 0 while it has work at once or only a check repeated on
// every work (dispose pending, the remote's key awaited or its entry missing); UINT64_MAX when
// nothing is timed.
uint64_t wComSession_NextDue(const wComSession* session);
int wComSession_NextMessage(wComSession* session, ComMessage* message, uint64_t now);
int wComSession_MessageReceived(void* session, ComMessage* message, uint64_t now);
int wComSession_NestedMessage(wComSession* session, ComMessage* message, uint64_t now);

// Encryption. 0 started; 1 not in state 0; -3 the remote is not a UUID.
int wComSession_Encrypt(wComSession* session);
// -1 not in state 0; else the key becomes active (state 4); 0.
int wComSession_SetEncryptionKey(wComSession* session, const uint8_t* key);
// 1 nothing to decrypt; 0 and a decrypted copy; -2 no private key; -3 RSA failed;
// -4 AES body but not encrypted; -5 no IV; -6 AES failed.
int wComSession_DecryptMessage(wComSession* session, ComMessage* message, ComMessage** out);
// Event callbacks (ComMessage_EventResult). An encrypted RESPONSE is decrypted and handed
// to the request's other callbacks (their claim, else FINISH); one that fails to decrypt is
// dropped and the request LEFT to time out. The Encrypt answer never claims its event.
int wComSession_EncryptedMessageCallback(void* session, int event, ComMessage* request, ComMessage* response,
                                         uint64_t now);
int wComSession_Encrypt_Callback(void* session, int event, ComMessage* request, ComMessage* response, uint64_t now);
void wComSession_SendEncryptRelease(wComSession* session, wComSession* child);

// Number of key entries that sessions created for signers of received messages.
int wComSession_SignerKeyCount();
