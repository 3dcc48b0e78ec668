#include "Libs/VirtualDevice/VirtualManager.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/ProcessStore.h"
#include "Libs/VirtualDevice/RemotePoints.h"
#include "Libs/VirtualDevice/TurnQueue.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wString.h"
#include "core/VornCore.h"

VirtualManager* g_VirtualManager = nullptr;

// Keys view the devices' own uuid texts. The turns follow the device list with the time
// each device next has work, so that a pass finds the devices due without reading the others.
struct VirtualManager_Index {
  std::unordered_map<std::string_view, VirtualDevice*> byId;
  TurnQueue<VirtualDevice, &VirtualDevice::turn> turns;
};

namespace {

constexpr const char* kTag = "VirtualManager";

// Owns a text from json_dumps.
struct DumpedText {
  char* text;
  ~DumpedText() { free(text); }
};

ComValue ValueOf(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_Parse(text, &value);
  return value;
}

// The slot holding exactly that destination text (by address), or none.
VirtualPoint_Slot* SlotOf(VirtualPoint* point, const char* destination)
{
  if (!point) return nullptr;
  VirtualPoint_Slot* slots = VirtualPoint_Slots(point);
  for (int i = 0; i < point->slotsUsed; ++i)
    if (slots[i].destination == destination) return &slots[i];
  return nullptr;
}

// The local point the slot resolved to, while no device or point has come or gone since.
VirtualPoint* CachedRoute(const VirtualPoint_Slot* slot)
{
  if (!slot || !g_VirtualManager || slot->generation != g_VirtualManager->generation) return nullptr;
  return slot->route;
}

void RememberRoute(VirtualPoint_Slot* slot, VirtualPoint* target)
{
  if (!slot || !g_VirtualManager) return;
  slot->route = target;
  slot->generation = g_VirtualManager->generation;
}

template <typename Fn>
void ForEachDevice(Fn&& fn)
{
  for (LinkedListNode* node = g_VirtualManager->devices.first; node; node = node->next)
    fn(static_cast<VirtualDevice*>(node->item));
}

template <typename Fn>
void ForEachModel(Fn&& fn)
{
  for (LinkedListNode* node = g_VirtualManager->models.first; node; node = node->next)
    fn(static_cast<VirtualModel*>(node->item));
}

void FreeModel(VirtualModel* model)
{
  WAllocator_Free(model->kind);
  WAllocator_Free(model->typeName);
  WAllocator_Free(model->description);
  WAllocator_Free(model);
}

// Loads virtual/<uuid>.<type name>: 0; -1 unreadable; -4 no create slot; -5 no "data";
// -2 the device could not be created.
int LoadDevice(VirtualModel* model, const uuid& id)
{
  const std::string path = std::string(g_VirtualManager->folder) + "/" + id.text + "." + model->typeName;
  json_error_t error;
  json_t* json = json_load_file(Platform_Path(Folder_GetFullPath(path.c_str())).c_str(), 0, &error);
  if (!json_is_object(json)) {
    json_decref(json);
    VLOG(VLOG_LEVEL_WRN, kTag, "Failed to load virtual device data from file: %s", path.c_str());
    return -1;
  }
  int result = 0;
  if (!model->create) {
    result = -4;
  } else if (!json_object_get(json, "data")) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Data object missing in device file: %s", path.c_str());
    result = -5;
  } else if (const int created = VirtualManager_CreateDevice(model->typeName, json, nullptr); created < 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "VirtualManager_LoadDevice: VirtualManager_CreateDevice(%s) failed with error code: %d",
         path.c_str(), created);
    result = -2;
  }
  json_decref(json);
  return result;
}

// The one-shot timer of a registration: every stored device of the model.
void LoadDevices(void* identity, uint64_t, uint64_t, uint64_t)
{
  auto* model = static_cast<VirtualModel*>(identity);
  if (!g_VirtualManager || model->dataNotStored || !model->create) return;
  // A first save cut after its scratch copy was complete leaves only "<uuid>.<type>.tmp".
  Folder_RecoverScratchFiles(g_VirtualManager->folder, (std::string(".") + model->typeName).c_str(), JSON_IsObjectText);
  FolderIterator it;
  if (Folder_Open(&it, g_VirtualManager->folder) != 0) return;
  for (; Folder_HasNext(&it); Folder_Next(&it)) {
    FolderItem item;
    if (Folder_ReadItem(&it, &item) != 0 || item.isDirectory) continue;
    const std::string_view name = item.name;
    const size_t dot = name.rfind('.');
    uuid id;
    if (name.size() < size_t(VirtualManager_MIN_FILE_NAME) || dot == std::string_view::npos ||
        name.substr(dot + 1) != model->typeName || !uuid_tryParse(&id, item.name))
      continue;
    if (const int result = LoadDevice(model, id); result != 0)
      VLOG(VLOG_LEVEL_WRN, kTag, "VirtualManager_LoadDevices(%s): %i", item.fullPath, result);
  }
  Folder_Close(&it);
}

