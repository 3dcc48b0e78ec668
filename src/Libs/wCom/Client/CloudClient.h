// Cloud client: the one permanent connection to the cloud message router.
//
// The road of the link is TCP client -> stream data link -> network header layer ->
// interface "Cloud" on the default bus "MainBus" -> the bus's transport -> one remote
// device per cloud network -> sessions. The client reports the controller to the router's
// central service ("Heartbeat" every 10 s with the MD5 of the central data, "Data" when the
// service asks for it) and forces a reconnect, with a growing back-off, when a link that
// looks connected gets no answers.
//
// Results: 0 done; 1 nothing to do or already there; negative: failed, as listed.
// Every function that takes a client uses the process's client (g_CloudClient) when given
// none.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/wCom/Client/CloudClient_Record.h"

inline constexpr const char* CloudClient_INTERFACE_NAME = "Cloud";
inline constexpr uint64_t CloudClient_STEP_MS = 100;
inline constexpr uint64_t CloudClient_FIRST_HEARTBEAT_MS = 1000;
inline constexpr uint64_t CloudClient_HEARTBEAT_PERIOD_MS = 10000;
inline constexpr uint64_t CloudClient_HEARTBEAT_TIMEOUT_MS = 5000;
inline constexpr uint64_t CloudClient_DATA_TIMEOUT_MS = 10000;
inline constexpr uint64_t CloudClient_SILENCE_MS = 30000;  // link up / server silent / auth offline
inline constexpr uint64_t CloudClient_BACKOFF_START_MS = 30000;
inline constexpr uint64_t CloudClient_BACKOFF_MAX_MS = 300000;
inline constexpr uint64_t CloudClient_BACKOFF_RESET_AFTER_MS = 120000;

// Fixed identities of the central service.
inline constexpr const char* CloudClient_CENTRAL_NETWORK = "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)";
inline constexpr const char* CloudClient_CENTRAL_IDENTITY = "STRING(Central)";
inline constexpr const char* CloudClient_CENTRAL_CHANNEL = "UI8(0)";
inline constexpr const char* CloudClient_CENTRAL_SERVICE = "UUID(53455256-0000-0000-0000-345a606ee010)";

// Central service bodies: the version byte and the heartbeat body size (the digest size is in
// CloudClient_Record.h).
inline constexpr uint8_t CloudClient_CENTRAL_VERSION = 1;
inline constexpr int CloudClient_HEARTBEAT_BODY = 17;
// Heartbeat answer: [u8 1][u8 unused][u8 flag]; flag 1 asks for the central data.
inline constexpr uint32_t CloudClient_HEARTBEAT_REPLY_SIZE = 3;

extern CloudClient* g_CloudClient;

// 1 the client exists already; 0 created; -1 a step of the road could not be built (what
// was built is disposed again and no client is left).
int CloudClient_InitializeGlobal(const char* host, uint16_t port, const ComValue* deviceId);
// Builds the road; a step that fails leaves the steps after it out. 0.
int CloudClient_Initialize(CloudClient* client, const char* host, uint16_t port, const ComValue* deviceId);
// The priority task: data link, link-up time, and every 100 ms networks, "Data", "Heartbeat".
// Each run of the client's own task tells the worker its next timed work
// (StateMachineWorker_SuspendTask on itself: CloudClient_NextDue; none while nothing is timed).
void CloudClient_Work(StateMachineTask* task, uint64_t now);
// After a run, when the task next has timed work: the data link's next due time, the step
// that sends the asked-for central data or schedules the first heartbeat, or the first step
// from the next heartbeat's time on; UINT64_MAX with no client. What arrives on the link,
// what the bus queues for it and a forced reconnect wake the worker instead.
uint64_t CloudClient_NextDue(CloudClient* client, uint64_t now);
// 0 after recomputing the central digest; -1 when the central data cannot be written.
int CloudClient_CentralData_Updated(CloudClient* client);
// Link check of the core's main loop; online is 1 while the auth client is online.
void CloudClient_CheckLink(CloudClient* client, uint8_t online, uint64_t now);
// When CloudClient_CheckLink with the same flag next changes something: now when it would act
// at once, else the earliest time a silence, offline or backoff limit is reached; UINT64_MAX
// while only the link or the server can change that (no link, link down, all limits passed).
uint64_t CloudClient_LinkDue(CloudClient* client, uint8_t online, uint64_t now);
// Milliseconds since the later of link-up and the last heartbeat reply; 0 while the link is
// down or that time lies ahead.
uint64_t CloudClient_ServerSilentFor(CloudClient* client, uint64_t now);
// -1 no client or no data link; 1 too early; 0 reconnect forced.
int CloudClient_Reconnect(CloudClient* client, const char* reason, uint64_t now);
// 0 and the new network; -1 no client; -2 creation failed.
int CloudClient_NewNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out);
// 0 found; 1 none; -1 no client.
int CloudClient_GetNetwork(CloudClient* client, const ComValue* networkId, CloudClientNetwork** out);
// Unlinks and disposes the network and clears the pointer.
void CloudClient_RemoveNetwork(CloudClient* client, CloudClientNetwork** network);
// The core network (g_CloudNetwork) on the process's client: 0 created; 1 it exists; -1 no
// cloud client; -2 failure.
int CloudClientNetwork_InitializeGlobal(const ComValue* networkId);
// Removes the core network from its client.
void CloudClientNetwork_DisposeGlobal();
void CloudClient_WorkNetworks(CloudClient* client);
// Sets the "Cloud" interface's network id.
void CloudClient_SetNetworkID(CloudClient* client, const ComValue* networkId);
// Answer of the central service to "Heartbeat"; the client is the user.
int VornCentralHeartbeat_Callback(void* user, int event, ComMessage* request, ComMessage* response, uint64_t now);

void CloudClient_Dispose(CloudClient* client);
void CloudClient_DisposePtr(CloudClient** client);
void CloudClient_DisposeGlobal();
