#include "Libs/Veltrum/I2C_Serial.h"

#include <algorithm>
#include <array>
#include <span>

#include "Libs/DateTimeMS.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char* kTag = "I2C_Serial";

// Line byte -> input value.
constexpr std::array<std::pair<uint8_t, int>, 9> kInputBytes{{
    {0x0A, 0},
    {0x0B, 1},
    {0x0C, 2},
    {0x0D, 3},
    {0x0E, 7},
    {0x0F, 8},
    {0xAD, 4},
    {0xBD, 5},
    {0xCD, 6},
}};

uint8_t Slot(uint8_t address) { return address & 0xFE; }

void Raise(I2C_Serial* bridge, int kind, int value)
{
  if (bridge->event) bridge->event(bridge, kind, value, bridge->eventUser);
}

void ResetParser(I2C_Serial* bridge) { bridge->parser = {}; }

void ClearPending(I2C_Serial* bridge)
{
  bridge->pendingAck = {};
  bridge->pendingRead = {};
  ResetParser(bridge);
}

// Whether the port may have input; what it tells is kept until a read takes it.
bool InputWaiting(I2C_Serial* bridge)
{
  const I2CSerialPort& port = bridge->port;
  if (!port.pending || port.pending(port.handle)) bridge->inputWaiting = 1;
  return bridge->inputWaiting != 0;
}

// One byte when the port may have one: 1, else 0 (or the port's error).
int ReadByte(I2C_Serial* bridge, uint8_t* byte)
{
  if (!InputWaiting(bridge)) return 0;
  bridge->inputWaiting = 0;
  return bridge->port.read(bridge->port.handle, byte, 1);
}

void RouteAck(I2C_Serial* bridge, uint8_t acknowledged)
{
  if (!bridge->pendingAck.awaited) return;
  bridge->pendingAck.awaited = 0;
  const uint8_t address = bridge->pendingAck.address;
  for (const I2C_SerialDevice& d : bridge->devices)
    if (d.used && d.address == address && d.ack) {
      d.ack(d.ackUser, address, acknowledged);
      return;
    }
}

// Ends the pending read with the data, or with null and 0 when it failed.
void DeliverRead(I2C_Serial* bridge, const uint8_t* data, int length)
{
  if (!bridge->pendingRead.awaited) return;
  bridge->idle = 1;
  bridge->pendingRead.awaited = 0;
  const uint8_t address = bridge->pendingRead.address;
  for (const I2C_SerialDevice& d : bridge->devices)
    if (d.used && d.address == address && d.read) {
      d.read(d.readUser, address, data, length);
      return;
    }
  VLOG(VLOG_LEVEL_ERR, kTag, "I2C_Serial read reply for 0x%02X dropped: no registered read handler", address);
}

// A byte of a read reply (parser state 1 or 2).
void CollectReply(I2C_Serial* bridge, uint8_t byte)
{
  bridge->idle = 1;
  auto& p = bridge->parser;
  if (p.state == 1) {
    if (byte >= 1 && byte <= I2C_Serial_READ_MAX && byte <= bridge->pendingRead.length) {
      p.state = 2;
      p.announced = byte;
      p.count = 0;
    } else {
      DeliverRead(bridge, nullptr, 0);
      ResetParser(bridge);
    }
    return;
  }
  p.data[p.count++] = byte;
  if (p.count == p.announced) {
    // Delivered from a copy: the handler may start the next read, which clears the parser.
    std::array<uint8_t, I2C_Serial_READ_MAX> data;
    std::copy_n(p.data, p.count, data.begin());
    const int length = p.count;
    ResetParser(bridge);
    DeliverRead(bridge, data.data(), length);
  }
}

void Dispatch(I2C_Serial* bridge, uint8_t byte)
{
  switch (byte) {
    case I2CSerialFrame_READ_REPLY:
      bridge->idle = 1;
      if (bridge->pendingRead.awaited) bridge->parser.state = 1;
      return;
    case I2CSerialFrame_RESTARTED:
      bridge->pendingAck.awaited = 0;
      DeliverRead(bridge, nullptr, 0);
      ResetParser(bridge);
      bridge->state = I2C_Serial_WAITING;
      for (const I2C_SerialDevice& d : bridge->devices)
        if (d.used && d.ack) d.ack(d.ackUser, d.address, 0);
      return;
    case I2CSerialFrame_NACK:
    case I2CSerialFrame_ACK:
      bridge->idle = 1;
      RouteAck(bridge, byte == I2CSerialFrame_ACK ? 1 : 0);
      return;
    default:
      if (const int value = I2C_Serial_InputValue(byte); value >= 0) Raise(bridge, I2C_Serial_EVENT_INPUT, value);
      return;
  }
}

