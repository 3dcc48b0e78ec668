#include "Libs/Metrics/MetricsEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

namespace {

constexpr const char* kTag = "MetricsEngine";

json_t* Failure(const char* error)
{
  json_t* reply = json_object();
  json_object_set_new(reply, "ok", json_false());
  json_object_set_new(reply, "error", json_string(error));
  return reply;
}

json_t* Success(const char* key, const char* text)
{
  json_t* reply = json_object();
  json_object_set_new(reply, "ok", json_true());
  json_object_set_new(reply, key, json_string(text));
  return reply;
}

std::string DefinitionPath(const char* idText) { return std::string(MetricsEngine_FOLDER) + "/" + idText + ".json"; }

// The definition whose id equals the text as a uuid, or none.
MetricsDefinition* Find(MetricsEngine* engine, const char* idText, size_t* index = nullptr)
{
  uuid id{};
  if (!idText || !uuid_tryParse(&id, idText)) return nullptr;
  for (size_t i = 0; i < engine->definitions.size(); ++i)
    if (std::memcmp(engine->definitions[i]->id.bytes, id.bytes, UUID_SIZE) == 0) {
      if (index) *index = i;
      return engine->definitions[i];
    }
  return nullptr;
}

void ForgetPoints(MetricsEngine* engine)
{
  for (MetricsDefinition* definition : engine->definitions) {
    definition->livePoint = nullptr;
    definition->triggerPoint = nullptr;
  }
}

// The point of that name on the device, or a new one from its document.
VirtualPoint* TakePoint(VirtualDevice* device, const char* name, json_t* document)
{
  VirtualPoint* point = nullptr;
  if (VirtualDevice_GetPoint(device, name, &point) == 0 && point) {
    json_decref(document);
    return point;
  }
  const int result = VirtualDevice_CreatePoint(device, document, &point);
  if (result != 0 || !point) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to create point '%s' (%i)", name, result);
    return nullptr;
  }
  return point;
}

json_t* LiveDocument(const char* name, const MetricsDefinition* definition)
{
  json_t* document = json_object();
  json_object_set_new(document, "name", json_string(name));
  json_object_set_new(document, "direction", json_integer(VirtualPoint_OUTPUT));
  json_object_set_new(document, "type", json_integer(ComValue_Type_DOUBLE));
  json_object_set_new(document, "value", json_string("DOUBLE(0.00)"));
  json_object_set_new(document, "unit", json_string(definition->unit));
  return document;
}

json_t* TriggerDocument(const char* name)
{
  json_t* document = json_object();
  json_object_set_new(document, "name", json_string(name));
  json_object_set_new(document, "direction", json_integer(VirtualPoint_INPUT));
  json_object_set_new(document, "type", json_integer(ComValue_Type_BOOL));
  json_object_set_new(document, "value", json_string("BOOL(False)"));
  json_object_set_new(document, "unit", json_string(""));
  json_object_set_new(document, "pulse", json_string("BOOL(True)"));
  json_object_set_new(document, "default", json_string("BOOL(False)"));
  return document;
}

void LoadAll(MetricsEngine* engine)
{
  // A definition saved up to its scratch file but not renamed (the write was cut) is taken
  // when the scratch file is complete; a torn one is removed.
  Folder_RecoverScratchFiles(MetricsEngine_FOLDER, ".json", JSON_IsObjectText);
  FolderIterator it{};
  if (Folder_Open(&it, MetricsEngine_FOLDER) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "MetricsEngine: Failed to open folder '%s'", MetricsEngine_FOLDER);
    return;
  }
  for (; Folder_HasNext(&it); Folder_Next(&it)) {
    FolderItem item{};
    if (Folder_ReadItem(&it, &item) != 0 || item.isDirectory) continue;
    const size_t length = std::strlen(item.name);
    if (length < 5 || std::strcmp(item.name + length - 5, ".json") != 0) continue;
    const std::string path = std::string(MetricsEngine_FOLDER) + "/" + item.name;
    json_error_t error{};
    json_t* json = json_load_file(path.c_str(), 0, &error);
    if (!json) {
      VLOG(VLOG_LEVEL_ERR, kTag, "MetricsEngine: Failed to load %s — %s", path.c_str(), error.text);
      continue;
    }
    MetricsDefinition* definition = nullptr;
    const int result = MetricsDefinition_InitializePtr(json, &definition);
    if (result != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "MetricsEngine: Failed to parse %s (err=%i)", path.c_str(), result);
      json_decref(json);
      continue;
    }
    engine->definitions.push_back(definition);
  }
  Folder_Close(&it);
}

