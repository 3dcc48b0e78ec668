// VirtualDevice: one device of a registered model on the point bus.
//
// A device is its JSON description ("id", "name", "type", "data" and what its creator put
// in), a uuid, a list of points and a device file "virtual/<uuid>.<type name>" that keeps
// the description, the points' last values and settings, the connections and the user
// interface's bindings across restarts:
//
//   {"id": <uuid>, "name": ..., "type": "device"|"process", <creator's keys>,
//    "data": {...},                                  (left out when dataNotStored)
//    "values": {"<point>": {"value": "TYPE(v)", "settings": {...}}, ...},
//    "connections": ["<point>><destination>", ...],
//    "bindings": {...}}                              (only when the device has bindings)
//
// written with an indent of one space. Edits of "data" are staged in "virtual/<uuid>.save"
// and committed in one step with rollback. Both files are replaced atomically (scratch
// file, fsync, rename), so a cut write never leaves a torn file.
//
// Saving follows the highest pending urgency of the device and its points: 3 to 5 save on
// the next work pass, 1 and 2 only once VirtualDevice_SAVE_PERIOD_MS passed since the last
// save; a failed save keeps every urgency for the next try.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct ComValue;
struct VirtualModel;
struct VirtualPoint;

// Told that a point's pending value changed by other means than its owner's read.
using VirtualDevice_PendingFn = void (*)(VirtualPoint* point);

// Save urgency levels.
enum {
  VirtualDevice_URGENCY_NONE = 0,
  VirtualDevice_URGENCY_PRODUCED = 1,   // the owner set a new current value
  VirtualDevice_URGENCY_RECEIVED = 2,   // a received or pulled value became pending
  VirtualDevice_URGENCY_WRITTEN = 3,    // a user or MCP write
  VirtualDevice_URGENCY_CONNECTED = 4,  // a connection was added or removed
  VirtualDevice_URGENCY_SETTINGS = 5,   // settings, an old stored form, direct saves
};
// Levels 1 and 2 wait this long after the last save.
inline constexpr uint64_t VirtualDevice_SAVE_PERIOD_MS = 600000;
inline constexpr const char* VirtualDevice_FILE_FORMAT = "%s/%s.%s";
inline constexpr const char* VirtualDevice_SAVE_FORMAT = "%s/%s.save";
// Credentials in the "data" of a model with privateData: replies show the mask in place of
// the value, staged data that carries the mask keeps the stored value while it leaves the
// peer keys below unchanged (else the value is dropped and must be given anew), and the
// device and staged files are created with the permission bits below.
inline constexpr const char* VirtualDevice_SECRET_KEY = "auth_pass";
inline constexpr const char* VirtualDevice_SECRET_MASK = "********";
inline constexpr const char* VirtualDevice_SECRET_PEER_KEYS[] = {"ip", "mac"};
inline constexpr int VirtualDevice_PRIVATE_FILE_MODE = 0600;

// The record starts on a cache line (VirtualDevice_InitializePtr). Its first line holds what
// a pass reads for every device it works and what a value taken by one of its points updates.
struct alignas(64) VirtualDevice {
  // The points in the order of the list below and, apart, the time each next has work: a
  // pass reads the times (2 bytes a point) and only the due points. A time counts in ms from
  // dueBase: 0 the next turn, UINT16_MAX never; one too far ahead to count stands at
  // UINT16_MAX - 1 (an early turn, which only finds nothing to do).
  VirtualPoint** duePoints;
  uint16_t* dueAt;
  uint64_t dueBase;   // monotonic
  uint64_t lastSave;  // monotonic; 0 until the first work pass
  // Set by an owner that sleeps until told: called when a point's pending value changes (a
  // write, a transmitted or pulled value, a pulse and its end); none: no one is told.
  VirtualDevice_PendingFn pendingChanged;
  int dueCount;
  int dueCapacity;
  int turn;           // the device's place in the manager's turns (TurnQueue)
  int saveUrgency;    // the device's own pending level
  int pointsUrgency;  // at least the highest urgency of the points since the last save
  uint32_t pointsHash;
  uint8_t pointsHashDirty;
  VirtualModel* model;  // not owned
  json_t* json;         // the device's description (one reference held)
  uuid id;              // from the JSON's "id"
  json_t* bindings;     // the user interface's bindings, or none (one reference held)
  LinkedList points;    // VirtualPoint, in creation order
  void* modelData;      // the model's runtime record of the device (its handle); none until create sets it
};