void WorkRunning(I2C_Serial* bridge, uint64_t now)
{
  if (!bridge->pendingAck.awaited && !bridge->pendingRead.awaited && now >= bridge->keepaliveDeadline) {
    const uint8_t keepalive = I2CSerialFrame_END;
    bridge->port.write(bridge->port.handle, &keepalive, 1);
    bridge->keepaliveDeadline = now + I2C_Serial_KEEPALIVE_MS;
  }
  uint8_t byte = 0;
  const bool got = ReadByte(bridge, &byte) > 0;
  if (bridge->pendingRead.awaited && now >= bridge->pendingRead.deadline) {
    DeliverRead(bridge, nullptr, 0);
    ResetParser(bridge);
    if (got) Dispatch(bridge, byte);
    return;
  }
  if (!got) return;
  if (bridge->parser.state == 1 || bridge->parser.state == 2) {
    CollectReply(bridge, byte);
    return;
  }
  Dispatch(bridge, byte);
}

// Hands the whole frame to the port in one call; true when it took all of it.
bool SendFrame(I2C_Serial* bridge, std::span<const uint8_t> frame)
{
  const int written = bridge->port.write(bridge->port.handle, frame.data(), static_cast<int>(frame.size()));
  bridge->idle = 0;
  bridge->keepaliveDeadline = 0;
  // The task arms the keepalive again and tells the reply's time-out before the worker sleeps.
  StateMachineWorker_WakeAt(SystemMonotonicMS(nullptr));
  if (written == static_cast<int>(frame.size())) return true;
  Raise(bridge, I2C_Serial_EVENT_SHORT_WRITE, 0);
  return false;
}

bool HasReadHandler(const I2C_Serial* bridge, uint8_t address)
{
  return std::any_of(std::begin(bridge->devices), std::end(bridge->devices),
                     [&](const I2C_SerialDevice& d) { return d.used && d.address == address && d.read; });
}

// The common checks and the bookkeeping of both read requests.
int SendRead(I2C_Serial* bridge, const char* operation, uint8_t address, std::span<const uint8_t> frame, int length)
{
  if (bridge->state != I2C_Serial_RUNNING || length < 1 || length > I2C_Serial_READ_MAX || bridge->pendingAck.awaited ||
      bridge->pendingRead.awaited)
    return -1;
  if (!HasReadHandler(bridge, address)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "%s(0x%02X): no read handler registered; refusing read", operation, address);
    return -1;
  }
  if (SendFrame(bridge, frame)) {
    bridge->pendingRead.address = address;
    bridge->pendingRead.awaited = 1;
    bridge->pendingRead.length = static_cast<uint8_t>(length);
    bridge->pendingRead.deadline = SystemMonotonicMS(nullptr) + I2C_Serial_READ_TIMEOUT_MS;
    ResetParser(bridge);
  }
  return 0;
}

// The slot of the address, or the first free one (cleared); null when the table is full.
I2C_SerialDevice* TakeSlot(I2C_Serial* bridge, uint8_t address)
{
  for (I2C_SerialDevice& d : bridge->devices)
    if (d.used && d.address == address) return &d;
  for (I2C_SerialDevice& d : bridge->devices)
    if (!d.used) {
      d = {};
      d.used = 1;
      d.address = address;
      return &d;
    }
  return nullptr;
}

void TaskFunc(StateMachineTask* task, uint64_t now)
{
  auto* bridge = static_cast<I2C_Serial*>(task->owner);
  I2C_Serial_Work(bridge, now);
  StateMachineWorker_TellNextWork(task, I2C_Serial_NextWork(bridge, now));
}

}  // namespace

int I2C_Serial_InputValue(uint8_t byte)
{
  for (const auto& [line, value] : kInputBytes)
    if (line == byte) return value;
  return -1;
}

int I2C_Serial_Initialize(I2C_Serial_EventFn event, void* user, I2C_Serial** out)
{
  auto* bridge = static_cast<I2C_Serial*>(WAllocator_Calloc(sizeof(I2C_Serial)));
  if (!bridge) return -1;
  bridge->event = event;
  bridge->eventUser = user;
  bridge->state = I2C_Serial_CLOSED;
  bridge->task = StateMachineWorker_CreatePrio(bridge, TaskFunc);
  if (!bridge->task) {
    WAllocator_Free(bridge);
    return -1;
  }
  *out = bridge;
  return 0;
}

void I2C_Serial_Work(I2C_Serial* bridge, uint64_t now)
{
  if (bridge->keepaliveDeadline == 0) bridge->keepaliveDeadline = now + I2C_Serial_KEEPALIVE_MS;
  if (bridge->holdOff != 0 && now < bridge->holdOff) {
    InputWaiting(bridge);  // kept for the read at the hold-off's end
    return;
  }
  const I2CSerialPort& port = bridge->port;
  switch (bridge->state) {
    case I2C_Serial_CLOSED:
      if (port.open && port.read && port.write && port.close) {
        port.open(port.handle);
        bridge->state = I2C_Serial_OPENED;
      }
      return;
    case I2C_Serial_OPENED: {
      std::array<uint8_t, I2C_Serial_DRAIN_CHUNK> stale;
      while (port.read(port.handle, stale.data(), static_cast<int>(stale.size())) > 0) {}
      bridge->holdOff = now + I2C_Serial_HOLDOFF_MS;
      bridge->idle = 0;
      ClearPending(bridge);
      bridge->state = I2C_Serial_WAITING;
      Raise(bridge, I2C_Serial_EVENT_OPENED, 0);
      return;
    }
    case I2C_Serial_WAITING: {
      uint8_t byte = 0;
      bridge->holdOff = now + I2C_Serial_HOLDOFF_MS;
      if (ReadByte(bridge, &byte) > 0 && byte == I2CSerialFrame_RESTARTED) {
        bridge->state = I2C_Serial_RUNNING;
        bridge->idle = 1;
        ClearPending(bridge);
        Raise(bridge, I2C_Serial_EVENT_RUNNING, 0);
      }
      return;
    }
    case I2C_Serial_RUNNING: WorkRunning(bridge, now); return;
    case I2C_Serial_CLOSING:
      port.close(port.handle);
      bridge->state = I2C_Serial_CLOSED;
      Raise(bridge, I2C_Serial_EVENT_CLOSED, 0);
      return;
    default: return;
  }
}

