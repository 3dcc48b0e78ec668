// UDPBroadcast: the message-stack link over the IPv4 limited broadcast (see UDPLink.h).
#pragma once

#include "Libs/UDP/UDPLink.h"

using UDPBroadcast = UDPLink;

// 0; -1 no memory.
int UDPBroadcast_InitializePtr(const char* address, uint16_t port, UDPBroadcast** out);
void UDPBroadcast_Work(UDPBroadcast* link, uint64_t now);
void UDPBroadcast_WorkTask(StateMachineTask* task, uint64_t now);
int UDPBroadcast_GetMaxSize(void* link, ComMessage* message);
void UDPBroadcast_HandlePacket(UDPBroadcast* link, const uint8_t* body, uint32_t length, uint64_t now);
void UDPBroadcast_Dispose(UDPBroadcast* link);
void UDPBroadcast_DisposePtr(UDPBroadcast** link);
