#include "Libs/VirtualDevice/VirtualDevice.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>

#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

namespace {

constexpr const char* kTag = "VirtualDevice";

// Owns a text from json_dumps.
struct DumpedText {
  char* text;
  ~DumpedText() { free(text); }
};

const char* Folder() { return g_VirtualManager ? g_VirtualManager->folder : VirtualManager_FOLDER; }

std::string DeviceFilePath(const VirtualDevice* device)
{
  return std::string(Folder()) + "/" + device->id.text + "." + device->model->typeName;
}

std::string StagedFilePath(const VirtualDevice* device)
{
  return std::string(Folder()) + "/" + device->id.text + ".save";
}

std::string SystemPath(const std::string& path) { return Platform_Path(Folder_GetFullPath(path.c_str())); }

bool FileExists(const std::string& path)
{
  struct stat status {};
  return stat(SystemPath(path).c_str(), &status) == 0;
}

// The JSON object stored at path, or none when it is missing, does not parse or is no object.
json_t* LoadObject(const std::string& path)
{
  json_error_t error;
  json_t* document = json_load_file(SystemPath(path).c_str(), 0, &error);
  if (json_is_object(document)) return document;
  json_decref(document);
  return nullptr;
}

// Writes the JSON with an indent of one space through a scratch file: 0, or -1. A private
// file is created with owner-only permission bits.
int WriteJSON(const std::string& path, const json_t* value, bool privateFile = false)
{
  const DumpedText dumped{json_dumps(value, JSON_INDENT(1))};
  if (!dumped.text) return -1;
  const int mode = privateFile ? VirtualDevice_PRIVATE_FILE_MODE : -1;
  return File_WriteAtomicTmpMode(path.c_str(), dumped.text, int32_t(std::strlen(dumped.text)), mode) == 0 ? 0 : -1;
}

bool PrivateData(const VirtualDevice* device) { return device->model && device->model->privateData; }

// Shows the mask in place of a set secret.
void MaskSecret(json_t* data)
{
  if (json_is_string(json_object_get(data, VirtualDevice_SECRET_KEY)))
    json_object_set_new(data, VirtualDevice_SECRET_KEY, json_string(VirtualDevice_SECRET_MASK));
}

// Equal values of a data key; texts in any letter case (MAC addresses), absent on both sides.
bool SameValue(const json_t* a, const json_t* b)
{
  if (json_is_string(a) && json_is_string(b)) return strcasecmp(json_string_value(a), json_string_value(b)) == 0;
  return a == b || (a && b && json_equal(a, b));
}

// Staged data that still carries the mask keeps the secret stored in the device's data, but
// only for the same peer: someone who sees just the mask must not send the secret elsewhere
// by staging another address. Otherwise the secret has to be given anew.
void UnmaskSecret(json_t* staged, const json_t* stored)
{
  const char* text = json_string_value(json_object_get(staged, VirtualDevice_SECRET_KEY));
  if (!text || std::strcmp(text, VirtualDevice_SECRET_MASK) != 0) return;
  const bool samePeer = std::all_of(
      std::begin(VirtualDevice_SECRET_PEER_KEYS), std::end(VirtualDevice_SECRET_PEER_KEYS),
      [&](const char* key) { return SameValue(json_object_get(staged, key), json_object_get(stored, key)); });
  json_t* secret = json_object_get(stored, VirtualDevice_SECRET_KEY);
  if (samePeer && json_is_string(secret))
    json_object_set(staged, VirtualDevice_SECRET_KEY, secret);
  else
    json_object_del(staged, VirtualDevice_SECRET_KEY);
}

template <typename Fn>
void ForEachPoint(VirtualDevice* device, Fn&& fn)
{
  for (LinkedListNode* node = device->points.first; node; node = node->next)
    fn(static_cast<VirtualPoint*>(node->item));
}

// A kept due time: ms from the device's base.
using Due = uint16_t;
constexpr Due kNever = UINT16_MAX;
// The base moves to now once now is this far past it, so that a time up to 32 s ahead always
// counts exactly (up to 65 s just after a move); a later one gives an early turn.
constexpr uint64_t kRebaseAfterMS = uint64_t(1) << 15;

static_assert(offsetof(VirtualDevice, pointsUrgency) + sizeof(int) <= 64);

// A monotonic time as the due list keeps it, counted from base.
Due DueTime(uint64_t base, uint64_t at)
{
  if (at == UINT64_MAX) return kNever;
  if (at <= base) return 0;
  return Due(std::min<uint64_t>(at - base, kNever - 1));
}

// The monotonic time of a kept one (0 for a time at or before the base: the next turn).
uint64_t MonotonicOf(const VirtualDevice* device, Due at)
{
  if (at == kNever) return UINT64_MAX;
  return at == 0 ? 0 : device->dueBase + at;
}

// Counts the kept times from now on once now has left the base behind.
void Rebase(VirtualDevice* device, uint64_t now)
{
  if (now < device->dueBase + kRebaseAfterMS) return;
  for (int i = 0; i < device->dueCount; ++i)
    device->dueAt[i] = DueTime(now, MonotonicOf(device, device->dueAt[i]));
  device->dueBase = now;
}

bool InDueList(const VirtualDevice* device, const VirtualPoint* point)
{
  return device && point->dueSlot >= 0 && point->dueSlot < device->dueCount &&
         device->duePoints[point->dueSlot] == point;
}

// Grows one array of the due list to capacity entries: false when out of memory.
template <typename T>
bool Grow(T*& array, int capacity, int newCapacity)
{
  void* holder = array;
  if (WAllocator_Realloc(&holder, sizeof(T) * size_t(capacity), sizeof(T) * size_t(newCapacity)) != 0) return false;
  array = static_cast<T*>(holder);
  return true;
}

// Adds the point at the end of the due list, due at once: false when out of memory.
bool AddDue(VirtualDevice* device, VirtualPoint* point)
{
  if (device->dueCount == device->dueCapacity) {
    const int capacity = device->dueCapacity ? device->dueCapacity * 2 : 8;
    if (!Grow(device->duePoints, device->dueCapacity, capacity) || !Grow(device->dueAt, device->dueCapacity, capacity))
      return false;
    device->dueCapacity = capacity;
  }
  point->dueSlot = device->dueCount;
  device->duePoints[device->dueCount] = point;
  device->dueAt[device->dueCount++] = 0;
  VirtualManager_WakeDevice(device);
  return true;
}

void RemoveDue(VirtualDevice* device, const VirtualPoint* point)
{
  if (!InDueList(device, point)) return;
  for (int i = point->dueSlot; i + 1 < device->dueCount; ++i) {
    device->duePoints[i] = device->duePoints[i + 1];
    device->dueAt[i] = device->dueAt[i + 1];
    device->duePoints[i]->dueSlot = i;
  }
  --device->dueCount;
}

// A device's points in the stored form: "values" and "connections".
void RebuildStoredPoints(VirtualDevice* device)
{
  json_t* connections = json_object_get(device->json, "connections");
  if (json_is_array(connections)) {
    json_array_clear(connections);
  } else {
    connections = json_array();
    json_object_set_new(device->json, "connections", connections);
  }
  json_t* values = json_object();
  ForEachPoint(device, [&](VirtualPoint* point) {
    const ComValue& stored = point->direction == VirtualPoint_INPUT ? point->pending : point->value;
    json_t* entry = json_object();
    json_object_set_new(entry, "value", json_string(ComValue_ToString(&stored)));
    json_object_set_new(entry, "settings", point->settings ? json_deep_copy(point->settings) : json_object());
    json_object_set_new(values, point->name, entry);
    for (int i = 0; i < point->slotsUsed; ++i)
      if (const char* destination = VirtualPoint_Slots(point)[i].destination)
        json_array_append_new(connections, json_string((std::string(point->name) + ">" + destination).c_str()));
  });
  json_object_set_new(device->json, "values", values);
  if (device->bindings)
    json_object_set(device->json, "bindings", device->bindings);
  else
    json_object_del(device->json, "bindings");
}

void SetBindingsReference(VirtualDevice* device, json_t* bindings)
{
  json_incref(bindings);
  json_decref(device->bindings);
  device->bindings = bindings;
}

// Connects every stored "<point>><destination>" whose point exists.
void ReattachConnections(VirtualDevice* device)
{
  const json_t* connections = json_object_get(device->json, "connections");
  for (size_t i = 0;; ++i) {
    const json_t* element = json_array_get(connections, i);
    if (!element) break;
    const char* text = json_string_value(element);
    const char* separator = text ? std::strchr(text, '>') : nullptr;
    VirtualPoint* point = nullptr;
    if (separator && VirtualDevice_GetPoint(device, text, &point) == 0) VirtualPoint_Connect(point, separator + 1);
  }
}

int CallCreate(VirtualDevice* device, json_t* data)
{
  VirtualModel* model = device->model;
  return model->create(model, model->owner, data, device);
}

// Set-up after allocation: 0; -2 the first file could not be written; -3 the model's create failed.
int Setup(VirtualDevice* device)
{
  const std::string path = DeviceFilePath(device);
  File_RecoverTmp(path.c_str(), JSON_IsObjectText);
  if (json_t* stored = LoadObject(path)) {
    for (const char* key : {"connections", "values"}) {
      json_t* member = json_object_get(stored, key);
      if (json_is_array(member) || json_is_object(member)) json_object_set(device->json, key, member);
    }
    if (json_t* bindings = json_object_get(stored, "bindings"); json_is_object(bindings)) {
      json_object_set(device->json, "bindings", bindings);
      SetBindingsReference(device, bindings);
    }
    json_decref(stored);
  } else if (const int saved = VirtualDevice_SaveFile(device, VirtualDevice_URGENCY_SETTINGS); saved != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "VirtualDevice_SaveFile failed with error code: %d", saved);
    return -2;
  }
  if (device->model->create) {
    if (const int created = CallCreate(device, json_object_get(device->json, "data")); created != 0) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "VirtualDevice_Initialize: create > _Model->create failed: %i", created);
      return -3;
    }
  }
  return 0;
}

}  // namespace

