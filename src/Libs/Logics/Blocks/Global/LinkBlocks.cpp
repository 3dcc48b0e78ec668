#include "Libs/Logics/Blocks/Global/LinkBlocks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "Libs/Logics/Blocks/BlockSupport.h"
#include "Libs/Modbus/ModbusService.h"
#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemClock.h"
#include "Libs/UDP/UDPBroadcast.h"
#include "Libs/UDP/UDPMulticast.h"
#include "Libs/VLog/VLog.h"

namespace {

constexpr const char* kUDPTag = "UDPDataLink";
constexpr const char* kSerialTag = "SerialCarrier";

void NoWork(void*, double, int32_t) {}

// The logic's monotonic seconds as the stack's milliseconds.
uint64_t Milliseconds(double now) { return static_cast<uint64_t>(now * 1000.0); }

// ---- SerialCarrier

constexpr std::array kSerialOutputs{
    Logics_Port{LogicBlock_CARRIER_LINE, "Carrier", offsetof(Logics_SerialCarrier, carrier)}};

int SerialFlushRX(void* serial) { return Serial_FlushRX(static_cast<Serial*>(serial)); }
int SerialFlushTX(void* serial) { return Serial_FlushTX(static_cast<Serial*>(serial)); }
uint32_t SerialBaudRate(void* serial) { return Serial_GetBaudRate(static_cast<Serial*>(serial)); }

constexpr const char* kDeviceList = "/proc/devices";

// What /proc/devices says of a character major.
enum class Family { None, Terminal, PseudoTerminal, NoDeviceList };

// The major's family: a terminal ("tty", "ttyS", "ttyUSB", "ttyACM", ...), a pseudo-terminal
// ("pts", the legacy "ttyp"), none of them, or no device list to tell.
Family FamilyOf(unsigned major)
{
  std::ifstream devices(Platform_Path(kDeviceList));
  if (!devices) return Family::NoDeviceList;
  std::string line;
  bool characters = false;
  while (std::getline(devices, line)) {
    if (line.starts_with("Character devices:")) {
      characters = true;
      continue;
    }
    if (line.starts_with("Block devices:")) break;
    unsigned number = 0;
    char name[64] = "";
    if (!characters || std::sscanf(line.c_str(), "%u %63s", &number, name) != 2 || number != major) continue;
    const std::string_view family(name);
    if (family == "pts" || family == "ttyp") return Family::PseudoTerminal;
    if (family.starts_with("tty")) return Family::Terminal;
  }
  return Family::None;
}

// Whether the device path names the character device rdev.
bool SameDevice(const char* path, const void* rdev)
{
  struct stat node {};
  return path && stat(Platform_Path(path).c_str(), &node) == 0 && S_ISCHR(node.st_mode) &&
         node.st_rdev == *static_cast<const dev_t*>(rdev);
}

// Whether rdev is a line the controller uses: the board's, the display bridge's or a Modbus
// RTU device's, by whatever name a logic gives it.
bool ControllerLine(dev_t rdev)
{
  return SameDevice(g_Settings.hardwareSerialPath, &rdev) || SameDevice(g_Settings.displayBridgePort, &rdev) ||
         MBS_AnySerialPort(SameDevice, &rdev) == 1;
}

enum class Judgement { Permitted, Refused, NoDeviceList };

// A node a logic may use as its line: a terminal (a pseudo-terminal only under
// VORN_SERIAL_PSEUDO_TERMINALS), and none of the controller's own lines. Opening any other
// device may already act on it (a watchdog starts, the board's MCU resets), a line of the
// controller belongs to its link, and a pseudo-terminal on the device is an operator's.
Judgement Judge(const struct stat& node)
{
  if (!S_ISCHR(node.st_mode)) return Judgement::Refused;
  switch (FamilyOf(major(node.st_rdev))) {
    case Family::NoDeviceList: return Judgement::NoDeviceList;
    case Family::None: return Judgement::Refused;
    case Family::PseudoTerminal:
      if (!Settings_SerialPseudoTerminals()) return Judgement::Refused;
      break;
    case Family::Terminal: break;
  }
  return ControllerLine(node.st_rdev) ? Judgement::Refused : Judgement::Permitted;
}

// The carrier's open: the node is judged before it is opened (a missing one is left to the
// serial layer's open and its log line) and the opened descriptor again, so a node replaced
// in between is no way around the judgement.
int SerialCarrierOpen(void* handle)
{
  auto* serial = static_cast<Serial*>(handle);
  const char* path = serial->path.text ? serial->path.text : "";
  struct stat node {};
  Judgement judged = stat(Platform_Path(path).c_str(), &node) != 0 ? Judgement::Permitted : Judge(node);
  if (judged == Judgement::Permitted && Serial_Open(serial) != 0) return CARRIER_CONNECT_FAILED;
  if (judged == Judgement::Permitted) {
    judged = fstat(serial->fd, &node) != 0 ? Judgement::Refused : Judge(node);
    if (judged == Judgement::Permitted && !isatty(serial->fd)) judged = Judgement::Refused;
    if (judged != Judgement::Permitted) Serial_Close(serial);
  }
  if (judged == Judgement::Permitted) return CARRIER_CONNECT_READY;
  // A link retries its open every few seconds: the line is paced.
  if (judged == Judgement::NoDeviceList)
    VLOG_PACED(VLOG_RETRY_INTERVAL_MS, VLOG_LEVEL_ERR, kSerialTag,
               "SerialCarrier: \"%s\" is not a terminal a logic may open - no device list %s to tell terminals", path,
               kDeviceList);
  else
    VLOG_PACED(VLOG_RETRY_INTERVAL_MS, VLOG_LEVEL_ERR, kSerialTag,
               "SerialCarrier: \"%s\" is not a terminal a logic may open", path);
  return CARRIER_CONNECT_FAILED;
}

void SerialCarrierDispose(void* instance)
{
  auto* self = static_cast<Logics_SerialCarrier*>(instance);
  Serial_Dispose(&self->serial);
  delete self;
}

// ---- TCPCarrier

constexpr std::array kTCPOutputs{Logics_Port{LogicBlock_CARRIER_LINE, "Carrier", offsetof(Logics_TCPCarrier, carrier)},
                                 Logics_Port{LogicBlock_BOOL, "Error", offsetof(Logics_TCPCarrier, error)}};

void TCPCarrierDispose(void* instance)
{
  auto* self = static_cast<Logics_TCPCarrier*>(instance);
  TCPClient_DisposePtr(&self->client);
  delete self;
}

// The stream operations of a carrier as a CarrierLine; the flushes and the speed stay empty.
CarrierLine LineOf(const Carrier& carrier)
{
  return CarrierLine{carrier.user, carrier.open, nullptr, nullptr, carrier.read, carrier.write, carrier.close, nullptr};
}

// ---- wComDataLink

constexpr std::array kDataLinkOutputs{
    Logics_Port{LogicBlock_NETWORK_LINE, "Network", offsetof(Logics_wComDataLink, network)},
    Logics_Port{LogicBlock_BOOL, "Error", offsetof(Logics_wComDataLink, error)}};
constexpr std::array kDataLinkInputs{
    Logics_Port{LogicBlock_CARRIER_LINE, "Carrier", offsetof(Logics_wComDataLink, carrier)},
    Logics_Port{LogicBlock_BOOL, "DisableRX", offsetof(Logics_wComDataLink, disableRX)},
    Logics_Port{LogicBlock_BOOL, "DisableTX", offsetof(Logics_wComDataLink, disableTX)}};

// When the layers above the link next have a message: none while the chain ends in network
// layers without a producer above them; at every pass for a producer the link cannot see into.
uint64_t SendDue(const wCom_UpperSlots& upper, uint64_t now)
{
  const wCom_UpperSlots* slots = &upper;
  while (slots->next_message == wComNetwork_NextMessage && slots->user)
    slots = &static_cast<const wComNetwork*>(slots->user)->upper;
  return slots->next_message ? now : UINT64_MAX;
}

void DataLinkTask(StateMachineTask* task, uint64_t now)
{
  auto* self = static_cast<Logics_wComDataLink*>(task->owner);
  wComLink_Work(&self->link, now);
  StateMachineWorker_TellNextWork(task, wComLink_NextDue(&self->link, now, SendDue(self->link.upper, now)));
}

// Sets the link up over the wired carrier; false when it is refused.
bool BringUp(Logics_wComDataLink* self)
{
  const auto* line = static_cast<const CarrierLine*>(self->carrier);
  const Carrier carrier{line->handle, line->open, line->read, line->write, line->close, nullptr, nullptr};
  if (wComLink_Initialize(&self->link, &carrier) != 0) return false;
  self->task = StateMachineWorker_CreatePrio(self, DataLinkTask);
  if (!self->task) return false;
  self->up = 1;
  return true;
}

void DataLinkWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_wComDataLink*>(instance);
  if (self->error) return;
  if (!self->up) {
    if (self->carrier && !BringUp(self)) self->error = 1;
    return;
  }
  NetworkLine& line = self->network;
  const wCom_UpperSlots before = self->link.upper;
  const uint8_t rx = self->link.rx.enabled, tx = self->link.tx.enabled;
  self->link.upper = {line.upperContext, line.upperNextMessage, line.upperMessageReceived};
  line.lowerContext = &self->link;
  line.lowerGetMaxSize = wComLink_GetMaxSize;
  if (self->disableRX) self->link.rx.enabled = Logics_Bool(self->disableRX) ? 0 : 1;
  if (self->disableTX) self->link.tx.enabled = Logics_Bool(self->disableTX) ? 0 : 1;
  // The link's task acts on a switched side or a new producer above before the worker sleeps.
  if (self->link.rx.enabled != rx || self->link.tx.enabled != tx || self->link.upper.user != before.user ||
      self->link.upper.next_message != before.next_message)
    StateMachineWorker_WakeAt(SystemMonotonicMS(nullptr));
}

