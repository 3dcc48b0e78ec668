// RemotePoints: the exchange of point values between the controllers of one network.
//
// A point connection whose device another controller hosts is served here: writes are
// queued and pushed to the hosting controller ("set"), reads are pulled from it ("get") into
// a short-lived cache the point bus reads. Which controller hosts which device is learnt
// from announces of the device-set hash, directory refreshes ("resolve" to the announcing
// peer) and device queries ("resolve" with "id" to the whole network).
//
// All traffic is JSON with the method "rpoint" on the point bus's device session, bodies
// {"v": 1, "cmd": ..., ...}:
//   announce  UnAck to the network  {"hash": "%08x", "count": N}
//   resolve   Request               {} (refresh, to a peer) or {"id": D} (query, to all)
//             answered {"cmd": "resolved", ["id": D,] "ids": [D, ...], "hash", "count"};
//             a query is answered only by the host of D
//   get       Request to the host   {"src": P}  answered {"cmd": "value", "src", "value": T}
//   set       UnAck to the host     {"dst": P, "value": T}
//   ping      Request (lab only)    {}          answered {"cmd": "pong", "id": <node id>}
// A message is taken only when its network value is a uuid equal to this controller's, its
// source is a uuid other than this controller's node id and its "v" is at most 1. That is
// the whole trust boundary: any node of the same network may read and write the points of
// this controller that it can name. Each known peer is held to 64 messages a second.
//
// Flow control per peer: at most 4 "set" and "get" in flight, at least 20 ms apart. Pulls
// repeat every 2000 ms while the point bus keeps reading the source; a value is fresh for
// 10000 ms. Everything lives in fixed tables of one block and runs on the point bus's work
// pass (RemotePoints_Work) and the session's handlers; nothing is stored.
//
// The lab harness (command-line arguments "rp-dev", "rp-connect", "rp-connect-pull",
// "rp-drive", "rp-pull-drop", "rp-watch", "rp-ping", "rp-resolve", "rp-fuzz",
// "rp-evil-echo") drives the exchange between controllers with a lab device of the model
// "RPLAB" (points "O", "I", "PO", "P").
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/uuid.h"

struct ComMessage;
struct VirtualDevice;
struct VirtualModel;
struct wComSession;

inline constexpr const char* RemotePoints_METHOD = "rpoint";
inline constexpr int RemotePoints_VERSION = 1;

// Table sizes.
inline constexpr int RemotePoints_DIRECTORY_SIZE = 32;
inline constexpr int RemotePoints_PEERS = 8;
inline constexpr int RemotePoints_QUERIES = 16;
inline constexpr int RemotePoints_SENDS = 32;
inline constexpr int RemotePoints_SOURCES = 32;
// Longest point path and value text kept.
inline constexpr size_t RemotePoints_PATH_MAX = 127;
inline constexpr size_t RemotePoints_VALUE_MAX = 160;
// Destinations whose too long value was reported, remembered so each is reported once.
inline constexpr int RemotePoints_LONG_VALUE_WARNED = 8;

// Times (monotonic ms).
inline constexpr uint64_t RemotePoints_FIRST_ANNOUNCE_MS = 2000;
inline constexpr uint64_t RemotePoints_ANNOUNCE_MS = 60000;
inline constexpr uint16_t RemotePoints_ANNOUNCE_JITTER_MS = 10000;  // 0 to 9999 added
inline constexpr uint64_t RemotePoints_CHANGE_ANNOUNCE_MS = 1000;
inline constexpr uint64_t RemotePoints_ANNOUNCE_RETRY_MS = 5000;
inline constexpr uint64_t RemotePoints_REFRESH_TIMEOUT_MS = 5000;
inline constexpr uint64_t RemotePoints_REFRESH_RETRY_MS = 5000;
inline constexpr uint64_t RemotePoints_QUERY_TIMEOUT_MS = 3000;
inline constexpr uint64_t RemotePoints_QUERY_RETRY_MS = 1000;
inline constexpr uint64_t RemotePoints_QUERY_BACKOFF_MS = 1000;
inline constexpr uint64_t RemotePoints_QUERY_SECOND_BACKOFF_MS = 2000;  // after the second attempt
inline constexpr int RemotePoints_QUERY_ATTEMPTS = 3;
inline constexpr uint64_t RemotePoints_NEGATIVE_CACHE_MS = 30000;
inline constexpr uint64_t RemotePoints_GET_TIMEOUT_MS = 1500;
inline constexpr uint64_t RemotePoints_PULL_MS = 2000;
inline constexpr uint64_t RemotePoints_FRESH_MS = 10000;
inline constexpr int RemotePoints_MAX_IN_FLIGHT = 4;
inline constexpr uint64_t RemotePoints_SEND_SPACING_MS = 20;
inline constexpr uint64_t RemotePoints_RATE_WINDOW_MS = 1000;
inline constexpr int RemotePoints_RATE_MAX = 64;
inline constexpr uint64_t RemotePoints_HOUSEKEEPING_MS = 1000;
inline constexpr uint64_t RemotePoints_PEER_EXPIRY_MS = 210000;
inline constexpr uint64_t RemotePoints_SOURCE_UNUSED_MS = 10000;
inline constexpr uint64_t RemotePoints_QUERY_UNUSED_MS = 60000;
inline constexpr uint64_t RemotePoints_BAD_VALUE_QUIET_MS = 30000;

