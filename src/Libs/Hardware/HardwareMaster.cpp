#include "Libs/Hardware/HardwareMaster.h"

#include <jansson.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/NTPClient.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemClock.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Veltrum/I2C_Serial.h"
#include "Libs/Veltrum/Oled/Display.h"
#include "Libs/Veltrum/Oled/OledService.h"
#include "Libs/Veltrum/Oled/SH1106.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComSession.h"
#include "core/VornCore.h"

namespace {

constexpr const char* kTag = "HardwareMaster";
constexpr std::string_view kDiscover = "Discover";

ComValue ValueOf(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_Parse(text, &value);
  return value;
}

uint64_t Distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// The display port as the bridge's carrier.
int PortOpen(void* port) { return Serial_Open(static_cast<Serial*>(port)); }
int PortRead(void* port, uint8_t* buffer, int count) { return Serial_Read(static_cast<Serial*>(port), buffer, count); }
int PortWrite(void* port, const uint8_t* bytes, int count)
{
  return Serial_Write(static_cast<Serial*>(port), bytes, count);
}
int PortClose(void* port) { return Serial_Close(static_cast<Serial*>(port)); }
int PortFlushReceive(void* port) { return Serial_FlushRX(static_cast<Serial*>(port)); }
int PortFlushTransmit(void* port) { return Serial_FlushTX(static_cast<Serial*>(port)); }
int PortPending(void* port) { return Serial_InputPending(static_cast<Serial*>(port)); }

// The bridge as the driver's bus.
int BusReady(void* bus) { return I2C_Serial_Ready(static_cast<I2C_Serial*>(bus)); }
int BusWrite(void* bus, uint8_t address, const uint8_t* data, int length)
{
  return I2C_Serial_Write(static_cast<I2C_Serial*>(bus), address, data, length);
}
int BusAckSource(void* bus, uint8_t address, SH1106_AckFn callback, void* user)
{
  return I2C_Serial_RegisterDevice(static_cast<I2C_Serial*>(bus), address, callback, user);
}

// The hourly timer: one NTP request.
void NTPTimer(void* identity, uint64_t, uint64_t, uint64_t)
{
  NTPClient_Get(nullptr, identity, HardwareMaster_NTP_Callback);
}

// The text member of the core configuration, or "".
const char* ConfigText(const char* name)
{
  const char* text = json_string_value(json_object_get(g_VornCore.config, name));
  return text ? text : "";
}

void SetUpDisplay(HardwareMaster* master)
{
  if (I2C_Serial_Initialize(I2C_Serial_Callback, master, &master->bridge) != 0) master->bridge = nullptr;
  Serial_Initialize(&master->displayPort, g_Settings.displayBridgePort, HardwareMaster_DISPLAY_BAUD, 'n', 8, 1);
  if (master->bridge)
    master->bridge->port = I2CSerialPort{&master->displayPort, PortOpen,          PortRead,   PortWrite, PortClose,
                                         PortFlushReceive,     PortFlushTransmit, PortPending};
  if (!master->bridge || SH1106_Initialize(SH1106_ADDRESS, HardwareMaster_DISPLAY_GEOMETRY, BusReady, BusWrite,
                                           master->bridge, &master->driver) != 0) {
    master->driver = nullptr;
    return;
  }
  master->driver->presenceChecks = 1;
  SH1106_SetPresenceCallback(master->driver, HardwareMaster_OnDisplayPresence, master);
  SH1106_SetAckSource(master->driver, BusAckSource);
  if (Display_Initialize(HardwareMaster_DISPLAY_WIDTH, HardwareMaster_DISPLAY_HEIGHT, SH1106_OnUpdate, master->driver,
                         &master->display) != 0)
    master->display = nullptr;
}

}  // namespace

int HardwareMaster_Initialize(HardwareMaster* master, Hardware* hardware)
{
  *master = HardwareMaster{};
  master->hardware = hardware;
  master->resetStateSeen = uint8_t(hardware ? hardware->resetState : HARDWARE_ERASE_IDLE);

  const ComValue identity = ValueOf(HardwareMaster_SESSION_IDENTITY);
  const ComValue channel = ValueOf(HardwareMaster_SESSION_CHANNEL);
  if (!g_CloudNetwork || !g_CloudNetwork->device ||
      wComDevice_CreateSession(g_CloudNetwork->device, HardwareMaster_SESSION_TYPE, &identity, &channel, nullptr,
                               &master->session) != 0) {
    master->session = nullptr;
    return -1;
  }
  master->session->user = master;
  master->session->binaryHandler = HardwareMaster_MessageReceived;
  master->session->jsonHandler = nullptr;
  master->session->nextMessage = nullptr;

  master->task = StateMachineWorker_CreatePrio(master, HardwareMaster_Work);
  if (!master->task) return -2;

  Scheduler_New(master, NTPTimer, HardwareMaster_NTP_PERIOD_MS, Scheduler_Flag_Repeat);
  SetUpDisplay(master);
  return 0;
}