// Sets a device up from its model and JSON (Called by VirtualManager_CreateDevice only):
// merges the stored "values", "connections" and "bindings" of its file (or writes a first
// file), then calls the model's create slot. 0; -1 out of memory; -2 set-up failed.
int VirtualDevice_InitializePtr(VirtualModel* model, json_t* json, VirtualDevice** out);
// Disposes the points, drops the references, frees the device, clears the pointer. Files stay.
void VirtualDevice_DisposePtr(VirtualDevice** device);

// Creates a point from its JSON (the caller's reference passes), restoring its stored value
// and settings and re-attaching the device's stored connections: 0; -1 no "name"; -2 the
// point could not be set up. out may be none.
int VirtualDevice_CreatePoint(VirtualDevice* device, json_t* pointJson, VirtualPoint** out);
// Removes and disposes the point, clears the pointer: 0; -1 none.
int VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point);
// 0 and the first point of that name; a text with ">" compares only its part before the
// first ">". 1 none. out may be none.
int VirtualDevice_GetPoint(VirtualDevice* device, const char* name, VirtualPoint** out);
// -1 no such point; else VirtualPoint_Connect's / VirtualPoint_Disconnect's result.
int VirtualDevice_ConnectPoint(VirtualDevice* device, const char* pointName, const char* destination);
int VirtualDevice_DisconnectPoint(VirtualDevice* device, const char* pointName, const char* destination);

// Writes the device file: 0; -1 urgency outside 1..5; -2 no JSON; -3 the write failed
// (urgencies stay). Success clears every urgency and stamps the save time.
int VirtualDevice_SaveFile(VirtualDevice* device, int urgency);
// Writes the device file when the device or a point has a pending urgency, whatever the
// save period says: 0 saved, 1 nothing pending, else VirtualDevice_SaveFile's failure.
int VirtualDevice_SavePending(VirtualDevice* device);
// The staged data with "commited": false, else a copy of "data" with "commited": true;
// none without "data". The caller owns the result. Secrets of a privateData model are masked.
json_t* VirtualDevice_GetData(VirtualDevice* device);
// Writes the staged file: 0; -1 the write failed. The device is unchanged.
int VirtualDevice_SetData(VirtualDevice* device, json_t* data);
// Applies the staged data with rollback (a masked secret keeps the stored one): 0; -1 no staged file; -2 staged file unreadable
// (deleted); -3 the model's destroy failed; -4 the model's create failed; -5 the device
// file could not be written. On -3 to -5 the device runs on its old data and the staged
// file stays.
int VirtualDevice_CommitData(VirtualDevice* device);
// Replaces the bindings (none clears them) and saves at urgency 5: the save's result.
int VirtualDevice_SetBindings(VirtualDevice* device, json_t* bindings);
// The bindings (borrowed) or none.
json_t* VirtualDevice_GetBindings(VirtualDevice* device);
// Removes the device file (not the staged file): 0; -1 failed.
int VirtualDevice_Delete(VirtualDevice* device);

// Marks the points hash dirty (nothing for none).
void VirtualDevice_InvalidateHash(VirtualDevice* device);
// CRC-32 of the points' structure (recomputed when dirty); 0 for none.
uint32_t VirtualDevice_GetHash(VirtualDevice* device);

// One work pass with the monotonic now: the work of every point that has some due, in
// the points' order, then a save when due. Returns the monotonic time before which the
// device has nothing to do as it stands (0: the next pass); whatever gives it work sooner
// wakes it (VirtualManager_WakeDevice).
uint64_t VirtualDevice_Work(VirtualDevice* device, uint64_t now);
// Starts loading what the work of the points due at now reads, one step of two a call (the
// second reads what the first loaded): 0 their first lines; 1 for those with connections,
// the first line of the point their only slot reaches and, for a push, its pending value,
// else their slot array, and the pending value of inputs, which pull.
void VirtualDevice_PrefetchDue(const VirtualDevice* device, uint64_t now, int step);
// Starts loading the device's points and their times, which VirtualDevice_PrefetchDue and
// the turn read first.
void VirtualDevice_PrefetchList(const VirtualDevice* device);
// The point has work in its device's next turn (this pass's, if its turn is still to come).
void VirtualDevice_WakePoint(VirtualPoint* point);
// Every point of the device has work in its next turn (nothing for none).
void VirtualDevice_WakePoints(VirtualDevice* device);

// The manager's routing, for the points' work.
int VirtualDevice_TransmitPoint(VirtualPoint* source, const char* destination, const ComValue* value);
int VirtualDevice_ReceivePoint(const char* source, ComValue* value, VirtualPoint* reader = nullptr);
int VirtualDevice_PointUpdate(VirtualPoint* point, const ComValue* value);
