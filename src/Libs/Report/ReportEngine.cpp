#include "Libs/Report/ReportEngine.h"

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

constexpr const char* kTag = "ReportEngine";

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

std::string DefinitionPath(const char* idText) { return std::string(ReportEngine_FOLDER) + "/" + idText + ".json"; }

// The definition whose id equals the text as a uuid, or none.
ReportDefinition* Find(ReportEngine* engine, const char* idText, size_t* index = nullptr)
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

void ForgetPoints(ReportEngine* engine)
{
  for (ReportDefinition* definition : engine->definitions) {
    definition->triggerPoint = nullptr;
    definition->lastGeneratedPoint = nullptr;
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

json_t* LastGeneratedDocument(const char* name)
{
  json_t* document = json_object();
  json_object_set_new(document, "name", json_string(name));
  json_object_set_new(document, "direction", json_integer(VirtualPoint_OUTPUT));
  json_object_set_new(document, "type", json_integer(ComValue_Type_UI64));
  json_object_set_new(document, "value", json_string("UI64(0)"));
  json_object_set_new(document, "unit", json_string(""));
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

void LoadAll(ReportEngine* engine)
{
  // A definition saved up to its scratch file but not renamed (the write was cut) is taken
  // when the scratch file is complete; a torn one is removed.
  Folder_RecoverScratchFiles(ReportEngine_FOLDER, ".json", JSON_IsObjectText);
  FolderIterator it{};
  if (Folder_Open(&it, ReportEngine_FOLDER) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ReportEngine: Failed to open folder '%s'", ReportEngine_FOLDER);
    return;
  }
  for (; Folder_HasNext(&it); Folder_Next(&it)) {
    FolderItem item{};
    if (Folder_ReadItem(&it, &item) != 0 || item.isDirectory) continue;
    const size_t length = std::strlen(item.name);
    if (length < 5 || std::strcmp(item.name + length - 5, ".json") != 0) continue;
    const std::string path = std::string(ReportEngine_FOLDER) + "/" + item.name;
    json_error_t error{};
    json_t* json = json_load_file(path.c_str(), 0, &error);
    if (!json) {
      VLOG(VLOG_LEVEL_ERR, kTag, "ReportEngine: Failed to load %s — %s", path.c_str(), error.text);
      continue;
    }
    ReportDefinition* definition = nullptr;
    const int result = ReportDefinition_InitializePtr(json, &definition);
    if (result != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "ReportEngine: Failed to parse %s (err=%i)", path.c_str(), result);
      json_decref(json);
      continue;
    }
    engine->definitions.push_back(definition);
  }
  Folder_Close(&it);
}

void SetUpDevice(ReportEngine* engine)
{
  if (!g_VirtualManager) {
    VLOG(VLOG_LEVEL_WRN, kTag, "ReportEngine: Warning — failed to set up VirtualDevice");
    return;
  }
  VirtualModel* model = VirtualManager_GetModel(ReportEngine_MODEL);
  if (model) {
    model->owner = engine;
  } else {
    model = VirtualManager_RegisterModel(engine, "device", ReportEngine_MODEL, "Reports");
  }
  if (!model) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ReportEngine: VirtualManager_RegisterModel failed");
    VLOG(VLOG_LEVEL_WRN, kTag, "ReportEngine: Warning — failed to set up VirtualDevice");
    return;
  }
  model->create = ReportEngine_DeviceCreate;
  model->get = ReportEngine_DeviceGet;
  model->destroy = ReportEngine_DeviceDestroy;
  engine->model = model;

  uuid id{};
  uuid_GenerateHash(&id, ReportEngine_DEVICE_HASH_TEXT);
  VirtualDevice* device = nullptr;
  if (VirtualManager_GetDeviceByID(id.text, &device) == 0 && device) {
    engine->device = device;
    return;
  }
  json_t* document = json_object();
  if (!document) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ReportEngine: Failed to build device JSON");
    VLOG(VLOG_LEVEL_WRN, kTag, "ReportEngine: Warning — failed to set up VirtualDevice");
    return;
  }
  json_object_set_new(document, "id", json_string(id.text));
  json_object_set_new(document, "name", json_string(ReportEngine_DEVICE_NAME));
  json_object_set_new(document, "model", json_string(ReportEngine_MODEL));
  json_object_set_new(document, "data", json_object());
  json_object_set_new(document, "values", json_object());
  const int result = VirtualManager_CreateDevice(ReportEngine_MODEL, document, &device);
  json_decref(document);  // the device holds its own reference
  if (result < 0 || !device) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ReportEngine: VirtualManager_CreateDevice failed (%i)", result);
    VLOG(VLOG_LEVEL_WRN, kTag, "ReportEngine: Warning — failed to set up VirtualDevice");
    return;
  }
  engine->device = device;
}

const char* RequestId(json_t* body) { return json_string_value(json_object_get(body, "id")); }