// The one-shot timer of the manager's start: a stored device whose model nobody registered
// (a service left disabled, the lab model without "rp-dev") would stay unloaded without a word.
void ReportUnregistered(void*, uint64_t, uint64_t, uint64_t)
{
  if (!g_VirtualManager) return;
  FolderIterator it;
  if (Folder_Open(&it, g_VirtualManager->folder) != 0) return;
  constexpr size_t kUuidText = 36;
  for (; Folder_HasNext(&it); Folder_Next(&it)) {
    FolderItem item;
    if (Folder_ReadItem(&it, &item) != 0 || item.isDirectory) continue;
    const std::string_view name = item.name;
    uuid id;
    // "<uuid>.<type>" only: staged "<uuid>.save" and scratch "<uuid>.<type>.tmp" files are no devices.
    if (name.size() <= kUuidText + 1 || name.find('.') != kUuidText || name.rfind('.') != kUuidText ||
        name.substr(kUuidText + 1) == "save" || !uuid_tryParse(&id, item.name))
      continue;
    const std::string type(name.substr(kUuidText + 1));
    if (!VirtualManager_GetModel(type.c_str()))
      VLOG(VLOG_LEVEL_WRN, kTag, "VirtualManager: stored device %s is not loaded: no model \"%s\" is registered",
           item.fullPath, type.c_str());
  }
  Folder_Close(&it);
}

// The device session leaves its device; the core session loses the manager's callbacks and
// is unspawned from the session it was spawned on (none when that one is gone already).
void ReleaseSessions(wComSession* deviceSession, wComSession* coreSession, VirtualManager* manager = nullptr)
{
  if (coreSession) {
    if (manager) wComSession_RemoveCallbacks(coreSession, manager);
    if (coreSession->parent) wComSession_Unspawn(coreSession->parent, coreSession);
  }
  if (deviceSession && deviceSession->device) wComDevice_DestroySession(deviceSession->device, deviceSession);
}

// Frees what a manager holds; the global is cleared.
void Teardown(VirtualManager* manager)
{
  g_VirtualManager = manager;
  RemotePoints_Dispose();
  // Values that wait for the save period (a set from the app, a received value) are written
  // now: the program's own end must not lose them.
  if (manager->index) {
    manager->index->byId.clear();
    TurnQueue_Clear(manager->index->turns);
  }
  while (auto* device = static_cast<VirtualDevice*>(LinkedList_RemoveFirst(&manager->devices))) {
    if (const int saved = VirtualDevice_SavePending(device); saved < 0)
      VLOG(VLOG_LEVEL_WRN, kTag, "VirtualManager_Dispose: saving device %s failed: %i", device->id.text, saved);
    VirtualDevice_DisposePtr(&device);
  }
  while (auto* model = static_cast<VirtualModel*>(LinkedList_GetFirst(&manager->models)))
    VirtualManager_UnregisterModel(model);
  Scheduler_Remove(manager);
  if (manager->task) StateMachineWorker_DeleteTask(manager->task);
  ReleaseSessions(manager->deviceSession, manager->coreSession, manager);
  WAllocator_Free(manager->folder);
  LinkedList_Dispose(&manager->devices);
  LinkedList_Dispose(&manager->models);
  delete manager->index;
  WAllocator_Free(manager);
  g_VirtualManager = nullptr;
}

