#include "Libs/Hardware/Hardware.h"

#include "Libs/Buffer.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/Hardware/VeltrumBootloaderClient.h"
#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemClock.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComDevice_Record.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComSession_Record.h"
#include "core/VornCore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr const char* kTag = "Hardware";
constexpr const char* kHeartbeat = "Heartbeat";
constexpr const char* kDevice = "Device";
constexpr const char* kFirmware = "Firmware";
constexpr const char* kPeripheral = "Peripheral";
constexpr const char* kEraseEEPROM = "EraseEEPROM";
constexpr uint8_t kFirmwareVersion = 1;

bool MethodIs(const ComMessage* message, const char* name)
{
  return message->method.type == ComValue_Type_STRING &&
         std::strcmp(reinterpret_cast<const char*>(message->method.data), name) == 0;
}

bool UpdaterBusy(const Hardware* hardware)
{
  const VeltrumBootloaderClient* updater = hardware->updater;
  return updater && updater->state != VBC_IDLE && updater->state != VBC_ERROR && updater->state != VBC_ERRORWAIT;
}

void CopyRelease(char* destination, const char* text)
{
  const size_t length = strnlen(text, HARDWARE_RELEASE_MAX);
  std::memcpy(destination, text, length);
  std::memset(destination + length, 0, HARDWARE_RELEASE_MAX + 1 - length);
}

uint64_t WallClockMS() { return uint64_t(Platform_WallClockMS()); }

void EraseFail(Hardware* hardware, int error)
{
  hardware->resetState = HARDWARE_ERASE_FAILED;
  hardware->resetError = error;
  hardware->resetDeadline = 0;
  VLOG(VLOG_LEVEL_ERR, kTag, "Hardware_Reset: EEPROM reset FAILED: %s", Hardware_EraseErrorText(error));
}

// Creates a request on the board session with the method.
ComMessage* NewMessage(Hardware* hardware, uint32_t type, const char* method)
{
  ComMessage* message = nullptr;
  if (!hardware->session || wComSession_CreateMessage(hardware->session, nullptr, type, method, -1, &message) != 0)
    return nullptr;
  return message;
}

bool Send(Hardware* hardware, ComMessage* message, uint64_t timeout, int retries, ComMessage_EventCallbackFn callback)
{
  if (wComSession_SendMessage(hardware->session, message, timeout, retries, callback, hardware) == 0) return true;
  wComSession_DestroyMessage(hardware->session, message);
  return false;
}

// ---- "Device" ----

void MarkSynced(Hardware* hardware)
{
  hardware->deviceSynced = 1;
  hardware->deviceSyncDue = 0;
}

int Hardware_Sync_Device_Callback(void* user, int event, ComMessage*, ComMessage* response, uint64_t)
{
  if (event != ComMessage_Event_RESPONSE || !response) return ComMessage_EventResult_PASS;
  auto* hardware = static_cast<Hardware*>(user);
  int8_t code = 0;
  if (Buffer_ReadInt8(&response->body, &code) != 0) return ComMessage_EventResult_FINISH;
  if (code == Hardware_DEVICE_ADOPTED || code == Hardware_DEVICE_EQUAL) {
    MarkSynced(hardware);
    Hardware_ConfigurePeripherals(hardware);
  } else if (code == Hardware_DEVICE_NEWER || code == Hardware_DEVICE_COUNT_DIFFERS) {
    HardwareSettingsRecord peer{};
    if (HardwareSettingsRecord_Read(&response->body, &peer) != HardwareSettingsRecord_OK)
      return ComMessage_EventResult_FINISH;
    Hardware_AdoptPeerSettings(hardware, &peer);
    if (Hardware_Save(hardware, "Sync device response", 0) == 0) {
      MarkSynced(hardware);
      Hardware_ConfigurePeripherals(hardware);
    } else {
      VLOG(VLOG_LEVEL_ERR, kTag, "Hardware: Hardware_Sync_Callback: Failed to save");
    }
  } else if (code < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Hardware: Sync device response error: %i", int(code));
  } else {
    VLOG(VLOG_LEVEL_ERR, kTag, "Hardware: Sync device response unknown code: %i", int(code));
  }
  return ComMessage_EventResult_FINISH;
}

// Answers are not used; a request without destination must still end at its first answer.
int Hardware_EraseEEPROM_Callback(void*, int event, ComMessage*, ComMessage*, uint64_t)
{
  return event == ComMessage_Event_RESPONSE ? ComMessage_EventResult_FINISH : ComMessage_EventResult_PASS;
}

bool SendDevice(Hardware* hardware)
{
  ComMessage* message = NewMessage(hardware, ComMessage_Type_Request, kDevice);
  if (!message) return false;
  if (HardwareSettingsRecord_Write(&message->body, &hardware->settings) != 0) {
    wComSession_DestroyMessage(hardware->session, message);
    return false;
  }
  return Send(hardware, message, Hardware_DEVICE_TIMEOUT_MS, Hardware_DEVICE_RETRIES, Hardware_Sync_Device_Callback);
}