// Lab harness.
inline constexpr const char* RemotePoints_LAB_MODEL = "RPLAB";
inline constexpr const char* RemotePoints_LAB_NAME_FORMAT = "rp-lab-%s";
inline constexpr uint64_t RemotePoints_LAB_CREATE_DELAY_MS = 2000;
inline constexpr uint64_t RemotePoints_LAB_DEFAULT_SECONDS = 5;
inline constexpr uint64_t RemotePoints_LAB_PING_MS = 5000;
inline constexpr uint64_t RemotePoints_LAB_PING_TIMEOUT_MS = 3000;
inline constexpr uint64_t RemotePoints_LAB_FUZZ_MS = 100;
inline constexpr int RemotePoints_LAB_FUZZ_BURST = 30;
inline constexpr int RemotePoints_LAB_FUZZ_PATTERNS = 20;
inline constexpr uint64_t RemotePoints_LAB_FUZZ_REQUEST_TIMEOUT_MS = 500;
inline constexpr int RemotePoints_LAB_RESOLVE_NONE = -1000;
inline constexpr const char* RemotePoints_LAB_EVIL_SOURCE = "ffffffff-ffff-4fff-8fff-ffffffffffff.X";

// RemotePoints_Send results.
enum {
  RemotePoints_SEND_QUEUED = 0,             // also a value too long to send (dropped)
  RemotePoints_SEND_BAD_DESTINATION = 253,  // no "." or no uuid in front, or 128 characters or more
  RemotePoints_SEND_NOT_INITIALIZED = 254,
  RemotePoints_SEND_NULL_ARGUMENT = 255,
};

// RemotePoints_GetCached results.
enum {
  RemotePoints_CACHED_VALUE = 0,
  RemotePoints_CACHED_NULL_ARGUMENT = -1,
  RemotePoints_CACHED_BAD_SOURCE = -2,
  RemotePoints_CACHED_NO_FRESH_VALUE = -100,  // none yet, too old, or not initialised
};

// RemotePoints_Resolve results.
enum {
  RemotePoints_RESOLVED = 0,
  RemotePoints_UNRESOLVED = 1,  // not known yet; a query may be on its way
  RemotePoints_RESOLVE_NULL = -1,
  RemotePoints_RESOLVE_NOT_INITIALIZED = -2,
  RemotePoints_RESOLVE_BAD_UUID = -3,
};

struct RemoteDirectoryEntry {
  uint8_t used;
  uuid device;
  uuid host;
  uint64_t lastSeen;
  uint8_t keep;  // only while a peer's list is merged
};

struct RemotePeer {
  uint8_t used;
  uuid node;
  uint32_t hash;  // announced device-set hash
  uint8_t hashKnown;
  uint64_t lastHeard;
  uint8_t resolveInFlight;
  uint64_t nextResolve;
  uint8_t inFlight;  // "set" and "get" messages not yet removed by the transport
  uint64_t lastSend;
  uint64_t windowStart;
  uint16_t windowCount;
};

struct RemoteQuery {
  uint8_t used;
  uuid device;
  uint8_t attempts;
  uint8_t inFlight;
  uint64_t nextQuery;
  uint64_t negativeUntil;
  uint64_t lastUsed;
};

struct RemoteSend {
  uint8_t used;
  uuid device;
  char destination[RemotePoints_PATH_MAX + 1];
  char value[RemotePoints_VALUE_MAX + 1];
  uint64_t queuedAt;
};

struct RemoteSource {
  uint8_t used;
  uuid device;
  char source[RemotePoints_PATH_MAX + 1];
  ComValue cached;
  uint64_t valueTime;  // 0: no value yet
  uint64_t lastRequest;
  uint64_t lastUsed;
  uint8_t inFlight;
  uint8_t staleReported;
};

// The lab harness: its arguments (read at the first work pass) and progress.
struct RemotePointsLab {
  uint8_t argumentsRead;
  char name[64];         // "rp-dev"
  char connect[64];      // "rp-connect"
  char connectPull[64];  // "rp-connect-pull"
  char ping[64];         // "rp-ping"
  char resolve[64];      // "rp-resolve"
  char fuzz[64];         // "rp-fuzz"
  uint64_t driveMs;      // "rp-drive", 0 off
  uint64_t pullDropMs;   // "rp-pull-drop", 0 off
  uint8_t watch;         // "rp-watch"
  uint8_t evilEcho;      // "rp-evil-echo"
  uint8_t gaveUp;
  VirtualModel* model;
  uint64_t registeredAt;  // 0 not yet
  uint8_t ready;
  uuid device;  // the lab device, once ready
  uint64_t readyAt;
  uint64_t nextDrive;
  int32_t counter;
  uint8_t pullDropped;
  uint64_t nextPing;
  int resolveResult;  // the last result of "rp-resolve"
  uint64_t nextFuzz;
  uint32_t fuzzCounter;
};

