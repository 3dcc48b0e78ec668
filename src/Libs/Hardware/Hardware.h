// Hardware: the controller's side of the I/O board. The board's microcontroller (the MCU)
// runs the inputs and outputs and talks to the controller over a serial line with the
// message stack. Hardware owns that stack above the link layer, keeps the board's settings
// record in the hardware file system (file "device"), keeps one Peripheral per board
// channel, publishes the board to the point bus as the model "IO" with one device, watches
// the MCU's heartbeat, keeps settings and channels in step with the MCU by the rule that the
// newer save time wins, repeats every channel's value to the MCU, runs the MCU's EEPROM
// reset, and hosts the MCU firmware updater.
//
// HardwareSettingsRecord, 32 bytes (big-endian), the file "device" and the body of "Device":
//    0   1  version 4 (other versions are refused)
//    1   8  saveTime: wall clock ms of the last change
//    9   2  channel count
//   11   4  fwTarget (i32): 0 latest, >= 2 that version, -1 keep what the MCU runs, 1 no update
//   15  17  fwRelease: release channel, NUL-terminated, at most 16 characters
//
// Messages on the board link (the transport's upper side is this object):
//   (no method)    both ways, raw, sent once: [u16 channel index][ComValue]
//   "Heartbeat"    UnAck every 1000 ms while the link is open and not quiet; the MCU's own
//   "Device"       Request 5000 ms, 1 retry: the settings record; answer [i8 code] (codes
//                  2 and 3 followed by the answering side's record)
//   "Firmware"     from the MCU: [u8 1][u8 mode][u8 model id][name][u8 hw version][u8 beta]
//                  [u32 firmware version]; read and dropped
//   "Peripheral"   Request 1000 ms, 1 retry: [u16 index][PioRecord]; answer [i8 code][record]
//   "EraseEEPROM"  Request 2000 ms, 2 retries, empty; the answer is not used
//   function "VLT-BTL": the firmware updater's messages
//
// Single-threaded: everything runs on the main loop.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComTransport.h"

struct Buffer;
struct ComMessage;
struct HWFS;
struct Peripheral;
struct VeltrumBootloaderClient;
struct VirtualDevice;
struct VirtualModel;
struct wComDevice;
struct wComLink;
struct wComSession;

constexpr int HARDWARE_MODEL_NAME_MAX = 32;
constexpr int HARDWARE_RELEASE_MAX = 16;

constexpr int Hardware_ROLE_CONTROLLER = 1;
constexpr uint8_t HardwareSettingsRecord_VERSION = 4;
constexpr uint32_t HardwareSettingsRecord_SIZE = 32;
constexpr const char* Hardware_DEVICE_FILE = "device";
constexpr const char* Hardware_PIO_FOLDER = "/PIO";
constexpr const char* Hardware_DEFAULT_RELEASE = "stable";
constexpr const char* Hardware_MODEL_TYPE = "IO";
constexpr const char* Hardware_MODEL_KIND = "device";
constexpr const char* Hardware_MODEL_DESCRIPTION = "I/O Controller";
constexpr const char* Hardware_DEVICE_TYPE = "a3d1e733-06cb-4741-8570-15393e262402";
constexpr int Hardware_REVISION = 1;
constexpr const char* Hardware_UPDATER_FUNCTION = "VLT-BTL";

