// UDPMulticast: the message-stack link over an IPv4 multicast group (see UDPLink.h).
#pragma once

#include "Libs/UDP/UDPLink.h"

using UDPMulticast = UDPLink;

// 0; -1 no memory; -2 the group text is not a dotted IPv4 address (nothing stays allocated).
int UDPMulticast_InitializePtr(const char* group, uint16_t port, UDPMulticast** out);
void UDPMulticast_Work(UDPMulticast* link, uint64_t now);
void UDPMulticast_WorkTask(StateMachineTask* task, uint64_t now);
int UDPMulticast_GetMaxSize(void* link, ComMessage* message);
void UDPMulticast_HandlePacket(UDPMulticast* link, const uint8_t* body, uint32_t length, uint64_t now);
void UDPMulticast_Dispose(UDPMulticast* link);
void UDPMulticast_DisposePtr(UDPMulticast** link);
