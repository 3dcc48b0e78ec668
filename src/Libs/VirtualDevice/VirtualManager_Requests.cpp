// The point bus's request dispatcher on its core session and the user-interface update
// queue that pushes changed point values back on the same session.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Gate.h"
#include "Libs/Services/Services.h"
#include "Libs/DateTimeMS.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/ProcessStore.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/wCom/wComSession.h"

namespace {

constexpr const char* kTag = "VirtualManager";

// Requests come from outside at any rate: each site is paced by the log's limiter.
#define REQUEST_WARN(...) VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "VirtualManager_JSON_Received: " __VA_ARGS__)

std::string Hex(uint32_t hash)
{
  char text[9];
  std::snprintf(text, sizeof text, "%x", hash);
  return text;
}

// A member that is a text, or none.
const char* TextOf(const json_t* request, const char* key) { return json_string_value(json_object_get(request, key)); }

template <typename Fn>
void ForEachDevice(Fn&& fn)
{
  for (LinkedListNode* node = g_VirtualManager->devices.first; node; node = node->next)
    fn(static_cast<VirtualDevice*>(node->item));
}

template <typename Fn>
void ForEachPoint(VirtualDevice* device, Fn&& fn)
{
  for (LinkedListNode* node = device->points.first; node; node = node->next)
    fn(static_cast<VirtualPoint*>(node->item));
}

const char* DeviceType(const VirtualDevice* device) { return JSON_getString(device->json, "type", "device", nullptr); }
const char* DeviceName(const VirtualDevice* device)
{
  return JSON_getString(device->json, "name", "No name!", nullptr);
}

json_t* DeviceSummary(VirtualDevice* device)
{
  json_t* points = json_array();
  ForEachPoint(device, [&](VirtualPoint* point) { json_array_append_new(points, VirtualPoint_GetData(point)); });
  return json_pack("{s:s, s:s, s:s, s:s, s:o}", "id", device->id.text, "type", DeviceType(device), "model",
                   JSON_getString(device->json, "model", "", nullptr), "name", DeviceName(device), "points", points);
}

json_t* ModelEntry(const VirtualModel* model)
{
  return json_pack("{s:s, s:s, s:s}", "type", model->kind, "model", model->typeName, "name", model->description);
}

int List(json_t** reply)
{
  json_t* devices = json_array();
  ForEachDevice([&](VirtualDevice* device) {
    json_array_append_new(
        devices, json_pack("{s:s, s:s, s:s, s:s, s:s}", "id", device->id.text, "type", DeviceType(device), "model",
                           device->model->typeName, "name", DeviceName(device), "pointHash",
                           Hex(VirtualDevice_GetHash(device)).c_str()));
  });
  *reply = json_pack("{s:s, s:s, s:o}", "hash", Hex(VirtualManager_GetHash()).c_str(), "pointsHash",
                     Hex(VirtualManager_GetCombinedPointsHash()).c_str(), "devices", devices);
  return 0;
}

int Heartbeat(json_t* request, json_t** reply, uint64_t now)
{
  g_VirtualManager->heartbeatTime = now;
  const std::string hash = Hex(VirtualManager_GetHash());
  const std::string pointsHash = Hex(VirtualManager_GetCombinedPointsHash());
  const char* givenHash = TextOf(request, "hash");
  const char* givenPoints = TextOf(request, "pointsHash");
  const bool match = givenHash && givenPoints && hash == givenHash && pointsHash == givenPoints;
  *reply = json_pack("{s:i, s:s, s:s, s:s, s:b}", "version", 1, "status", "alive", "hash", hash.c_str(), "pointsHash",
                     pointsHash.c_str(), "match", match);
  return 0;
}

int Points(json_t* request, json_t** reply)
{
  const char* cmd = TextOf(request, "cmd");
  if (!cmd) {
    REQUEST_WARN("points > cmd missing");
    *reply = json_object();
    return -1;
  }
  json_t* list = json_array();
  if (std::strcmp(cmd, "get") == 0)
    ForEachDevice([&](VirtualDevice* device) {
      ForEachPoint(device, [&](VirtualPoint* point) {
        json_array_append_new(list, json_pack("{s:s, s:s}", "id", device->id.text, "name", point->name));
      });
    });
  *reply = list;
  return 0;
}

int Failure(int code, const char* text, json_t** reply)
{
  *reply = json_string(text);
  return code;
}

// A user's request must not make, change or remove what only the model's engine makes.
int EngineOnly(const char* method, const VirtualModel* model, json_t** reply)
{
  REQUEST_WARN("%s > devices of model %s are made by its engine only", method, model->typeName);
  return Failure(-1, VirtualManager_ENGINE_ONLY_TEXT, reply);
}

json_t* ValueAndSettings(VirtualPoint* point)
{
  return json_pack("{s:s, s:o}", "value", ComValue_ToString(&point->pending), "settings",
                   json_deep_copy(point->settings ? point->settings : json_object()));
}

int PointWrite(VirtualPoint* point, json_t* request, json_t** reply)
{
  const json_t* given = json_object_get(request, "value");
  if (!given) {
    REQUEST_WARN("point > write > value missing");
    return Failure(-1, "Value missing!", reply);
  }
  ComValue value;
  ComValue_Clear(&value);
  if (const int parsed = ComValue_Parse(json_string_value(given), &value); parsed < 0) {
    REQUEST_WARN("point > write > ComValue_Parse failed: %d", parsed);
    return Failure(-1, "Invalid value!", reply);
  }
  if (value.type == ComValue_Type_NONE) {
    REQUEST_WARN("point > write > value invalid");
    return Failure(-2, "Invalid value!", reply);
  }
  if (VirtualPoint_WriteValue(point, &value) != VirtualPoint_TAKEN) return Failure(1, "Failed to write value!", reply);
  *reply = json_pack("{s:s}", "value", ComValue_ToString(&point->pending));
  return 0;
}

int PointSet(VirtualPoint* point, bool pulse, json_t* request, json_t** reply)
{
  json_t* settings = json_object_get(request, "settings");
  if (settings && !json_is_object(settings)) return Failure(-7, "Settings must be an object!", reply);

  const json_t* given = json_object_get(request, "value");
  ComValue value;
  ComValue_Clear(&value);
  bool parsed = false;
  if (given) {
    if (const int result = ComValue_Parse(json_string_value(given), &value); result < 0) {
      if (!pulse) {
        REQUEST_WARN("point > set > ComValue_Parse failed: %d", result);
        return Failure(-6, "Invalid value!", reply);
      }
      ComValue_Clear(&value);
    } else {
      parsed = true;
    }
  } else if (!pulse && !settings) {
    REQUEST_WARN("point > set > value missing");
    return Failure(-5, "Value missing!", reply);
  }

  if (settings) {
    if (const int set = VirtualPoint_SetSettings(point, settings); set != 0) {
      REQUEST_WARN("point > set > VirtualPoint_SetSettings failed: %d", set);
      return Failure(-8, "Failed to set settings!", reply);
    }
    VirtualDevice_InvalidateHash(point->device);
  }

  if (parsed || given || pulse) {
    const bool offered = parsed && value.type != ComValue_Type_NONE;
    const int received = VirtualPoint_ReceivedValue(point, offered ? &value : nullptr);
    if (received != VirtualPoint_TAKEN && received != VirtualPoint_UNCHANGED) {
      REQUEST_WARN("point > set > VirtualPoint_ReceivedValue failed: %d", received);
      return Failure(1, "Failed to set value!", reply);
    }
  }
  *reply = ValueAndSettings(point);
  return 0;
}

int PointList(json_t* request, json_t** reply)
{
  const char* id = TextOf(request, "id");
  if (!id) {
    REQUEST_WARN("point > list > id missing");
    return Failure(-1, "Device id missing!", reply);
  }
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(id, &device) != 0) return Failure(-2, "Device not found!", reply);
  json_t* points = json_array();
  ForEachPoint(device, [&](VirtualPoint* point) { json_array_append_new(points, VirtualPoint_GetData(point)); });
  *reply = json_pack("{s:s, s:o}", "hash", Hex(VirtualDevice_GetHash(device)).c_str(), "points", points);
  return 0;
}

