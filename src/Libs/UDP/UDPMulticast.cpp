#include "Libs/UDP/UDPMulticast.h"

#include "Libs/StateMachineWorker.h"

int UDPMulticast_InitializePtr(const char* address, uint16_t port, UDPMulticast** out)
{
  return UDPLink_InitializePtr(address, port, 0, out);
}
void UDPMulticast_Work(UDPMulticast* link, uint64_t now) { UDPLink_Work(link, now); }
void UDPMulticast_WorkTask(StateMachineTask* task, uint64_t now)
{
  UDPLink_Work(static_cast<UDPMulticast*>(task->owner), now);
}
int UDPMulticast_GetMaxSize(void* link, ComMessage* message) { return UDPLink_GetMaxSize(link, message); }
void UDPMulticast_HandlePacket(UDPMulticast* link, const uint8_t* body, uint32_t length, uint64_t now)
{
  UDPLink_HandlePacket(link, body, length, now);
}
void UDPMulticast_Dispose(UDPMulticast* link) { UDPLink_Dispose(link); }
void UDPMulticast_DisposePtr(UDPMulticast** link) { UDPLink_DisposePtr(link); }