// The start after allocation, on the manager's sessions: 0 or a start result.
int Start(VirtualManager* manager)
{
  if (RemotePoints_Initialize(manager->deviceSession) != 0) return -1;
  manager->coreSession->user = manager;
  manager->coreSession->jsonHandler = VirtualManager_JSON_Received;
  manager->coreSession->binaryHandler = nullptr;
  manager->coreSession->nextMessage = nullptr;

  manager->folder = strdup_(VirtualManager_FOLDER);
  if (!manager->folder) return -3;
  if (Folder_Create(manager->folder) < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to create folder: %s", manager->folder);
    return -4;
  }
  ProcessStore_Initialize();

  if (!VirtualManager_RegisterModel(manager, "process", "process", "Process controller")) return -1;
  if (!Scheduler_New(manager, ReportUnregistered, VirtualManager_UNREGISTERED_CHECK_MS, 0)) return -1;
  manager->task = StateMachineWorker_CreateTask(manager, VirtualManager_Work, "VirtualManager", "");
  return manager->task ? 0 : -1;
}

void AppendHashEntry(json_t* list, VirtualDevice* device)
{
  const char* type = JSON_getString(device->json, "type", "device", nullptr);
  json_t* entry = json_object();
  json_object_set_new(entry, "id", json_string(device->id.text));
  json_object_set_new(entry, "type", json_string(type));
  json_object_set_new(entry, "model", json_string(device->model->typeName));
  json_object_set_new(entry, "name", json_string(JSON_getString(device->json, "name", "", nullptr)));
  json_array_append_new(list, entry);
}

}  // namespace

int VirtualManager_Initialize()
{
  if (g_VirtualManager) return 1;
  if (!g_CloudNetwork || !g_CloudNetwork->device) return -1;
  const ComValue name = ValueOf(VirtualManager_DEVICE_SESSION_NAME);
  const ComValue channel = ValueOf(VirtualManager_DEVICE_SESSION_CHANNEL);
  wComSession* deviceSession = nullptr;
  if (wComDevice_CreateSession(g_CloudNetwork->device, VirtualManager_DEVICE_SESSION_TYPE, &name, &channel, nullptr,
                               &deviceSession) != 0)
    return -1;
  const ComValue identity = ValueOf(VirtualManager_CORE_SESSION_IDENTITY);
  wComSession* coreSession = nullptr;
  if (VornCore_SpawnSession(&identity, VirtualManager_CORE_SESSION_TYPE, &coreSession) != 0) {
    ReleaseSessions(deviceSession, nullptr);
    return -2;
  }
  return VirtualManager_InitializeOn(deviceSession, coreSession);
}

int VirtualManager_InitializeOn(wComSession* deviceSession, wComSession* coreSession)
{
  if (g_VirtualManager) return 1;
  if (!deviceSession || !coreSession) {
    ReleaseSessions(deviceSession, coreSession);
    return deviceSession ? -2 : -1;
  }
  auto* manager = static_cast<VirtualManager*>(WAllocator_Calloc(sizeof(VirtualManager)));
  if (!manager) {
    ReleaseSessions(deviceSession, coreSession);
    return -1;
  }
  LinkedList_Initialize(&manager->models);
  LinkedList_Initialize(&manager->devices);
  manager->devicesHashDirty = 1;
  manager->generation = 1;
  manager->index = new (std::nothrow) VirtualManager_Index;
  if (!manager->index) {
    WAllocator_Free(manager);
    ReleaseSessions(deviceSession, coreSession);
    return -1;
  }
  manager->deviceSession = deviceSession;
  manager->coreSession = coreSession;
  g_VirtualManager = manager;
  if (const int result = Start(manager); result != 0) {
    Teardown(manager);
    return result;
  }
  return 0;
}

void VirtualManager_Dispose()
{
  if (g_VirtualManager) Teardown(g_VirtualManager);
}

namespace {

// Suspends the task until its pass next has work: the earliest device turn, the user
// interface's time-out, the update queue's next send or drop, the exchange's next work.
void SleepUntilDue(VirtualManager* manager, uint64_t now)
{
  if (!manager->task) return;
  uint64_t due = std::min(RemotePoints_NextDue(now), TurnQueue_NextDue(manager->index->turns));
  if (manager->heartbeatTime) due = std::min(due, manager->heartbeatTime + VirtualManager_HEARTBEAT_TIMEOUT_MS + 1);
  if (manager->updateCount > 0) {
    due = std::min(due, manager->lastAuthorizedRequest + VirtualManager_UPDATE_ACTIVE_MS + 1);
    // A full window waits for an answer, whose callback resumes the task.
    if (manager->unansweredSends < VirtualManager_MAX_UNANSWERED_SENDS)
      due = std::min(due, manager->lastSend + VirtualManager_SEND_SPACING_MS);
  }
  StateMachineWorker_TellNextWork(manager->task, due);
}

}  // namespace