void DataLinkDispose(void* instance)
{
  auto* self = static_cast<Logics_wComDataLink*>(instance);
  if (self->up) {
    StateMachineWorker_DeleteTask(self->task);
    wComLink_Dispose(&self->link);
  }
  delete self;
}

// ---- UDPDataLink

constexpr std::array kUDPOutputs{Logics_Port{LogicBlock_NETWORK_LINE, "Network", offsetof(Logics_UDPDataLink, network)},
                                 Logics_Port{LogicBlock_BOOL, "Error", offsetof(Logics_UDPDataLink, error)}};

void UDPDataLinkWork(void* instance, double now, int32_t)
{
  auto* self = static_cast<Logics_UDPDataLink*>(instance);
  if (self->error) return;
  NetworkLine& line = self->network;
  self->link->upper = {line.upperContext, line.upperNextMessage, line.upperMessageReceived};
  line.lowerContext = self->link;
  if (self->multicast) {
    line.lowerGetMaxSize = UDPMulticast_GetMaxSize;
    UDPMulticast_Work(self->link, Milliseconds(now));
  } else {
    line.lowerGetMaxSize = UDPBroadcast_GetMaxSize;
    UDPBroadcast_Work(self->link, Milliseconds(now));
  }
}

void UDPDataLinkDispose(void* instance)
{
  auto* self = static_cast<Logics_UDPDataLink*>(instance);
  if (self->multicast)
    UDPMulticast_DisposePtr(&self->link);
  else
    UDPBroadcast_DisposePtr(&self->link);
  delete self;
}

