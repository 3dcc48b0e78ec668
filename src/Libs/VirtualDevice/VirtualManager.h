// VirtualManager: the point bus, where the subsystems meet on data.
//
// A subsystem that owns a kind of device registers a VirtualModel; devices of that model
// are VirtualDevices (each with named, typed VirtualPoints) kept in the folder "virtual" as
// "<uuid>.<type name>" files. Points are addressed by a destination: the device's uuid
// text, a full stop and the point name. The manager loads the stored devices of a model
// 1000 ms after its registration, finds devices by id or name, routes values between
// points (locally, or through RemotePoints to devices of other controllers) and keeps the
// hashes the user interface and the other controllers compare.
//
// One manager per process (g_VirtualManager), made by VirtualManager_Initialize. Everything
// runs on the main loop's thread.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct ComMessage;
struct ComValue;
struct StateMachineTask;
struct VirtualDevice;
struct VirtualModel;
struct VirtualPoint;
struct wComSession;

inline constexpr const char* VirtualManager_FOLDER = "virtual";
// The session on the cloud network's device that carries the point exchange.
inline constexpr const char* VirtualManager_DEVICE_SESSION_TYPE = "0f7b1fae-fb55-4c0b-b3b4-515a8a312e9b";
inline constexpr const char* VirtualManager_DEVICE_SESSION_NAME = "STRING(VirtualDevice)";
inline constexpr const char* VirtualManager_DEVICE_SESSION_CHANNEL = "UI8(0)";
// The session spawned on the core session for the user interface's requests.
inline constexpr const char* VirtualManager_CORE_SESSION_TYPE = "7374f867-4d7e-4414-8ac9-11c5ff4b213c";
inline constexpr const char* VirtualManager_CORE_SESSION_IDENTITY = "STRING(VirtualDevice)";
// Stored devices of a model load this long after its registration.
inline constexpr uint64_t VirtualManager_LOAD_DELAY_MS = 1000;
// This long after the start, past the modules' registrations, each stored device whose model
// is not registered is named in a warning: "VirtualManager: stored device <file> is not
// loaded: no model "<type>" is registered".
inline constexpr uint64_t VirtualManager_UNREGISTERED_CHECK_MS = 15000;
// The user interface counts as gone this long after its last heartbeat.
inline constexpr uint64_t VirtualManager_HEARTBEAT_TIMEOUT_MS = 30000;
// Updates are queued for the user interface only while requests arrive this often.
inline constexpr uint64_t VirtualManager_UPDATE_ACTIVE_MS = 15000;
// Device file names are at least this long ("<uuid>.<type>" in practice).
inline constexpr int VirtualManager_MIN_FILE_NAME = 8;

// The answer (-1) to "create", "set" of "data", "commit" and "delete" on an engineOnly model.
inline constexpr const char* VirtualManager_ENGINE_ONLY_TEXT = "Devices of this model are made by its engine only";

// Model slots, all empty at registration; the registrant fills what it supports.
// create builds the model's side of a device (its points) from the "data" object: 0 ok.
using VirtualModel_CreateFn = int (*)(VirtualModel* model, void* owner, json_t* data, VirtualDevice* device);
// The model's description (a new reference) or none.
using VirtualModel_GetFn = json_t* (*)(void* owner);
// Per-device operations on the device's uuid text: 0 ok.
using VirtualModel_DeviceFn = int (*)(void* owner, const char* deviceUuid);
// Status objects (a new reference) or none.
using VirtualModel_StatusFn = json_t* (*)(void* owner);
// Appends found devices to the array; clears *done while a scan still runs.
using VirtualModel_ScanFn = void (*)(void* owner, json_t* request, json_t* devices, uint8_t* done);
using VirtualModel_SensorInstallFn = int (*)(void* owner, const char* name, json_t* curve);
using VirtualModel_SensorDeleteFn = int (*)(void* owner, const char* name);
using VirtualModel_FirmwareStartFn = int (*)(void* owner, const char* deviceUuid, json_t* request);

// What a subsystem registers. The texts are the manager's own copies.
struct VirtualModel {
  void* owner;            // passed back to every slot
  char* kind;             // "device" or "process"; each device's JSON "type"
  char* typeName;         // the model's key; also the extension of its device files
  char* description;      // display name
  uint8_t dataNotStored;  // 1: "data" stays out of the files and nothing loads at registration
  uint8_t privateData;    // 1: "data" holds credentials (VirtualDevice_SECRET_KEY): masked, files 0600
  uint8_t engineOnly;     // 1: devices are made, changed and removed by the model's engine only
  VirtualModel_CreateFn create;
  VirtualModel_GetFn get;
  VirtualModel_DeviceFn destroy;
  VirtualModel_DeviceFn reset;
  VirtualModel_StatusFn resetStatus;
  VirtualModel_ScanFn scan;
  VirtualModel_SensorInstallFn sensorInstall;
  VirtualModel_SensorDeleteFn sensorDelete;
  VirtualModel_StatusFn firmwareStatus;
  VirtualModel_FirmwareStartFn firmwareStart;
};

