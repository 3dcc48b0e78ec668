// The "OwnerTrust" session: owners' and recipients' applications reach the share functions
// with JSON requests. Method "share" with "cmd" "install", "revoke", "enroll",
// "registershare", "setnetwork" or "list", and method "transfer". Binary arguments are
// base64url strings (refused unprefixed when empty or longer than the encoded maximum + 8).
//
// Replies, except "list": {"result": 0}, or {"result": code, "error": text} with the text of
// the code (-1 "bad format" ... -22 "same network"; "refused" for others).
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "Libs/Communication/ComMessage.h"

// The session: its channel text and its type.
constexpr const char* OwnerTrust_Share_SESSION_IDENTITY = "STRING(OwnerTrust)";
constexpr const char* OwnerTrust_Share_SESSION_TYPE = "00000000-0000-0000-0000-000000000000";
// Decoded size limits of the arguments.
constexpr int OwnerTrust_Share_ARG_MAX = 1413;     // "grant" (install, transfer), "instruction"
constexpr int OwnerTrust_Share_PUBKEY_MAX = 1024;  // "pubkey"
constexpr int OwnerTrust_Share_SELFSIG_MAX = 256;  // "selfSig"
constexpr int OwnerTrust_Share_ENCODED_SLACK = 8;  // characters allowed past the encoded maximum
// The restart after a network change.
constexpr uint64_t OwnerTrust_Share_NETWORK_RESTART_MS = 3000;

// Empties the share table (reloaded at next use) and spawns the "OwnerTrust" session on the
// core cloud session with its JSON handler. 0; 1 already spawned; else the spawn error
// (logged: the device then works without remote share requests).
int OwnerTrust_Share_Initialize();
// Withdraws the session, empties the share table and removes the change listener.
void OwnerTrust_Share_Dispose();
// The session's JSON handler: 0 with *reply; -403 the gate refused (no reply); -1 the request
// did not arrive encrypted, or is not a request of this session (no reply).
int OwnerTrust_Share_JSON_Received(void* session, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
// Moves the device to another network and restarts it after 3000 ms: 0; -403 the message
// carries no validated signature or the gate refuses it at scope 0; -1 not a non-zero uuid;
// -15 not stored; -22 the device's current network.
int OwnerTrust_Share_SetNetwork(const ComMessage* message, const char* networkText);
// The text of a share result code.
const char* OwnerTrust_Share_ErrorText(int code);
