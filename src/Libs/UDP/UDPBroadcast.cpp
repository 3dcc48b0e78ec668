#include "Libs/UDP/UDPBroadcast.h"

#include "Libs/StateMachineWorker.h"

int UDPBroadcast_InitializePtr(const char* address, uint16_t port, UDPBroadcast** out)
{
  return UDPLink_InitializePtr(address, port, 1, out);
}
void UDPBroadcast_Work(UDPBroadcast* link, uint64_t now) { UDPLink_Work(link, now); }
void UDPBroadcast_WorkTask(StateMachineTask* task, uint64_t now)
{
  UDPLink_Work(static_cast<UDPBroadcast*>(task->owner), now);
}
int UDPBroadcast_GetMaxSize(void* link, ComMessage* message) { return UDPLink_GetMaxSize(link, message); }
void UDPBroadcast_HandlePacket(UDPBroadcast* link, const uint8_t* body, uint32_t length, uint64_t now)
{
  UDPLink_HandlePacket(link, body, length, now);
}
void UDPBroadcast_Dispose(UDPBroadcast* link) { UDPLink_Dispose(link); }
void UDPBroadcast_DisposePtr(UDPBroadcast** link) { UDPLink_DisposePtr(link); }
