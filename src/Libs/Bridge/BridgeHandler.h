// Message bus and its handler.
//
// A bus (`Bridge`) is a hub: a message that one of its interfaces brings in is offered to
// every other interface of the bus. Every bus has the interface "BUS", behind which sits the
// bus's own transport; links attach further interfaces (the cloud client's "Cloud"). The one
// bus handler of the process owns the buses and runs them from its priority task, so a
// message moves on in the pass after it arrives; its default bus is "MainBus".
#pragma once

#include <cstdint>

#include "Libs/Bridge/BridgeInterface.h"
#include "Libs/LinkedList.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/wComTransport.h"

inline constexpr const char* BridgeHandler_DEFAULT_BUS = "MainBus";

struct BridgeHandler {
  ComValue name;
  Bridge* defaultBus;
  StateMachineTask* task;
  LinkedList buses;  // owned
};

extern BridgeHandler* g_BridgeHandler;

// 0 created with its priority task and the default bus; 1 exists already;
// -1 out of memory; -2 the default bus could not be created (nothing is left behind).
int BridgeHandler_Initialize();
// 0 and the bus of that name; 1 none.
int BridgeHandler_GetBus(const ComValue* name, Bridge** out);
// 1 an existing bus; 0 a new one; -1 not created; -2 not listed.
int BridgeHandler_GetOrCreateBus(const ComValue* name, Bridge** out);
void BridgeHandler_Work(uint64_t now);
// After a pass, when the next one has timed work: the earliest of every bus's Bridge_NextDue;
// UINT64_MAX when nothing is timed. The handler's task tells it to the worker on each run.
uint64_t BridgeHandler_NextDue(uint64_t now);
// 0 after disposing every bus, the task and the handler.
int BridgeHandler_Dispose();

// 0; -1 the "BUS" interface could not be created; -2 the transport could not be created.
int Bridge_Initialize(Bridge* bus, const ComValue* name);
// 0; -1 out of memory; -2 initialisation failed.
int Bridge_InitializePtr(const ComValue* name, Bridge** out);
// 0; -1 not created; -2 not listed.
int Bridge_CreateInterface(Bridge* bus, const char* name, uint8_t local, BridgeInterface** out);
void Bridge_DestroyInterface(Bridge* bus, BridgeInterface* interface);
// The smallest of 500 and every interface's limit.
int Bridge_GetMaxSize(void* bus, ComMessage* message);
void Bridge_Work(Bridge* bus, uint64_t now);
// After a pass, when the bus next has timed work: its transport's and its devices' due times
// (wComTransport_NextDue, wComDevice_NextDue). The "BUS" interface pulls only from the
// transport, which wakes the worker for what it is given to send. A message waiting to go
// while an interface's queue is full (a link that is down) counts only by its timers: the
// queue's first room wakes the worker (BridgeInterface_NextMessage, BridgeInterface_ClearQueue).
uint64_t Bridge_NextDue(const Bridge* bus, uint64_t now);
void Bridge_Dispose(Bridge* bus);
void Bridge_DisposePtr(Bridge** bus);