void ReceiveDevice(Hardware* hardware, ComMessage* message)
{
  HardwareSettingsRecord peer{};
  int8_t code;
  if (HardwareSettingsRecord_Read(&message->body, &peer) != HardwareSettingsRecord_OK) {
    code = Hardware_DEVICE_UNREADABLE;
  } else {
    if (hardware->role == Hardware_ROLE_CONTROLLER) hardware->settings.channelCount = peer.channelCount;
    if (peer.saveTime > hardware->settings.saveTime) {
      Hardware_AdoptPeerSettings(hardware, &peer);
      code = Hardware_Save(hardware, "Device request", 0) == 0 ? Hardware_DEVICE_ADOPTED : Hardware_DEVICE_SAVE_FAILED;
      Hardware_ConfigurePeripherals(hardware);
      MarkSynced(hardware);
    } else if (peer.saveTime == hardware->settings.saveTime) {
      MarkSynced(hardware);
      code = Hardware_DEVICE_EQUAL;
    } else {
      code = Hardware_DEVICE_NEWER;
    }
  }
  if (message->type != ComMessage_Type_Request) return;
  ComMessage* response = nullptr;
  if (wComSession_CreateResponseMessage(hardware->session, -1, message, &response) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Hardware: Sync: Failed to create response message");
    return;
  }
  bool built = Buffer_AddInt8(&response->body, code) == 0;
  if (built && (code == Hardware_DEVICE_NEWER || code == Hardware_DEVICE_COUNT_DIFFERS))
    built = HardwareSettingsRecord_Write(&response->body, &hardware->settings) == 0;
  if (!built ||
      wComSession_SendMessage(hardware->session, response, wComSession_RESPONSE_TIMEOUT, 1, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(hardware->session, response);
}

void ReceiveFirmware(ComMessage* message)
{
  uint8_t version = 0;
  if (Buffer_ReadUInt8(&message->body, &version) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to read version from message!");
    return;
  }
  if (version != kFirmwareVersion) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Unknown message version! > %u", unsigned(version));
    return;
  }
  // The board reports itself; the firmware updater keeps what it needs from its own messages.
  uint8_t byte = 0;
  uint32_t firmware = 0;
  char name[HARDWARE_MODEL_NAME_MAX + 1];
  Buffer_ReadUInt8(&message->body, &byte);
  Buffer_ReadUInt8(&message->body, &byte);
  Buffer_ReadStringBuffer(&message->body, name, sizeof(name));
  Buffer_ReadUInt8(&message->body, &byte);
  Buffer_ReadUInt8(&message->body, &byte);
  Buffer_ReadUInt32(&message->body, &firmware);
}

// ---- EEPROM reset ----

bool SendEraseEEPROM(Hardware* hardware)
{
  ComMessage* message = NewMessage(hardware, ComMessage_Type_Request, kEraseEEPROM);
  if (!message) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Hardware_SendEraseEEPROM: CreateMessage failed");
    return false;
  }
  return Send(hardware, message, Hardware_ERASE_TIMEOUT_MS, Hardware_ERASE_RETRIES, Hardware_EraseEEPROM_Callback);
}

bool AllChannelsSynced(Hardware* hardware)
{
  for (LinkedListNode* node = hardware->channels.first; node; node = node->next)
    if (static_cast<Peripheral*>(node->item)->syncState != Peripheral_SYNC_DONE) return false;
  return true;
}

void WorkErase(Hardware* hardware, uint64_t now)
{
  switch (hardware->resetState) {
    case HARDWARE_ERASE_SENT:
      if (hardware->erasePending) {
        if (hardware->eraseSendTime == 0) {
          hardware->eraseSendTime = now + Hardware_ERASE_DELAY_MS;
        } else if (now >= hardware->eraseSendTime) {
          if (!hardware->mcuOnline) {
            EraseFail(hardware, HARDWARE_ERASE_ERROR_OFFLINE);
            return;
          }
          hardware->erasePending = 0;
          if (!SendEraseEEPROM(hardware)) {
            EraseFail(hardware, HARDWARE_ERASE_ERROR_QUEUE);
            return;
          }
          hardware->resetDeadline = now + Hardware_ERASE_RESTART_MS;
        }
      } else if (hardware->mcuOnline) {
        if (now >= hardware->resetDeadline) EraseFail(hardware, HARDWARE_ERASE_ERROR_NO_RESTART);
      } else {
        VLOG(VLOG_LEVEL_WRN, kTag,
             "Hardware_Reset: MCU went offline after EraseEEPROM -> erasing, deferring to its post-reset config");
        hardware->resetState = HARDWARE_ERASE_REBOOTING;
        hardware->resetDeadline = now + Hardware_ERASE_COMEBACK_MS;
        Hardware_EraseConfig(hardware);
      }
      break;
    case HARDWARE_ERASE_REBOOTING:
      if (!hardware->mcuOnline) {
        if (now >= hardware->resetDeadline) EraseFail(hardware, HARDWARE_ERASE_ERROR_NOT_BACK);
      } else if (hardware->resyncWanted) {
        hardware->resetState = HARDWARE_ERASE_SYNCING;
        hardware->resetDeadline = now + Hardware_ERASE_RESYNC_MS;
      } else {
        VLOG(VLOG_LEVEL_WRN, kTag, "Hardware_Reset: EEPROM reset DONE, MCU is back online (no re-sync requested)");
        hardware->resetState = HARDWARE_ERASE_DONE;
      }
      break;
    case HARDWARE_ERASE_SYNCING:
      if (hardware->deviceSynced && AllChannelsSynced(hardware)) {
        VLOG(VLOG_LEVEL_WRN, kTag, "Hardware_Reset: EEPROM reset DONE, config re-synced from the MCU's defaults");
        hardware->resetState = HARDWARE_ERASE_DONE;
        Hardware_RefreshVirtualData(hardware);
      } else if (now >= hardware->resetDeadline) {
        EraseFail(hardware, HARDWARE_ERASE_ERROR_NO_RESYNC);
      }
      break;
    default: break;
  }
}

// When the EEPROM reset's current step acts (UINT64_MAX: not before a message arrives).
uint64_t EraseDue(const Hardware* hardware, uint64_t now)
{
  switch (hardware->resetState) {
    case HARDWARE_ERASE_SENT:
      if (hardware->erasePending) return hardware->eraseSendTime == 0 ? now : hardware->eraseSendTime;
      return hardware->mcuOnline ? hardware->resetDeadline : now;
    case HARDWARE_ERASE_REBOOTING: return hardware->mcuOnline ? now : hardware->resetDeadline;
    case HARDWARE_ERASE_SYNCING: {
      bool synced = hardware->deviceSynced;
      for (const LinkedListNode* node = hardware->channels.first; synced && node; node = node->next)
        synced = static_cast<const Peripheral*>(node->item)->syncState == Peripheral_SYNC_DONE;
      return synced ? now : hardware->resetDeadline;
    }
    default: return UINT64_MAX;
  }
}

// The queue's times as the board's pass (wComTransport_Work) keeps them: a message's time-out and
// resend, and at once a removal or error to report. A queued message is the link's to take, only
// when it may send (*send: now); a closed or quiet link leaves it there until its time-out.
uint64_t QueueDue(const wComTransport& transport, uint64_t now, uint64_t* send)
{
  uint64_t due = UINT64_MAX;
  for (const LinkedListNode* n = transport.queue.first; n; n = n->next) {
    const auto* m = static_cast<const ComMessage*>(n->item);
    switch (m->state) {
      case ComMessage_State_INIT:
      case ComMessage_State_SEGMENTED: break;
      case ComMessage_State_REMOVE:
      case ComMessage_State_ERROR: due = now; break;
      default:
        if (m->state == ComMessage_State_ENQUEUED) *send = now;
        due = std::min(due, m->time + m->timeout);
        if (m->state == ComMessage_State_WAITING && m->resendAt != 0) due = std::min(due, m->resendAt);
        break;
    }
  }
  return due;
}

