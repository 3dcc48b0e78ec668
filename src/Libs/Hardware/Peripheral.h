// Peripheral: one channel of the I/O board. The MCU decides which channels exist and of
// which type; the controller keeps for each its configuration record (the file
// "/PIO/<index>.pio" in the hardware file system, exchanged with the MCU by the rule that
// the newer save time wins), the value it wants the MCU to apply, the value the MCU last
// reported, a point on the "IO" device of the point bus and at most one owner (a logic
// block, or the board master's clock synchronisation). An output without owner follows its
// point. The board link (Hardware) creates and removes channels, drives their work and
// carries their messages.
//
// PioRecord, the configuration's byte form (big-endian), in the channel file and after the
// u16 index of "Peripheral" messages:
//   0   1  version: written 3; 2 and 3 are read
//   1   8  saveTime (wall clock ms)
//   9   1  type (0..10; anything above is unreadable)
//  10   1  id
//  11   1  direction
//  12   1  flags: bit 1 enabled, bit 0 configured
//  13 n+1  name, NUL-terminated (cut to 32 characters)
// 14+n  4  log interval, version 3 only (version 2 reads 0)
// 18+n     the type's settings bytes (PeripheralTypes.h); absent without a settings record
#pragma once

#include <cstdint>

#include "Libs/Communication/ComValue.h"
#include "Libs/Hardware/PeripheralTypes.h"

struct Buffer;
struct ComMessage;
struct Hardware;
struct VirtualPoint;

// Channel types (index into the tables below).
enum Peripheral_Type : uint8_t {
  Peripheral_TYPE_NONE = 0,
  Peripheral_TYPE_DATA = 1,
  Peripheral_TYPE_DIGITAL_INPUT = 2,
  Peripheral_TYPE_DIGITAL_OUTPUT = 3,
  Peripheral_TYPE_DIGITAL_INTERNAL = 4,
  Peripheral_TYPE_ANALOG_INPUT = 5,
  Peripheral_TYPE_ANALOG_OUTPUT = 6,
  Peripheral_TYPE_ANALOG_INTERNAL = 7,
  Peripheral_TYPE_SERIAL = 8,
  Peripheral_TYPE_RGB = 9,
  Peripheral_TYPE_RTC = 10,
};
constexpr int Peripheral_TYPE_COUNT = 11;

// Directions, read from the controller's side (M) and the board's side (S).
enum Peripheral_Direction : uint8_t {
  Peripheral_DIRECTION_MWSW = 0,  // both write
  Peripheral_DIRECTION_MRSW = 1,  // the board writes, the controller reads (inputs)
  Peripheral_DIRECTION_MWSR = 2,  // the controller writes, the board reads (outputs)
};
constexpr int Peripheral_DIRECTION_COUNT = 3;

// Sync states.
enum Peripheral_SyncState : int32_t {
  Peripheral_SYNC_DUE = 0,      // an exchange with the MCU is due
  Peripheral_SYNC_RUNNING = 1,  // an exchange is in flight
  Peripheral_SYNC_DONE = 2,     // synced
};

// Peripheral_Work results.
enum Peripheral_WorkResult : int {
  Peripheral_WORK_IDLE = 0,
  Peripheral_WORK_SYNCING = 1,  // an exchange is in flight or was just started
  Peripheral_WORK_PROBLEM = 2,  // the type's work operation reported a problem
};

// Peripheral_Load results.
enum Peripheral_LoadResult : int {
  Peripheral_LOADED = 0,
  Peripheral_LOAD_NOT_OPENED = -1,
  Peripheral_LOAD_SHORT = -2,
  Peripheral_LOAD_UNREADABLE = -3,
  Peripheral_LOAD_BAD_TYPE = -4,  // type above 10 (logged)
};