void VirtualManager_Work(StateMachineTask*, uint64_t now)
{
  VirtualManager* manager = g_VirtualManager;
  if (!manager) return;
  if (manager->heartbeatTime && now > manager->heartbeatTime + VirtualManager_HEARTBEAT_TIMEOUT_MS) {
    VLOG(VLOG_LEVEL_WRN, kTag, "VirtualManager_Work: Heartbeat timeout");
    manager->heartbeatTime = 0;
  }
  // The user interface's pacing changes every point's next work.
  if (const uint8_t attached = manager->heartbeatTime != 0; attached != manager->workAttached) {
    manager->workAttached = attached;
    ForEachDevice(VirtualDevice_WakePoints);
  }
  // While one device works, the records of the next due devices are fetched a step at a
  // time (the next one's last step: the record, the list, the points' first lines, the
  // points their slots reach), so that the misses of many points overlap.
  auto& turns = manager->index->turns;
  uint64_t next = 0;
  TurnQueue_Round(
      turns, now,
      [&](VirtualDevice* device) {
        VirtualDevice* ahead[4];
        const int count = TurnQueue_Ahead(turns, ahead, 4);
        for (int i = 0; i < count && i < 2; ++i)
          VirtualDevice_PrefetchDue(ahead[i], now, 1 - i);
        if (count > 2) VirtualDevice_PrefetchList(ahead[2]);
        if (count > 3) __builtin_prefetch(ahead[3]);
        next = VirtualDevice_Work(device, now);
      },
      [&](VirtualDevice*) { return next; });
  VirtualManager_PumpUpdates();
  RemotePoints_Work(now);
  SleepUntilDue(manager, now);
}

void VirtualManager_WakeDevice(VirtualDevice* device)
{
  if (g_VirtualManager && device && TurnQueue_Wake(g_VirtualManager->index->turns, device)) VirtualManager_Resume();
}

void VirtualManager_Resume()
{
  if (g_VirtualManager) StateMachineWorker_ResumeTask(g_VirtualManager->task);
}

VirtualModel* VirtualManager_RegisterModel(void* owner, const char* kind, const char* typeName, const char* description)
{
  if (!g_VirtualManager) return nullptr;
  auto* model = static_cast<VirtualModel*>(WAllocator_Calloc(sizeof(VirtualModel)));
  if (!model) return nullptr;
  model->owner = owner;
  model->kind = strdup_(kind ? kind : "");
  model->typeName = strdup_(typeName ? typeName : "");
  model->description = strdup_(description ? description : "");
  if (!model->kind || !model->typeName || !model->description ||
      LinkedList_AddLast(&g_VirtualManager->models, model) != 0) {
    FreeModel(model);
    return nullptr;
  }
  if (!Scheduler_New(model, LoadDevices, VirtualManager_LOAD_DELAY_MS, 0)) {
    LinkedList_Remove(&g_VirtualManager->models, model);
    FreeModel(model);
    return nullptr;
  }
  return model;
}

void VirtualManager_UnregisterModel(VirtualModel* model)
{
  if (!model) return;
  Scheduler_Remove(model);
  if (g_VirtualManager) LinkedList_Remove(&g_VirtualManager->models, model);
  FreeModel(model);
}

VirtualModel* VirtualManager_GetModel(const char* typeName)
{
  if (!g_VirtualManager || !typeName) return nullptr;
  for (LinkedListNode* node = g_VirtualManager->models.first; node; node = node->next) {
    auto* model = static_cast<VirtualModel*>(node->item);
    if (std::strcmp(model->typeName, typeName) == 0) return model;
  }
  return nullptr;
}