int Point(json_t* request, json_t** reply)
{
  const char* cmd = TextOf(request, "cmd");
  if (!cmd) {
    REQUEST_WARN("point > cmd missing");
    *reply = json_object();
    return -1;
  }
  const std::string_view command = cmd;
  if (command == "list") return PointList(request, reply);

  uuid id;
  const char* pointName = nullptr;
  if (const int parsed =
          VirtualManager_ParseDestination("VirtualManager_JSON_Received", TextOf(request, "id"), &id, &pointName);
      parsed != 0) {
    REQUEST_WARN("point > ParseDestination failed: %d", parsed);
    *reply = json_object();
    return -1;
  }
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(id.text, &device) != 0) return 0;  // another controller's device
  VirtualPoint* point = nullptr;
  if (const int found = VirtualDevice_GetPoint(device, pointName, &point); found != 0) {
    REQUEST_WARN("point > VirtualDevice_GetPoint failed: %d", found);
    return Failure(-2, "Point not found!", reply);
  }
  if (command == "get") {
    *reply = json_pack("{s:s, s:o}", "value", ComValue_ToString(&point->value), "settings",
                       json_deep_copy(point->settings ? point->settings : json_object()));
    return 0;
  }
  if (command == "write") return PointWrite(point, request, reply);
  if (command == "set" || command == "pulse") return PointSet(point, command == "pulse", request, reply);
  return Failure(-3, "Unknown command!", reply);
}