// The user-interface update queue: a fixed ring, merged by key.
inline constexpr int VirtualManager_UPDATE_QUEUE_SIZE = 256;
inline constexpr int VirtualManager_UPDATE_TEXT_MAX = 127;
// Updates in flight at most, and the least time between two sends.
inline constexpr int VirtualManager_MAX_UNANSWERED_SENDS = 4;
inline constexpr uint64_t VirtualManager_SEND_SPACING_MS = 10;
struct VirtualManager_Index;
struct VirtualManager_Update {
  char key[VirtualManager_UPDATE_TEXT_MAX + 1];    // <device uuid>.<point name>
  char value[VirtualManager_UPDATE_TEXT_MAX + 1];  // the value's text form
  int set;                                         // 0 value update, 1 set command
};

struct VirtualManager {
  char* folder;                    // "virtual", relative to the working folder
  wComSession* deviceSession;      // on the cloud network's device, handed to RemotePoints
  wComSession* coreSession;        // spawned on the core session, for the user interface
  StateMachineTask* task;          // "VirtualManager"
  LinkedList models;               // VirtualModel, in registration order
  LinkedList devices;              // VirtualDevice, in creation order: the order of listings and hashes
  VirtualManager_Index* index;     // the devices by uuid text, and their turns in list order
  uint32_t generation;             // bumped whenever a device or point comes or goes; never 0
  uint64_t heartbeatTime;          // monotonic; 0 no user interface attached
  uint8_t workAttached;            // whether the last pass saw a user interface attached
  uint64_t lastAuthorizedRequest;  // monotonic
  uint32_t devicesHash;
  uint8_t devicesHashDirty;
  VirtualManager_Update updates[VirtualManager_UPDATE_QUEUE_SIZE];
  int updateHead;
  int updateTail;
  int updateCount;
  int unansweredSends;
  uint64_t lastSend;  // monotonic
};

extern VirtualManager* g_VirtualManager;

// Creates the manager: 0; 1 it exists; -1 out of memory, or the device session or the
// point exchange could not be set up (also without a cloud network); -2 the core session
// could not be spawned; -3 out of memory for the folder name; -4 the folder could not be
// created. A failed start leaves nothing behind.
int VirtualManager_Initialize();
// The same on sessions the caller made: deviceSession on a network device (handed to the
// point exchange) and coreSession for the user interface (its handlers are set here). The
// manager takes both, also when the start fails: its dispose destroys the device session on
// its device and unspawns the core session from its parent (a session without parent stays
// the caller's to close). VirtualManager_Initialize makes them on the cloud network's
// device and the core session.
int VirtualManager_InitializeOn(wComSession* deviceSession, wComSession* coreSession);
// Stops the exchange, disposes every device (files stay, no model slot is called),
// unregisters every model and frees the manager. Models must not be used afterwards.
void VirtualManager_Dispose();
// The work pass of the task "VirtualManager": heartbeat time-out, in list order the work of
// every device that has some due, the update queue, the exchange. The task then sleeps until
// the earliest device turn, the user interface's time-out, the queue's next send or the
// exchange's next work; whatever brings work sooner resumes it.
void VirtualManager_Work(StateMachineTask* task, uint64_t now);
// The device has work in its next turn (this pass's, if its turn is still to come). Nothing
// for a device the manager does not hold.
void VirtualManager_WakeDevice(VirtualDevice* device);
// The task runs at its next turn: something arrived that its pass must see.
void VirtualManager_Resume();

// A new model with empty slots (texts copied), appended; its stored devices load
// VirtualManager_LOAD_DELAY_MS later. None when memory is short or there is no manager.
VirtualModel* VirtualManager_RegisterModel(void* owner, const char* kind, const char* typeName,
                                           const char* description);
// Cancels the pending load, removes and frees the model. Its devices stay.
void VirtualManager_UnregisterModel(VirtualModel* model);
// The first model of exactly that type name, or none.
VirtualModel* VirtualManager_GetModel(const char* typeName);