// PioRecord_Read results, in the order of the checks.
enum PioRecord_ReadResult : int {
  PioRecord_OK = 0,
  PioRecord_NO_VERSION = -1,
  PioRecord_BAD_VERSION = -2,
  PioRecord_NO_SAVE_TIME = -3,
  PioRecord_NO_TYPE = -4,
  PioRecord_NO_ID = -5,
  PioRecord_NO_DIRECTION = -6,
  PioRecord_NO_FLAGS = -7,
  PioRecord_NO_NAME = -8,
  PioRecord_NO_LOG_INTERVAL = -9,
  PioRecord_BAD_TYPE = -10,  // a type above 10: no handler table may be indexed with it
};

constexpr uint8_t PioRecord_VERSION = 3;
constexpr uint8_t PioRecord_VERSION_OLD = 2;
constexpr uint8_t PioRecord_WIRE_ENABLED = 0x02;
constexpr uint8_t PioRecord_WIRE_CONFIGURED = 0x01;
constexpr uint8_t Peripheral_FLAG_ENABLED = 0x40;
constexpr uint8_t Peripheral_FLAG_CONFIGURED = 0x80;
constexpr uint32_t Peripheral_NAME_MAX = 32;
constexpr uint32_t Peripheral_FILE_MAX = 114;  // a channel file is read up to this many bytes
constexpr const char* Peripheral_FILE_FORMAT = "/PIO/%u.pio";
constexpr uint64_t Peripheral_SYNC_TIMEOUT_MS = 1000;
constexpr int Peripheral_SYNC_RETRIES = 1;

// The header of a PioRecord; the in-memory flags (0x40 enabled, 0x80 configured).
struct PioRecord {
  uint8_t version;
  uint64_t saveTime;
  uint8_t type;
  uint8_t id;
  uint8_t direction;
  uint8_t flags;
  char name[Peripheral_NAME_MAX + 1];
  uint32_t logInterval;
};

// Told that the channel it owned is no longer its own without a release: the channel is
// being disposed, or its type or settings record was replaced. Neither the channel nor the
// settings handed out may be used after the call; the owner may search and claim again.
using Peripheral_OwnerLostFn = void (*)(void* owner);

struct Peripheral {
  Hardware* hardware;
  uint16_t index;  // 0 .. channel count - 1; names the file
  int32_t syncState;
  ComValue value;        // the controller's value, sent to the MCU
  ComValue remoteValue;  // the value the MCU last reported
  uint64_t nextSend;     // monotonic ms of the next send of the value; 0 = at once
  uint64_t saveTime;     // wall clock ms of the last configuration change
  uint8_t type;
  uint8_t id;
  uint8_t direction;
  uint8_t flags;  // Peripheral_FLAG_ENABLED, Peripheral_FLAG_CONFIGURED
  char name[Peripheral_NAME_MAX + 1];
  uint32_t logInterval;
  void* settings;                    // the type's settings record, or none
  void* owner;                       // the current owner, or none
  Peripheral_OwnerLostFn ownerLost;  // the owner's notice, or none
  VirtualPoint* point;
  uint8_t valueArrived;    // 1 once the MCU reported a value since start
  uint64_t remoteArrived;  // monotonic ms when the MCU's last value arrived
};

extern const char* const Peripheral_Type_Names[Peripheral_TYPE_COUNT];
extern const uint8_t Peripheral_Type_ComValue[Peripheral_TYPE_COUNT];
extern const char* const Peripheral_Direction_Names[Peripheral_DIRECTION_COUNT];
// The handler tables, filled for types 2, 3, 5, 6, 9 and 10.
extern const Peripheral_FromJSONFn Peripheral_Functions_FromJSON[Peripheral_TYPE_COUNT];
extern const Peripheral_ToJSONFn Peripheral_Functions_ToJSON[Peripheral_TYPE_COUNT];
extern const Peripheral_DisposeFn Peripheral_Functions_Dispose[Peripheral_TYPE_COUNT];
extern const Peripheral_WorkFn Peripheral_Functions_Work[Peripheral_TYPE_COUNT];
extern const Peripheral_WriteFn Peripheral_Functions_Write[Peripheral_TYPE_COUNT];
extern const Peripheral_ReadFn Peripheral_Functions_Read[Peripheral_TYPE_COUNT];
extern const Peripheral_InitFn Peripheral_Functions_Init[Peripheral_TYPE_COUNT];