int VirtualDevice_InitializePtr(VirtualModel* model, json_t* json, VirtualDevice** out)
{
  auto* device = static_cast<VirtualDevice*>(WAllocator_CallocAligned(alignof(VirtualDevice), sizeof(VirtualDevice)));
  if (!device) return -1;
  device->model = model;
  device->json = json_incref(json);
  if (json_t* bindings = json_object_get(json, "bindings"); json_is_object(bindings))
    SetBindingsReference(device, bindings);
  LinkedList_Initialize(&device->points);
  device->pointsHashDirty = 1;
  uuid_tryParse(&device->id, JSON_getString(json, "id", "", nullptr));
  if (const int result = Setup(device); result != 0) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "VirtualDevice_InitializePtr failed with error code: %d", result);
    VirtualDevice_DisposePtr(&device);
    return -2;
  }
  *out = device;
  return 0;
}

void VirtualDevice_DisposePtr(VirtualDevice** device)
{
  if (!device || !*device) return;
  VirtualDevice* d = *device;
  while (auto* point = static_cast<VirtualPoint*>(LinkedList_RemoveFirst(&d->points)))
    VirtualPoint_DisposePtr(&point);
  LinkedList_Dispose(&d->points);
  WAllocator_Free(d->duePoints);
  WAllocator_Free(d->dueAt);
  json_decref(d->bindings);
  json_decref(d->json);
  WAllocator_Free(d);
  *device = nullptr;
}