void SetUpDevice(MetricsEngine* engine)
{
  if (!g_VirtualManager) {
    VLOG(VLOG_LEVEL_WRN, kTag, "MetricsEngine: Warning — failed to set up VirtualDevice");
    return;
  }
  VirtualModel* model = VirtualManager_GetModel(MetricsEngine_MODEL);
  if (model) {
    model->owner = engine;
  } else {
    model = VirtualManager_RegisterModel(engine, "device", MetricsEngine_MODEL, "Metrics");
  }
  if (!model) {
    VLOG(VLOG_LEVEL_ERR, kTag, "MetricsEngine: VirtualManager_RegisterModel failed");
    VLOG(VLOG_LEVEL_WRN, kTag, "MetricsEngine: Warning — failed to set up VirtualDevice");
    return;
  }
  model->create = MetricsEngine_DeviceCreate;
  model->get = MetricsEngine_DeviceGet;
  model->destroy = MetricsEngine_DeviceDestroy;
  engine->model = model;

  uuid id{};
  uuid_GenerateHash(&id, MetricsEngine_DEVICE_HASH_TEXT);
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(id.text, &device) == 0 && device) {
    engine->device = device;
    return;
  }
  json_t* document = json_object();
  if (!document) {
    VLOG(VLOG_LEVEL_ERR, kTag, "MetricsEngine: Failed to build device JSON");
    VLOG(VLOG_LEVEL_WRN, kTag, "MetricsEngine: Warning — failed to set up VirtualDevice");
    return;
  }
  json_object_set_new(document, "id", json_string(id.text));
  json_object_set_new(document, "name", json_string(MetricsEngine_DEVICE_NAME));
  json_object_set_new(document, "model", json_string(MetricsEngine_MODEL));
  json_object_set_new(document, "data", json_object());
  json_object_set_new(document, "values", json_object());
  const int result = VirtualManager_CreateDevice(MetricsEngine_MODEL, document, &device);
  json_decref(document);  // the device holds its own reference
  if (result < 0 || !device) {
    VLOG(VLOG_LEVEL_ERR, kTag, "MetricsEngine: VirtualManager_CreateDevice failed (%i)", result);
    VLOG(VLOG_LEVEL_WRN, kTag, "MetricsEngine: Warning — failed to set up VirtualDevice");
    return;
  }
  engine->device = device;
}

const char* RequestId(json_t* body) { return json_string_value(json_object_get(body, "id")); }

json_t* List(MetricsEngine* engine, json_t* body)
{
  const bool documents = json_is_true(json_object_get(body, "definitions"));
  json_t* list = json_array();
  for (MetricsDefinition* definition : engine->definitions)
    json_array_append_new(
        list, documents ? json_deep_copy(definition->document) : MetricsDefinition_ToSummaryJSON(definition));
  return list;
}

json_t* Get(MetricsEngine* engine, json_t* body)
{
  if (!body) return Failure("Missing request body");
  const char* id = RequestId(body);
  if (!id) return Failure("Missing 'id'");
  MetricsDefinition* definition = Find(engine, id);
  if (!definition) return Failure("Metric not found");
  int history = MetricsEngine_DEFAULT_HISTORY;
  if (const json_t* value = json_object_get(body, "history"); json_is_integer(value))
    history = static_cast<int>(std::clamp<json_int_t>(json_integer_value(value), 0, MetricsEngine_MAX_HISTORY));
  return MetricsDefinition_ToDetailsJSON(definition, history);
}

json_t* Create(MetricsEngine* engine, json_t* body)
{
  if (!json_is_object(body)) return Failure("Missing request body");
  json_t* source = json_object_get(body, "definition");
  json_t* copy = json_deep_copy(json_is_object(source) ? source : body);
  if (!copy) return Failure("Failed to copy definition");
  uuid id{};
  const char* requested = RequestId(copy);
  if (requested && uuid_tryParse(&id, requested)) {
    if (Find(engine, id.text)) {
      json_decref(copy);
      return Failure("A metric with this id already exists");
    }
  } else {
    uuid_Generate(&id);
  }
  json_object_set_new(copy, "id", json_string(id.text));
  MetricsDefinition* definition = nullptr;
  const int result = MetricsDefinition_InitializePtr(copy, &definition);
  if (result != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to initialize metric (err=%i)", result);
    json_decref(copy);
    return Failure("Failed to initialize metric");
  }
  if (!definition->startTime) {
    // A new metric starts with the current slot.
    definition->startTime = MetricsDefinition_AlignSlotStart(definition, SystemTimeMS(nullptr));
    char text[kDateTimeTextSize];
    if (DateTimeMS_FormatLocalDateOrDateTime(definition->startTime, text, sizeof(text)) == 0 && text[0]) {
      json_object_set_new(copy, "startTime", json_string(text));
    } else {
      json_object_set_new(copy, "startTime", json_integer(static_cast<json_int_t>(definition->startTime)));
    }
  }
  if (MetricsDefinition_Save(definition) != 0) {
    MetricsDefinition_DisposePtr(&definition);
    return Failure("Failed to save metric file");
  }
  engine->definitions.push_back(definition);
  if (engine->device) MetricsEngine_EnsurePoint(engine, definition);
  return Success("id", id.text);
}

