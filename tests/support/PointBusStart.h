// The point bus started through its initialiser on sessions the caller made: the bus's
// session on a network device and its user-interface session spawned on a core session, as
// the manager's own start makes them. Needs no test framework (benches and fuzz harnesses
// use it too).
#pragma once

#include "Libs/Communication/ComValue.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"

namespace vorn_test {

// The bus's session on a network device; none when it cannot be made.
inline wComSession* PointBusDeviceSession(wComDevice* device)
{
  ComValue name, channel;
  ComValue_Clear(&name);
  ComValue_Clear(&channel);
  ComValue_Parse(VirtualManager_DEVICE_SESSION_NAME, &name);
  ComValue_Parse(VirtualManager_DEVICE_SESSION_CHANNEL, &channel);
  wComSession* session = nullptr;
  if (!device ||
      wComDevice_CreateSession(device, VirtualManager_DEVICE_SESSION_TYPE, &name, &channel, nullptr, &session) != 0)
    return nullptr;
  return session;
}

// The bus's user-interface session, spawned on a core session; none when it cannot be made.
inline wComSession* PointBusCoreSession(wComSession* core)
{
  ComValue identity;
  ComValue_Clear(&identity);
  ComValue_Parse(VirtualManager_CORE_SESSION_IDENTITY, &identity);
  wComSession* session = nullptr;
  if (!core || wComSession_Spawn(core, VirtualManager_CORE_SESSION_TYPE, nullptr, &identity, nullptr, &session) != 0)
    return nullptr;
  return session;
}

// Starts the bus on the network device and the core session: VirtualManager_InitializeOn's result.
inline int StartPointBus(wComDevice* device, wComSession* core)
{
  return VirtualManager_InitializeOn(PointBusDeviceSession(device), PointBusCoreSession(core));
}

}  // namespace vorn_test