// ---- wComNetwork

constexpr std::array kNetworkOutputs{
    Logics_Port{LogicBlock_NETWORK_LINE, "Network", offsetof(Logics_wComNetwork, network)},
    Logics_Port{LogicBlock_BOOL, "Error", offsetof(Logics_wComNetwork, error)}};
constexpr std::array kNetworkInputs{
    Logics_Port{LogicBlock_NETWORK_LINE, "Network", offsetof(Logics_wComNetwork, lower)}};

void NetworkWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_wComNetwork*>(instance);
  if (self->error) return;
  if (self->lower) {
    auto* below = static_cast<NetworkLine*>(self->lower);
    below->upperContext = self->layer;
    below->upperNextMessage = wComNetwork_NextMessage;
    below->upperMessageReceived = wComNetwork_MessageReceived;
    below->upperExtra = nullptr;
    self->layer->lower = {below->lowerContext, below->lowerGetMaxSize};
  }
  const NetworkLine& line = self->network;
  self->layer->upper = {line.upperContext, line.upperNextMessage, line.upperMessageReceived};
  self->network.lowerContext = self->layer;
  self->network.lowerGetMaxSize = wComNetwork_GetMaxSize;
}

void NetworkDispose(void* instance)
{
  auto* self = static_cast<Logics_wComNetwork*>(instance);
  wComNetwork_DisposePtr(&self->layer);
  delete self;
}

}  // namespace

