// McpService: the service "MCP", the MCP tool server that AI agents reach through the cloud.
//
// Methods on its session:
//   "mcp"      the open message type: no ownership gate, a bearer token instead. Body, the
//              request envelope: {"v": 2, "token": <64 characters>, "manifestVersion": <u32>,
//              "rpc": <JSON-RPC request or notification>, "manifest": <access manifest,
//              optional>}. Reply {"rpc": <response>} or {} (a notification), code 0; a
//              refusal is code -403 with {"reason", "manifestId" (when known), "have" (with
//              "manifestNeeded": the cached version, 0 none)}.
//   "status"   gate scope 0: {"enabled", "tools", "manifests": [seen rows]}.
//   "block", "unblock"  gate scope 1, body {"manifestId"}: {"manifestId", "blocked"}.
//
// The manifest state's persistent part lives in "apps/<service uuid>/tokens.json", read at
// registration and at every start (which empties the manifest cache: clients attach their
// manifest again), written atomically after an install that changed it, a use that made a
// new seen row and every block or unblock. A state file that exists but cannot be used stays
// in place with a copy aside as "tokens.json.bad"; until an owner's first "block" or
// "unblock" every manifest is refused as blocked and nothing is saved, and the state that
// first decision writes keeps every other known manifest blocked. The service is disabled
// by default.
#pragma once

#include <cstdint>

struct Service;

inline constexpr const char* McpService_UUID = "8200f645-7da6-4d0b-a9e0-135bcc22aaeb";
inline constexpr const char* McpService_NAME = "MCP";
inline constexpr const char* McpService_ICON = "0000000";
inline constexpr const char* McpService_OPEN_METHOD = "mcp";
inline constexpr int McpService_ENVELOPE_VERSION = 2;
inline constexpr const char* McpService_STATE_FORMAT = "apps/%s/tokens.json";
// A copy of an unusable state file is kept beside it under its name and this suffix.
inline constexpr const char* McpService_BAD_SUFFIX = ".bad";

// The module record.
struct McpService {
  Service* service;     // filled in by Services_Register
  uint8_t stateLoaded;  // 0 until the state file has been read once
  // 1 while the state file exists but cannot be used: every manifest is refused as blocked
  // and nothing is saved until an owner's first "block" or "unblock".
  uint8_t stateDamaged;
};

// 0 registered (the state file read); 1 it exists already; -1 out of memory; -2 the
// registration failed (logged).
int McpService_Initialize();
// Unregisters the service, empties the caches and frees the record; nothing when none.
void McpService_Dispose();
