#include "Libs/Bridge/BridgeHandler.h"

#include <algorithm>
#include <cstring>

#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"

BridgeHandler* g_BridgeHandler = nullptr;

namespace {

constexpr const char* kTag = "BridgeHandler";

ComValue NameValue(const char* text)
{
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetString(&v, text, 1);
  return v;
}

// Each run tells the worker the buses' next timed work.
void WorkTask(StateMachineTask* task, uint64_t now)
{
  BridgeHandler_Work(now);
  StateMachineWorker_TellNextWork(task, BridgeHandler_NextDue(now));
}

}  // namespace

int BridgeHandler_Initialize()
{
  if (g_BridgeHandler != nullptr) return 1;
  auto* h = static_cast<BridgeHandler*>(WAllocator_Calloc(sizeof(BridgeHandler)));
  if (h == nullptr) return -1;
  h->name = NameValue(BridgeHandler_DEFAULT_BUS);
  LinkedList_Initialize(&h->buses);
  g_BridgeHandler = h;
  Bridge* bus = nullptr;
  if (BridgeHandler_GetOrCreateBus(&h->name, &bus) != 0) {
    // A handler without its default bus would carry nothing.
    VLOG(VLOG_LEVEL_ERR, kTag, "BridgeHandler_Initialize: the default bus could not be created");
    LinkedList_Dispose(&h->buses);
    WAllocator_Free(h);
    g_BridgeHandler = nullptr;
    return -2;
  }
  h->defaultBus = bus;
  // A priority task: a message is moved on in the pass after its bytes arrive.
  h->task = StateMachineWorker_CreatePrio(h, WorkTask);
  return 0;
}

int BridgeHandler_GetBus(const ComValue* name, Bridge** out)
{
  if (g_BridgeHandler == nullptr) return 1;
  for (LinkedListNode* n = g_BridgeHandler->buses.first; n != nullptr; n = n->next) {
    auto* bus = static_cast<Bridge*>(n->item);
    if (ComValue_Compare(&bus->name, name) == 0) {
      *out = bus;
      return 0;
    }
  }
  return 1;
}

int BridgeHandler_GetOrCreateBus(const ComValue* name, Bridge** out)
{
  if (BridgeHandler_GetBus(name, out) == 0) return 1;
  if (g_BridgeHandler == nullptr) return -1;
  Bridge* bus = nullptr;
  if (Bridge_InitializePtr(name, &bus) != 0) return -1;
  if (LinkedList_AddLast(&g_BridgeHandler->buses, bus) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "FAILED7!");
    Bridge_DisposePtr(&bus);
    return -2;
  }
  *out = bus;
  return 0;
}

void BridgeHandler_Work(uint64_t now)
{
  if (g_BridgeHandler == nullptr) return;
  for (LinkedListNode* n = g_BridgeHandler->buses.first; n != nullptr; n = n->next)
    Bridge_Work(static_cast<Bridge*>(n->item), now);
}

uint64_t BridgeHandler_NextDue(uint64_t now)
{
  uint64_t due = UINT64_MAX;
  if (g_BridgeHandler == nullptr) return due;
  for (LinkedListNode* n = g_BridgeHandler->buses.first; n != nullptr; n = n->next)
    due = std::min(due, Bridge_NextDue(static_cast<Bridge*>(n->item), now));
  return due;
}

int BridgeHandler_Dispose()
{
  BridgeHandler* h = g_BridgeHandler;
  if (h == nullptr) return 0;
  while (h->buses.count > 0) {
    auto* bus = static_cast<Bridge*>(LinkedList_RemoveFirst(&h->buses));
    Bridge_DisposePtr(&bus);
  }
  if (h->task != nullptr) StateMachineWorker_DeleteTask(h->task);
  LinkedList_Dispose(&h->buses);
  WAllocator_Free(h);
  g_BridgeHandler = nullptr;
  return 0;
}

