// Link blocks: a logic builds a message link of its own from the stack's layers. The
// carriers SerialCarrier (1101) and TCPCarrier (1102) hand out a byte stream as a
// CarrierLine; wComDataLink (1112) runs the framed link over it and UDPDataLink (1114) is a
// line over UDP multicast or broadcast, both handing out a NetworkLine; wComNetwork (1121)
// puts the network header on any NetworkLine and hands out one again.
//
// A line record lives in the block that provides it; the block wired to it fills the upper
// side. The wiring is written again on every turn, so a chain finds its neighbours within a
// few turns whatever the order of its blocks.
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"
#include "Libs/Serial.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/UDP/UDPLink.h"
#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComNetwork.h"

struct StateMachineTask;

// The record behind a "CARRIER_LINE" output, filled by the carrier in its Initialize. An
// empty operation is absent: users test before calling.
struct CarrierLine {
  void* handle;               // first argument of every operation
  int (*open)(void* handle);  // CARRIER_CONNECT_*
  int (*flushRX)(void* handle);
  int (*flushTX)(void* handle);
  int (*read)(void* handle, uint8_t* buffer, int size);
  int (*write)(void* handle, const uint8_t* bytes, int count);
  int (*close)(void* handle);
  uint32_t (*getBaudRate)(void* handle);
};

// The record behind a "NETWORK_LINE" output. Its provider (the lower layer) fills the lower
// side; the block wired to it (the upper layer) fills the upper side.
struct NetworkLine {
  void* reserved1;
  void* reserved2;
  void* upperContext;
  wCom_NextMessageFn upperNextMessage;
  wCom_MessageReceivedFn upperMessageReceived;
  void* upperExtra;  // a fourth upper slot, only handed on
  void* reserved3;
  void* lowerContext;
  wCom_MaxSizeFn lowerGetMaxSize;
};

// The "Port" a serial carrier opens must be a terminal (a character device of a "tty..."
// family in /proc/devices, and a terminal once open; a pseudo-terminal, "pts", only under
// VORN_SERIAL_PSEUDO_TERMINALS) and none of the controller's own lines, compared by device
// number: the board link's (g_Settings.hardwareSerialPath), the display bridge's
// (g_Settings.displayBridgePort) and each Modbus RTU device's on the point bus. Any other node
// is refused before it is opened, and every node without a device list to tell terminals. A
// missing node fails as the serial layer's open does.
struct Logics_SerialCarrier {
  LogicBlock* block;
  CarrierLine carrier;
  Serial serial;
};

struct Logics_TCPCarrier {
  LogicBlock* block;
  CarrierLine carrier;
  uint8_t error;
  TCPClient* client;
};

struct Logics_wComDataLink {
  LogicBlock* block;
  void* carrier;  // input slots
  void* disableRX;
  void* disableTX;
  NetworkLine network;
  uint8_t error;
  uint8_t up;
  StateMachineTask* task;  // works the link on every pass while it is up
  wComLink link;
};

struct Logics_UDPDataLink {
  LogicBlock* block;
  NetworkLine network;
  uint8_t error;
  uint8_t multicast;
  UDPLink* link;
};

struct Logics_wComNetwork {
  LogicBlock* block;
  void* lower;  // the "Network" input slot
  NetworkLine network;
  uint8_t error;
  wComNetwork* layer;
};

inline constexpr uint32_t Logics_UDPDataLink_DEFAULT_PORT = 47241;

int Logics_SerialCarrier_Initialize(LogicBlock* block, void** instance);
int Logics_TCPCarrier_Initialize(LogicBlock* block, void** instance);
int Logics_wComDataLink_Initialize(LogicBlock* block, void** instance);
int Logics_UDPDataLink_Initialize(LogicBlock* block, void** instance);
int Logics_wComNetwork_Initialize(LogicBlock* block, void** instance);