int VirtualManager_CreateDevice(const char* typeName, json_t* json, VirtualDevice** out)
{
  VirtualModel* model = VirtualManager_GetModel(typeName);
  if (!model) return VirtualManager_UNKNOWN_MODEL;
  if (!json_is_object(json)) return VirtualManager_NO_ID_OR_NAME;
  json_object_set_new(json, "type", json_string(model->kind));

  VirtualDevice* found = nullptr;
  uuid id;
  if (const char* given = JSON_getString(json, "id", "", nullptr); uuid_tryParse(&id, given)) {
    // The canonical text names the device in its file and its summaries (not one in upper
    // case or with trailing text).
    if (std::strcmp(given, id.text) != 0) json_object_set_new(json, "id", json_string(id.text));
    VirtualManager_GetDeviceByID(id.text, &found);
  } else {
    uuid_Generate(&id);
    json_object_set_new(json, "id", json_string(id.text));
    const char* name = JSON_getString(json, "name", "", nullptr);
    if (!*name) return VirtualManager_NO_ID_OR_NAME;
    VirtualManager_GetDeviceByName(name, &found);
  }
  if (found) {
    if (out) *out = found;
    return VirtualManager_EXISTS;
  }

  VirtualDevice* device = nullptr;
  if (VirtualDevice_InitializePtr(model, json, &device) != 0) return VirtualManager_SETUP_FAILED;
  if (LinkedList_AddLast(&g_VirtualManager->devices, device) != 0) {
    VirtualDevice_DisposePtr(&device);
    return VirtualManager_SETUP_FAILED;
  }
  VirtualManager_Index* index = g_VirtualManager->index;
  bool added = false;
  try {
    added = TurnQueue_Add(index->turns, device);
    if (added) index->byId.emplace(device->id.text, device);
  } catch (const std::bad_alloc&) {
    TurnQueue_Remove(index->turns, device);
    added = false;
  }
  if (!added) {
    LinkedList_Remove(&g_VirtualManager->devices, device);
    VirtualDevice_DisposePtr(&device);
    return VirtualManager_SETUP_FAILED;
  }
  VirtualManager_Resume();
  VirtualManager_PointsChanged();
  VirtualManager_InvalidateHash();
  if (out) *out = device;
  return VirtualManager_CREATED;
}

int VirtualManager_DestroyDevice(VirtualDevice** device, int deleteFile)
{
  if (!device || !*device) return -1;
  if (deleteFile) {
    if (const int deleted = VirtualDevice_Delete(*device); deleted != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "VirtualManager_DestroyDevice: VirtualDevice_Delete failed with error code: %d",
           deleted);
      return -2;
    }
  }
  if (g_VirtualManager) {
    LinkedList_Remove(&g_VirtualManager->devices, *device);
    VirtualManager_Index* index = g_VirtualManager->index;
    if (auto found = index->byId.find((*device)->id.text); found != index->byId.end() && found->second == *device)
      index->byId.erase(found);
    TurnQueue_Remove(index->turns, *device);
  }
  VirtualDevice_DisposePtr(device);
  VirtualManager_PointsChanged();
  VirtualManager_InvalidateHash();
  return 0;
}

int VirtualManager_GetDeviceByID(const char* uuidText, VirtualDevice** out)
{
  if (!g_VirtualManager || !uuidText) return 1;
  const auto found = g_VirtualManager->index->byId.find(uuidText);
  if (found == g_VirtualManager->index->byId.end()) return 1;
  if (out) *out = found->second;
  return 0;
}

int VirtualManager_GetDeviceByName(const char* name, VirtualDevice** out)
{
  if (!g_VirtualManager || !name) return 1;
  for (LinkedListNode* node = g_VirtualManager->devices.first; node; node = node->next) {
    auto* device = static_cast<VirtualDevice*>(node->item);
    if (std::strcmp(JSON_getString(device->json, "name", "", nullptr), name) == 0) {
      if (out) *out = device;
      return 0;
    }
  }
  return 1;
}

int VirtualManager_ParseDestination(const char* caller, const char* destination, uuid* device, const char** pointName)
{
  if (!destination) return VirtualManager_DESTINATION_NONE;
  const char* stop = std::strchr(destination, '.');
  if (!stop) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag,
                 "%s: VirtualManager_ParseDestination: Failed to parse destination, missing point name: \"%s\"", caller,
                 destination);
    return VirtualManager_DESTINATION_NO_POINT;
  }
  uuid parsed;
  if (!uuid_tryParse(&parsed, destination)) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag,
                 "%s: VirtualManager_ParseDestination: Failed to parse device ID from destination: \"%s\"", caller,
                 destination);
    return VirtualManager_DESTINATION_NO_UUID;
  }
  if (device) *device = parsed;
  if (pointName) *pointName = stop + 1;
  return VirtualManager_DESTINATION_OK;
}