// Timing, in ms of the monotonic clock.
constexpr uint64_t Hardware_HEARTBEAT_MS = 1000;
constexpr uint64_t Hardware_OFFLINE_MS = 3000;
constexpr uint64_t Hardware_DEVICE_SYNC_MS = 1000;
constexpr uint64_t Hardware_DEVICE_RETRY_MS = 6000;
constexpr uint64_t Hardware_DEVICE_TIMEOUT_MS = 5000;
constexpr int Hardware_DEVICE_RETRIES = 1;
constexpr uint64_t Hardware_VALUE_REPEAT_MS = 10000;
constexpr uint64_t Hardware_ERASE_DELAY_MS = 300;
constexpr uint64_t Hardware_ERASE_TIMEOUT_MS = 2000;
constexpr int Hardware_ERASE_RETRIES = 2;
constexpr uint64_t Hardware_ERASE_RESTART_MS = 15000;
constexpr uint64_t Hardware_ERASE_COMEBACK_MS = 600000;
constexpr uint64_t Hardware_ERASE_RESYNC_MS = 120000;
// A peer record saved before 2000-01-01 with fwTarget 0 is a default record: fwTarget -1.
constexpr uint64_t Hardware_EPOCH_2000_MS = 946684800000ULL;

// fwTarget values with a meaning of their own.
constexpr int32_t Hardware_FW_TARGET_LATEST = 0;
constexpr int32_t Hardware_FW_TARGET_KEEP = -1;

// "Device" answer codes.
enum Hardware_DeviceAnswer : int8_t {
  Hardware_DEVICE_ADOPTED = 0,        // the receiver adopted the sender's record
  Hardware_DEVICE_EQUAL = 1,          // both records are equal
  Hardware_DEVICE_NEWER = 2,          // the receiver's record is newer (it follows)
  Hardware_DEVICE_COUNT_DIFFERS = 3,  // channel counts differ (only a side of another role)
  Hardware_DEVICE_SAVE_FAILED = -1,   // adopted, but saving failed
  Hardware_DEVICE_UNREADABLE = -2,    // the request's record was unreadable
};

// HardwareSettingsRecord_Read results, in the order of the checks.
enum HardwareSettingsRecord_ReadResult : int {
  HardwareSettingsRecord_OK = 0,
  HardwareSettingsRecord_NO_VERSION = -1,
  HardwareSettingsRecord_BAD_VERSION = -2,
  HardwareSettingsRecord_NO_SAVE_TIME = -3,
  HardwareSettingsRecord_NO_COUNT = -4,
  HardwareSettingsRecord_NO_TARGET = -5,
  HardwareSettingsRecord_NO_RELEASE = -6,
};

struct HardwareSettingsRecord {
  uint8_t version;
  uint64_t saveTime;
  uint16_t channelCount;
  int32_t fwTarget;
  char fwRelease[HARDWARE_RELEASE_MAX + 1];
};

// What the MCU reported about itself (filled by the firmware updater).
struct VeltrumBootloader_HWInfo {
  uint8_t mode;                                 // 0 none reported yet, 1 bootloader, 2 application
  uint8_t modelId;                              // the number after "v" in firmware file names
  char modelName[HARDWARE_MODEL_NAME_MAX + 1];  // board model name; empty when not reported
  uint8_t hardwareVersion;
  uint8_t hardwareBeta;      // beta hardware: the "beta" firmware channel
  uint32_t firmwareVersion;  // version the MCU runs
  int32_t firmwareTarget;
  uint32_t latestVersion;
  char release[HARDWARE_RELEASE_MAX + 1];
};

// EEPROM reset states, index into Hardware_EraseState_Str.
enum Hardware_EraseState : int {
  HARDWARE_ERASE_IDLE = 0,
  HARDWARE_ERASE_SENT = 1,
  HARDWARE_ERASE_REBOOTING = 2,
  HARDWARE_ERASE_SYNCING = 3,
  HARDWARE_ERASE_DONE = 4,
  HARDWARE_ERASE_FAILED = 5,
};
// EEPROM reset errors, index into Hardware_EraseError_Str.
enum Hardware_EraseError : int {
  HARDWARE_ERASE_ERROR_NONE = 0,
  HARDWARE_ERASE_ERROR_OFFLINE = 1,
  HARDWARE_ERASE_ERROR_UPDATING = 2,
  HARDWARE_ERASE_ERROR_QUEUE = 3,
  HARDWARE_ERASE_ERROR_NO_RESTART = 4,
  HARDWARE_ERASE_ERROR_NOT_BACK = 5,
  HARDWARE_ERASE_ERROR_NO_RESYNC = 6,
};
extern const char* const Hardware_EraseState_Str[6];
extern const char* const Hardware_EraseError_Str[7];