int VirtualDevice_CreatePoint(VirtualDevice* device, json_t* pointJson, VirtualPoint** out)
{
  const json_t* nameMember = json_object_get(pointJson, "name");
  if (!nameMember) {
    json_decref(pointJson);
    return -1;
  }
  const char* storedValue = nullptr;
  json_t* storedSettings = nullptr;
  if (const char* name = json_string_value(nameMember)) {
    const json_t* entry = json_object_get(json_object_get(device->json, "values"), name);
    if (json_is_object(entry)) {
      storedValue = json_string_value(json_object_get(entry, "value"));
      if (json_t* settings = json_object_get(entry, "settings"); json_is_object(settings)) storedSettings = settings;
    } else if (json_is_string(entry)) {
      storedValue = json_string_value(entry);
      device->saveUrgency = std::max(device->saveUrgency, int(VirtualDevice_URGENCY_SETTINGS));
    } else if (entry) {
      VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "VirtualDevice_CreatePoint: Unexpected entry type for point %s", name);
    }
  }
  VirtualPoint* point = nullptr;
  if (VirtualPoint_InitializePtr(device, pointJson, storedValue, storedSettings, &point) != 0) return -2;
  if (!AddDue(device, point)) {
    VirtualPoint_DisposePtr(&point);
    return -2;
  }
  if (LinkedList_AddLast(&device->points, point) != 0) {
    RemoveDue(device, point);
    VirtualPoint_DisposePtr(&point);
    return -2;
  }
  ReattachConnections(device);
  VirtualManager_PointsChanged();
  if (out) *out = point;
  return 0;
}