bool SameName(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

json_t* Update(MetricsEngine* engine, json_t* body)
{
  if (!json_is_object(body)) return Failure("Missing request body");
  const char* id = RequestId(body);
  if (!id) return Failure("Missing 'id'");
  size_t index = 0;
  MetricsDefinition* old = Find(engine, id, &index);
  if (!old) return Failure("Metric not found");
  json_t* copy = old->document ? json_deep_copy(old->document) : json_object();
  if (!copy) return Failure("Failed to copy old definition");
  const char* key = nullptr;
  json_t* value = nullptr;
  json_object_foreach(body, key, value)
  {
    if (std::strcmp(key, "id") != 0 && std::strcmp(key, "method") != 0) json_object_set(copy, key, value);
  }
  json_object_set_new(copy, "id", json_string(old->id.text));
  MetricsDefinition* updated = nullptr;
  if (MetricsDefinition_InitializePtr(copy, &updated) != 0) {
    json_decref(copy);
    return Failure("Failed to initialize updated metric");
  }
  if (MetricsDefinition_Save(updated) != 0) {
    MetricsDefinition_DisposePtr(&updated);
    return Failure("Failed to save metric file");
  }
  const char* oldName = json_string_value(json_object_get(old->document, "name"));
  const char* newName = json_string_value(json_object_get(updated->document, "name"));
  if (!SameName(oldName, newName)) MetricsEngine_RemovePoint(engine, old);
  engine->definitions.erase(engine->definitions.begin() + static_cast<std::ptrdiff_t>(index));
  MetricsDefinition_DisposePtr(&old);
  engine->definitions.push_back(updated);
  if (engine->device) MetricsEngine_EnsurePoint(engine, updated);
  return Success("message", "Updated");
}

json_t* Delete(MetricsEngine* engine, json_t* body)
{
  if (!json_is_object(body)) return Failure("Missing request body");
  const char* id = RequestId(body);
  if (!id) return Failure("Missing 'id'");
  size_t index = 0;
  MetricsDefinition* definition = Find(engine, id, &index);
  if (!definition) return Failure("Metric not found");
  // The found definition's own id names the file, never the request's text.
  File_Remove(DefinitionPath(definition->id.text).c_str());
  MetricsEngine_RemovePoint(engine, definition);
  MetricsDefinition_DeleteOutput(definition);
  engine->definitions.erase(engine->definitions.begin() + static_cast<std::ptrdiff_t>(index));
  MetricsDefinition_DisposePtr(&definition);
  return Success("message", "Deleted");
}

}  // namespace

int MetricsEngine_Initialize(MetricsEngine** out)
{
  if (!out) return MetricsEngine_NO_OUT;
  *out = nullptr;
  auto* engine = new (std::nothrow) MetricsEngine{};
  if (!engine) return MetricsEngine_NO_MEMORY;
  if (Folder_Create(MetricsEngine_FOLDER) < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "MetricsEngine: Failed to create folder '%s'", MetricsEngine_FOLDER);
    delete engine;
    return MetricsEngine_NO_FOLDER;
  }
  LoadAll(engine);
  SetUpDevice(engine);
  if (engine->device)
    for (MetricsDefinition* definition : engine->definitions)
      MetricsEngine_EnsurePoint(engine, definition);
  *out = engine;
  return MetricsEngine_STARTED;
}

void MetricsEngine_Dispose(MetricsEngine* engine)
{
  if (!engine) return;
  for (MetricsDefinition*& definition : engine->definitions) {
    MetricsDefinition_Sync(definition);
    MetricsDefinition_DisposePtr(&definition);
  }
  // The model outlives the engine: it must not call back into freed memory.
  if (engine->model && engine->model->owner == engine) engine->model->owner = nullptr;
  delete engine;
}

void MetricsEngine_SyncAll(MetricsEngine* engine)
{
  if (!engine) return;
  for (MetricsDefinition* definition : engine->definitions)
    MetricsDefinition_Sync(definition);
}

void MetricsEngine_Work(MetricsEngine* engine, uint64_t now)
{
  if (!engine || engine->definitions.empty()) return;
  const int n = static_cast<int>(engine->definitions.size());
  engine->startIndex = engine->startIndex + 1 < n ? engine->startIndex + 1 : 0;
  int budget = MetricsEngine_READS_PER_PASS;
  for (int k = 0; k < n; ++k) {
    MetricsDefinition* definition = engine->definitions[static_cast<size_t>((engine->startIndex + k) % n)];
    if (engine->device && (!definition->livePoint || !definition->triggerPoint))
      MetricsEngine_EnsurePoint(engine, definition);
    MetricsDefinition_Work(definition, now, &budget);
  }
}