int HardwareMaster_InitializePtr(Hardware* hardware, HardwareMaster** out)
{
  auto* master = new (std::nothrow) HardwareMaster{};
  if (!master) return -1;
  if (HardwareMaster_Initialize(master, hardware) != 0) {
    HardwareMaster_DisposePtr(&master);
    return -2;
  }
  *out = master;
  return 0;
}

void HardwareMaster_Dispose(HardwareMaster* master)
{
  if (!master) return;
  Scheduler_Remove(master);
  // A request still on its way must not call back into a freed master.
  if (g_NTPClient && g_NTPClient->user == master) {
    g_NTPClient->callback = nullptr;
    g_NTPClient->user = nullptr;
  }
  if (master->session) {
    wComSession_RemoveCallbacks(master->session, master);
    wComDevice_DestroySession(master->session->device, master->session);
  }
  master->session = nullptr;
  if (master->task) StateMachineWorker_DeleteTask(master->task);
  master->task = nullptr;
  if (g_OledService && g_OledService->driver == master->driver) g_OledService->driver = nullptr;
  Display_Dispose(master->display);
  master->display = nullptr;
  SH1106_Dispose(master->driver);
  master->driver = nullptr;
  I2C_Serial_Dispose(master->bridge);
  master->bridge = nullptr;
  Serial_Dispose(&master->displayPort);
  master->hardware = nullptr;
}

void HardwareMaster_DisposePtr(HardwareMaster** master)
{
  if (!master || !*master) return;
  HardwareMaster_Dispose(*master);
  delete *master;
  *master = nullptr;
}

namespace {

void Work(HardwareMaster* master, uint64_t now)
{
  Hardware* hardware = master->hardware;
  if (hardware) {
    if (hardware->link) wComLink_Work(hardware->link, now);
    Hardware_Work(hardware, now);
    if (hardware->mcuOnline && !master->mcuWasOnline && master->driver && master->driver->presence)
      SH1106_ResetPresence(master->driver);
    master->mcuWasOnline = hardware->mcuOnline;
    if (hardware->resetState == HARDWARE_ERASE_SENT && master->resetStateSeen != HARDWARE_ERASE_SENT && g_OledService)
      g_OledService->activity = 1;
    master->resetStateSeen = uint8_t(hardware->resetState);
  }
  if (!master->driver) return;
  SH1106_Work(master->driver, now);
  if (now < master->renderDue) return;
  master->renderDue = now + HardwareMaster_RENDER_MS;
  // The display service switches the panel on and off through this driver.
  if (g_OledService) g_OledService->driver = master->driver;
  OledService_RenderTick(master->display, now);
}

// The driver's next step. Without a running bridge every write fails, so a probe does nothing:
// probes are not timed until the bridge announces itself (its event wakes the task).
uint64_t DriverDue(const HardwareMaster* master, uint64_t now)
{
  const SH1106* driver = master->driver;
  const uint64_t due = SH1106_NextDue(driver, now);
  const bool probesOnly = (driver->state == SH1106_OFF || driver->state == SH1106_RUNNING) &&
                          (driver->waitDeadline == 0 || now >= driver->waitDeadline) &&
                          !(driver->state == SH1106_RUNNING && driver->flipRequested && !driver->flipped);
  const bool bridgeRunning = master->bridge && master->bridge->state == I2C_Serial_RUNNING;
  return probesOnly && !bridgeRunning ? UINT64_MAX : due;
}

}  // namespace

uint64_t HardwareMaster_NextDue(const HardwareMaster* master, uint64_t now)
{
  uint64_t due = UINT64_MAX;
  if (Hardware* hardware = master->hardware) {
    if (hardware->link) due = wComLink_NextDue(hardware->link, now, Hardware_SendDue(hardware, now));
    due = std::min(due, Hardware_NextDue(hardware, now));
  }
  if (master->driver) {
    due = std::min(due, DriverDue(master, now));
    if (master->display) due = std::min(due, std::max(master->renderDue, OledService_NextDue(now)));
  }
  return due;
}

void HardwareMaster_Work(StateMachineTask* task, uint64_t now)
{
  auto* master = static_cast<HardwareMaster*>(task->owner);
  Work(master, now);
  StateMachineWorker_TellNextWork(task, HardwareMaster_NextDue(master, now));
}