int Logics_SerialCarrier_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_SerialCarrier>(block, Logics_GetOutputPtr<kSerialOutputs>, Logics_NoPort,
                                                        NoWork, Logics_Delete<Logics_SerialCarrier>);
  if (!self) return -1;
  const char* path = "";
  LogicBlock_GetConstant_STRING(block, "Port", &path);
  const auto baud = Logics_ToInteger<uint32_t>(Logics_DecSetting(block, "Baud", 115200));
  const char parity = Logics_BoolSetting(block, "Parity", 0) ? 'y' : 'n';
  const auto stopBits = Logics_ToInteger<uint8_t>(Logics_DecSetting(block, "StopBits", 1));
  const auto dataBits = Logics_ToInteger<uint8_t>(Logics_DecSetting(block, "DataBits", 8));
  if (Serial_Initialize(&self->serial, path, baud, parity, dataBits, stopBits) != 0) {
    delete self;
    return -1;
  }
  block->dispose = SerialCarrierDispose;
  self->carrier = LineOf(Serial_Carrier(&self->serial));
  self->carrier.open = SerialCarrierOpen;  // judges the node before the serial layer opens it
  self->carrier.flushRX = SerialFlushRX;
  self->carrier.flushTX = SerialFlushTX;
  self->carrier.getBaudRate = SerialBaudRate;
  *instance = self;
  return 0;
}

int Logics_TCPCarrier_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_TCPCarrier>(block, Logics_GetOutputPtr<kTCPOutputs>, Logics_NoPort, NoWork,
                                                     TCPCarrierDispose);
  if (!self) return -1;
  const char* address = "";
  LogicBlock_GetConstant_STRING(block, "Address", &address);
  const auto port = Logics_ToInteger<uint16_t>(Logics_DecSetting(block, "Port", 80));
  if (TCPClient_InitializePtr(address, port, &self->client) != 0)
    self->error = 1;
  else
    self->carrier = LineOf(TCPClient_Carrier(self->client));
  *instance = self;
  return 0;
}

int Logics_wComDataLink_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_wComDataLink>(
      block, Logics_GetOutputPtr<kDataLinkOutputs>, Logics_GetInputPtr<kDataLinkInputs>, DataLinkWork, DataLinkDispose);
  if (!self) return -1;
  *instance = self;
  return 0;
}

int Logics_UDPDataLink_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_UDPDataLink>(block, Logics_GetOutputPtr<kUDPOutputs>, Logics_NoPort,
                                                      UDPDataLinkWork, UDPDataLinkDispose);
  if (!self) return -1;
  const char* group = "";
  LogicBlock_GetConstant_STRING(block, "GroupIP", &group);
  const auto port = static_cast<uint16_t>(
      Logics_ToInteger<uint32_t>(Logics_DecSetting(block, "Port", Logics_UDPDataLink_DEFAULT_PORT)) % 65536);
  self->multicast = group[0] != '\0' ? 1 : 0;
  const int result = self->multicast ? UDPMulticast_InitializePtr(group, port, &self->link)
                                     : UDPBroadcast_InitializePtr(group, port, &self->link);
  if (result != 0) {
    VLOG(VLOG_LEVEL_ERR, kUDPTag, "LogicsUDPDataLink: Failed to initialize %s client! Errorcode: %i",
         self->multicast ? "UDPMulticast" : "UDPBroadcast", result);
    self->error = 1;
  }
  *instance = self;
  return 0;
}

int Logics_wComNetwork_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_wComNetwork>(block, Logics_GetOutputPtr<kNetworkOutputs>,
                                                      Logics_GetInputPtr<kNetworkInputs>, NetworkWork, NetworkDispose);
  if (!self) return -1;
  if (wComNetwork_InitializePtr(&self->layer) != 0) self->error = 1;
  *instance = self;
  return 0;
}
