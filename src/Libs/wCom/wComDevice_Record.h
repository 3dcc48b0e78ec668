// The remote-device record, and the slots through which the layers below the device reach it.
//
// The transport keeps the devices and hands them their turns, received messages and work; a
// segment receiver answers through its device. Both read the record here and call the device
// through the slots, which the device module fills when it initialises a device
// (wComDevice_Initialize), so every listed device has them. An empty slot produces and takes
// nothing, does nothing, and refuses to create or send (-2, as a device without transport).
#pragma once

#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/wCom/wComNetwork.h"

struct wComTransport;

struct wComDevice {
  uint8_t disposed;  // set by wComDevice_Dispose; the transport then cleans the device up
  wComTransport* transport;
  ComValue network;  // NONE: any network
  ComValue ownId;
  wCom_UpperSlots upper;  // the owner's own producer and taker beside the sessions
  uint8_t discovery;      // answers "Discover" and "Sign"
  LinkedList sessions;
  LinkedListNode* sessionTurn;
  uint32_t sessionsRemoved;  // counts removals, so a pass over the sessions sees one happen
  uint64_t nextSessionWork;
  LinkedList receivers;
  LinkedList senders;
};

// The device operations called from below (wComDevice.h describes each).
struct wComDeviceSlots {
  int (*nextMessage)(wComDevice* device, ComMessage* out, uint64_t now);
  int (*messageReceived)(wComDevice* device, ComMessage* message, uint64_t now);
  void (*work)(wComDevice* device, uint64_t now);
  void (*cleanup)(wComDevice* device);
  int (*createResponseMessage)(wComDevice* device, int bodySize, ComMessage* request, ComMessage** out);
  int (*sendMessage)(wComDevice* device, ComMessage* message, uint64_t timeout, int retries);
  void (*destroyMessage)(wComDevice* device, ComMessage* message);
};

// Fills every slot from the record (null: empties them).
void wComDeviceSlots_Install(const wComDeviceSlots* slots);

int wComDeviceSlots_NextMessage(wComDevice* device, ComMessage* out, uint64_t now);
int wComDeviceSlots_MessageReceived(wComDevice* device, ComMessage* message, uint64_t now);
void wComDeviceSlots_Work(wComDevice* device, uint64_t now);
void wComDeviceSlots_Cleanup(wComDevice* device);
int wComDeviceSlots_CreateResponseMessage(wComDevice* device, int bodySize, ComMessage* request, ComMessage** out);
int wComDeviceSlots_SendMessage(wComDevice* device, ComMessage* message, uint64_t timeout, int retries);
void wComDeviceSlots_DestroyMessage(wComDevice* device, ComMessage* message);
