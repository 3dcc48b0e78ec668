// Authentication and key-server client, reached through the cloud as an encrypted session.
//
// It pins the auth server's own public key ("PubKey", accepted only when the master key
// signed it), keeps one key entry per node id whose keys the device uses and refreshes each
// from the server ("GetKey", refusing copies that would replace a key the device must not
// lose), hands the server the device's own public key when asked ("SetPublicKey"), and
// delivers mails and notifications through the server ("SendMail", "SendNotification").
// The device counts as online with the cloud while `encryptedSession` is set. The records, the
// auth server's ids and the key slots through which the stack below reaches the key entries
// are in Auth_Client_Record.h.
#pragma once

#include <cstdint>

#include "Libs/Auth/Auth_Client_Record.h"
#include "Libs/Buffer.h"
#include "Libs/Communication/ComKey.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/EventHooks.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

inline constexpr uint64_t Auth_Client_PUBKEY_TIMEOUT = 4000;
inline constexpr uint64_t Auth_Client_REQUEST_TIMEOUT = 4000;  // GetKey, SetPublicKey, mail, notifications
inline constexpr int Auth_Client_GETKEY_RETRIES = 4;
inline constexpr int Auth_Client_SETPUBLICKEY_RETRIES = 4;
inline constexpr uint64_t Auth_Client_TICK_MS = 1000;
inline constexpr uint64_t Auth_Client_FIRST_WARNING_MS = 30000;
inline constexpr uint64_t Auth_Client_WARNING_PERIOD_MS = 60000;
inline constexpr uint64_t Auth_Client_KEY_BASE_INTERVAL = 60000;
inline constexpr uint64_t Auth_Client_KEY_MAX_INTERVAL = 3600000;
inline constexpr int Auth_Client_KEY_MAX_SHIFT = 6;
inline constexpr uint64_t Auth_Client_KEY_REQUEST_WAIT = 30000;  // an outstanding GetKey is given up
inline constexpr uint8_t Auth_Client_SERVER_KEY_FAILURES_MAX = 16;
inline constexpr uint32_t Auth_Client_SERVER_KEY_SKIPS_MAX = 120;
inline constexpr uint64_t Auth_Client_MAIL_RETRY_MS = 1000;
inline constexpr int Auth_Client_MAIL_ATTEMPTS = 60;
inline constexpr int Auth_Client_NOTIFICATION_TEXTS_MAX = 255;

struct ComMessage;

// Module state of the server key: consecutive failures to store it and requests to skip.
extern uint8_t g_Auth_Client_ServerKeyFailures;
extern uint32_t g_Auth_Client_ServerKeySkips;

// Creates g_AuthClient when it does not exist; 0, or the failure of Auth_Client_InitializePtr.
int Auth_Client_InitializeGlobal();
// -1 out of memory; -2 initialisation failed.
int Auth_Client_InitializePtr(Auth_Client** out);
// 0; -1 the key store folder cannot be made; -2 server id or -3 network id not a bare uuid.
int Auth_Client_Initialize(Auth_Client* client);
void Auth_Client_Dispose(Auth_Client* client);
void Auth_Client_DisposePtr(Auth_Client** client);
void Auth_Client_DisposeGlobal();
// The task "Auth_Client": network, session, online state, warnings, key entries.
void Auth_Client_Work(StateMachineTask* task, uint64_t now);
// Hook on the session's event list; always 0.
int Auth_Client_SessionEvent(EventHooks* hooks, int key, EventHook* hook, void* argument);
// The entry whose id text equals the text: 0; none: 1; -1 the client cannot be created.
int Auth_Client_GetKey(const char* id, Auth_ClientKey** out);
// An existing entry reloads its key files; otherwise a new one is made and listed.
// 0 and the entry; -1 the client cannot be created; -2 the entry could not be made.
int Auth_Client_AddKey(const char* id, int tag, Auth_ClientKey** out);
// Auth_Client_AddKey, then the soft-unlocked RSA key of the entry's private record, or none.
ComKey* Auth_Client_AddAndUnlockKey(const char* id, int tag);
// Removes the entry and its key files.
void Auth_Client_RemoveKey(const char* id);
// Asks the auth server for its key with "PubKey": 1 the session's remote is not the auth
// server; 2 a request skipped after failed saves; 0 sent; -2 the message could not be
// made; -3 it could not be sent.
int Auth_Client_RequestServerKey(wComSession* session);
// Handles a "PubKey" reply body at its read cursor; the key is pinned only when the master
// key signed it for the server id. 0 stored; negative: refused or not stored.
int Auth_Client_HandleServerKey(Buffer* body);
// Queues a mail, sent once the client is online (for about 60 s). 0; -1 no network, -2 no
// session, -3 out of memory, -4 a text could not be copied, -5 the timer could not be made.
int Auth_Client_SendMail(Auth_Client* client, const char* to, const char* subject, const char* text);
// "SendNotification" version 2 with up to 255 further texts. 0; -1 no network, -2 no
// session, -3 the message could not be made, -4 not sent.
int Auth_Client_SendNotificationEx(Auth_Client* client, const uint8_t* recipient, const char* subject, const char* text,
                                   const char* const* texts, int count);
int Auth_Client_SendNotification(Auth_Client* client, const uint8_t* recipient, const char* subject, const char* text);
// The "GetKey" body of the entry (mode by what it holds).
int Auth_ClientKey_BuildRequest(Auth_ClientKey* entry, Buffer* body);
// The hash of the entry's public record, computed once per record it holds.
const uint8_t* Auth_ClientKey_PublicHash(Auth_ClientKey* entry);
// Handles a "GetKey" reply body for the entry; `decrypted`: the reply arrived AES-decrypted.
// 0 stored; 1 nothing to do; negative: refused (-1 unreadable or no key, -2 another id,
// -3 device-signed share cert held, -4 identity cert behind a live share held, -5 own key
// not master-signed with our RSA material, -6 the server's key, -7 not saved, -8 a
// plaintext reply that is not master-signed while a key is held).
int Auth_ClientKey_HandleReply(Auth_ClientKey* entry, Buffer* body, uint8_t decrypted);

// Entry set-up: -1 unparsable id or no private record, -2 no public record.
int Auth_ClientKey_Initialize(Auth_ClientKey* entry, Auth_Client* client, const char* id, int tag);
int Auth_ClientKey_InitializePtr(Auth_Client* client, const char* id, int tag, Auth_ClientKey** out);
// The per-entry GetKey machine.
void Auth_ClientKey_Work(Auth_ClientKey* entry, uint64_t now);
// When Auth_ClientKey_Work next has something to do (UINT64_MAX: not before the session is up).
uint64_t Auth_ClientKey_Due(const Auth_ClientKey* entry, uint64_t now);
// Removes the entry's key files: 0; -2 the private one stays; -1 only the public one stays.
int Auth_ClientKey_Delete(Auth_ClientKey* entry);
void Auth_ClientKey_Dispose(Auth_ClientKey* entry);
void Auth_ClientKey_DisposePtr(Auth_ClientKey** entry);