json_t* List(ReportEngine* engine, json_t* body)
{
  const bool documents = json_is_true(json_object_get(body, "definitions"));
  json_t* list = json_array();
  for (ReportDefinition* definition : engine->definitions)
    json_array_append_new(
        list, documents ? json_deep_copy(definition->document) : ReportDefinition_ToSummaryJSON(definition));
  return list;
}

json_t* Get(ReportEngine* engine, json_t* body)
{
  if (!body) return Failure("Missing request body");
  const char* id = RequestId(body);
  if (!id) return Failure("Missing 'id'");
  ReportDefinition* definition = Find(engine, id);
  if (!definition) return Failure("Report not found");
  return ReportDefinition_ToDetailsJSON(definition);
}

json_t* Create(ReportEngine* engine, json_t* body)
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
      return Failure("A report with this id already exists");
    }
  } else {
    uuid_Generate(&id);
  }
  json_object_set_new(copy, "id", json_string(id.text));
  ReportDefinition* definition = nullptr;
  const int result = ReportDefinition_InitializePtr(copy, &definition);
  if (result != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to initialize report (err=%i)", result);
    json_decref(copy);
    return Failure("Failed to initialize report");
  }
  if (ReportDefinition_Save(definition) != 0) {
    ReportDefinition_DisposePtr(&definition);
    return Failure("Failed to save report file");
  }
  engine->definitions.push_back(definition);
  if (engine->device) ReportEngine_EnsurePoint(engine, definition);
  return Success("id", id.text);
}

bool SameName(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

json_t* Update(ReportEngine* engine, json_t* body)
{
  if (!json_is_object(body)) return Failure("Missing request body");
  const char* id = RequestId(body);
  if (!id) return Failure("Missing 'id'");
  size_t index = 0;
  ReportDefinition* old = Find(engine, id, &index);
  if (!old) return Failure("Report not found");
  json_t* copy = old->document ? json_deep_copy(old->document) : json_object();
  if (!copy) return Failure("Failed to copy old definition");
  const char* key = nullptr;
  json_t* value = nullptr;
  json_object_foreach(body, key, value)
  {
    if (std::strcmp(key, "id") != 0 && std::strcmp(key, "method") != 0) json_object_set(copy, key, value);
  }
  json_object_set_new(copy, "id", json_string(old->id.text));
  ReportDefinition* updated = nullptr;
  if (ReportDefinition_InitializePtr(copy, &updated) != 0) {
    json_decref(copy);
    return Failure("Failed to initialize updated report");
  }
  if (ReportDefinition_Save(updated) != 0) {
    ReportDefinition_DisposePtr(&updated);
    return Failure("Failed to save report file");
  }
  const char* oldName = json_string_value(json_object_get(old->document, "name"));
  const char* newName = json_string_value(json_object_get(updated->document, "name"));
  if (!SameName(oldName, newName)) ReportEngine_RemovePoint(engine, old);
  engine->definitions.erase(engine->definitions.begin() + static_cast<std::ptrdiff_t>(index));
  ReportDefinition_DisposePtr(&old);
  engine->definitions.push_back(updated);
  if (engine->device) ReportEngine_EnsurePoint(engine, updated);
  return Success("message", "Updated");
}

json_t* Delete(ReportEngine* engine, json_t* body)
{
  if (!json_is_object(body)) return Failure("Missing request body");
  const char* id = RequestId(body);
  if (!id) return Failure("Missing 'id'");
  size_t index = 0;
  ReportDefinition* definition = Find(engine, id, &index);
  if (!definition) return Failure("Report not found");
  // The found definition's own id names the file, never the request's text.
  File_Remove(DefinitionPath(definition->id.text).c_str());
  // The whole output folder of the report goes too.
  ReportEngine_RemovePoint(engine, definition);
  ReportDefinition_DeleteOutput(definition);
  engine->definitions.erase(engine->definitions.begin() + static_cast<std::ptrdiff_t>(index));
  ReportDefinition_DisposePtr(&definition);
  return Success("message", "Deleted");
}

}  // namespace

int ReportEngine_Initialize(ReportEngine** out)
{
  if (!out) return ReportEngine_NO_OUT;
  *out = nullptr;
  auto* engine = new (std::nothrow) ReportEngine{};
  if (!engine) return ReportEngine_NO_MEMORY;
  if (Folder_Create(ReportEngine_FOLDER) < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ReportEngine: Failed to create folder '%s'", ReportEngine_FOLDER);
    delete engine;
    return ReportEngine_NO_FOLDER;
  }
  if (Folder_Create(ReportDefinition_OUTPUT_FOLDER) < 0)
    VLOG(VLOG_LEVEL_ERR, kTag, "ReportEngine: Failed to create folder '%s'", ReportDefinition_OUTPUT_FOLDER);
  LoadAll(engine);
  SetUpDevice(engine);
  if (engine->device)
    for (ReportDefinition* definition : engine->definitions)
      ReportEngine_EnsurePoint(engine, definition);
  *out = engine;
  return ReportEngine_STARTED;
}