struct Hardware {
  int role;  // Hardware_ROLE_CONTROLLER
  HWFS* fs;
  HardwareSettingsRecord settings;
  uint8_t deviceSynced;  // 0: a "Device" exchange is due
  // EEPROM reset flow.
  int resetState;  // Hardware_EraseState
  int resetError;  // Hardware_EraseError
  uint64_t resetDeadline;
  uint8_t erasePending;    // "EraseEEPROM" not sent yet
  uint64_t eraseSendTime;  // 0: not set yet
  uint8_t resyncWanted;    // re-sync the board's configuration after the reset
  // Link silencing after the MCU went away.
  uint8_t quiet;
  uint32_t frameCountSeen;
  uint8_t deviceSyncArmed;
  uint64_t deviceSyncDue;
  uint64_t heartbeatDue;
  uint64_t lastHeartbeat;  // 0: none yet
  uint8_t mcuOnline;       // 1 while the MCU is heard from; recomputed on every pass
  wComLink* link;
  wComNetwork network;
  wComTransport transport;
  wComDevice* device;
  wComSession* session;
  Peripheral* syncing;  // the channel whose "Peripheral" exchange is in flight
  LinkedList channels;  // Peripheral, in index order at creation
  LinkedListNode* valueCursor;
  VeltrumBootloader_HWInfo mcuInfo;
  VeltrumBootloaderClient* updater;  // the firmware updater, or none
  VirtualModel* model;
  VirtualDevice* ioDevice;
  uint8_t stackReady;  // network, transport, device and session are set up
};

// The record the hardware service created, or none.
extern Hardware* g_Hardware;

// Creates g_Hardware: 1 it exists already; 0 created; -1 failed.
int Hardware_InitializeGlobal(int role, wComLink* link, HWFS* fs);
// 0; -1 out of memory; -2 set-up failed.
int Hardware_InitializePtr(int role, wComLink* link, HWFS* fs, Hardware** out);
// Sets the stack up, creates "/PIO", registers the model "IO" and its device, loads "device"
// (a missing or unreadable one is written fresh: fwTarget -1, fwRelease "stable") and wires
// the layers: 0, or -1 when the fresh settings record cannot be saved.
int Hardware_Initialize(Hardware* hardware, int role, wComLink* link, HWFS* fs);
// Disposes every channel (last first, destroying its point), the "IO" device and model, and
// the stack. The file system and the link stay their owner's.
void Hardware_Dispose(Hardware* hardware);
void Hardware_DisposePtr(Hardware** hardware);
void Hardware_DisposeGlobal();
// One pass, right after the link's work.
void Hardware_Work(Hardware* hardware, uint64_t now);
// After a pass, when Hardware_Work next has timed work (monotonic ms): the queue's resends and
// time-outs, the session's keepalive, the MCU going offline, the heartbeat while the link is
// open, the EEPROM reset's steps, the "Device" exchange, the channels' syncs and input filters;
// now while the firmware updater runs or an output that follows its point has a value to take,
// UINT64_MAX when nothing is timed. A change made from outside the pass wakes the worker
// (Hardware_Wake), a new pending value of a channel's point included (the device's
// pendingChanged).
uint64_t Hardware_NextDue(const Hardware* hardware, uint64_t now);
// When the stack above the link next has a message for it (the link's sendDue): a queued
// message, a channel value to repeat, the updater's next message; UINT64_MAX none.
uint64_t Hardware_SendDue(const Hardware* hardware, uint64_t now);
// Asks the worker to run the board's task before it sleeps: a change it has to act on.
void Hardware_Wake();