int VirtualDevice_DestroyPoint(VirtualDevice* device, VirtualPoint** point)
{
  if (!point || !*point) return -1;
  LinkedList_Remove(&device->points, *point);
  RemoveDue(device, *point);
  VirtualPoint_DisposePtr(point);
  VirtualManager_PointsChanged();
  return 0;
}

int VirtualDevice_GetPoint(VirtualDevice* device, const char* name, VirtualPoint** out)
{
  const char* separator = std::strchr(name, '>');
  const size_t length = separator ? size_t(separator - name) : std::strlen(name);
  for (LinkedListNode* node = device->points.first; node; node = node->next) {
    auto* point = static_cast<VirtualPoint*>(node->item);
    if (std::strncmp(point->name, name, length) == 0 && point->name[length] == '\0') {
      if (out) *out = point;
      return 0;
    }
  }
  return 1;
}

int VirtualDevice_ConnectPoint(VirtualDevice* device, const char* pointName, const char* destination)
{
  VirtualPoint* point = nullptr;
  if (VirtualDevice_GetPoint(device, pointName, &point) != 0) return -1;
  return VirtualPoint_Connect(point, destination);
}

int VirtualDevice_DisconnectPoint(VirtualDevice* device, const char* pointName, const char* destination)
{
  VirtualPoint* point = nullptr;
  if (VirtualDevice_GetPoint(device, pointName, &point) != 0) return -1;
  return VirtualPoint_Disconnect(point, destination);
}

int VirtualDevice_SaveFile(VirtualDevice* device, int urgency)
{
  if (urgency < VirtualDevice_URGENCY_PRODUCED || urgency > VirtualDevice_URGENCY_SETTINGS) return -1;
  if (!device->json) return -2;
  RebuildStoredPoints(device);
  json_t* hidden = nullptr;
  if (device->model->dataNotStored) {
    hidden = json_incref(json_object_get(device->json, "data"));
    if (hidden) json_object_del(device->json, "data");
  }
  const int written = WriteJSON(DeviceFilePath(device), device->json, PrivateData(device));
  if (hidden) json_object_set_new(device->json, "data", hidden);
  if (written != 0) return -3;
  ForEachPoint(device, [](VirtualPoint* point) { point->saveUrgency = VirtualDevice_URGENCY_NONE; });
  device->saveUrgency = VirtualDevice_URGENCY_NONE;
  device->pointsUrgency = VirtualDevice_URGENCY_NONE;
  device->lastSave = SystemMonotonicMS(nullptr);
  return 0;
}