struct RemotePointsState {
  wComSession* session;
  RemoteDirectoryEntry directory[RemotePoints_DIRECTORY_SIZE];
  RemotePeer peers[RemotePoints_PEERS];
  RemoteQuery queries[RemotePoints_QUERIES];
  RemoteSend sends[RemotePoints_SENDS];
  RemoteSource sources[RemotePoints_SOURCES];
  uint8_t sendsQueued;  // 0: no send is queued (the tables are looked through only when 1)
  uint8_t sourcesHeld;  // 0: no source is held
  uint8_t started;      // the first work pass ran
  uint64_t nextAnnounce;
  uint8_t localChange;
  uint32_t announcedHash;
  uint8_t announced;
  uint64_t lastHousekeeping;
  uint64_t badValueQuietUntil;
  char longValueWarned[RemotePoints_LONG_VALUE_WARNED][RemotePoints_PATH_MAX + 1];  // a ring
  int longValueWarnedNext;
  RemotePointsLab lab;
};

// Starts the module on the point bus's device session (a previous instance is disposed):
// its JSON handler becomes RemotePoints_JSON_Received. 0; -1 no session; -2 out of memory
// (error "RemotePoints: out of memory (%u bytes), module disabled").
int RemotePoints_Initialize(wComSession* session);
// Clears the session's handlers, frees the state, forgets the instance.
void RemotePoints_Dispose();
// The instance, or none while the module is not initialised.
RemotePointsState* RemotePoints_GetState();
// One work pass, run at the end of the point bus's work pass: announces, the send queue,
// pulls, the lab harness and, once a second, housekeeping.
void RemotePoints_Work(uint64_t now);
// When RemotePoints_Work next has something to do (monotonic ms; now or earlier: at once). While
// values wait to be sent or are pulled, and while the lab harness runs, that is every pass; else
// the next announce or housekeeping. UINT64_MAX while the module is not initialised.
uint64_t RemotePoints_NextDue(uint64_t now);
// Queues a value for a point of a foreign device and pumps the queue; a RemotePoints_SEND_*.
int RemotePoints_Send(const char* destination, const ComValue* value);
// The cached value of a foreign point (registering it for pulling); a RemotePoints_CACHED_*.
int RemotePoints_GetCached(const char* source, ComValue* value);
// The controller hosting a device (host may be none); a RemotePoints_RESOLVE* result.
int RemotePoints_Resolve(const char* deviceUuid, uuid* host);
// The local device set changed; the next announce goes out within a second.
void RemotePoints_NotifyLocalChange();
// Forgets a peer and the devices it hosts.
void RemotePoints_Invalidate(const uuid* peer);
// The session's JSON handler: acts on method "rpoint" only; always 0 (a reply set for a
// Request is sent as {"code": 0, "data": <reply>}).
int RemotePoints_JSON_Received(void* user, ComMessage* message, json_t* request, json_t** reply, uint64_t now);
// The lab model's create slot: every point of the device data's "points". A device other
// than the harness's own ("rp-dev") takes each received value as it arrives; the harness's
// inputs stay pending until read ("rp-watch").
int RemotePoints_LabModelCreate(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);

// The lab harness (RemotePointsLab.cpp), run from the work pass and configured by the
// program's "rp-*" arguments: a lab device of the model "RPLAB" with driven outputs and
// connections to a peer's, pings, resolves and bursts of malformed messages to a peer.

// Reads the "rp-*" arguments into the lab record (at the module's first work pass).
void RemotePointsLab_ReadArguments(RemotePointsLab& lab);
// Every work pass: reads the watched lab points and sends the due burst of malformed messages.
void RemotePointsLab_Pass(RemotePointsState* state, uint64_t now);
// With "rp-watch": reads the lab device's inputs, so that received values become current.
void RemotePointsLab_Watch(RemotePointsState* state);
// Once a second: makes the lab device, drives its outputs, drops the pull connection when
// due, pings the peer and resolves the argument's device.
void RemotePointsLab_Tick(RemotePointsState* state, uint64_t now);

// What the lab harness shares with the module's body.
// {"v": 1, "cmd": cmd}.
json_t* RemotePoints_Body(const char* cmd);
// Sends an "rpoint" body (taken over) to a node, or to the network when to is none:
// 0 queued; -1 not created; -2 not sent.
int RemotePoints_SendBody(RemotePointsState* state, json_t* body, const uuid* to, uint32_t type, uint64_t timeout,
                          ComMessage_EventCallbackFn callback);
