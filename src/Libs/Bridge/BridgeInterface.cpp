#include "Libs/Bridge/BridgeInterface.h"

#include <cstring>

#include "Libs/StateMachineWorker.h"
#include "Libs/SystemClock.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char* kTag = "BridgeInterface";

char* CopyName(const char* name)
{
  const char* text = name != nullptr ? name : "interface";
  size_t length = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(WAllocator_Alloc(length));
  if (copy != nullptr) std::memcpy(copy, text, length);
  return copy;
}

}  // namespace

int BridgeInterface_InitializePtr(Bridge* bus, const char* name, uint8_t local, BridgeInterface** out)
{
  auto* i = static_cast<BridgeInterface*>(WAllocator_Calloc(sizeof(BridgeInterface)));
  if (i == nullptr) return -1;
  i->bus = bus;
  i->local = local;
  i->queueLimit = BridgeInterface_QUEUE_LIMIT;
  i->enabled = 1;
  i->name = CopyName(name);
  Queue_Init(&i->queue);
  i->sequence.type = ComValue_Type_UI64;
  i->sequence.length = 8;
  if (i->name == nullptr || ComMessage_Initialize(&i->scratch, ComMessage_Type_NONE, ComMessage_MAX_SIZE) != 0) {
    WAllocator_Free(i->name);
    WAllocator_Free(i);
    return -2;
  }
  *out = i;
  return 0;
}

void BridgeInterface_SetNetworkID(BridgeInterface* i, const ComValue* network)
{
  if (network != nullptr)
    i->network = *network;
  else
    ComValue_Clear(&i->network);
}

void BridgeInterface_SetEnabled(BridgeInterface* i, uint8_t enabled) { i->enabled = enabled; }

int BridgeInterface_GetMaxSize(void* self, ComMessage* message)
{
  auto* i = static_cast<BridgeInterface*>(self);
  return i->maxSize != nullptr ? i->maxSize(i->maxSizeUser, message) : ComMessage_MAX_SIZE;
}

int BridgeInterface_MessageReceived(void* self, ComMessage* message, uint64_t now)
{
  auto* i = static_cast<BridgeInterface*>(self);
  if (!i->enabled || message->hops >= BridgeInterface_HOP_LIMIT) return 0;
  return Bridge_MessageReceived(i->bus, i, message, now);
}

int BridgeInterface_NextMessage(void* self, ComMessage* message, uint64_t now)
{
  auto* i = static_cast<BridgeInterface*>(self);
  if (!i->enabled || i->queue.head == nullptr) return 0;
  // The first room in a full queue: what the bus holds back for it goes in the next pass.
  if (i->queue.count >= i->queueLimit) StateMachineWorker_WakeAt(now);
  auto* copy = static_cast<ComMessage*>(Queue_Pop(&i->queue));
  ComMessage_Copy(message, copy);
  ComMessage_DisposePtr(&copy);
  return 1;
}

int BridgeInterface_QueueMessage(BridgeInterface* i, ComMessage* message, uint64_t now)
{
  if (!i->enabled) return 0;
  if (i->deliver != nullptr) return i->deliver(i->user, message, now);
  // The oldest traffic is dropped wholesale when the queue is full.
  if (i->queue.count >= i->queueLimit) {
    i->dropped += i->queue.count;
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "Queue of %s full: %i messages dropped, %u dropped so far", i->name,
                 i->queue.count, unsigned(i->dropped));
    BridgeInterface_ClearQueue(i);
  }
  uint32_t length = message->body.unread;
  ComMessage* copy = nullptr;
  if (ComMessage_InitializePtr(message->type, length > 0 ? static_cast<int>(length) : 1, &copy) != 0) return 0;
  ComMessage_Set(copy, message);
  if (length > 0 && Buffer_AddBuffer(&copy->body, Buffer_GetReadPtr(&message->body), length) != 0) {
    ComMessage_DisposePtr(&copy);
    return 0;
  }
  if (Queue_Enqueue(&i->queue, copy) == nullptr) {
    VLOG(VLOG_LEVEL_ERR, kTag, "BridgeInput message lost! Failed to queue!");
    ComMessage_DisposePtr(&copy);
    return 0;
  }
  // The side that pulls it may be a priority task that has run already and sleeps until its
  // next timed work: it runs again before the worker sleeps.
  StateMachineWorker_WakeAt(now);
  return 1;
}

void BridgeInterface_ClearQueue(BridgeInterface* i)
{
  if (i->queue.head != nullptr && i->queue.count >= i->queueLimit)
    StateMachineWorker_WakeAt(SystemMonotonicMS(nullptr));
  while (i->queue.head != nullptr) {
    auto* m = static_cast<ComMessage*>(Queue_Pop(&i->queue));
    ComMessage_DisposePtr(&m);
  }
}

void BridgeInterface_Work(BridgeInterface* i, uint64_t now)
{
  if (!i->enabled || i->pull == nullptr) return;
  // Everything waiting is drained in one pass, in order, while the interfaces it floods to
  // have room; what does not fit waits for the next pass instead of being dropped.
  for (int pulled = 0; pulled < i->queueLimit && Bridge_HasRoom(i->bus, i); ++pulled) {
    ComMessage_Reset(&i->scratch);
    if (i->pull(i->user, &i->scratch, now) <= 0) return;
    uint64_t sequence;
    std::memcpy(&sequence, i->sequence.data, sizeof(sequence));
    i->scratch.sequence = i->sequence;
    sequence++;
    std::memcpy(i->sequence.data, &sequence, sizeof(sequence));
    Bridge_MessageReceived(i->bus, i, &i->scratch, now);
  }
}

int Bridge_MessageReceived(Bridge* bus, BridgeInterface* from, ComMessage* message, uint64_t now)
{
  if (message->network.type == ComValue_Type_NONE && message->dst.type == ComValue_Type_NONE) return 0;
  uint32_t readAt = Buffer_GetReadAddress(&message->body);
  for (LinkedListNode* n = bus->interfaces.first; n != nullptr;) {
    auto* i = static_cast<BridgeInterface*>(n->item);
    n = n->next;
    if (i == from) continue;
    BridgeInterface_QueueMessage(i, message, now);
    Buffer_SetReadAddress(&message->body, readAt);
  }
  return 1;
}

bool Bridge_HasRoom(const Bridge* bus, const BridgeInterface* from)
{
  for (LinkedListNode* n = bus->interfaces.first; n != nullptr; n = n->next) {
    auto* i = static_cast<const BridgeInterface*>(n->item);
    if (i != from && i->enabled && i->deliver == nullptr && i->queue.count >= i->queueLimit) return false;
  }
  return true;
}

void BridgeInterface_Dispose(BridgeInterface* i)
{
  BridgeInterface_ClearQueue(i);
  Queue_Dispose(&i->queue);
  ComMessage_Dispose(&i->scratch);
  WAllocator_Free(i->name);
  i->name = nullptr;
}

void BridgeInterface_DisposePtr(BridgeInterface** i)
{
  if (i == nullptr || *i == nullptr) return;
  BridgeInterface_Dispose(*i);
  WAllocator_Free(*i);
  *i = nullptr;
}