// When a channel's turn in the pass acts.
uint64_t ChannelDue(const Hardware* hardware, const Peripheral* channel, uint64_t now)
{
  if (channel->syncState == Peripheral_SYNC_RUNNING) return UINT64_MAX;  // the queue times it
  if (channel->syncState == Peripheral_SYNC_DUE && (!hardware->syncing || hardware->syncing == channel)) return now;
  if (!(channel->flags & Peripheral_FLAG_ENABLED) || !channel->point) return UINT64_MAX;
  if (channel->direction == Peripheral_DIRECTION_MRSW) {
    if (!channel->valueArrived || channel->type != Peripheral_TYPE_DIGITAL_INPUT || !channel->settings)
      return UINT64_MAX;
    return Peripheral_DigitalInput_NextDue(static_cast<const Peripheral_Digital*>(channel->settings),
                                           ComValue_ToBool(&channel->value), now);
  }
  // An output without owner follows its point, whose device wakes the board on a new value.
  return channel->owner || !VirtualPoint_ValueWaiting(channel->point) ? UINT64_MAX : now;
}

// A point of the board's device has a new value to take.
void PointPendingChanged(VirtualPoint*) { Hardware_Wake(); }

// ---- Model slots that take the device's uuid ----

int ResetSlot(void* hardware, const char*) { return Hardware_Reset(static_cast<Hardware*>(hardware)); }

json_t* PeripheralToJSON(const Peripheral* channel)
{
  const char* type = channel->type < Peripheral_TYPE_COUNT ? Peripheral_Type_Names[channel->type] : "None";
  // A direction beyond the table reads as both writing.
  const char* direction =
      Peripheral_Direction_Names[channel->direction < Peripheral_DIRECTION_COUNT ? channel->direction : 0];
  json_t* settings = nullptr;
  if (channel->settings && channel->type < Peripheral_TYPE_COUNT && Peripheral_Functions_ToJSON[channel->type])
    settings = Peripheral_Functions_ToJSON[channel->type](channel->settings);
  json_t* name = json_string(channel->name);
  return json_pack("{s:i, s:i, s:s, s:s, s:o, s:b, s:b, s:I, s:o}", "index", int(channel->index), "id",
                   int(channel->id), "type", type, "direction", direction, "name", name ? name : json_null(), "enabled",
                   (channel->flags & Peripheral_FLAG_ENABLED) != 0, "configured",
                   (channel->flags & Peripheral_FLAG_CONFIGURED) != 0, "logInterval", json_int_t(channel->logInterval),
                   "settings", settings ? settings : json_object());
}

// Applies one "peripherals" element of a configuration document.
void ApplyChannelConfig(Hardware* hardware, json_t* element)
{
  const json_t* index = json_object_get(element, "index");
  if (!json_is_integer(index)) return;
  const json_int_t number = json_integer_value(index);
  if (number < 0 || number > 0xFFFF) return;
  Peripheral* channel = Hardware_GetPeripheral(hardware, uint16_t(number));
  if (!channel) return;
  if (const json_t* name = json_object_get(element, "name"); json_is_string(name)) {
    const char* text = json_string_value(name);
    const size_t length = strnlen(text, Peripheral_NAME_MAX);
    std::memcpy(channel->name, text, length);
    channel->name[length] = '\0';
  }
  if (const json_t* direction = json_object_get(element, "direction"); json_is_string(direction))
    channel->direction = Peripheral_Direction_FromName(json_string_value(direction));
  if (const json_t* enabled = json_object_get(element, "enabled");
      json_is_boolean(enabled) || json_is_integer(enabled)) {
    const bool on = json_is_boolean(enabled) ? json_is_true(enabled) : json_integer_value(enabled) != 0;
    channel->flags =
        on ? uint8_t(channel->flags | Peripheral_FLAG_ENABLED) : uint8_t(channel->flags & ~Peripheral_FLAG_ENABLED);
  }
  if (const json_t* interval = json_object_get(element, "logInterval"); json_is_integer(interval)) {
    const auto logInterval = uint32_t(json_integer_value(interval));
    if (logInterval != channel->logInterval) {
      channel->logInterval = logInterval;
      if (channel->point && hardware->ioDevice) {
        VirtualDevice_DestroyPoint(hardware->ioDevice, &channel->point);
        channel->point = nullptr;
      }
    }
  }
  json_t* settings = json_object_get(element, "settings");
  if (json_is_object(settings) && channel->type < Peripheral_TYPE_COUNT &&
      Peripheral_Functions_FromJSON[channel->type]) {
    Buffer bytes{};
    if (Buffer_Allocate(&bytes, 64, 1) == 0) {
      if (Peripheral_Functions_FromJSON[channel->type](settings, &bytes) == 0)
        Peripheral_SetupType(channel, channel->type, &bytes);
      Buffer_Free(&bytes);
    }
  }
  Peripheral_SyncVirtualPoint(channel);
  channel->saveTime = WallClockMS();
  channel->syncState = Peripheral_SYNC_DUE;
  Peripheral_Save(channel);
}

}  // namespace

const char* const Hardware_EraseState_Str[6] = {"Idle", "Sent", "Rebooting", "Syncing", "Done", "Failed"};
const char* const Hardware_EraseError_Str[7] = {
    "",
    "MCU offline",
    "Firmware update in progress",
    "Could not queue the erase request",
    "MCU did not restart: erase request lost, or MCU firmware too old",
    "MCU went down but did not come back",
    "MCU restarted but the re-sync did not finish",
};

Hardware* g_Hardware = nullptr;

const char* Hardware_EraseStateText(int state)
{
  return state >= 0 && state < 6 ? Hardware_EraseState_Str[state] : "?";
}

const char* Hardware_EraseErrorText(int error)
{
  return error >= 0 && error < 7 ? Hardware_EraseError_Str[error] : "?";
}

// ---- Settings record ----