// "connect" and "disconnect": src names the point that holds the connection.
int Connect(const char* method, bool connect, json_t* request, json_t** reply)
{
  const char* src = TextOf(request, "src");
  const char* dst = TextOf(request, "dst");
  uuid source, target;
  if (!src || !dst || !uuid_tryParse(&source, src) || !uuid_tryParse(&target, dst)) {
    REQUEST_WARN("%s > uuid_tryParse failed", method);
    return 0;
  }
  VirtualDevice* device = nullptr;
  const char* stop = std::strchr(src, '.');
  if (VirtualManager_GetDeviceByID(source.text, &device) != 0 || !stop || !stop[1]) return 0;
  const int result = connect ? VirtualDevice_ConnectPoint(device, stop + 1, dst)
                             : VirtualDevice_DisconnectPoint(device, stop + 1, dst);
  if (result == 0) VirtualDevice_InvalidateHash(device);
  *reply = json_object();
  return result;
}

int Model(json_t* request, json_t** reply)
{
  const char* cmd = TextOf(request, "cmd");
  if (!cmd) {
    REQUEST_WARN("model > cmd missing");
    *reply = json_object();
    return -1;
  }
  if (std::strcmp(cmd, "list") == 0) {
    json_t* list = json_array();
    for (LinkedListNode* node = g_VirtualManager->models.first; node; node = node->next)
      json_array_append_new(list, ModelEntry(static_cast<VirtualModel*>(node->item)));
    *reply = list;
    return 0;
  }
  if (std::strcmp(cmd, "get") != 0) {
    REQUEST_WARN("model > unknown cmd: %s", cmd);
    return -3;
  }
  const char* name = TextOf(request, "model");
  if (!name) return -1;
  VirtualModel* model = VirtualManager_GetModel(name);
  if (!model) return -2;
  json_t* entry = ModelEntry(model);
  if (model->get)
    if (json_t* data = model->get(model->owner)) json_object_set_new(entry, "data", data);
  *reply = entry;
  return 0;
}

// The first point description in a new device's data whose "value" text is not a value of its
// "type", or none. Only a request is checked: a stored file keeps the conversion of its values.
const char* FirstMistypedValue(const json_t* data)
{
  if (json_is_array(data)) {
    for (size_t i = 0; i < json_array_size(data); ++i)
      if (const char* found = FirstMistypedValue(json_array_get(data, i))) return found;
    return nullptr;
  }
  if (!json_is_object(data)) return nullptr;
  const json_t* type = json_object_get(data, "type");
  const char* text = json_string_value(json_object_get(data, "value"));
  if (json_is_integer(type) && text) {
    ComValue value;
    ComValue_Clear(&value);
    if (ComValue_Parse(text, &value) < 0 || value.type != json_integer_value(type)) return text;
  }
  const char* key;
  const json_t* member;
  json_object_foreach(const_cast<json_t*>(data), key, member)
  {
    if (const char* found = FirstMistypedValue(member)) return found;
  }
  return nullptr;
}

int Create(json_t* request, json_t** reply)
{
  const char* name = TextOf(request, "model");
  if (!name) return -1;
  VirtualModel* model = VirtualManager_GetModel(name);
  if (!model) return -2;
  if (model->engineOnly) return EngineOnly("create", model, reply);
  if (!model->create) return -3;
  if (!json_object_get(request, "data")) return -4;
  if (const char* mismatch = FirstMistypedValue(json_object_get(request, "data"))) {
    REQUEST_WARN("create > value \"%s\" is not of its point's type", mismatch);
    return -5;
  }
  json_t* json = json_deep_copy(request);
  VirtualDevice* device = nullptr;
  const int created = VirtualManager_CreateDevice(name, json, &device);
  json_decref(json);
  if (created != VirtualManager_CREATED) {
    REQUEST_WARN("create > VirtualManager_CreateDevice failed: %i", created);
    return -5;
  }
  *reply = DeviceSummary(device);
  return 0;
}