int Bridge_Initialize(Bridge* bus, const ComValue* name)
{
  std::memset(bus, 0, sizeof(*bus));
  bus->name = name != nullptr ? *name : NameValue(BridgeHandler_DEFAULT_BUS);
  LinkedList_Initialize(&bus->interfaces);
  if (Bridge_CreateInterface(bus, "BUS", 1, &bus->busInterface) != 0) return -1;
  if (wComTransport_InitializePtr(&bus->transport) != 0) {
    Bridge_DestroyInterface(bus, bus->busInterface);
    bus->busInterface = nullptr;
    return -2;
  }
  bus->transport->lower.lower = bus;
  bus->transport->lower.max_size = Bridge_GetMaxSize;
  bus->busInterface->user = bus->transport;
  bus->busInterface->pull = wComTransport_NextMessage;
  bus->busInterface->deliver = wComTransport_MessageReceived;
  return 0;
}

int Bridge_InitializePtr(const ComValue* name, Bridge** out)
{
  auto* bus = static_cast<Bridge*>(WAllocator_Alloc(sizeof(Bridge)));
  if (bus == nullptr) return -1;
  if (Bridge_Initialize(bus, name) != 0) {
    WAllocator_Free(bus);
    return -2;
  }
  *out = bus;
  return 0;
}

int Bridge_CreateInterface(Bridge* bus, const char* name, uint8_t local, BridgeInterface** out)
{
  BridgeInterface* i = nullptr;
  if (BridgeInterface_InitializePtr(bus, name, local, &i) != 0) return -1;
  if (LinkedList_AddLast(&bus->interfaces, i) != 0) {
    BridgeInterface_DisposePtr(&i);
    return -2;
  }
  if (out != nullptr) *out = i;
  return 0;
}

void Bridge_DestroyInterface(Bridge* bus, BridgeInterface* interface)
{
  if (interface == nullptr) return;
  LinkedList_Remove(&bus->interfaces, interface);
  if (bus->busInterface == interface) bus->busInterface = nullptr;
  BridgeInterface_DisposePtr(&interface);
}

int Bridge_GetMaxSize(void* self, ComMessage* message)
{
  auto* bus = static_cast<Bridge*>(self);
  int max = ComMessage_MAX_SIZE;
  for (LinkedListNode* n = bus->interfaces.first; n != nullptr; n = n->next) {
    int size = BridgeInterface_GetMaxSize(n->item, message);
    if (size < max) max = size;
  }
  return max;
}

void Bridge_Work(Bridge* bus, uint64_t now)
{
  if (bus->transport != nullptr) wComTransport_Work(bus->transport, now);
  for (LinkedListNode* n = bus->interfaces.first; n != nullptr; n = n->next)
    BridgeInterface_Work(static_cast<BridgeInterface*>(n->item), now);
}

uint64_t Bridge_NextDue(const Bridge* bus, uint64_t now)
{
  const wComTransport* t = bus->transport;
  if (t == nullptr) return UINT64_MAX;
  // Held by a full queue, a waiting message would make every pass due until the link takes
  // traffic again; the room made then wakes the worker.
  const bool held = t->unsent && t->upper.next_message == nullptr && bus->busInterface != nullptr &&
                    !Bridge_HasRoom(bus, bus->busInterface);
  uint64_t due = held ? std::max(t->due, now) : wComTransport_NextDue(t, now);
  for (const LinkedListNode* n = t->devices.first; n != nullptr && due > now; n = n->next)
    due = std::min(due, wComDevice_NextDue(static_cast<const wComDevice*>(n->item), now));
  return due;
}

void Bridge_Dispose(Bridge* bus)
{
  while (bus->interfaces.count > 0) {
    auto* i = static_cast<BridgeInterface*>(LinkedList_RemoveFirst(&bus->interfaces));
    BridgeInterface_DisposePtr(&i);
  }
  bus->busInterface = nullptr;
  wComTransport_DisposePtr(&bus->transport);
  LinkedList_Dispose(&bus->interfaces);
}

void Bridge_DisposePtr(Bridge** bus)
{
  if (bus == nullptr || *bus == nullptr) return;
  Bridge_Dispose(*bus);
  WAllocator_Free(*bus);
  *bus = nullptr;
}