int HardwareSettingsRecord_Read(Buffer* buffer, HardwareSettingsRecord* record)
{
  HardwareSettingsRecord read{};
  if (Buffer_ReadUInt8(buffer, &read.version) != 0) return HardwareSettingsRecord_NO_VERSION;
  if (read.version != HardwareSettingsRecord_VERSION) return HardwareSettingsRecord_BAD_VERSION;
  if (Buffer_ReadUInt64(buffer, &read.saveTime) != 0) return HardwareSettingsRecord_NO_SAVE_TIME;
  if (Buffer_ReadUInt16(buffer, &read.channelCount) != 0) return HardwareSettingsRecord_NO_COUNT;
  if (Buffer_ReadInt32(buffer, &read.fwTarget) != 0) return HardwareSettingsRecord_NO_TARGET;
  if (Buffer_ReadBuffer(buffer, read.fwRelease, HARDWARE_RELEASE_MAX + 1) != HARDWARE_RELEASE_MAX + 1)
    return HardwareSettingsRecord_NO_RELEASE;
  read.fwRelease[HARDWARE_RELEASE_MAX] = '\0';
  *record = read;
  return HardwareSettingsRecord_OK;
}

int HardwareSettingsRecord_Write(Buffer* buffer, const HardwareSettingsRecord* record)
{
  char release[HARDWARE_RELEASE_MAX + 1];
  CopyRelease(release, record->fwRelease);
  int code = Buffer_AddUInt8(buffer, HardwareSettingsRecord_VERSION);
  code |= Buffer_AddUInt64(buffer, record->saveTime);
  code |= Buffer_AddUInt16(buffer, record->channelCount);
  code |= Buffer_AddInt32(buffer, record->fwTarget);
  code |= Buffer_AddBuffer(buffer, release, sizeof(release));
  return code == 0 ? 0 : -1;
}

// ---- Life ----

int Hardware_Initialize(Hardware* hardware, int role, wComLink* link, HWFS* fs)
{
  std::memset(hardware, 0, sizeof(*hardware));
  hardware->role = role;
  hardware->fs = fs;
  hardware->link = link;
  LinkedList_Initialize(&hardware->channels);

  wComNetwork_Initialize(&hardware->network);
  wComTransport_Initialize(&hardware->transport);
  ComValue none;
  ComValue_Clear(&none);
  if (wComTransport_CreateDevice(&hardware->transport, &none, &none, &hardware->device) == 0 &&
      wComDevice_CreateSession(hardware->device, nullptr, &none, &none, &none, &hardware->session) == 0) {
    hardware->session->user = hardware;
    hardware->session->binaryHandler = Hardware_MessageReceived;
  } else {
    hardware->session = nullptr;
  }
  hardware->stackReady = 1;

  if (fs) HWFS_MakeDir(fs, Hardware_PIO_FOLDER);

  Hardware_AttachVirtual(hardware);

  if (const int loaded = Hardware_Load(hardware); loaded != 0) {
    hardware->settings.version = HardwareSettingsRecord_VERSION;
    hardware->settings.fwTarget = Hardware_FW_TARGET_KEEP;
    CopyRelease(hardware->settings.fwRelease, Hardware_DEFAULT_RELEASE);
    // Only a first start stamps the new record; one that replaces a damaged record keeps
    // save time 0, so the board's copy is the newer one and is adopted.
    if (Hardware_Save(hardware, "Initialize", loaded == -1 ? 1 : 0) != 0) return -1;
  }

  if (role == Hardware_ROLE_CONTROLLER) {
    char basePath[512];
    std::snprintf(basePath, sizeof basePath, "%s/devices/%s/hw%i/firmware", g_Settings.firmwareServer,
                  Hardware_DEVICE_TYPE, Hardware_REVISION);
    const int created = VeltrumBootloaderClient_Initialize(VeltrumBootloaderClient_FOLDER, basePath, hardware->session,
                                                           nullptr, &hardware->mcuInfo, &hardware->updater);
    if (created != 0) VLOG(VLOG_LEVEL_ERR, kTag, "Hardware: firmware updater not created (%i)", created);
  }

  // The road: serial link, network header, transport; the transport's owner is this object.
  if (link) {
    link->upper = wCom_UpperSlots{&hardware->network, wComNetwork_NextMessage, wComNetwork_MessageReceived};
    hardware->network.lower = wCom_LowerSlots{link, wComLink_GetMaxSize};
  }
  hardware->network.upper =
      wCom_UpperSlots{&hardware->transport, wComTransport_NextMessage, wComTransport_MessageReceived};
  hardware->transport.lower = wCom_LowerSlots{&hardware->network, wComNetwork_GetMaxSize};
  hardware->transport.upper = wCom_UpperSlots{hardware, Hardware_NextMessage, Hardware_MessageReceived};
  return 0;
}

int Hardware_InitializePtr(int role, wComLink* link, HWFS* fs, Hardware** out)
{
  auto* hardware = static_cast<Hardware*>(WAllocator_Alloc(sizeof(Hardware)));
  if (!hardware) return -1;
  if (Hardware_Initialize(hardware, role, link, fs) != 0) {
    Hardware_Dispose(hardware);
    WAllocator_Free(hardware);
    return -2;
  }
  *out = hardware;
  return 0;
}

int Hardware_InitializeGlobal(int role, wComLink* link, HWFS* fs)
{
  if (g_Hardware) return 1;
  return Hardware_InitializePtr(role, link, fs, &g_Hardware) == 0 ? 0 : -1;
}

void Hardware_Dispose(Hardware* hardware)
{
  if (!hardware) return;
  VeltrumBootloaderClient_Dispose(&hardware->updater);
  while (auto* channel = static_cast<Peripheral*>(LinkedList_RemoveLast(&hardware->channels)))
    Peripheral_DisposePtr(&channel);
  LinkedList_Dispose(&hardware->channels);
  hardware->valueCursor = nullptr;
  hardware->syncing = nullptr;
  Hardware_DetachVirtual(hardware);
  if (hardware->stackReady) {
    if (hardware->session) wComDevice_DestroySession(hardware->device, hardware->session);
    hardware->session = nullptr;
    wComTransport_Dispose(&hardware->transport);
    wComNetwork_Dispose(&hardware->network);
    hardware->device = nullptr;
    hardware->stackReady = 0;
  }
  if (hardware->link && hardware->link->upper.user == &hardware->network) hardware->link->upper = wCom_UpperSlots{};
  hardware->link = nullptr;
}

void Hardware_DisposePtr(Hardware** hardware)
{
  if (!hardware || !*hardware) return;
  Hardware_Dispose(*hardware);
  WAllocator_Free(*hardware);
  *hardware = nullptr;
}

void Hardware_DisposeGlobal() { Hardware_DisposePtr(&g_Hardware); }

// ---- Channels ----

