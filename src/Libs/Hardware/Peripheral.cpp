#include "Libs/Hardware/Peripheral.h"

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kTag = "Peripheral";
constexpr const char* kHardwareTag = "Hardware";
constexpr const char* kMethod = "Peripheral";

std::string FilePath(const Peripheral* channel)
{
  char path[32];
  std::snprintf(path, sizeof(path), Peripheral_FILE_FORMAT, unsigned(channel->index));
  return path;
}

void CopyName(char* destination, const char* name)
{
  const size_t length = strnlen(name, Peripheral_NAME_MAX);
  std::memcpy(destination, name, length);
  destination[length] = '\0';
}

uint8_t WireFlags(uint8_t flags)
{
  return uint8_t(((flags & Peripheral_FLAG_ENABLED) ? PioRecord_WIRE_ENABLED : 0) |
                 ((flags & Peripheral_FLAG_CONFIGURED) ? PioRecord_WIRE_CONFIGURED : 0));
}

Peripheral_ClaimableFn s_claimable = nullptr;
void* s_claimableUser = nullptr;

void TakeHeader(Peripheral* channel, const PioRecord& record)
{
  const bool moved = channel->type != record.type || channel->id != record.id || channel->direction != record.direction;
  channel->saveTime = record.saveTime;
  channel->type = record.type;
  channel->id = record.id;
  channel->direction = record.direction;
  channel->flags = record.flags;
  CopyName(channel->name, record.name);
  channel->logInterval = record.logInterval;
  if (moved) Peripheral_TellClaimable();
}

// Installs the settings from the bytes after a header and takes the header over: 0 or
// SetupType's code (the channel unchanged).
int Adopt(Peripheral* channel, const PioRecord& record, Buffer* settings)
{
  const int installed = Peripheral_SetupType(channel, record.type, settings);
  if (installed != 0) return installed;
  TakeHeader(channel, record);
  return 0;
}

// The channel is going or is no longer what its owner claimed: the owner is told and the
// channel is free.
void RevokeOwner(Peripheral* channel)
{
  void* owner = channel->owner;
  const Peripheral_OwnerLostFn lost = channel->ownerLost;
  channel->owner = nullptr;
  channel->ownerLost = nullptr;
  if (owner && lost) lost(owner);
  if (owner) Peripheral_TellClaimable();
}

bool IsMRSW(const Peripheral* channel) { return channel->direction == Peripheral_DIRECTION_MRSW; }

bool Enabled(const Peripheral* channel) { return (channel->flags & Peripheral_FLAG_ENABLED) != 0; }

// The unit text of the channel's point: analog inputs and outputs only.
const char* UnitText(const Peripheral* channel)
{
  if (!channel->settings) return "";
  if (channel->type == Peripheral_TYPE_ANALOG_INPUT)
    return ComUnit_ToString(static_cast<const Peripheral_AnalogInput*>(channel->settings)->unit);
  if (channel->type == Peripheral_TYPE_ANALOG_OUTPUT)
    return ComUnit_ToString(static_cast<const Peripheral_AnalogOutput*>(channel->settings)->unit);
  return "";
}

VirtualDevice* IODevice(const Peripheral* channel)
{
  const Hardware* hardware = channel->hardware;
  if (!g_VirtualManager || !hardware || hardware->role != Hardware_ROLE_CONTROLLER) return nullptr;
  return hardware->ioDevice;
}

void DestroyPoint(Peripheral* channel)
{
  VirtualDevice* device = IODevice(channel);
  if (!channel->point) return;
  if (!device) {
    channel->point = nullptr;
    return;
  }
  const int destroyed = VirtualDevice_DestroyPoint(device, &channel->point);
  if (destroyed != 0) VLOG(VLOG_LEVEL_ERR, kHardwareTag, "VirtualDevice_DestroyPoint failed: %i", destroyed);
  channel->point = nullptr;
}

wComSession* Session(const Peripheral* channel) { return channel->hardware ? channel->hardware->session : nullptr; }