int VirtualDevice_SavePending(VirtualDevice* device)
{
  int highest = device->saveUrgency;
  ForEachPoint(device, [&](VirtualPoint* point) { highest = std::max(highest, point->saveUrgency); });
  return highest > VirtualDevice_URGENCY_NONE ? VirtualDevice_SaveFile(device, highest) : 1;
}

json_t* VirtualDevice_GetData(VirtualDevice* device)
{
  const std::string staged = StagedFilePath(device);
  File_RecoverTmp(staged.c_str(), JSON_IsObjectText);
  if (FileExists(staged)) {
    if (json_t* data = LoadObject(staged)) {
      if (PrivateData(device)) MaskSecret(data);
      json_object_set_new(data, "commited", json_false());
      return data;
    }
    VLOG(VLOG_LEVEL_WRN, kTag, "VirtualDevice_GetData: Failed to load save file for device %s, deleting save file",
         device->id.text);
    File_Remove(staged.c_str());
  }
  const json_t* data = json_object_get(device->json, "data");
  if (!data) return nullptr;
  json_t* copy = json_deep_copy(data);
  if (!json_is_object(copy)) {
    json_decref(copy);
    VLOG(VLOG_LEVEL_ERR, kTag, "VirtualDevice_GetData: Failed to copy data for device %s", device->id.text);
    return nullptr;
  }
  if (PrivateData(device)) MaskSecret(copy);
  json_object_set_new(copy, "commited", json_true());
  return copy;
}

int VirtualDevice_SetData(VirtualDevice* device, json_t* data)
{
  if (!data) return -1;
  return WriteJSON(StagedFilePath(device), data, PrivateData(device));
}

int VirtualDevice_CommitData(VirtualDevice* device)
{
  const std::string stagedPath = StagedFilePath(device);
  File_RecoverTmp(stagedPath.c_str(), JSON_IsObjectText);
  if (!FileExists(stagedPath)) return -1;
  json_t* staged = LoadObject(stagedPath);
  if (!staged) {
    VLOG(VLOG_LEVEL_ERR, kTag, "VirtualDevice_CommitData: Failed to load save file for device %s", device->id.text);
    File_Remove(stagedPath.c_str());
    return -2;
  }
  if (PrivateData(device)) UnmaskSecret(staged, json_object_get(device->json, "data"));
  VirtualModel* model = device->model;
  const char* id = device->id.text;
  if (model->destroy) {
    if (const int destroyed = model->destroy(model->owner, id); destroyed != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag,
           "VirtualDevice_CommitData: Model destroy function failed for device %s with error code: %d", id, destroyed);
      json_decref(staged);
      return -3;
    }
  }
  if (model->create) {
    if (const int created = CallCreate(device, staged); created != 0) {
      VLOG_LIMITED(VLOG_LEVEL_ERR, kTag,
                   "VirtualDevice_CommitData: Model create failed for device %s with error code: %d", id, created);
      if (json_t* current = json_object_get(device->json, "data")) {
        if (const int restored = CallCreate(device, current); restored != 0)
          VLOG_LIMITED(VLOG_LEVEL_ERR, kTag,
                       "VirtualDevice_CommitData: Restore create also failed for device %s with error code: %d", id,
                       restored);
      }
      json_decref(staged);
      return -4;
    }
  }
  json_t* old = json_incref(json_object_get(device->json, "data"));
  json_object_set_new(device->json, "data", staged);
  if (const int saved = VirtualDevice_SaveFile(device, VirtualDevice_URGENCY_SETTINGS); saved != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "VirtualDevice_CommitData: VirtualDevice_SaveFile failed with error code: %d", saved);
    if (old)
      json_object_set_new(device->json, "data", old);
    else
      json_object_del(device->json, "data");
    if (model->destroy) {
      if (const int destroyed = model->destroy(model->owner, id); destroyed != 0)
        VLOG(VLOG_LEVEL_ERR, kTag,
             "VirtualDevice_CommitData: Rollback destroy failed for device %s with error code: %d", id, destroyed);
    }
    if (json_t* restored = json_object_get(device->json, "data"); restored && model->create) {
      if (const int created = CallCreate(device, restored); created != 0)
        VLOG(VLOG_LEVEL_ERR, kTag, "VirtualDevice_CommitData: Rollback create failed for device %s with error code: %d",
             id, created);
    }
    return -5;
  }
  json_decref(old);
  File_Remove(stagedPath.c_str());
  return 0;
}