// The device named by "id": 0 and the device; -1 no "id"; -2 unknown (warned for the method).
int FindDevice(const char* method, json_t* request, VirtualDevice** device)
{
  const char* id = TextOf(request, "id");
  if (!id) return -1;
  if (const int found = VirtualManager_GetDeviceByID(id, device); found != 0) {
    REQUEST_WARN("%s > VirtualManager_GetDeviceByID(%s) failed: %i", method, id, found);
    return -2;
  }
  return 0;
}

int Get(json_t* request, json_t** reply)
{
  VirtualDevice* device = nullptr;
  if (const int found = FindDevice("get", request, &device); found != 0) return found;
  const char* type = TextOf(request, "type");
  if (type && std::strcmp(type, "device") == 0) {
    *reply = DeviceSummary(device);
    return 0;
  }
  json_t* data = VirtualDevice_GetData(device);
  if (!data) {
    REQUEST_WARN("VirtualDevice_GetData failed!");
    return -3;
  }
  *reply = data;
  return 0;
}

int Set(json_t* request, json_t** reply)
{
  VirtualDevice* device = nullptr;
  if (const int found = FindDevice("set", request, &device); found != 0) return found;
  if (device->model->engineOnly && json_object_get(request, "data")) return EngineOnly("set", device->model, reply);
  if (json_t* data = json_object_get(request, "data")) {
    if (const int written = VirtualDevice_SetData(device, data); written != 0) {
      REQUEST_WARN("set > VirtualDevice_SetData failed: %i", written);
      return -4;
    }
  }
  if (json_t* bindings = json_object_get(request, "bindings")) {
    if (const int written = VirtualDevice_SetBindings(device, bindings); written != 0) {
      REQUEST_WARN("set > VirtualDevice_SetBindings failed: %i", written);
      return -4;
    }
  }
  *reply = json_object();
  return 0;
}

int Commit(json_t* request, json_t** reply)
{
  VirtualDevice* device = nullptr;
  if (const int found = FindDevice("commit", request, &device); found != 0) return found;
  if (device->model->engineOnly) return EngineOnly("commit", device->model, reply);
  if (const int committed = VirtualDevice_CommitData(device); committed != 0) {
    REQUEST_WARN("commit > VirtualDevice_CommitData failed: %i", committed);
    return -4;
  }
  VirtualManager_InvalidateHash();
  VirtualDevice_InvalidateHash(device);
  *reply = json_object();
  return 0;
}

// "reset", "firmwareStart": a per-device slot that answers 0 on success.
int DeviceSlot(const char* method, json_t* request, json_t** reply)
{
  VirtualDevice* device = nullptr;
  if (const int found = FindDevice(method, request, &device); found != 0) return found;
  VirtualModel* model = device->model;
  const bool reset = std::strcmp(method, "reset") == 0;
  if (reset ? !model->reset : !model->firmwareStart) {
    REQUEST_WARN("%s > model has no %s handler", method, method);
    return -5;
  }
  const int result = reset ? model->reset(model->owner, device->id.text)
                           : model->firmwareStart(model->owner, device->id.text, request);
  if (result != 0) {
    if (reset)
      REQUEST_WARN("reset > model->reset failed: %i", result);
    else
      REQUEST_WARN("firmwareStart > handler failed: %i", result);
    return -4;
  }
  *reply = json_object();
  return 0;
}

// "resetStatus", "firmwareStatus": a status slot of the device's model.
int StatusSlot(const char* method, json_t* request, json_t** reply)
{
  VirtualDevice* device = nullptr;
  if (const int found = FindDevice(method, request, &device); found != 0) return found;
  VirtualModel* model = device->model;
  const VirtualModel_StatusFn slot =
      std::strcmp(method, "resetStatus") == 0 ? model->resetStatus : model->firmwareStatus;
  if (!slot) {
    REQUEST_WARN("%s > model has no %s handler", method, method);
    return -5;
  }
  json_t* status = slot(model->owner);
  if (!status) {
    REQUEST_WARN("%s > handler returned NULL", method);
    return -4;
  }
  *reply = status;
  return 0;
}