int VirtualManager_GetPoint(const char* destination, VirtualPoint** out)
{
  uuid id;
  const char* pointName = nullptr;
  if (const int parsed = VirtualManager_ParseDestination("VirtualManager_GetPoint", destination, &id, &pointName);
      parsed != 0) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag,
                 "VirtualManager_GetPoint: VirtualManager_ParseDestination failed with error code: %d", parsed);
    return -1;
  }
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(id.text, &device) != 0) return -3;
  if (const int found = VirtualDevice_GetPoint(device, pointName, out); found != 0) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "VirtualManager_GetPoint(%s): VirtualDevice_GetPoint failed with error code %i",
                 destination, found);
    return -2;
  }
  return 0;
}

void VirtualManager_PointsChanged()
{
  if (!g_VirtualManager) return;
  if (++g_VirtualManager->generation == 0) g_VirtualManager->generation = 1;
}

int VirtualManager_TransmitPoint(VirtualPoint* source, const char* destination, const ComValue* value)
{
  if (!destination) return 0;
  VirtualPoint_Slot* slot = SlotOf(source, destination);
  VirtualPoint* target = CachedRoute(slot);
  if (!target) {
    uuid id;
    const char* pointName = nullptr;
    if (VirtualManager_ParseDestination("VirtualManager_TransmitPoint", destination, &id, &pointName) != 0) return -2;
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(id.text, &device) != 0) {
      VirtualManager_Resume();  // the exchange sends what its queue keeps
      return RemotePoints_Send(destination, value) == RemotePoints_SEND_QUEUED ? 0 : -5;
    }
    if (VirtualDevice_GetPoint(device, pointName, &target) != 0) return -4;
    RememberRoute(slot, target);
  }
  return VirtualPoint_ReceivedValue(target, value) < 0 ? -3 : 0;
}

int VirtualManager_ReceivePoint(const char* source, ComValue* value, VirtualPoint* reader)
{
  if (!value) return -1;
  VirtualPoint_Slot* slot = SlotOf(reader, source);
  VirtualPoint* point = CachedRoute(slot);
  if (!point) {
    uuid id;
    const char* pointName = nullptr;
    if (VirtualManager_ParseDestination("VirtualManager_ReceivePoint", source, &id, &pointName) != 0) return -2;
    VirtualDevice* device = nullptr;
    if (VirtualManager_GetDeviceByID(id.text, &device) != 0) {
      VirtualManager_Resume();  // the exchange pulls the source
      return RemotePoints_GetCached(source, value);
    }
    if (VirtualDevice_GetPoint(device, pointName, &point) != 0) return -2;
    RememberRoute(slot, point);
  }
  VirtualPoint_CopyValue(value, &point->value);
  return 0;
}

void VirtualManager_InvalidateHash()
{
  if (!g_VirtualManager) return;
  g_VirtualManager->devicesHashDirty = 1;
  RemotePoints_NotifyLocalChange();
  VirtualManager_Resume();
}

uint32_t VirtualManager_GetHash()
{
  VirtualManager* manager = g_VirtualManager;
  if (!manager) return 0;
  if (!manager->devicesHashDirty) return manager->devicesHash;
  json_t* list = json_array();
  ForEachDevice([&](VirtualDevice* device) { AppendHashEntry(list, device); });
  const DumpedText dumped{json_dumps(list, JSON_COMPACT | JSON_SORT_KEYS)};
  json_decref(list);
  manager->devicesHash =
      dumped.text ? crc32(0, reinterpret_cast<const uint8_t*>(dumped.text), std::strlen(dumped.text)) : 0;
  manager->devicesHashDirty = 0;
  return manager->devicesHash;
}

uint32_t VirtualManager_GetCombinedPointsHash()
{
  uint32_t crc = 0;
  if (!g_VirtualManager) return crc;
  ForEachDevice([&](VirtualDevice* device) {
    char text[9];
    const int length = std::snprintf(text, sizeof text, "%x", VirtualDevice_GetHash(device));
    crc = crc32(crc, reinterpret_cast<const uint8_t*>(text), size_t(length));
  });
  return crc;
}

json_t* VirtualManager_Scan(json_t* request)
{
  json_t* devices = json_array();
  bool done = true;
  if (g_VirtualManager) {
    ForEachModel([&](VirtualModel* model) {
      if (!model->scan) return;
      uint8_t modelDone = 1;
      model->scan(model->owner, request, devices, &modelDone);
      if (!modelDone) done = false;
    });
  }
  json_t* answer = json_object();
  json_object_set_new(answer, "done", json_boolean(done));
  json_object_set_new(answer, "devices", devices);
  return answer;
}
