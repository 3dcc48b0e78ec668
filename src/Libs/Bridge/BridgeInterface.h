// Bridge interface: one attachment of a message bus.
//
// An interface brings messages of its lower side onto the bus and takes the bus's messages
// out to that side: a side that delivers (the bus's own transport) gets them at once, a side
// that pulls (a link's network layer) finds them in the interface's queue. Messages that
// arrive with 4 or more hops are dropped so that nothing circles between buses.
#pragma once

#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/Queue.h"

struct Bridge;
struct wComTransport;

inline constexpr int BridgeInterface_QUEUE_LIMIT = 512;
inline constexpr uint8_t BridgeInterface_HOP_LIMIT = 4;

using BridgeInterface_PullFn = int (*)(void* user, ComMessage* message, uint64_t now);
using BridgeInterface_DeliverFn = int (*)(void* user, ComMessage* message, uint64_t now);
using BridgeInterface_MaxSizeFn = int (*)(void* user, ComMessage* message);

struct BridgeInterface {
  Bridge* bus;
  uint8_t local;  // the bus's own "BUS" attachment
  ComValue network;
  char* name;
  int queueLimit;
  uint8_t enabled;
  // Lower side, filled by the owner after creation.
  void* user;
  BridgeInterface_PullFn pull;
  BridgeInterface_DeliverFn deliver;
  void* maxSizeUser;
  BridgeInterface_MaxSizeFn maxSize;
  Queue queue;         // owned copies waiting to be pulled
  ComMessage scratch;  // filled by the pull callback
  ComValue sequence;   // UI64 stamped on every pulled message
  uint32_t dropped;    // queued copies released because the queue was full
};

// A bus: its interfaces, among them its own "BUS" attachment, behind which sits its transport.
// The bus handler (BridgeHandler.h) creates, works and disposes buses; the flood between the
// interfaces is here, beside them.
struct Bridge {
  ComValue name;
  LinkedList interfaces;  // owned
  BridgeInterface* busInterface;
  wComTransport* transport;
};

// Floods a message from one interface to all others: 0 dropped (no network and no dst), 1.
int Bridge_MessageReceived(Bridge* bus, BridgeInterface* from, ComMessage* message, uint64_t now);
// True while every interface but `from` that queues what it is given (enabled, no deliver
// callback) has room below its queue limit.
bool Bridge_HasRoom(const Bridge* bus, const BridgeInterface* from);

// 0; -1 out of memory; -2 initialisation failed.
int BridgeInterface_InitializePtr(Bridge* bus, const char* name, uint8_t local, BridgeInterface** out);
void BridgeInterface_SetNetworkID(BridgeInterface* interface, const ComValue* network);
void BridgeInterface_SetEnabled(BridgeInterface* interface, uint8_t enabled);
// The lower side's limit, 500 without one.
int BridgeInterface_GetMaxSize(void* interface, ComMessage* message);
// Entry of the lower side's messages: 0 when disabled or at the hop limit, else the flood result.
int BridgeInterface_MessageReceived(void* interface, ComMessage* message, uint64_t now);
// Exit for a lower side that pulls: 1 and the oldest queued copy, 0 when disabled or empty.
int BridgeInterface_NextMessage(void* interface, ComMessage* message, uint64_t now);
// Hands the message to the deliver callback, or queues a copy of it: 1 queued, 0 not queued.
int BridgeInterface_QueueMessage(BridgeInterface* interface, ComMessage* message, uint64_t now);
void BridgeInterface_ClearQueue(BridgeInterface* interface);
// Pulls what the lower side has waiting and floods it, one message after the other, while
// the interfaces it floods to have room (at most the queue limit per pass).
void BridgeInterface_Work(BridgeInterface* interface, uint64_t now);
void BridgeInterface_Dispose(BridgeInterface* interface);
void BridgeInterface_DisposePtr(BridgeInterface** interface);