int InstallSensor(json_t* request, json_t** reply)
{
  VirtualDevice* device = nullptr;
  if (const int found = FindDevice("installSensor", request, &device); found != 0) return found;
  VirtualModel* model = device->model;
  if (!model->sensorInstall) {
    REQUEST_WARN("installSensor > model has no sensorInstall handler");
    return -5;
  }
  const char* name = TextOf(request, "name");
  json_t* curve = json_object_get(request, "curve");
  if (!name || !curve) {
    REQUEST_WARN("installSensor > missing name/curve");
    return -3;
  }
  if (const int result = model->sensorInstall(model->owner, name, curve); result != 0) {
    REQUEST_WARN("installSensor > handler failed: %i", result);
    return -4;
  }
  *reply = json_object();
  return 0;
}

int DeleteSensor(json_t* request, json_t** reply)
{
  VirtualDevice* device = nullptr;
  if (const int found = FindDevice("deleteSensor", request, &device); found != 0) return found;
  VirtualModel* model = device->model;
  if (!model->sensorDelete) {
    REQUEST_WARN("deleteSensor > model has no sensorDelete handler");
    return -5;
  }
  const char* name = TextOf(request, "name");
  if (!name) {
    REQUEST_WARN("deleteSensor > missing name");
    return -3;
  }
  if (const int result = model->sensorDelete(model->owner, name); result != 0) {
    REQUEST_WARN("deleteSensor > handler failed: %i", result);
    return -4;
  }
  *reply = json_object();
  return 0;
}

int Delete(json_t* request, json_t** reply)
{
  VirtualDevice* device = nullptr;
  if (const int found = FindDevice("delete", request, &device); found != 0) return found;
  VirtualModel* model = device->model;
  if (model->engineOnly) return EngineOnly("delete", model, reply);
  if (model->destroy) model->destroy(model->owner, device->id.text);
  if (const int destroyed = VirtualManager_DestroyDevice(&device, 1); destroyed != 0) {
    REQUEST_WARN("delete > VirtualManager_DestroyDevice failed: %i", destroyed);
    return -3;
  }
  *reply = json_object();
  return 0;
}

int Dispatch(std::string_view method, json_t* request, json_t** reply, uint64_t now)
{
  if (method == "list") return List(reply);
  if (method == "heartbeat") return Heartbeat(request, reply, now);
  if (method == "points") return Points(request, reply);
  if (method == "point") return Point(request, reply);
  if (method == "connect") return Connect("connect", true, request, reply);
  if (method == "disconnect") return Connect("disconnect", false, request, reply);
  if (method == "model") return Model(request, reply);
  if (method == "create") return Create(request, reply);
  if (method == "get") return Get(request, reply);
  if (method == "set") return Set(request, reply);
  if (method == "commit") return Commit(request, reply);
  if (method == "reset") return DeviceSlot("reset", request, reply);
  if (method == "firmwareStart") return DeviceSlot("firmwareStart", request, reply);
  if (method == "resetStatus") return StatusSlot("resetStatus", request, reply);
  if (method == "firmwareStatus") return StatusSlot("firmwareStatus", request, reply);
  if (method == "installSensor") return InstallSensor(request, reply);
  if (method == "deleteSensor") return DeleteSensor(request, reply);
  if (method == "delete") return Delete(request, reply);
  if (method == "scan") {
    *reply = VirtualManager_Scan(request);
    return 0;
  }
  if (method == "processList") return ProcessStore_List(request, reply);
  if (method == "processGet") return ProcessStore_Get(request, reply);
  if (method == "processSave") return ProcessStore_Save(request, reply);
  if (method == "processDelete") return ProcessStore_Delete(request, reply);
  *reply = json_string(Services_UNKNOWN_METHOD);
  return -1;
}

}  // namespace

int VirtualManager_JSON_Received(void* context, ComMessage* message, json_t* request, json_t** reply, uint64_t now)
{
  auto* manager = static_cast<VirtualManager*>(context);
  if (!manager || manager != g_VirtualManager || !message || !reply) return 0;
  const char* method =
      message->method.type == ComValue_Type_STRING ? reinterpret_cast<const char*>(message->method.data) : nullptr;
  if (method && std::strcmp(method, "value") == 0) return 0;
  if (!Gate_AuthorizeMessage(message, Gate_Scope_USER)) return -403;
  manager->lastAuthorizedRequest = now;
  VirtualManager_Resume();  // a heartbeat, the update window, points written
  return Dispatch(method ? method : "", request, reply, now);
}