// VirtualManager_CreateDevice results.
enum {
  VirtualManager_CREATED = 0,
  VirtualManager_EXISTS = 1,  // handed back, nothing created
  VirtualManager_UNKNOWN_MODEL = -1,
  VirtualManager_NO_ID_OR_NAME = -2,
  VirtualManager_SETUP_FAILED = -3,
};
// Creates a device from its JSON, or finds the one with the JSON's "id" (or, without an
// id, its "name"). The JSON gets "type" (and a new "id") and stays the caller's; the device
// holds its own reference. out may be none.
int VirtualManager_CreateDevice(const char* typeName, json_t* json, VirtualDevice** out);
// Removes the device (and with deleteFile its file first) and clears the caller's pointer:
// 0; -1 no device; -2 the file could not be removed (the device stays).
int VirtualManager_DestroyDevice(VirtualDevice** device, int deleteFile);
// 0 and the device whose uuid text is exactly that text; 1 none. out may be none.
int VirtualManager_GetDeviceByID(const char* uuidText, VirtualDevice** out);
// 0 and the first device whose JSON "name" equals the text; 1 none. out may be none.
int VirtualManager_GetDeviceByName(const char* name, VirtualDevice** out);

// VirtualManager_ParseDestination results.
enum {
  VirtualManager_DESTINATION_OK = 0,
  VirtualManager_DESTINATION_NONE = -1,
  VirtualManager_DESTINATION_NO_POINT = -4,  // no full stop
  VirtualManager_DESTINATION_NO_UUID = -5,   // does not begin with a uuid
};
// Splits "<uuid>.<point name>" at the first full stop; the point name (possibly empty)
// points into the destination. caller labels the warnings.
int VirtualManager_ParseDestination(const char* caller, const char* destination, uuid* device, const char** pointName);
// 0 and the point of a local device; -1 the destination does not parse; -3 no such local
// device; -2 no such point. out may be none.
int VirtualManager_GetPoint(const char* destination, VirtualPoint** out);
// Bumps the generation: every point's resolved routes are stale. Nothing before start.
void VirtualManager_PointsChanged();
// Delivers a value to a destination (one of source's destination texts resolves through its
// route cache; the slow path otherwise): 0 delivered (also for no destination, and when the
// point refused or ignored it); -2 bad destination; -5 the exchange did not queue it;
// -4 no such point on the local device; -3 the point reported an error.
int VirtualManager_TransmitPoint(VirtualPoint* source, const char* destination, const ComValue* value);
// The current value of a source: 0; -1 no out value; -2 bad source or no such local point;
// for a foreign device, RemotePoints_GetCached's result (-100 no fresh value yet). A source
// that is one of reader's destination texts resolves through reader's route cache.
int VirtualManager_ReceivePoint(const char* source, ComValue* value, VirtualPoint* reader = nullptr);

// Marks the devices hash dirty and tells the exchange. Nothing before start.
void VirtualManager_InvalidateHash();
// CRC-32 of the device list (recomputed when dirty); 0 before start.
uint32_t VirtualManager_GetHash();
// CRC-32 over every device's points hash as "%x", in list order.
uint32_t VirtualManager_GetCombinedPointsHash();
// {"done": bool, "devices": [...]} from every model's scan slot (a new reference).
json_t* VirtualManager_Scan(json_t* request);

// The dispatcher of the user interface's requests on the core session (its JSON handler,
// the manager as context). "value" is taken without effect; every other method passes the
// ownership gate (scope 0) or is answered -403, then runs. The result is the response code;
// 0 without reply sends no response.
int VirtualManager_JSON_Received(void* context, ComMessage* message, json_t* request, json_t** reply, uint64_t now);

// Queues the user-interface update of a point's value, then pumps: 0; -1 null argument;
// -2 queue full (the point tries again on its next pass).
int VirtualManager_PointUpdate(VirtualPoint* point, const ComValue* value);
// Queues or merges (same key: new value, flag kept): 0; -1 null argument; -2 full.
int VirtualManager_EnqueueUpdate(const char* key, const char* value, int set);
// Sends queued updates as UnAck messages on the core session ({"src", "value"} with
// method "value"; {"cmd": "set", "id", "value"} with method "point" for set commands),
// at most VirtualManager_MAX_UNANSWERED_SENDS unanswered and VirtualManager_SEND_SPACING_MS
// apart; drops the queue while no user interface has made an authorised request for
// VirtualManager_UPDATE_ACTIVE_MS. Always 0.
int VirtualManager_PumpUpdates();
// The completion callback of a sent update: the transport's REMOVED event frees one
// unanswered send and pumps again.
int VirtualManager_PointUpdateCallback(void* context, int event, ComMessage* message, ComMessage* other, uint64_t now);
