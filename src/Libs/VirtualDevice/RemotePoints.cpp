#include "Libs/VirtualDevice/RemotePoints.h"

namespace {

// The point bus's device session, kept for the exchange.
wComSession* s_session = nullptr;

}  // namespace

int RemotePoints_Initialize(wComSession* session)
{
  if (!session) return -1;
  s_session = session;
  return 0;
}

void RemotePoints_Dispose() { s_session = nullptr; }

void RemotePoints_Work(uint64_t) {}

int RemotePoints_Send(const char* destination, const ComValue* value)
{
  if (!destination || !value) return RemotePoints_SEND_NULL_ARGUMENT;
  return RemotePoints_SEND_NOT_INITIALIZED;
}

int RemotePoints_GetCached(const char* source, ComValue* value)
{
  if (!source || !value) return RemotePoints_CACHED_NULL_ARGUMENT;
  return RemotePoints_CACHED_NO_FRESH_VALUE;
}

int RemotePoints_Resolve(const char* deviceUuid, uuid*)
{
  if (!deviceUuid) return -1;
  return -2;
}

void RemotePoints_NotifyLocalChange() {}

void RemotePoints_Invalidate(const uuid*) {}