Peripheral* Hardware_GetPeripheral(Hardware* hardware, uint16_t index)
{
  for (LinkedListNode* node = hardware->channels.first; node; node = node->next)
    if (static_cast<Peripheral*>(node->item)->index == index) return static_cast<Peripheral*>(node->item);
  return nullptr;
}

Peripheral* Hardware_SearchPeripheral(Hardware* hardware, uint8_t type, uint8_t id, uint8_t direction)
{
  for (LinkedListNode* node = hardware->channels.first; node; node = node->next) {
    auto* channel = static_cast<Peripheral*>(node->item);
    if (channel->type == type && channel->id == id && channel->direction == direction) return channel;
  }
  return nullptr;
}

Peripheral* Hardware_SearchPeripheralByName(Hardware* hardware, const char* name)
{
  if (!name) return nullptr;
  for (LinkedListNode* node = hardware->channels.first; node; node = node->next) {
    auto* channel = static_cast<Peripheral*>(node->item);
    if (std::strcmp(channel->name, name) == 0) return channel;
  }
  return nullptr;
}

int Hardware_RegisterPeripheral(Hardware* hardware, Peripheral* channel)
{
  if (Hardware_GetPeripheral(hardware, channel->index)) return 1;
  if (LinkedList_AddLast(&hardware->channels, channel) != 0) return -1;
  Peripheral_TellClaimable();
  return 0;
}

int Hardware_ConfigurePeripherals(Hardware* hardware)
{
  if (hardware->role != Hardware_ROLE_CONTROLLER) return 0;
  // Channels beyond the count go, whatever place the fairness rules gave them in the list.
  for (LinkedListNode* node = hardware->channels.first; node;) {
    auto* channel = static_cast<Peripheral*>(node->item);
    node = node->next;
    if (channel->index < hardware->settings.channelCount) continue;
    LinkedList_Remove(&hardware->channels, channel);
    Peripheral_DisposePtr(&channel);
  }
  while (hardware->channels.count < hardware->settings.channelCount) {
    Peripheral* channel = nullptr;
    const int created = Peripheral_InitializePtr(hardware, uint16_t(hardware->channels.count), &channel);
    if (created < 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Hardware: Hardware_ConfigurePeripherals: Failed to initialize peripheral: %i",
           created);
      Hardware_RefreshVirtualData(hardware);
      return -1;
    }
    if (LinkedList_IndexOf(&hardware->channels, channel) < 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Hardware: Hardware_ConfigurePeripherals: Failed to register peripheral");
      Peripheral_DisposePtr(&channel);
      Hardware_RefreshVirtualData(hardware);
      return -2;
    }
  }
  Hardware_RefreshVirtualData(hardware);
  return 0;
}

void Hardware_AdoptPeerSettings(Hardware* hardware, const HardwareSettingsRecord* peer)
{
  HardwareSettingsRecord& own = hardware->settings;
  own.version = HardwareSettingsRecord_VERSION;
  own.saveTime = peer->saveTime;
  own.channelCount = peer->channelCount;
  own.fwTarget = peer->fwTarget;
  CopyRelease(own.fwRelease, peer->fwRelease);
  if (own.fwTarget == Hardware_FW_TARGET_LATEST && own.saveTime < Hardware_EPOCH_2000_MS)
    own.fwTarget = Hardware_FW_TARGET_KEEP;
  hardware->mcuInfo.firmwareTarget = own.fwTarget;
  CopyRelease(hardware->mcuInfo.release, own.fwRelease);
}

// ---- The file "device" ----

int Hardware_Save(Hardware* hardware, const char*, int stamp)
{
  if (stamp) hardware->settings.saveTime = WallClockMS();
  hardware->settings.version = HardwareSettingsRecord_VERSION;
  uint8_t bytes[HardwareSettingsRecord_SIZE];
  Buffer buffer{};
  Buffer_Set(&buffer, bytes, sizeof(bytes));
  if (HardwareSettingsRecord_Write(&buffer, &hardware->settings) != 0) return -3;
  if (!hardware->fs) return -2;
  // Replaced whole: a cut at any step leaves the old record or the new one.
  if (HWFS_Replace(hardware->fs, Hardware_DEVICE_FILE, bytes, buffer.written) == 0) return 0;
  return errno == HWFS_ERROR_IO_WRITE || errno == HWFS_ERROR_OUT_OF_SPACE ? -3 : -2;
}

int Hardware_Load(Hardware* hardware)
{
  const int handle = hardware->fs ? HWFS_Open(hardware->fs, Hardware_DEVICE_FILE, "r") : -1;
  if (handle < 0) return -1;
  uint8_t bytes[HardwareSettingsRecord_SIZE];
  const int read =
      HWFS_GetSize(hardware->fs, handle) >= sizeof(bytes) ? HWFS_Read(hardware->fs, handle, bytes, sizeof(bytes)) : -1;
  HWFS_Close(hardware->fs, handle);
  if (read != int(sizeof(bytes))) return -2;
  Buffer buffer{};
  Buffer_Set(&buffer, bytes, sizeof(bytes));
  Buffer_ForwardWrite(&buffer, sizeof(bytes));
  HardwareSettingsRecord record{};
  if (HardwareSettingsRecord_Read(&buffer, &record) != HardwareSettingsRecord_OK) return -3;
  hardware->settings = record;
  if (hardware->role == Hardware_ROLE_CONTROLLER) {
    Hardware_ConfigurePeripherals(hardware);
    hardware->mcuInfo.firmwareTarget = record.fwTarget;
    CopyRelease(hardware->mcuInfo.release, record.fwRelease);
  }
  return 0;
}

// ---- The pass ----