int MetricsEngine_HandleMessage(MetricsEngine* engine, ComMessage* message, json_t* body, json_t** reply)
{
  if (!engine || !message || !reply) return MetricsEngine_NOT_RUNNING;
  const char* method = nullptr;
  if (message->method.type == ComValue_Type_STRING && message->method.data[0])
    method = reinterpret_cast<const char*>(message->method.data);
  else
    method = json_string_value(json_object_get(body, "method"));
  if (!method || !method[0]) {
    *reply = Failure("Missing 'method'");
    return MetricsEngine_NO_METHOD;
  }
  const std::string_view name(method);
  if (name == "list") {
    *reply = List(engine, body);
  } else if (name == "get") {
    *reply = Get(engine, body);
  } else if (name == "create") {
    *reply = Create(engine, body);
  } else if (name == "update") {
    *reply = Update(engine, body);
  } else if (name == "delete") {
    *reply = Delete(engine, body);
  } else {
    *reply = Failure("Unknown method");
    return MetricsEngine_UNKNOWN_METHOD;
  }
  return MetricsEngine_HANDLED;
}

int MetricsEngine_EnsurePoint(MetricsEngine* engine, MetricsDefinition* definition)
{
  if (!engine || !definition) return MetricsEngine_POINT_MISSING_ARGUMENT;
  if (!engine->device) return MetricsEngine_POINT_NO_DEVICE;
  char liveName[MetricsDefinition_POINT_NAME_SIZE];
  char triggerName[MetricsDefinition_POINT_NAME_SIZE];
  MetricsDefinition_LivePointName(definition, liveName, sizeof(liveName));
  MetricsDefinition_TriggerPointName(definition, triggerName, sizeof(triggerName));
  if (!liveName[0] || !triggerName[0]) return MetricsEngine_POINT_NO_NAME;
  if (!definition->livePoint)
    definition->livePoint = TakePoint(engine->device, liveName, LiveDocument(liveName, definition));
  if (!definition->triggerPoint) {
    VirtualPoint* existing = nullptr;
    const bool fresh = VirtualDevice_GetPoint(engine->device, triggerName, &existing) != 0 || !existing;
    definition->triggerPoint = TakePoint(engine->device, triggerName, TriggerDocument(triggerName));
    if (fresh && definition->triggerPoint) {
      definition->triggerPoint->value = definition->triggerPoint->defaultValue;
      definition->triggerPoint->pending = definition->triggerPoint->defaultValue;
    }
  }
  MetricsDefinition_PublishValue(definition);
  if (!definition->triggerPoint) return MetricsEngine_POINT_NO_TRIGGER;
  if (!definition->livePoint) return MetricsEngine_POINT_NO_LIVE;
  return MetricsEngine_POINTS_READY;
}

void MetricsEngine_RemovePoint(MetricsEngine* engine, MetricsDefinition* definition)
{
  if (!engine || !definition) return;
  for (VirtualPoint* point : {definition->livePoint, definition->triggerPoint}) {
    if (!point) continue;
    // Metrics of the same name share the point: none may keep it.
    for (MetricsDefinition* other : engine->definitions) {
      if (other->livePoint == point) other->livePoint = nullptr;
      if (other->triggerPoint == point) other->triggerPoint = nullptr;
    }
    if (definition->livePoint == point) definition->livePoint = nullptr;
    if (definition->triggerPoint == point) definition->triggerPoint = nullptr;
    if (engine->device) VirtualDevice_DestroyPoint(engine->device, &point);
  }
}

int MetricsEngine_DeviceCreate(VirtualModel*, void* owner, json_t*, VirtualDevice* device)
{
  auto* engine = static_cast<MetricsEngine*>(owner);
  if (!engine || !device) return -1;
  engine->device = device;
  ForgetPoints(engine);
  for (MetricsDefinition* definition : engine->definitions)
    MetricsEngine_EnsurePoint(engine, definition);
  return 0;
}

json_t* MetricsEngine_DeviceGet(void*)
{
  json_t* description = json_object();
  json_object_set_new(description, "description", json_string("Auto-generated Metrics device"));
  return description;
}

int MetricsEngine_DeviceDestroy(void* owner, const char*)
{
  auto* engine = static_cast<MetricsEngine*>(owner);
  if (!engine) return 0;
  ForgetPoints(engine);
  engine->device = nullptr;
  return 0;
}