void ReportEngine_Dispose(ReportEngine* engine)
{
  if (!engine) return;
  for (ReportDefinition*& definition : engine->definitions)
    ReportDefinition_DisposePtr(&definition);
  // The model outlives the engine: it must not call back into freed memory.
  if (engine->model && engine->model->owner == engine) engine->model->owner = nullptr;
  delete engine;
}

void ReportEngine_Work(ReportEngine* engine, uint64_t now)
{
  if (!engine || engine->definitions.empty()) return;
  const int n = static_cast<int>(engine->definitions.size());
  engine->startIndex = engine->startIndex + 1 < n ? engine->startIndex + 1 : 0;
  int budget = ReportEngine_READS_PER_PASS;
  for (int k = 0; k < n; ++k) {
    ReportDefinition* definition = engine->definitions[static_cast<size_t>((engine->startIndex + k) % n)];
    if (engine->device && (!definition->triggerPoint || !definition->lastGeneratedPoint))
      ReportEngine_EnsurePoint(engine, definition);
    ReportDefinition_Work(definition, now, &budget);
  }
}

int ReportEngine_HandleMessage(ReportEngine* engine, ComMessage* message, json_t* body, json_t** reply)
{
  if (!engine || !message || !reply) return ReportEngine_NOT_RUNNING;
  const char* method = nullptr;
  if (message->method.type == ComValue_Type_STRING && message->method.data[0])
    method = reinterpret_cast<const char*>(message->method.data);
  else
    method = json_string_value(json_object_get(body, "method"));
  if (!method || !method[0]) {
    *reply = Failure("Missing 'method'");
    return ReportEngine_NO_METHOD;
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
    return ReportEngine_UNKNOWN_METHOD;
  }
  return ReportEngine_HANDLED;
}

int ReportEngine_EnsurePoint(ReportEngine* engine, ReportDefinition* definition)
{
  if (!engine || !definition) return ReportEngine_POINT_MISSING_ARGUMENT;
  if (!engine->device) return ReportEngine_POINT_NO_DEVICE;
  char lastName[ReportDefinition_POINT_NAME_SIZE];
  char triggerName[ReportDefinition_POINT_NAME_SIZE];
  ReportDefinition_LastGeneratedPointName(definition, lastName, sizeof(lastName));
  ReportDefinition_TriggerPointName(definition, triggerName, sizeof(triggerName));
  if (!lastName[0] || !triggerName[0]) return ReportEngine_POINT_NO_NAME;
  if (!definition->triggerPoint) {
    VirtualPoint* existing = nullptr;
    const bool fresh = VirtualDevice_GetPoint(engine->device, triggerName, &existing) != 0 || !existing;
    definition->triggerPoint = TakePoint(engine->device, triggerName, TriggerDocument(triggerName));
    if (fresh && definition->triggerPoint) {
      definition->triggerPoint->value = definition->triggerPoint->defaultValue;
      definition->triggerPoint->pending = definition->triggerPoint->defaultValue;
    }
  }
  if (!definition->lastGeneratedPoint)
    definition->lastGeneratedPoint = TakePoint(engine->device, lastName, LastGeneratedDocument(lastName));
  ReportDefinition_PublishLastGenerated(definition);
  if (!definition->lastGeneratedPoint) return ReportEngine_POINT_NO_LAST_GENERATED;
  if (!definition->triggerPoint) return ReportEngine_POINT_NO_TRIGGER;
  return ReportEngine_POINTS_READY;
}

void ReportEngine_RemovePoint(ReportEngine* engine, ReportDefinition* definition)
{
  if (!engine || !definition) return;
  for (VirtualPoint* point : {definition->triggerPoint, definition->lastGeneratedPoint}) {
    if (!point) continue;
    // Reports of the same name share the point: none may keep it.
    for (ReportDefinition* other : engine->definitions) {
      if (other->triggerPoint == point) other->triggerPoint = nullptr;
      if (other->lastGeneratedPoint == point) other->lastGeneratedPoint = nullptr;
    }
    if (definition->triggerPoint == point) definition->triggerPoint = nullptr;
    if (definition->lastGeneratedPoint == point) definition->lastGeneratedPoint = nullptr;
    if (engine->device) VirtualDevice_DestroyPoint(engine->device, &point);
  }
}

int ReportEngine_DeviceCreate(VirtualModel*, void* owner, json_t*, VirtualDevice* device)
{
  auto* engine = static_cast<ReportEngine*>(owner);
  if (!engine || !device) return -1;
  engine->device = device;
  ForgetPoints(engine);
  for (ReportDefinition* definition : engine->definitions)
    ReportEngine_EnsurePoint(engine, definition);
  return 0;
}

json_t* ReportEngine_DeviceGet(void*)
{
  json_t* description = json_object();
  json_object_set_new(description, "description", json_string("Auto-generated Reports device"));
  return description;
}

int ReportEngine_DeviceDestroy(void* owner, const char*)
{
  auto* engine = static_cast<ReportEngine*>(owner);
  if (!engine) return 0;
  ForgetPoints(engine);
  engine->device = nullptr;
  return 0;
}