uint64_t I2C_Serial_NextWork(I2C_Serial* bridge, uint64_t now)
{
  uint64_t due = UINT64_MAX;
  switch (bridge->state) {
    case I2C_Serial_WAITING:
      if (InputWaiting(bridge)) due = now;
      break;
    case I2C_Serial_RUNNING:
      if (InputWaiting(bridge)) {
        due = now;
        break;
      }
      if (!bridge->pendingAck.awaited && !bridge->pendingRead.awaited)
        due = bridge->keepaliveDeadline != 0 ? bridge->keepaliveDeadline : now;
      if (bridge->pendingRead.awaited) due = std::min(due, bridge->pendingRead.deadline);
      break;
    default: return now;  // opened, drained and closed in passes that follow each other
  }
  if (due != UINT64_MAX && bridge->holdOff > due) due = bridge->holdOff;
  return due;
}

int I2C_Serial_Write(I2C_Serial* bridge, uint8_t address, const uint8_t* data, int length)
{
  if (bridge->state != I2C_Serial_RUNNING || bridge->pendingRead.awaited || length < 0 ||
      length > I2C_Serial_WRITE_MAX || (length > 0 && !data))
    return -1;
  std::array<uint8_t, I2C_Serial_WRITE_MAX + I2CSerialFrame_WRITE_OVERHEAD> frame;
  frame[0] = I2CSerialFrame_WRITE;
  frame[1] = static_cast<uint8_t>(length);
  frame[2] = Slot(address);
  std::copy_n(data, length, frame.begin() + 3);
  frame[3 + length] = I2CSerialFrame_END;
  if (SendFrame(bridge, std::span(frame).first(length + I2CSerialFrame_WRITE_OVERHEAD))) {
    bridge->pendingAck.address = Slot(address);
    bridge->pendingAck.awaited = 1;
  }
  return 0;
}

int I2C_Serial_ReadFromReg(I2C_Serial* bridge, uint8_t address, uint8_t reg, int length)
{
  const std::array<uint8_t, 4> frame{I2CSerialFrame_REG_READ, Slot(address), reg, static_cast<uint8_t>(length)};
  return SendRead(bridge, "I2C_Serial_ReadFromReg", Slot(address), frame, length);
}

int I2C_Serial_Read(I2C_Serial* bridge, uint8_t address, int length)
{
  const std::array<uint8_t, 3> frame{I2CSerialFrame_READ, static_cast<uint8_t>(Slot(address) | 0x01),
                                     static_cast<uint8_t>(length)};
  return SendRead(bridge, "I2C_Serial_Read", Slot(address), frame, length);
}

int I2C_Serial_Ready(const I2C_Serial* bridge)
{
  return bridge->idle && !bridge->pendingAck.awaited && !bridge->pendingRead.awaited ? 1 : 0;
}

int I2C_Serial_RegisterDevice(I2C_Serial* bridge, uint8_t address, I2C_Serial_AckFn ack, void* user)
{
  I2C_SerialDevice* slot = TakeSlot(bridge, Slot(address));
  if (!slot) {
    VLOG(VLOG_LEVEL_ERR, kTag, "I2C_Serial registry full (%d slots); device 0x%02X NOT registered", I2C_Serial_SLOTS,
         Slot(address));
    return -1;
  }
  slot->ack = ack;
  slot->ackUser = user;
  return 0;
}

int I2C_Serial_SetReadHandler(I2C_Serial* bridge, uint8_t address, I2C_Serial_ReadFn read, void* user)
{
  I2C_SerialDevice* slot = TakeSlot(bridge, Slot(address));
  if (!slot) {
    VLOG(VLOG_LEVEL_ERR, kTag, "I2C_Serial registry full (%d slots); read handler for 0x%02X NOT set", I2C_Serial_SLOTS,
         Slot(address));
    return -1;
  }
  slot->read = read;
  slot->readUser = user;
  return 0;
}

void I2C_Serial_UnregisterDevice(I2C_Serial* bridge, uint8_t address)
{
  for (I2C_SerialDevice& d : bridge->devices)
    if (d.used && d.address == Slot(address)) d = {};
}

void I2C_Serial_Dispose(I2C_Serial* bridge)
{
  if (!bridge) return;
  if (bridge->task) StateMachineWorker_DeleteTask(bridge->task);
  WAllocator_Free(bridge);
}