void I2C_Serial_Callback(I2C_Serial*, int kind, int value, void* user)
{
  auto* master = static_cast<HardwareMaster*>(user);
  // Raised in the bridge's task: the master's task acts on it before the worker sleeps.
  Hardware_Wake();
  if (kind == I2C_Serial_EVENT_RUNNING) {
    if (master->driver) SH1106_ResetPresence(master->driver);
    return;
  }
  if (kind != I2C_Serial_EVENT_INPUT) return;
  const uint64_t now = uint64_t(Platform_MonotonicMS());
  switch (value) {
    case I2C_Serial_INPUT_BACK: OledService_OnRotary(-1); break;
    case I2C_Serial_INPUT_BACK4: OledService_OnRotary(-4); break;
    case I2C_Serial_INPUT_DOWN: OledService_OnButtonDown(now); break;
    case I2C_Serial_INPUT_UP: OledService_OnButtonUp(now); break;
    case I2C_Serial_INPUT_FORWARD: OledService_OnRotary(1); break;
    case I2C_Serial_INPUT_FORWARD4: OledService_OnRotary(4); break;
    default: break;
  }
}

void HardwareMaster_OnDisplayPresence(SH1106* driver, uint8_t present, void* user)
{
  auto* master = static_cast<HardwareMaster*>(user);
  Hardware_Wake();  // the driver's steps and the render follow in the master's task
  SH1106_Bringdown(driver);
  if (!present || SH1106_Bringup(driver) != 1) return;
  if (master->display) Display_Invalidate(master->display);
  if (g_OledService) {
    g_OledService->fullRedraw = 1;
    g_OledService->activity = 1;
  }
}

void HardwareMaster_NTP_Callback(NTPClient*, uint64_t now, int status, void* user, uint64_t timeMS)
{
  auto* master = static_cast<HardwareMaster*>(user);
  if (!master || !master->hardware) return;
  Peripheral* clock = Hardware_SearchPeripheralByName(master->hardware, HardwareMaster_RTC_CHANNEL);
  if (!clock) return;
  const bool ntp = status == NTPCLIENT_STATUS_SUCCESS;

  // The board's value, aged by the time since it arrived.
  ComValue reported;
  const bool heard = Peripheral_GetValue(clock, ComValue_Type_UI64, &reported, 1) == 0;
  const uint64_t board =
      heard ? ComValue_ToUInt64(&reported) + (now > clock->remoteArrived ? now - clock->remoteArrived : 0) : 0;
  const bool boardWrong = heard && ntp && Distance(timeMS, board) > HardwareMaster_CLOCK_TOLERANCE_MS;
  if (heard && !boardWrong) {
    if (Distance(board, SystemTimeMS(nullptr)) > HardwareMaster_CLOCK_TOLERANCE_MS)
      SetSystemTimeMS(&board);
    else
      g_SystemTimeMS_IsSet = 1;  // agrees: set, without the step SetSystemTimeMS makes beyond 1 s
  }
  if (!ntp) return;
  // A board that reported nothing since the last check is set as well.
  if (heard && !boardWrong) return;

  if (Peripheral_TakeOwnership(clock, nullptr, master) < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to take ownership of RTC!");
    return;
  }
  char text[40];
  std::snprintf(text, sizeof text, "UI64(%llu)", static_cast<unsigned long long>(timeMS));
  const ComValue value = ValueOf(text);
  Peripheral_SetValue(clock, &value);
  Peripheral_ReleaseOwnership(clock, nullptr, master);
}

int HardwareMaster_MessageReceived(void* user, ComMessage* message, uint64_t)
{
  auto* master = static_cast<HardwareMaster*>(user);
  if (message->method.type != ComValue_Type_STRING) return 0;
  const char* method = reinterpret_cast<const char*>(message->method.data);
  if (method != kDiscover) {
    VLOG(VLOG_LEVEL_DBG, kTag, "Unhandled method: %s", method);
    return 0;
  }
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&message->body, &version) != 0 || version != HardwareMaster_DISCOVER_VERSION) return 1;

  uint8_t id[ComID_PackedSize];
  ComID_Pack(&g_VornCore.deviceId, id);
  const char* name = ConfigText("name");
  const char* area = ConfigText("area");
  const int size = int(1 + sizeof id + std::strlen(name) + 1 + std::strlen(area) + 1);
  ComMessage* answer = nullptr;
  if (wComSession_CreateResponseMessage(master->session, size, message, &answer) != 0 || !answer) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to create reponse message!");
    return 1;
  }
  Buffer_AddUInt8(&answer->body, HardwareMaster_DISCOVER_VERSION);
  Buffer_AddBuffer(&answer->body, id, sizeof id);
  Buffer_AddString(&answer->body, name);
  Buffer_AddString(&answer->body, area);
  if (wComSession_SendMessage(master->session, answer, HardwareMaster_DISCOVER_TIMEOUT_MS,
                              HardwareMaster_DISCOVER_RETRIES, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(master->session, answer);
  return 1;
}
