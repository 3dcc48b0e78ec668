// RemotePoints: the exchange of point values with the other controllers of this network.
//
// The point bus hands it the writes and reads of connections whose device another
// controller hosts. The exchange itself is not built yet: the module stays disabled and
// answers every operation as a module that is not initialised, so writes to foreign points
// are not queued and reads of them never have a fresh value.
#pragma once

#include <cstdint>

struct ComValue;
struct uuid;
struct wComSession;

// RemotePoints_Send results.
enum {
  RemotePoints_SEND_QUEUED = 0,
  RemotePoints_SEND_BAD_DESTINATION = 253,  // no "." or no uuid in front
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

// Takes the point bus's device session: 0; -1 no session. The module stays disabled.
int RemotePoints_Initialize(wComSession* session);
// Forgets the session.
void RemotePoints_Dispose();
// One pass, run at the end of the point bus's work pass.
void RemotePoints_Work(uint64_t now);
// Queues a value for a point of a foreign device: 255 a null argument; 254 not initialised.
int RemotePoints_Send(const char* destination, const ComValue* value);
// The cached value of a foreign point: -1 a null argument; -100 no fresh value.
int RemotePoints_GetCached(const char* source, ComValue* value);
// The controller hosting a device: -1 null text; -2 not initialised.
int RemotePoints_Resolve(const char* deviceUuid, uuid* host);
// The local device set changed; the next announce goes out early.
void RemotePoints_NotifyLocalChange();
// Forgets a peer and the devices it hosts.
void RemotePoints_Invalidate(const uuid* peer);
