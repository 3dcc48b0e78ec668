#include "Libs/wCom/wComDevice_Record.h"

namespace {

wComDeviceSlots s_slots{};

}  // namespace

void wComDeviceSlots_Install(const wComDeviceSlots* slots) { s_slots = slots ? *slots : wComDeviceSlots{}; }

int wComDeviceSlots_NextMessage(wComDevice* device, ComMessage* out, uint64_t now)
{
  return s_slots.nextMessage ? s_slots.nextMessage(device, out, now) : 0;
}

int wComDeviceSlots_MessageReceived(wComDevice* device, ComMessage* message, uint64_t now)
{
  return s_slots.messageReceived ? s_slots.messageReceived(device, message, now) : 0;
}

void wComDeviceSlots_Work(wComDevice* device, uint64_t now)
{
  if (s_slots.work) s_slots.work(device, now);
}

void wComDeviceSlots_Cleanup(wComDevice* device)
{
  if (s_slots.cleanup) s_slots.cleanup(device);
}

int wComDeviceSlots_CreateResponseMessage(wComDevice* device, int bodySize, ComMessage* request, ComMessage** out)
{
  return s_slots.createResponseMessage ? s_slots.createResponseMessage(device, bodySize, request, out) : -2;
}

int wComDeviceSlots_SendMessage(wComDevice* device, ComMessage* message, uint64_t timeout, int retries)
{
  return s_slots.sendMessage ? s_slots.sendMessage(device, message, timeout, retries) : -2;
}

void wComDeviceSlots_DestroyMessage(wComDevice* device, ComMessage* message)
{
  if (s_slots.destroyMessage) s_slots.destroyMessage(device, message);
}