// ---- For the logic engine and the board master ----

// 1 the caller owns the channel already; -1 another owner holds it; 0 the caller became the
// owner and *settings (when given) is the channel's settings record. lost, when given, is
// called should the channel be disposed or retyped while owned.
int Peripheral_TakeOwnership(Peripheral* channel, void** settings, void* owner, Peripheral_OwnerLostFn lost = nullptr);
// -1 the caller is not the owner; 0 the channel has no owner and *settings is none.
int Peripheral_ReleaseOwnership(Peripheral* channel, void** settings, void* owner);
// Would-be owners are told when a channel may have become theirs to take: a channel is
// registered, takes another type, id or direction, or loses its owner. An output nobody owns
// follows its point, so a claimant that waits for its next timed work instead of looking at
// once lets the board see the point's value first. One slot, filled by the logic engine;
// no function clears it when user is the one that filled it.
using Peripheral_ClaimableFn = void (*)(void* user);
void Peripheral_SetClaimableHook(Peripheral_ClaimableFn fn, void* user);
// Calls the slot (for the board link, which registers channels).
void Peripheral_TellClaimable();
// 1 equal to the controller value (ComValue_Compare); 0 it became the controller value and
// goes to the MCU on the next poll of the link.
int Peripheral_SetValue(Peripheral* channel, const ComValue* value);
// -1 the remote value is not of that type; 0 copied out (out may be none) and, with clear,
// the remote value emptied.
int Peripheral_GetValue(Peripheral* channel, uint8_t type, ComValue* out, int clear);
// Writes the PioRecord to "/PIO/<index>.pio": 0; -1 not opened or not written; -2 the
// settings could not be written.
int Peripheral_Save(Peripheral* channel);

// ---- For the board link ----

// Allocates and sets up: -1 out of memory; -2 set-up failed; else Peripheral_Initialize's
// result (a negative one frees the channel again).
int Peripheral_InitializePtr(Hardware* hardware, uint16_t index, Peripheral** out);
// Loads the channel file, or writes the empty configuration when that fails (then 1; -3
// when that save fails); brings the point in line and adds the channel to the hardware's
// list. 0 loaded.
int Peripheral_Initialize(Peripheral* channel, Hardware* hardware, uint16_t index);
// Destroys the point, the settings record and every pending callback of the channel.
void Peripheral_Dispose(Peripheral* channel);
void Peripheral_DisposePtr(Peripheral** channel);
// Reads the channel file: Peripheral_LoadResult; on 0 the settings are installed and the
// header fields taken over.
int Peripheral_Load(Peripheral* channel);
// Appends the channel's PioRecord: 0, -1 the settings writer failed.
int Peripheral_BuildBuffer(Peripheral* channel, Buffer* buffer);
// Installs the settings record of a type, parsed from the bytes when given: 0; -1 no record
// could be made; -2 the bytes do not read. On failure the channel keeps its record.
int Peripheral_SetupType(Peripheral* channel, uint8_t type, Buffer* settings);
// A value reported by the MCU: the remote value; for MRSW also the controller value. 0.
int Peripheral_SetRemote(Peripheral* channel, const ComValue* value);
// Creates, re-creates or destroys the channel's point on the "IO" device: 0 or the point
// bus's code (logged).
int Peripheral_SyncVirtualPoint(Peripheral* channel);
// One pass: Peripheral_WorkResult.
int Peripheral_Work(Peripheral* channel, uint64_t now, int mayStartSync);
// A "Peripheral" request of the MCU whose index has been read: answered on the board session.
int Peripheral_MessageReceived(Peripheral* channel, ComMessage* message);
// Type and direction codes by name; 0 when absent or unknown.
uint8_t Peripheral_Type_FromName(const char* name);
uint8_t Peripheral_Direction_FromName(const char* name);

// Reads a PioRecord header at the cursor (the settings bytes stay unread): PioRecord_ReadResult.
int PioRecord_Read(Buffer* buffer, PioRecord* record);