void Hardware_Work(Hardware* hardware, uint64_t now)
{
  if (hardware->stackReady) wComTransport_Work(&hardware->transport, now);

  const bool wasOnline = hardware->mcuOnline != 0;
  hardware->mcuOnline = hardware->lastHeartbeat != 0 && now < hardware->lastHeartbeat + Hardware_OFFLINE_MS;
  const bool wentAway = wasOnline && !hardware->mcuOnline;

  if (hardware->role == Hardware_ROLE_CONTROLLER && hardware->link) {
    wComLink* link = hardware->link;
    if (!hardware->quiet) {
      if (wentAway && !UpdaterBusy(hardware)) {
        hardware->quiet = 1;
        hardware->frameCountSeen = link->goodFrames;
      }
    } else if (hardware->mcuOnline || link->goodFrames != hardware->frameCountSeen || UpdaterBusy(hardware)) {
      hardware->quiet = 0;
    }
    link->quiet = hardware->quiet;
  }

  if (!hardware->quiet && now >= hardware->heartbeatDue) {
    hardware->heartbeatDue = now + Hardware_HEARTBEAT_MS;
    if (hardware->link && hardware->link->open) {
      if (ComMessage* heartbeat = NewMessage(hardware, ComMessage_Type_UnAck, kHeartbeat))
        Send(hardware, heartbeat, Hardware_HEARTBEAT_MS, 0, nullptr);
    }
  }

  if (hardware->role == Hardware_ROLE_CONTROLLER) WorkErase(hardware, now);

  if (hardware->updater) {
    VeltrumBootloaderClient_Work(hardware->updater, now);
    VeltrumBootloader_HWInfo& info = hardware->mcuInfo;
    if (hardware->settings.fwTarget == Hardware_FW_TARGET_KEEP && info.mode == 2 && info.firmwareVersion != 0) {
      hardware->settings.fwTarget = int32_t(info.firmwareVersion);
      info.firmwareTarget = hardware->settings.fwTarget;
      Hardware_Save(hardware, "Firmware target pinned", 1);
      hardware->deviceSynced = 0;
    }
    if (VeltrumBootloaderClient_IsUpdating(hardware->updater)) return;
  }

  if (hardware->quiet) return;

  if (!hardware->deviceSyncArmed) {
    hardware->deviceSyncArmed = 1;
    hardware->deviceSyncDue = now + Hardware_DEVICE_SYNC_MS;
    return;
  }
  if (now < hardware->deviceSyncDue) return;
  if (!hardware->deviceSynced) {
    hardware->deviceSyncDue = now + Hardware_DEVICE_SYNC_MS;
    if (SendDevice(hardware)) hardware->deviceSyncDue = now + Hardware_DEVICE_RETRY_MS;
    return;
  }

  Peripheral* finished = nullptr;
  for (LinkedListNode* node = hardware->channels.first; node; node = node->next) {
    auto* channel = static_cast<Peripheral*>(node->item);
    const int result = Peripheral_Work(channel, now, hardware->syncing == nullptr);
    if (result == Peripheral_WORK_SYNCING) {
      if (!hardware->syncing) hardware->syncing = channel;
    } else if (hardware->syncing == channel) {
      hardware->syncing = nullptr;
      finished = channel;
    }
  }
  if (finished) LinkedList_MoveToEnd(&hardware->channels, finished);
}

uint64_t Hardware_NextDue(const Hardware* hardware, uint64_t now)
{
  uint64_t due = UINT64_MAX;
  if (hardware->stackReady) {
    uint64_t send = UINT64_MAX;
    due = QueueDue(hardware->transport, now, &send);
    for (const LinkedListNode* node = hardware->transport.devices.first; node && due > now; node = node->next)
      due = std::min(due, wComDevice_NextDue(static_cast<const wComDevice*>(node->item), now));
  }
  if (hardware->mcuOnline) due = std::min(due, hardware->lastHeartbeat + Hardware_OFFLINE_MS);
  if (!hardware->quiet && hardware->link && hardware->link->open) due = std::min(due, hardware->heartbeatDue);
  if (hardware->role == Hardware_ROLE_CONTROLLER) due = std::min(due, EraseDue(hardware, now));
  if (const VeltrumBootloaderClient* updater = hardware->updater) {
    if (!updater->worked || (updater->state != VBC_IDLE && updater->state != VBC_SPRCHALT)) return now;
    const VeltrumBootloader_HWInfo& info = hardware->mcuInfo;
    if (hardware->settings.fwTarget == Hardware_FW_TARGET_KEEP && info.mode == 2 && info.firmwareVersion != 0)
      return now;
  }
  if (hardware->quiet) return std::max(due, now);
  if (!hardware->deviceSyncArmed) return now;
  if (now < hardware->deviceSyncDue || !hardware->deviceSynced)
    return std::max(std::min(due, hardware->deviceSyncDue), now);
  for (const LinkedListNode* node = hardware->channels.first; node && due > now; node = node->next)
    due = std::min(due, ChannelDue(hardware, static_cast<const Peripheral*>(node->item), now));
  return std::max(due, now);
}

uint64_t Hardware_SendDue(const Hardware* hardware, uint64_t now)
{
  const VeltrumBootloaderClient* updater = hardware->updater;
  if (updater && updater->state != VBC_IDLE && updater->state != VBC_SPRCHALT) return now;
  if (hardware->channels.changed) return now;
  uint64_t due = UINT64_MAX;
  if (hardware->stackReady) QueueDue(hardware->transport, now, &due);
  for (const LinkedListNode* node = hardware->channels.first; node && due > now; node = node->next)
    due = std::min(due, static_cast<const Peripheral*>(node->item)->nextSend);
  return std::max(due, now);
}

void Hardware_Wake() { StateMachineWorker_WakeAt(SystemMonotonicMS(nullptr)); }

// ---- Stack hooks ----

int Hardware_MessageReceived(void* user, ComMessage* message, uint64_t now)
{
  auto* hardware = static_cast<Hardware*>(user);
  if (message->function.type == ComValue_Type_STRING &&
      std::strcmp(reinterpret_cast<const char*>(message->function.data), Hardware_UPDATER_FUNCTION) == 0) {
    if (!hardware->updater) return 0;
    VeltrumBootloaderClient_MessageReceived(hardware->updater, message, now);
    return 1;
  }

  if (message->method.type == ComValue_Type_NONE) {
    uint16_t index = 0;
    ComValue value;
    ComValue_Clear(&value);
    if (Buffer_ReadUInt16(&message->body, &index) != 0 || Buffer_ReadComValue(&message->body, &value) != 0) return 1;
    Peripheral* channel = Hardware_GetPeripheral(hardware, index);
    if (channel && ComValue_Compare(&value, &channel->remoteValue) != 0) Peripheral_SetRemote(channel, &value);
    return 1;
  }
  if (message->method.type != ComValue_Type_STRING) return 0;

  if (MethodIs(message, kHeartbeat)) {
    hardware->lastHeartbeat = now;
  } else if (MethodIs(message, kDevice)) {
    ReceiveDevice(hardware, message);
  } else if (MethodIs(message, kFirmware)) {
    ReceiveFirmware(message);
  } else if (MethodIs(message, kPeripheral)) {
    uint16_t index = 0;
    if (Buffer_ReadUInt16(&message->body, &index) != 0) return 1;
    if (Peripheral* channel = Hardware_GetPeripheral(hardware, index)) Peripheral_MessageReceived(channel, message);
  } else {
    return 0;
  }
  return 1;
}