// The channel with that index, or none.
Peripheral* Hardware_GetPeripheral(Hardware* hardware, uint16_t index);
// The first channel whose type, id and direction all match, or none.
Peripheral* Hardware_SearchPeripheral(Hardware* hardware, uint8_t type, uint8_t id, uint8_t direction);
// The first channel whose name equals the text exactly, or none.
Peripheral* Hardware_SearchPeripheralByName(Hardware* hardware, const char* name);
// Appends the channel: 0; 1 a channel of its index is listed already; -1 out of memory.
int Hardware_RegisterPeripheral(Hardware* hardware, Peripheral* channel);

// Writes the settings record to "device" (stamp 1: saveTime = wall clock now first):
// 0, -2 not opened, -3 not written. The reason is not stored.
int Hardware_Save(Hardware* hardware, const char* reason, int stamp);
// Reads "device": 0, -1 not opened, -2 short, -3 bad record. On 0 the channel list follows
// the channel count and fwTarget and fwRelease go to the MCU information.
int Hardware_Load(Hardware* hardware);
// Creates or removes channels until the list matches the channel count, then refreshes the
// device data: 0; -1 a channel could not be set up; -2 one could not be listed (logged).
int Hardware_ConfigurePeripherals(Hardware* hardware);
// Takes the peer's saveTime, channel count, fwTarget and fwRelease over (a default record's
// fwTarget 0 becomes -1) and copies fwTarget and fwRelease to the MCU information.
void Hardware_AdoptPeerSettings(Hardware* hardware, const HardwareSettingsRecord* peer);

// The EEPROM reset: in states 1 to 3 logged and 0; otherwise -1 a firmware update runs
// (error 2), -2 the MCU is offline (error 1), else 0 with the reset started (state "Sent").
int Hardware_ResetEx(Hardware* hardware, int resync);
// With a re-sync of the configuration afterwards (the "IO" model's reset slot).
int Hardware_Reset(Hardware* hardware);
// Without waiting for a re-sync (the factory reset).
int Hardware_ResetNoSync(Hardware* hardware);
// Defers to the MCU's configuration after its reset: every saveTime 0, everything unsynced
// and saved.
void Hardware_EraseConfig(Hardware* hardware);
// The state's or error's text; "?" out of range.
const char* Hardware_EraseStateText(int state);
const char* Hardware_EraseErrorText(int error);

// Joins the point bus when it is up and not joined yet: registers the model "IO", creates its
// device, which wakes the board's task on a new pending value of a point, and a point for
// every enabled channel.
void Hardware_AttachVirtual(Hardware* hardware);
// Leaves the point bus before it is taken down: destroys the channels' points, the "IO"
// device and the model, so that nothing points into the old bus.
void Hardware_DetachVirtual(Hardware* hardware);
// Replaces the "data" of the "IO" device with a fresh board document.
void Hardware_RefreshVirtualData(Hardware* hardware);

// The stack hooks: the transport's owner side and the board session's raw handler.
int Hardware_MessageReceived(void* hardware, ComMessage* message, uint64_t now);
int Hardware_NextMessage(void* hardware, ComMessage* message, uint64_t now);

// The "IO" model's slots.
int Hardware_CreateHandle(VirtualModel* model, void* hardware, json_t* data, VirtualDevice* device);
json_t* Hardware_GetHandle(void* hardware);
int Hardware_DestroyHandle(void* hardware, const char* deviceUuid);
json_t* Hardware_ResetStatus(void* hardware);
int Hardware_SensorInstall(void* hardware, const char* name, json_t* curve);
int Hardware_SensorDelete(void* hardware, const char* name);
json_t* Hardware_FirmwareStatus(void* hardware);
int Hardware_FirmwareStart(void* hardware, const char* deviceUuid, json_t* request);

// The record's byte form: HardwareSettingsRecord_ReadResult / 0 or -1.
int HardwareSettingsRecord_Read(Buffer* buffer, HardwareSettingsRecord* record);
int HardwareSettingsRecord_Write(Buffer* buffer, const HardwareSettingsRecord* record);