int VirtualDevice_SetBindings(VirtualDevice* device, json_t* bindings)
{
  SetBindingsReference(device, bindings);
  return VirtualDevice_SaveFile(device, VirtualDevice_URGENCY_SETTINGS);
}

json_t* VirtualDevice_GetBindings(VirtualDevice* device) { return device->bindings; }

int VirtualDevice_Delete(VirtualDevice* device)
{
  const std::string path = DeviceFilePath(device);
  if (const int removed = File_Remove(path.c_str()); removed != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "VirtualDevice_Delete: Failed to remove file %s with error code: %d", path.c_str(),
         removed);
    return -1;
  }
  return 0;
}

void VirtualDevice_InvalidateHash(VirtualDevice* device)
{
  if (device) device->pointsHashDirty = 1;
}

uint32_t VirtualDevice_GetHash(VirtualDevice* device)
{
  if (!device) return 0;
  if (!device->pointsHashDirty) return device->pointsHash;
  json_t* list = json_array();
  ForEachPoint(device, [&](VirtualPoint* point) {
    json_t* connections = json_array();
    for (int i = 0; i < point->slotsUsed; ++i)
      if (const char* destination = VirtualPoint_Slots(point)[i].destination)
        json_array_append_new(connections, json_string(destination));
    json_t* entry = json_object();
    json_object_set_new(entry, "name", json_string(point->name ? point->name : ""));
    json_object_set_new(entry, "direction", json_integer(point->direction));
    json_object_set_new(entry, "type", json_integer(point->value.type));
    json_object_set_new(entry, "unit", json_string(point->unit ? point->unit : ""));
    json_object_set_new(entry, "description", json_string(point->description ? point->description : ""));
    json_object_set_new(entry, "mcp", json_boolean(point->mcp));
    json_object_set_new(entry, "isPulse", json_boolean(point->isPulse));
    json_object_set_new(entry, "settings", point->settings ? json_deep_copy(point->settings) : json_object());
    json_object_set_new(entry, "connections", connections);
    json_array_append_new(list, entry);
  });
  const DumpedText dumped{json_dumps(list, JSON_COMPACT | JSON_SORT_KEYS)};
  json_decref(list);
  device->pointsHash =
      dumped.text ? crc32(0, reinterpret_cast<const uint8_t*>(dumped.text), std::strlen(dumped.text)) : 0;
  device->pointsHashDirty = 0;
  return device->pointsHash;
}