int Hardware_NextMessage(void* user, ComMessage* message, uint64_t now)
{
  auto* hardware = static_cast<Hardware*>(user);
  if (VeltrumBootloaderClient_NextMessage(hardware->updater, message, now) == 1) return 1;
  if (VeltrumBootloaderClient_IsUpdating(hardware->updater)) return 0;
  LinkedList& channels = hardware->channels;
  if (channels.changed) {
    channels.changed = 0;
    hardware->valueCursor = nullptr;
    return 0;
  }
  hardware->valueCursor =
      hardware->valueCursor && hardware->valueCursor->next ? hardware->valueCursor->next : channels.first;
  if (!hardware->valueCursor) return 0;
  auto* channel = static_cast<Peripheral*>(hardware->valueCursor->item);
  if (now < channel->nextSend) return 0;
  channel->nextSend = now + Hardware_VALUE_REPEAT_MS;
  LinkedList_MoveToEnd(&channels, channel);
  ComValue value = channel->value;
  if (Buffer_AddUInt16(&message->body, channel->index) != 0 || Buffer_AddComValue(&message->body, &value) != 0)
    return 0;
  return 1;
}

// ---- EEPROM reset ----

int Hardware_ResetEx(Hardware* hardware, int resync)
{
  if (hardware->resetState >= HARDWARE_ERASE_SENT && hardware->resetState <= HARDWARE_ERASE_SYNCING) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Hardware_Reset: EEPROM reset already in progress (%s)",
         Hardware_EraseStateText(hardware->resetState));
    return 0;
  }
  VLOG(VLOG_LEVEL_WRN, kTag, "Hardware_Reset: EEPROM reset requested");
  if (VeltrumBootloaderClient_IsUpdating(hardware->updater)) {
    EraseFail(hardware, HARDWARE_ERASE_ERROR_UPDATING);
    return -1;
  }
  if (!hardware->mcuOnline) {
    EraseFail(hardware, HARDWARE_ERASE_ERROR_OFFLINE);
    return -2;
  }
  hardware->resetState = HARDWARE_ERASE_SENT;
  hardware->resetError = HARDWARE_ERASE_ERROR_NONE;
  hardware->erasePending = 1;
  hardware->eraseSendTime = 0;
  hardware->resyncWanted = resync ? 1 : 0;
  Hardware_Wake();
  return 0;
}

int Hardware_Reset(Hardware* hardware) { return Hardware_ResetEx(hardware, 1); }

int Hardware_ResetNoSync(Hardware* hardware) { return Hardware_ResetEx(hardware, 0); }

void Hardware_EraseConfig(Hardware* hardware)
{
  VLOG(VLOG_LEVEL_WRN, kTag,
       "Hardware_EraseConfig: deferring to the MCU's post-reset config (zeroing saveTimes, forcing re-sync)");
  hardware->settings.saveTime = 0;
  hardware->deviceSynced = 0;
  Hardware_Save(hardware, "EraseConfig", 0);
  for (LinkedListNode* node = hardware->channels.first; node; node = node->next) {
    auto* channel = static_cast<Peripheral*>(node->item);
    channel->saveTime = 0;
    channel->syncState = Peripheral_SYNC_DUE;
    Peripheral_Save(channel);
  }
  Hardware_Wake();
}

// ---- Point bus ----

void Hardware_AttachVirtual(Hardware* hardware)
{
  if (!hardware || !g_VirtualManager || hardware->model) return;
  hardware->model =
      VirtualManager_RegisterModel(hardware, Hardware_MODEL_KIND, Hardware_MODEL_TYPE, Hardware_MODEL_DESCRIPTION);
  if (VirtualModel* model = hardware->model) {
    model->dataNotStored = 1;
    model->create = Hardware_CreateHandle;
    model->get = Hardware_GetHandle;
    model->destroy = Hardware_DestroyHandle;
    model->reset = ResetSlot;
    model->resetStatus = Hardware_ResetStatus;
    model->sensorInstall = Hardware_SensorInstall;
    model->sensorDelete = Hardware_SensorDelete;
    model->firmwareStatus = Hardware_FirmwareStatus;
    model->firmwareStart = Hardware_FirmwareStart;
  }
  json_t* json =
      json_pack("{s:s, s:s}", "id", ComID_ToString(&g_VornCore.deviceId), "name", Hardware_MODEL_DESCRIPTION);
  const int created = VirtualManager_CreateDevice(Hardware_MODEL_TYPE, json, &hardware->ioDevice);
  json_decref(json);
  if (created < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "VirtualManager_CreateDevice failed: %i", created);
    hardware->ioDevice = nullptr;
  }
  if (hardware->ioDevice) hardware->ioDevice->pendingChanged = PointPendingChanged;
  Hardware_RefreshVirtualData(hardware);
  for (LinkedListNode* node = hardware->channels.first; node; node = node->next)
    Peripheral_SyncVirtualPoint(static_cast<Peripheral*>(node->item));
}

void Hardware_DetachVirtual(Hardware* hardware)
{
  if (!hardware) return;
  // The points go with their device, the device with its model, which it would otherwise
  // outlive.
  for (LinkedListNode* node = hardware->channels.first; node; node = node->next) {
    auto* channel = static_cast<Peripheral*>(node->item);
    if (channel->point && hardware->ioDevice && g_VirtualManager)
      VirtualDevice_DestroyPoint(hardware->ioDevice, &channel->point);
    channel->point = nullptr;
  }
  if (g_VirtualManager) {
    if (hardware->ioDevice) VirtualManager_DestroyDevice(&hardware->ioDevice, 0);
    if (hardware->model) VirtualManager_UnregisterModel(hardware->model);
  }
  hardware->ioDevice = nullptr;
  hardware->model = nullptr;
}

void Hardware_RefreshVirtualData(Hardware* hardware)
{
  if (!hardware || !g_VirtualManager || !hardware->ioDevice || !hardware->ioDevice->json) return;
  json_object_set_new(hardware->ioDevice->json, "data", Hardware_GetHandle(hardware));
}