int VirtualManager_PointUpdate(VirtualPoint* point, const ComValue* value)
{
  if (!point || !value || !point->device) return -1;
  char key[VirtualManager_UPDATE_TEXT_MAX + 1];
  std::snprintf(key, sizeof key, "%s.%s", point->device->id.text, point->name);
  const int queued = VirtualManager_EnqueueUpdate(key, ComValue_ToString(value), 0);
  if (queued != 0) return queued;
  VirtualManager_PumpUpdates();
  return 0;
}

int VirtualManager_EnqueueUpdate(const char* key, const char* value, int set)
{
  VirtualManager* manager = g_VirtualManager;
  if (!manager || !key || !value) return -1;
  auto copy = [](char* to, const char* from) { std::snprintf(to, VirtualManager_UPDATE_TEXT_MAX + 1, "%s", from); };
  for (int i = 0, index = manager->updateHead; i < manager->updateCount;
       ++i, index = (index + 1) % VirtualManager_UPDATE_QUEUE_SIZE) {
    VirtualManager_Update& entry = manager->updates[index];
    if (std::strncmp(entry.key, key, VirtualManager_UPDATE_TEXT_MAX) == 0) {
      copy(entry.value, value);
      return 0;
    }
  }
  if (manager->updateCount == VirtualManager_UPDATE_QUEUE_SIZE) return -2;
  VirtualManager_Update& entry = manager->updates[manager->updateTail];
  copy(entry.key, key);
  copy(entry.value, value);
  entry.set = set;
  manager->updateTail = (manager->updateTail + 1) % VirtualManager_UPDATE_QUEUE_SIZE;
  manager->updateCount++;
  VirtualManager_Resume();
  return 0;
}

int VirtualManager_PumpUpdates()
{
  VirtualManager* manager = g_VirtualManager;
  if (!manager) return 0;
  const uint64_t now = SystemMonotonicMS(nullptr);
  if (manager->lastAuthorizedRequest == 0 || now > manager->lastAuthorizedRequest + VirtualManager_UPDATE_ACTIVE_MS) {
    manager->updateHead = manager->updateTail = manager->updateCount = 0;
    return 0;
  }
  while (manager->updateCount > 0 && manager->unansweredSends < VirtualManager_MAX_UNANSWERED_SENDS) {
    if (manager->lastSend && now < manager->lastSend + VirtualManager_SEND_SPACING_MS) break;
    const VirtualManager_Update& entry = manager->updates[manager->updateHead];
    json_t* body = entry.set ? json_pack("{s:s, s:s, s:s}", "cmd", "set", "id", entry.key, "value", entry.value)
                             : json_pack("{s:s, s:s}", "src", entry.key, "value", entry.value);
    ComMessage* message = nullptr;
    const int created = wComSession_CreateJSONMessage(manager->coreSession, nullptr, ComMessage_Type_UnAck,
                                                      entry.set ? "point" : "value", body, &message);
    json_decref(body);
    if (created != 0) {
      VLOG(VLOG_LEVEL_WRN, kTag, "VirtualManager_PumpUpdates: wComSession_CreateJSONMessage failed for %s", entry.key);
      break;
    }
    if (const int sent =
            wComSession_SendMessage(manager->coreSession, message, 0, 1, VirtualManager_PointUpdateCallback, manager);
        sent != 0) {
      wComSession_DestroyMessage(manager->coreSession, message);
      VLOG(VLOG_LEVEL_WRN, kTag, "VirtualManager_PumpUpdates: wComSession_SendMessage failed with error code: %d",
           sent);
      break;
    }
    manager->unansweredSends++;
    manager->lastSend = now;
    manager->updateHead = (manager->updateHead + 1) % VirtualManager_UPDATE_QUEUE_SIZE;
    manager->updateCount--;
  }
  return 0;
}

int VirtualManager_PointUpdateCallback(void* context, int event, ComMessage*, ComMessage*, uint64_t)
{
  auto* manager = static_cast<VirtualManager*>(context);
  if (event != ComMessage_Event_REMOVED || !manager || manager != g_VirtualManager) return ComMessage_EventResult_PASS;
  if (manager->unansweredSends > 0) manager->unansweredSends--;
  VirtualManager_PumpUpdates();
  if (manager->updateCount > 0) VirtualManager_Resume();
  return ComMessage_EventResult_PASS;
}