// Sends the answer [i8 code] (and the controller's record for code 2) to an MCU request.
void Answer(Peripheral* channel, ComMessage* request, int8_t code)
{
  wComSession* session = Session(channel);
  ComMessage* response = nullptr;
  if (!session || wComSession_CreateResponseMessage(session, -1, request, &response) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Hardware.Peripheral: Sync: Failed to create response message");
    return;
  }
  bool built = Buffer_AddInt8(&response->body, code) == 0;
  if (built && code == Hardware_DEVICE_NEWER) built = Peripheral_BuildBuffer(channel, &response->body) == 0;
  if (!built || wComSession_SendMessage(session, response, wComSession_RESPONSE_TIMEOUT, 1, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(session, response);
}

int Peripheral_Sync_Callback(void* user, int event, ComMessage*, ComMessage* response, uint64_t)
{
  auto* channel = static_cast<Peripheral*>(user);
  if (event == ComMessage_Event_TIMEOUT) {
    channel->syncState = Peripheral_SYNC_DUE;
    return ComMessage_EventResult_PASS;
  }
  if (event == ComMessage_Event_REMOVED) {
    if (channel->syncState == Peripheral_SYNC_RUNNING) channel->syncState = Peripheral_SYNC_DUE;
    return ComMessage_EventResult_PASS;
  }
  if (event != ComMessage_Event_RESPONSE || !response) return ComMessage_EventResult_PASS;
  int8_t code = 0;
  if (Buffer_ReadInt8(&response->body, &code) != 0) return ComMessage_EventResult_FINISH;
  if (code == Hardware_DEVICE_ADOPTED || code == Hardware_DEVICE_EQUAL) {
    channel->syncState = Peripheral_SYNC_DONE;
  } else if (code < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Hardware.Peripheral: Sync peripheral response error: %i", int(code));
    channel->syncState = Peripheral_SYNC_DUE;
  } else if (code == Hardware_DEVICE_NEWER) {
    PioRecord record{};
    if (PioRecord_Read(&response->body, &record) != PioRecord_OK) return ComMessage_EventResult_FINISH;
    if (Adopt(channel, record, &response->body) != 0) return ComMessage_EventResult_FINISH;
    if (Peripheral_Save(channel) != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Hardware.Peripheral: Peripheral_Sync_Callback: Failed to save");
      return ComMessage_EventResult_FINISH;
    }
    channel->syncState = Peripheral_SYNC_DONE;
    Peripheral_SyncVirtualPoint(channel);
    Hardware_RefreshVirtualData(channel->hardware);
  } else {
    VLOG(VLOG_LEVEL_ERR, kTag, "Hardware.Peripheral: Sync peripheral response unknown code: %i", int(code));
  }
  return ComMessage_EventResult_FINISH;
}

// Sends the channel's record to the MCU: true when queued.
bool SendSync(Peripheral* channel)
{
  wComSession* session = Session(channel);
  ComMessage* message = nullptr;
  if (!session || wComSession_CreateMessage(session, nullptr, ComMessage_Type_Request, kMethod, -1, &message) != 0)
    return false;
  if (Buffer_AddUInt16(&message->body, channel->index) != 0 || Peripheral_BuildBuffer(channel, &message->body) != 0 ||
      wComSession_SendMessage(session, message, Peripheral_SYNC_TIMEOUT_MS, Peripheral_SYNC_RETRIES,
                              Peripheral_Sync_Callback, channel) != 0) {
    wComSession_DestroyMessage(session, message);
    return false;
  }
  return true;
}

}  // namespace

const char* const Peripheral_Type_Names[Peripheral_TYPE_COUNT] = {
    "None",           "Data",   "DigitalInput", "DigitalOutput", "DigitalInternal", "AnalogInput", "AnalogOutput",
    "AnalogInternal", "Serial", "RGB",          "RTC",
};

const uint8_t Peripheral_Type_ComValue[Peripheral_TYPE_COUNT] = {
    ComValue_Type_NONE,   ComValue_Type_BUFFER, ComValue_Type_BOOL,  ComValue_Type_BOOL,
    ComValue_Type_BOOL,   ComValue_Type_FLOAT,  ComValue_Type_FLOAT, ComValue_Type_FLOAT,
    ComValue_Type_BUFFER, ComValue_Type_BUFFER, ComValue_Type_UI64,
};

const char* const Peripheral_Direction_Names[Peripheral_DIRECTION_COUNT] = {"MWSW", "MRSW", "MWSR"};

const Peripheral_FromJSONFn Peripheral_Functions_FromJSON[Peripheral_TYPE_COUNT] = {
    nullptr,
    nullptr,
    Peripheral_DigitalInput_Function_FromJSON,
    Peripheral_DigitalOutput_Function_FromJSON,
    nullptr,
    Peripheral_AnalogInput_Function_FromJSON,
    Peripheral_AnalogOutput_Function_FromJSON,
    nullptr,
    nullptr,
    Peripheral_RGB_Function_FromJSON,
    Peripheral_RTC_Function_FromJSON,
};
const Peripheral_ToJSONFn Peripheral_Functions_ToJSON[Peripheral_TYPE_COUNT] = {
    nullptr,
    nullptr,
    Peripheral_DigitalInput_Function_ToJSON,
    Peripheral_DigitalOutput_Function_ToJSON,
    nullptr,
    Peripheral_AnalogInput_Function_ToJSON,
    Peripheral_AnalogOutput_Function_ToJSON,
    nullptr,
    nullptr,
    Peripheral_RGB_Function_ToJSON,
    Peripheral_RTC_Function_ToJSON,
};
const Peripheral_DisposeFn Peripheral_Functions_Dispose[Peripheral_TYPE_COUNT] = {
    nullptr,
    nullptr,
    Peripheral_DigitalInput_Function_Dispose,
    Peripheral_DigitalOutput_Function_Dispose,
    nullptr,
    Peripheral_AnalogInput_Function_Dispose,
    Peripheral_AnalogOutput_Function_Dispose,
    nullptr,
    nullptr,
    Peripheral_RGB_Function_Dispose,
    Peripheral_RTC_Function_Dispose,
};
const Peripheral_WorkFn Peripheral_Functions_Work[Peripheral_TYPE_COUNT] = {
    nullptr,
    nullptr,
    Peripheral_DigitalInput_Function_Work,
    Peripheral_DigitalOutput_Function_Work,
    nullptr,
    Peripheral_AnalogInput_Function_Work,
    Peripheral_AnalogOutput_Function_Work,
    nullptr,
    nullptr,
    Peripheral_RGB_Function_Work,
    Peripheral_RTC_Function_Work,
};
const Peripheral_WriteFn Peripheral_Functions_Write[Peripheral_TYPE_COUNT] = {
    nullptr,
    nullptr,
    Peripheral_DigitalInput_Function_Write,
    Peripheral_DigitalOutput_Function_Write,
    nullptr,
    Peripheral_AnalogInput_Function_Write,
    Peripheral_AnalogOutput_Function_Write,
    nullptr,
    nullptr,
    Peripheral_RGB_Function_Write,
    Peripheral_RTC_Function_Write,
};
const Peripheral_ReadFn Peripheral_Functions_Read[Peripheral_TYPE_COUNT] = {
    nullptr,
    nullptr,
    Peripheral_DigitalInput_Function_Read,
    Peripheral_DigitalOutput_Function_Read,
    nullptr,
    Peripheral_AnalogInput_Function_Read,
    Peripheral_AnalogOutput_Function_Read,
    nullptr,
    nullptr,
    Peripheral_RGB_Function_Read,
    Peripheral_RTC_Function_Read,
};
const Peripheral_InitFn Peripheral_Functions_Init[Peripheral_TYPE_COUNT] = {
    nullptr,
    nullptr,
    Peripheral_DigitalInput_InitializePtr,
    Peripheral_DigitalOutput_InitializePtr,
    nullptr,
    Peripheral_AnalogInput_InitializePtr,
    Peripheral_AnalogOutput_InitializePtr,
    nullptr,
    nullptr,
    Peripheral_RGB_InitializePtr,
    Peripheral_RTC_InitializePtr,
};

uint8_t Peripheral_Type_FromName(const char* name)
{
  if (!name) return 0;
  for (uint8_t i = 0; i < Peripheral_TYPE_COUNT; ++i)
    if (std::strcmp(Peripheral_Type_Names[i], name) == 0) return i;
  return 0;
}

uint8_t Peripheral_Direction_FromName(const char* name)
{
  if (!name) return 0;
  for (uint8_t i = 0; i < Peripheral_DIRECTION_COUNT; ++i)
    if (std::strcmp(Peripheral_Direction_Names[i], name) == 0) return i;
  return 0;
}

int PioRecord_Read(Buffer* buffer, PioRecord* record)
{
  PioRecord read{};
  if (Buffer_ReadUInt8(buffer, &read.version) != 0) return PioRecord_NO_VERSION;
  if (read.version != PioRecord_VERSION && read.version != PioRecord_VERSION_OLD) return PioRecord_BAD_VERSION;
  if (Buffer_ReadUInt64(buffer, &read.saveTime) != 0) return PioRecord_NO_SAVE_TIME;
  if (Buffer_ReadUInt8(buffer, &read.type) != 0) return PioRecord_NO_TYPE;
  if (Buffer_ReadUInt8(buffer, &read.id) != 0) return PioRecord_NO_ID;
  if (Buffer_ReadUInt8(buffer, &read.direction) != 0) return PioRecord_NO_DIRECTION;
  uint8_t wire = 0;
  if (Buffer_ReadUInt8(buffer, &wire) != 0) return PioRecord_NO_FLAGS;
  char* name = nullptr;
  if (Buffer_ReadString(buffer, &name) != 0 || !name) return PioRecord_NO_NAME;
  CopyName(read.name, name);
  if (read.version == PioRecord_VERSION && Buffer_ReadUInt32(buffer, &read.logInterval) != 0)
    return PioRecord_NO_LOG_INTERVAL;
  if (read.type >= Peripheral_TYPE_COUNT) return PioRecord_BAD_TYPE;
  read.flags = uint8_t(((wire & PioRecord_WIRE_ENABLED) ? Peripheral_FLAG_ENABLED : 0) |
                       ((wire & PioRecord_WIRE_CONFIGURED) ? Peripheral_FLAG_CONFIGURED : 0));
  *record = read;
  return PioRecord_OK;
}

int Peripheral_BuildBuffer(Peripheral* channel, Buffer* buffer)
{
  int code = Buffer_AddUInt8(buffer, PioRecord_VERSION);
  code |= Buffer_AddUInt64(buffer, channel->saveTime);
  code |= Buffer_AddUInt8(buffer, channel->type);
  code |= Buffer_AddUInt8(buffer, channel->id);
  code |= Buffer_AddUInt8(buffer, channel->direction);
  code |= Buffer_AddUInt8(buffer, WireFlags(channel->flags));
  code |= Buffer_AddString(buffer, channel->name);
  code |= Buffer_AddUInt32(buffer, channel->logInterval);
  if (code != 0) return -1;
  if (channel->settings && channel->type < Peripheral_TYPE_COUNT && Peripheral_Functions_Write[channel->type])
    return Peripheral_Functions_Write[channel->type](channel->settings, buffer) == 0 ? 0 : -1;
  return 0;
}

int Peripheral_SetupType(Peripheral* channel, uint8_t type, Buffer* settings)
{
  if (type >= Peripheral_TYPE_COUNT) return -2;
  const bool reuse = type == channel->type && channel->settings;
  void* record = reuse ? channel->settings : nullptr;
  if (type != Peripheral_TYPE_NONE && !record && Peripheral_Functions_Init[type]) {
    if (Peripheral_Functions_Init[type](channel, &record) != 0) return -1;
  }
  // The bytes are read into the record the channel will hold, so settings and type agree.
  if (record && settings && Peripheral_Functions_Read[type] && Peripheral_Functions_Read[type](record, settings) != 0) {
    if (!reuse) Peripheral_Functions_Dispose[type](&record);
    return -2;
  }
  if (!reuse) {
    if (channel->owner && (type != channel->type || record != channel->settings)) {
      RevokeOwner(channel);
      Hardware_Wake();  // an output without owner follows its point again
    }
    if (channel->settings && channel->type < Peripheral_TYPE_COUNT && Peripheral_Functions_Dispose[channel->type])
      Peripheral_Functions_Dispose[channel->type](&channel->settings);
    channel->settings = record;
  }
  return 0;
}

int Peripheral_Load(Peripheral* channel)
{
  HWFS* fs = channel->hardware ? channel->hardware->fs : nullptr;
  const std::string path = FilePath(channel);
  const int handle = fs ? HWFS_Open(fs, path.c_str(), "r") : -1;
  if (handle < 0) return Peripheral_LOAD_NOT_OPENED;
  uint8_t bytes[Peripheral_FILE_MAX];
  const uint32_t size = HWFS_GetSize(fs, handle);
  const uint32_t wanted = size < Peripheral_FILE_MAX ? size : Peripheral_FILE_MAX;
  const int read = wanted > 0 ? HWFS_Read(fs, handle, bytes, wanted) : 0;
  HWFS_Close(fs, handle);
  if (read <= 0 || uint32_t(read) != wanted) return Peripheral_LOAD_SHORT;
  Buffer buffer{};
  Buffer_Set(&buffer, bytes, sizeof(bytes));
  Buffer_ForwardWrite(&buffer, uint32_t(read));
  PioRecord record{};
  const int parsed = PioRecord_Read(&buffer, &record);
  if (parsed == PioRecord_BAD_TYPE) {
    uint8_t type = 0;
    std::memcpy(&type, bytes + 9, 1);
    VLOG(VLOG_LEVEL_ERR, kTag, "Hardware.Peripheral: PIO: %s > Invalid type: %u", path.c_str(), unsigned(type));
    return Peripheral_LOAD_BAD_TYPE;
  }
  if (parsed != PioRecord_OK) return Peripheral_LOAD_UNREADABLE;
  return Adopt(channel, record, &buffer) == 0 ? Peripheral_LOADED : Peripheral_LOAD_UNREADABLE;
}

int Peripheral_Save(Peripheral* channel)
{
  uint8_t bytes[Peripheral_FILE_MAX + 64];
  Buffer buffer{};
  Buffer_Set(&buffer, bytes, sizeof(bytes));
  if (Peripheral_BuildBuffer(channel, &buffer) != 0) return -2;
  HWFS* fs = channel->hardware ? channel->hardware->fs : nullptr;
  // Replaced whole: a cut at any step leaves the old record or the new one.
  return fs && HWFS_Replace(fs, FilePath(channel).c_str(), bytes, buffer.written) == 0 ? 0 : -1;
}

int Peripheral_Initialize(Peripheral* channel, Hardware* hardware, uint16_t index)
{
  std::memset(channel, 0, sizeof(*channel));
  channel->hardware = hardware;
  channel->index = index;
  channel->syncState = Peripheral_SYNC_DUE;
  int result = 0;
  // A failed load leaves the empty configuration, which is written in its place.
  if (Peripheral_Load(channel) != Peripheral_LOADED) {
    if (Peripheral_Save(channel) != 0) return -3;
    result = 1;
  }
  Peripheral_SyncVirtualPoint(channel);
  if (hardware) Hardware_RegisterPeripheral(hardware, channel);
  return result;
}

int Peripheral_InitializePtr(Hardware* hardware, uint16_t index, Peripheral** out)
{
  auto* channel = static_cast<Peripheral*>(WAllocator_Alloc(sizeof(Peripheral)));
  if (!channel) return -1;
  const int result = Peripheral_Initialize(channel, hardware, index);
  if (result < 0) {
    Peripheral_DisposePtr(&channel);
    return result;
  }
  *out = channel;
  return result;
}

void Peripheral_Dispose(Peripheral* channel)
{
  if (!channel) return;
  if (channel->hardware) {
    // Requests still queued must not call back into a freed channel.
    if (channel->hardware->stackReady) wComTransport_RemoveCallbacks(&channel->hardware->transport, channel);
    if (channel->hardware->syncing == channel) channel->hardware->syncing = nullptr;
  }
  RevokeOwner(channel);
  DestroyPoint(channel);
  if (channel->settings && channel->type < Peripheral_TYPE_COUNT && Peripheral_Functions_Dispose[channel->type])
    Peripheral_Functions_Dispose[channel->type](&channel->settings);
  channel->settings = nullptr;
}

void Peripheral_DisposePtr(Peripheral** channel)
{
  if (!channel || !*channel) return;
  Peripheral_Dispose(*channel);
  WAllocator_Free(*channel);
  *channel = nullptr;
}

int Peripheral_TakeOwnership(Peripheral* channel, void** settings, void* owner, Peripheral_OwnerLostFn lost)
{
  if (channel->owner == owner) return 1;
  if (channel->owner) return -1;
  channel->owner = owner;
  channel->ownerLost = lost;
  if (settings) *settings = channel->settings;
  return 0;
}

int Peripheral_ReleaseOwnership(Peripheral* channel, void** settings, void* owner)
{
  if (channel->owner != owner) return -1;
  channel->owner = nullptr;
  channel->ownerLost = nullptr;
  if (settings) *settings = nullptr;
  Hardware_Wake();  // an output without owner follows its point again
  Peripheral_TellClaimable();
  return 0;
}

void Peripheral_SetClaimableHook(Peripheral_ClaimableFn fn, void* user)
{
  if (!fn && user != s_claimableUser) return;  // another's slot stays
  s_claimable = fn;
  s_claimableUser = fn ? user : nullptr;
}

void Peripheral_TellClaimable()
{
  if (s_claimable) s_claimable(s_claimableUser);
}

int Peripheral_SetValue(Peripheral* channel, const ComValue* value)
{
  if (ComValue_Compare(value, &channel->value) == 0) return 1;
  channel->value = *value;
  channel->nextSend = 0;
  // Sent by the board's task, which may sleep until its next timed work.
  Hardware_Wake();
  return 0;
}

int Peripheral_GetValue(Peripheral* channel, uint8_t type, ComValue* out, int clear)
{
  if (channel->remoteValue.type != type) return -1;
  if (out) *out = channel->remoteValue;
  if (clear) ComValue_Clear(&channel->remoteValue);
  return 0;
}

int Peripheral_SetRemote(Peripheral* channel, const ComValue* value)
{
  channel->remoteValue = *value;
  if (IsMRSW(channel)) Peripheral_SetValue(channel, value);
  channel->valueArrived = 1;
  channel->remoteArrived = uint64_t(Platform_MonotonicMS());
  return 0;
}

int Peripheral_SyncVirtualPoint(Peripheral* channel)
{
  VirtualDevice* device = IODevice(channel);
  if (!device) return 0;
  if (!Enabled(channel)) {
    if (!channel->point) return 0;
    const int destroyed = VirtualDevice_DestroyPoint(device, &channel->point);
    channel->point = nullptr;
    if (destroyed != 0) VLOG(VLOG_LEVEL_ERR, kHardwareTag, "VirtualDevice_DestroyPoint failed: %i", destroyed);
    return destroyed;
  }
  const char* unit = UnitText(channel);
  if (channel->point && (std::strcmp(channel->point->name, channel->name) != 0 ||
                         std::strcmp(channel->point->unit ? channel->point->unit : "", unit) != 0))
    DestroyPoint(channel);
  if (channel->point) return 0;
  const uint8_t valueType = channel->type < Peripheral_TYPE_COUNT ? Peripheral_Type_ComValue[channel->type] : 0;
  json_t* json = json_pack("{s:s, s:i, s:i, s:s, s:s, s:s, s:s, s:b, s:s, s:I}", "name", channel->name, "direction",
                           IsMRSW(channel) ? 1 : 0, "type", int(valueType), "pulse", "NONE()", "default", "NONE()",
                           "value", ComValue_ToString(&channel->value), "description", "", "mcp", 0, "unit", unit,
                           "logInterval", json_int_t(channel->logInterval));
  const int created = json ? VirtualDevice_CreatePoint(device, json, &channel->point) : -2;
  if (created != 0) {
    VLOG(VLOG_LEVEL_ERR, kHardwareTag, "VirtualDevice_CreatePoint failed: %i", created);
    channel->point = nullptr;
  } else {
    Hardware_Wake();  // the board's task takes the new point's first value
  }
  return created;
}

int Peripheral_Work(Peripheral* channel, uint64_t now, int mayStartSync)
{
  if (channel->syncState == Peripheral_SYNC_RUNNING) return Peripheral_WORK_SYNCING;
  if (channel->syncState == Peripheral_SYNC_DUE && mayStartSync && SendSync(channel)) {
    channel->syncState = Peripheral_SYNC_RUNNING;
    return Peripheral_WORK_SYNCING;
  }
  if (!Enabled(channel)) return Peripheral_WORK_IDLE;
  if (channel->settings && Peripheral_Functions_Work[channel->type] &&
      Peripheral_Functions_Work[channel->type](channel->settings, now) != 0)
    return Peripheral_WORK_PROBLEM;
  if (!channel->point) {
    VLOG(VLOG_LEVEL_ERR, kHardwareTag, "Hardware: Peripheral %s has no virtual point", channel->name);
    return Peripheral_WORK_IDLE;
  }
  if (IsMRSW(channel)) {
    if (!channel->valueArrived) return Peripheral_WORK_IDLE;
    ComValue shown = channel->value;
    if (channel->type == Peripheral_TYPE_ANALOG_INPUT && channel->settings &&
        ComValue_IsNumber(&channel->remoteValue)) {
      ComValue_Clear(&shown);
      ComValue_SetFloat(&shown,
                        Peripheral_AnalogInput_Convert(static_cast<Peripheral_AnalogInput*>(channel->settings),
                                                       ComValue_ToFloat(&channel->remoteValue)),
                        1);
    } else if (channel->type == Peripheral_TYPE_DIGITAL_INPUT && channel->settings) {
      const uint8_t state = Peripheral_DigitalInput_Apply(static_cast<Peripheral_Digital*>(channel->settings),
                                                          ComValue_ToBool(&channel->value), now);
      ComValue_Clear(&shown);
      shown.type = ComValue_Type_BOOL;
      ComValue_SetFloat(&shown, state ? 1.0f : 0.0f, 0);
    }
    VirtualPoint_SetValue(channel->point, &shown);
    return Peripheral_WORK_IDLE;
  }
  ComValue wanted;
  ComValue_Clear(&wanted);
  if (!channel->owner && VirtualPoint_GetValue(channel->point, &wanted) >= 0) Peripheral_SetValue(channel, &wanted);
  return Peripheral_WORK_IDLE;
}

int Peripheral_MessageReceived(Peripheral* channel, ComMessage* message)
{
  PioRecord record{};
  if (PioRecord_Read(&message->body, &record) != PioRecord_OK) return 0;
  if (record.saveTime > channel->saveTime) {
    // Settings that do not read make the record unreadable: dropped without an answer.
    if (Adopt(channel, record, &message->body) != 0) return 0;
    if (Peripheral_Save(channel) != 0) {
      Answer(channel, message, Hardware_DEVICE_SAVE_FAILED);
      return 1;
    }
    channel->syncState = Peripheral_SYNC_DONE;
    Hardware_RefreshVirtualData(channel->hardware);
    Answer(channel, message, Hardware_DEVICE_ADOPTED);
  } else if (record.saveTime == channel->saveTime) {
    channel->syncState = Peripheral_SYNC_DONE;
    Answer(channel, message, Hardware_DEVICE_EQUAL);
  } else {
    Answer(channel, message, Hardware_DEVICE_NEWER);
  }
  return 1;
}