uint64_t VirtualDevice_Work(VirtualDevice* device, uint64_t now)
{
  if (device->lastSave == 0) device->lastSave = now;
  Rebase(device, now);
  const Due reached = DueTime(device->dueBase, now);
  const auto nextDue = [&](int from) {
    while (from < device->dueCount && device->dueAt[from] > reached)
      ++from;
    return from;
  };
  // By index: a point's work may wake a later point of this device, so the list is read
  // again after each.
  for (int i = nextDue(0); i < device->dueCount; i = nextDue(i + 1)) {
    VirtualPoint* point = device->duePoints[i];
    VirtualPoint_Work(point, now);
    // The point stays where it was unless its work removed an earlier one.
    int slot = i;
    if (i >= device->dueCount || device->duePoints[i] != point) slot = InDueList(device, point) ? point->dueSlot : -1;
    if (slot >= 0) device->dueAt[slot] = DueTime(device->dueBase, VirtualPoint_NextWork(point));
  }
  const auto saveDue = [&](int urgency) {
    return urgency >= VirtualDevice_URGENCY_WRITTEN ||
           (urgency > VirtualDevice_URGENCY_NONE && now >= device->lastSave + VirtualDevice_SAVE_PERIOD_MS);
  };
  // pointsUrgency only bounds the points' urgencies: they are read when the bound calls for a save.
  if (saveDue(std::max(device->saveUrgency, device->pointsUrgency))) {
    int points = VirtualDevice_URGENCY_NONE;
    ForEachPoint(device, [&](VirtualPoint* point) { points = std::max(points, point->saveUrgency); });
    device->pointsUrgency = points;
    const int highest = std::max(device->saveUrgency, points);
    if (saveDue(highest)) VirtualDevice_SaveFile(device, highest);
  }
  // A later pass over the list: a point's work may also have woken an earlier point.
  Due earliest = kNever;
  for (int i = 0; i < device->dueCount; ++i)
    earliest = std::min(earliest, device->dueAt[i]);
  uint64_t next = MonotonicOf(device, earliest);
  const int pending = std::max(device->saveUrgency, device->pointsUrgency);
  if (pending >= VirtualDevice_URGENCY_WRITTEN) return 0;
  if (pending > VirtualDevice_URGENCY_NONE) next = std::min(next, device->lastSave + VirtualDevice_SAVE_PERIOD_MS);
  return next;
}

void VirtualDevice_PrefetchDue(const VirtualDevice* device, uint64_t now, int step)
{
  const Due reached = DueTime(device->dueBase, now);
  for (int i = 0; i < device->dueCount; ++i) {
    if (device->dueAt[i] > reached) continue;
    const VirtualPoint* point = device->duePoints[i];
    if (step == 0) {
      __builtin_prefetch(point);
    } else if (point->connected) {
      // An input with connections pulls: its pending value is compared with what comes.
      if (point->direction == VirtualPoint_INPUT) __builtin_prefetch(&point->pending);
      if (point->slotsCapacity > 1) {
        __builtin_prefetch(point->slots);
        continue;
      }
      // A pull reads the source's first line, a push the destination's and its pending value.
      // A stale route is only a wasted fetch: a prefetch never faults.
      if (const VirtualPoint* route = point->firstSlot.route) {
        __builtin_prefetch(route);
        if (point->direction != VirtualPoint_INPUT) __builtin_prefetch(&route->pending);
      }
    }
  }
}

void VirtualDevice_PrefetchList(const VirtualDevice* device)
{
  const auto prefetch = [](const void* array, size_t length) {
    for (size_t at = 0; at < length; at += 64)
      __builtin_prefetch(static_cast<const char*>(array) + at);
  };
  prefetch(device->dueAt, sizeof(Due) * size_t(device->dueCount));
  prefetch(device->duePoints, sizeof(VirtualPoint*) * size_t(device->dueCount));
}

void VirtualDevice_WakePoint(VirtualPoint* point)
{
  VirtualDevice* device = point->device;
  if (InDueList(device, point)) {
    device->dueAt[point->dueSlot] = 0;
    VirtualManager_WakeDevice(device);
  }
}

void VirtualDevice_WakePoints(VirtualDevice* device)
{
  if (!device) return;
  for (int i = 0; i < device->dueCount; ++i)
    device->dueAt[i] = 0;
  VirtualManager_WakeDevice(device);
}

int VirtualDevice_TransmitPoint(VirtualPoint* source, const char* destination, const ComValue* value)
{
  return VirtualManager_TransmitPoint(source, destination, value);
}

int VirtualDevice_ReceivePoint(const char* source, ComValue* value, VirtualPoint* reader)
{
  return VirtualManager_ReceivePoint(source, value, reader);
}

int VirtualDevice_PointUpdate(VirtualPoint* point, const ComValue* value)
{
  return VirtualManager_PointUpdate(point, value);
}