json_t* Hardware_GetHandle(void* user)
{
  auto* hardware = static_cast<Hardware*>(user);
  const VeltrumBootloader_HWInfo& info = hardware->mcuInfo;
  json_t* release = json_string(hardware->settings.fwRelease);
  json_t* model = json_string(info.modelName);
  json_t* board =
      json_pack("{s:i, s:o, s:s, s:i, s:i, s:o, s:i, s:i, s:b, s:I, s:I}", "fwTarget", int(hardware->settings.fwTarget),
                "fwRelease", release ? release : json_null(), "deviceType", Hardware_DEVICE_TYPE, "revision",
                Hardware_REVISION, "mode", int(info.mode), "modelName", model ? model : json_null(), "modelID",
                int(info.modelId), "hwVersion", int(info.hardwareVersion), "hwBeta", info.hardwareBeta != 0,
                "fwVersion", json_int_t(info.firmwareVersion), "fwLatest", json_int_t(info.latestVersion));
  json_t* channels = json_array();
  for (LinkedListNode* node = hardware->channels.first; node; node = node->next)
    json_array_append_new(channels, PeripheralToJSON(static_cast<Peripheral*>(node->item)));
  return json_pack("{s:i, s:o, s:o, s:o}", "version", 2, "hardware", board ? board : json_object(), "peripherals",
                   channels, "sensors", SensorCurve_ListJSON());
}

int Hardware_CreateHandle(VirtualModel*, void* user, json_t* data, VirtualDevice*)
{
  auto* hardware = static_cast<Hardware*>(user);
  if (!json_is_object(data)) return 0;
  if (json_t* board = json_object_get(data, "hardware"); json_is_object(board)) {
    bool changed = false;
    if (const json_t* target = json_object_get(board, "fwTarget"); json_is_integer(target)) {
      const auto value = int32_t(json_integer_value(target));
      if (value != hardware->settings.fwTarget) {
        hardware->settings.fwTarget = value;
        changed = true;
      }
    }
    if (const json_t* release = json_object_get(board, "fwRelease"); json_is_string(release)) {
      char text[HARDWARE_RELEASE_MAX + 1];
      CopyRelease(text, json_string_value(release));
      if (std::strcmp(text, hardware->settings.fwRelease) != 0) {
        CopyRelease(hardware->settings.fwRelease, text);
        changed = true;
      }
    }
    if (changed) {
      hardware->mcuInfo.firmwareTarget = hardware->settings.fwTarget;
      CopyRelease(hardware->mcuInfo.release, hardware->settings.fwRelease);
      Hardware_Save(hardware, "Configuration", 1);
      hardware->deviceSynced = 0;
    }
  }
  if (json_t* channels = json_object_get(data, "peripherals"); json_is_array(channels)) {
    size_t i;
    json_t* element;
    json_array_foreach(channels, i, element) ApplyChannelConfig(hardware, element);
    Hardware_Save(hardware, "Configuration", 1);
    Hardware_RefreshVirtualData(hardware);
  }
  // A changed record or channel is synced with the MCU by the board's task.
  Hardware_Wake();
  return 0;
}

int Hardware_DestroyHandle(void*, const char*) { return 0; }

json_t* Hardware_ResetStatus(void* user)
{
  const auto* hardware = static_cast<Hardware*>(user);
  const int state =
      hardware->resetState >= 0 && hardware->resetState <= HARDWARE_ERASE_FAILED ? hardware->resetState : 0;
  const int error =
      hardware->resetError >= 0 && hardware->resetError <= HARDWARE_ERASE_ERROR_NO_RESYNC ? hardware->resetError : 0;
  return json_pack("{s:i, s:s, s:i, s:s, s:b}", "state", state, "stateStr", Hardware_EraseState_Str[state], "error",
                   error, "errorStr", Hardware_EraseError_Str[error], "peerOnline", hardware->mcuOnline != 0);
}

int Hardware_SensorInstall(void* user, const char* name, json_t* curve)
{
  const int installed = SensorCurve_Install(name, curve);
  if (installed == 0) Hardware_RefreshVirtualData(static_cast<Hardware*>(user));
  return installed;
}

int Hardware_SensorDelete(void* user, const char* name)
{
  const int deleted = SensorCurve_Delete(name);
  if (deleted == 0) Hardware_RefreshVirtualData(static_cast<Hardware*>(user));
  return deleted;
}

json_t* Hardware_FirmwareStatus(void* user)
{
  const auto* hardware = static_cast<Hardware*>(user);
  const VeltrumBootloader_HWInfo& info = hardware->mcuInfo;
  const VeltrumBootloaderClient* updater = hardware->updater;
  int state = updater ? updater->state : VBC_IDLE;
  if (state < 0 || state > VBC_SPRCHALT) state = VBC_IDLE;
  json_t* model = json_string(info.modelName);
  return json_pack("{s:s, s:i, s:i, s:o, s:i, s:i, s:b, s:i, s:s, s:f, s:I, s:I, s:I, s:i}", "deviceType",
                   Hardware_DEVICE_TYPE, "revision", Hardware_REVISION, "mode", int(info.mode), "modelName",
                   model ? model : json_null(), "modelID", int(info.modelId), "hwVersion", int(info.hardwareVersion),
                   "hwBeta", info.hardwareBeta != 0, "state", state, "stateStr",
                   VeltrumBootloaderClient_StateText(state), "progress", updater ? double(updater->progress) : 0.0,
                   "current", json_int_t(info.firmwareVersion), "target", json_int_t(updater ? updater->target : 0),
                   "latest", json_int_t(info.latestVersion), "error", updater ? updater->error : 0);
}

int Hardware_FirmwareStart(void* user, const char*, json_t* request)
{
  auto* hardware = static_cast<Hardware*>(user);
  const json_t* version = json_object_get(request, "version");
  const int32_t target = json_is_integer(version) ? int32_t(json_integer_value(version)) : 0;
  hardware->settings.fwTarget = target;
  hardware->mcuInfo.firmwareTarget = target;
  Hardware_Save(hardware, "FirmwareStart", 1);
  hardware->deviceSynced = 0;
  Hardware_Wake();
  VLOG(VLOG_LEVEL_WRN, kTag, "Hardware_FirmwareStart: immediate firmware update requested (version=%u)",
       unsigned(target));
  // Only a version names a target for the updater; -1 and 0 do not.
  VeltrumBootloaderClient_StartUpdate(hardware->updater, target > 0 ? uint32_t(target) : 0);
  return 0;
}
