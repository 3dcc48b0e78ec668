#include "Libs/Notification/NotificationEngine.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Notification/NotificationDefinition.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"
#include "Libs/uuid.h"

namespace {

constexpr const char* kTag = "NotificationEngine";

struct JsonRef {
  json_t* value;
  ~JsonRef() { json_decref(value); }
};

using PointSlot = VirtualPoint* NotificationDefinition::*;
constexpr std::array<PointSlot, 3> kPointSlots = {&NotificationDefinition::triggerPoint,
                                                  &NotificationDefinition::lastSentPoint,
                                                  &NotificationDefinition::lastStatusPoint};

template <typename Fn>
void ForEach(NotificationEngine* engine, Fn&& fn)
{
  for (LinkedListNode* node = engine->definitions.first; node; node = node->next)
    fn(static_cast<NotificationDefinition*>(node->item));
}

void ForgetPoints(NotificationDefinition* d)
{
  for (PointSlot slot : kPointSlots)
    d->*slot = nullptr;
}

bool HasAllPoints(const NotificationDefinition* d) { return d->triggerPoint && d->lastSentPoint && d->lastStatusPoint; }

NotificationDefinition* FindByText(NotificationEngine* engine, const char* id)
{
  NotificationDefinition* found = nullptr;
  ForEach(engine, [&](NotificationDefinition* d) {
    if (!found && id && std::strcmp(d->id.text, id) == 0) found = d;
  });
  return found;
}

std::string FilePath(const char* id) { return std::string(NotificationDefinition_FOLDER) + "/" + id + ".json"; }

json_t* Fail(const char* text) { return json_pack("{s:b,s:s}", "ok", 0, "error", text); }

json_t* PointJson(const char* name, int direction, int type, const char* value, bool trigger)
{
  json_t* json = json_object();
  json_object_set_new(json, "name", json_string(name));
  json_object_set_new(json, "direction", json_integer(direction));
  json_object_set_new(json, "type", json_integer(type));
  json_object_set_new(json, "value", json_string(value));
  json_object_set_new(json, "unit", json_string(""));
  if (trigger) {
    json_object_set_new(json, "pulse", json_string("BOOL(True)"));
    json_object_set_new(json, "default", json_string("BOOL(False)"));
  }
  return json;
}

// Takes the device's point of that name or creates it: the point, or none (logged).
VirtualPoint* TakeOrCreate(VirtualDevice* device, const char* name, json_t* json)
{
  VirtualPoint* point = nullptr;
  if (VirtualDevice_GetPoint(device, name, &point) == 0) {
    json_decref(json);
    return point;
  }
  const int result = VirtualDevice_CreatePoint(device, json, &point);
  if (result != 0 || !point) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to create point '%s' (%i)", name, result);
    return nullptr;
  }
  return point;
}

// Model slots; the owner is the engine while the service runs.
int ModelCreate(VirtualModel*, void* owner, json_t*, VirtualDevice* device)
{
  auto* engine = static_cast<NotificationEngine*>(owner);
  if (!engine || !device) return -1;
  engine->device = device;
  ForEach(engine, [&](NotificationDefinition* d) {
    ForgetPoints(d);
    NotificationEngine_EnsurePoint(engine, d);
  });
  return 0;
}

json_t* ModelGet(void*) { return json_pack("{s:s}", "description", "Auto-generated Notifications device"); }

int ModelDestroy(void* owner, const char*)
{
  auto* engine = static_cast<NotificationEngine*>(owner);
  if (!engine) return 0;
  ForEach(engine, ForgetPoints);
  engine->device = nullptr;
  return 0;
}

void SetUpDevice(NotificationEngine* engine)
{
  if (!g_VirtualManager) {
    VLOG(VLOG_LEVEL_WRN, kTag, "NotificationEngine: Warning — failed to set up VirtualDevice");
    return;
  }
  engine->model = VirtualManager_GetModel(NotificationEngine_MODEL_TYPE);
  if (!engine->model)
    engine->model =
        VirtualManager_RegisterModel(engine, "device", NotificationEngine_MODEL_TYPE, NotificationEngine_DEVICE_NAME);
  if (!engine->model) {
    VLOG(VLOG_LEVEL_ERR, kTag, "NotificationEngine: VirtualManager_RegisterModel failed");
    VLOG(VLOG_LEVEL_WRN, kTag, "NotificationEngine: Warning — failed to set up VirtualDevice");
    return;
  }
  engine->model->owner = engine;
  engine->model->create = ModelCreate;
  engine->model->get = ModelGet;
  engine->model->destroy = ModelDestroy;

  uuid id;
  uuid_GenerateHash(&id, NotificationEngine_DEVICE_SEED);
  if (VirtualManager_GetDeviceByID(id.text, &engine->device) == 0 && engine->device) return;
  engine->device = nullptr;
  JsonRef document{json_pack("{s:s,s:s,s:s,s:{},s:{}}", "id", id.text, "name", NotificationEngine_DEVICE_NAME, "model",
                             NotificationEngine_MODEL_TYPE, "data", "values")};
  if (!document.value) {
    VLOG(VLOG_LEVEL_ERR, kTag, "NotificationEngine: Failed to build device JSON");
    VLOG(VLOG_LEVEL_WRN, kTag, "NotificationEngine: Warning — failed to set up VirtualDevice");
    return;
  }
  VirtualDevice* device = nullptr;
  const int result = VirtualManager_CreateDevice(NotificationEngine_MODEL_TYPE, document.value, &device);
  if (result < 0 || !device) {
    VLOG(VLOG_LEVEL_ERR, kTag, "NotificationEngine: VirtualManager_CreateDevice failed (%i)", result);
    VLOG(VLOG_LEVEL_WRN, kTag, "NotificationEngine: Warning — failed to set up VirtualDevice");
    engine->device = nullptr;
    return;
  }
  engine->device = device;
}

void LoadAll(NotificationEngine* engine)
{
  FolderIterator it;
  if (Folder_Open(&it, NotificationDefinition_FOLDER) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "NotificationEngine: Failed to open folder '%s'", NotificationDefinition_FOLDER);
    return;
  }
  for (; Folder_HasNext(&it); Folder_Next(&it)) {
    FolderItem item;
    if (Folder_ReadItem(&it, &item) != 0 || item.isDirectory) continue;
    if (std::string_view(item.extension) != "json") continue;
    const std::string path = std::string(NotificationDefinition_FOLDER) + "/" + item.name;
    json_error_t error{};
    json_t* document = json_load_file(Platform_Path(Folder_GetFullPath(path.c_str())).c_str(), 0, &error);
    if (!document) {
      VLOG(VLOG_LEVEL_ERR, kTag, "NotificationEngine: Failed to load %s — %s", path.c_str(), error.text);
      continue;
    }
    NotificationDefinition* definition = nullptr;
    const int result = NotificationDefinition_InitializePtr(document, &definition);
    if (result != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "NotificationEngine: Failed to parse %s (err=%i)", path.c_str(), result);
      json_decref(document);
      continue;
    }
    if (LinkedList_AddLast(&engine->definitions, definition) != 0) {
      NotificationDefinition_DisposePtr(&definition);
      continue;
    }
    if (path != FilePath(definition->id.text)) definition->file = strdup_(path.c_str());
  }
  Folder_Close(&it);
}

void Remove(NotificationEngine* engine, NotificationDefinition* definition)
{
  LinkedList_Remove(&engine->definitions, definition);
  NotificationDefinition_DisposePtr(&definition);
}

// Validates, saves and appends a document (the reference passes on success): 0, or the
// error text's code 1 validation, 2 save. The file a replaced definition was loaded from, when
// not named after its id, takes that name before the save, so a cut save never leaves two
// files of one id.
int Adopt(json_t* document, NotificationDefinition** out, NotificationDefinition* replaced = nullptr)
{
  NotificationDefinition* definition = nullptr;
  if (NotificationDefinition_InitializePtr(document, &definition) != 0) return 1;
  if (replaced && replaced->file) {
    File_Rename(replaced->file, FilePath(replaced->id.text).c_str());
    WAllocator_Free(replaced->file);
    replaced->file = nullptr;
  }
  if (NotificationDefinition_Save(definition) != 0) {
    definition->document = nullptr;  // stays the caller's
    NotificationDefinition_DisposePtr(&definition);
    return 2;
  }
  *out = definition;
  return 0;
}

json_t* Create(NotificationEngine* engine, json_t* body)
{
  if (!json_is_object(body)) return Fail("Missing request body");
  json_t* given = json_object_get(body, "definition");
  json_t* document = json_deep_copy(json_is_object(given) ? given : body);
  if (!document) return Fail("Failed to copy definition");
  uuid id{};
  const char* idText = json_string_value(json_object_get(document, "id"));
  if (idText && uuid_Parse(&id, idText) == 0) {
    if (FindByText(engine, id.text)) {
      json_decref(document);
      return Fail("A notification with this id already exists");
    }
  } else {
    uuid_Generate(&id);
  }
  json_object_set_new(document, "id", json_string(id.text));
  NotificationDefinition* definition = nullptr;
  if (const int failed = Adopt(document, &definition); failed != 0) {
    json_decref(document);
    return Fail(failed == 1 ? "Failed to initialize notification" : "Failed to save notification file");
  }
  LinkedList_AddLast(&engine->definitions, definition);
  NotificationEngine_EnsurePoint(engine, definition);
  return json_pack("{s:b,s:s}", "ok", 1, "id", definition->id.text);
}

json_t* Update(NotificationEngine* engine, json_t* body)
{
  if (!json_is_object(body)) return Fail("Missing request body");
  const char* id = json_string_value(json_object_get(body, "id"));
  if (!id) return Fail("Missing 'id'");
  NotificationDefinition* old = FindByText(engine, id);
  if (!old) return Fail("Notification not found");
  json_t* document = old->document ? json_deep_copy(old->document) : json_object();
  if (!document) return Fail("Failed to copy old definition");
  const char* key;
  json_t* value;
  json_object_foreach(body, key, value)
  {
    if (std::strcmp(key, "id") != 0 && std::strcmp(key, "method") != 0) json_object_set(document, key, value);
  }
  json_object_set_new(document, "id", json_string(id));
  NotificationDefinition* definition = nullptr;
  if (const int failed = Adopt(document, &definition, old); failed != 0) {
    json_decref(document);
    return Fail(failed == 1 ? "Failed to initialize updated notification" : "Failed to save notification file");
  }
  if (std::strcmp(old->name ? old->name : "", definition->name ? definition->name : "") != 0)
    NotificationEngine_RemovePoint(engine, old);
  Remove(engine, old);
  LinkedList_AddLast(&engine->definitions, definition);
  NotificationEngine_EnsurePoint(engine, definition);
  return json_pack("{s:b,s:s}", "ok", 1, "message", "Updated");
}

json_t* Delete(NotificationEngine* engine, json_t* body)
{
  if (!json_is_object(body)) return Fail("Missing request body");
  const char* id = json_string_value(json_object_get(body, "id"));
  if (!id) return Fail("Missing 'id'");
  NotificationDefinition* definition = FindByText(engine, id);
  if (!definition) return Fail("Notification not found");
  File_Remove(FilePath(definition->id.text).c_str());
  if (definition->file) File_Remove(definition->file);
  NotificationEngine_RemovePoint(engine, definition);
  Remove(engine, definition);
  return json_pack("{s:b,s:s}", "ok", 1, "message", "Deleted");
}

}  // namespace

int NotificationEngine_Initialize(NotificationEngine** out)
{
  if (!out) return -1;
  auto* engine = static_cast<NotificationEngine*>(WAllocator_Calloc(sizeof(NotificationEngine)));
  if (!engine) return -2;
  LinkedList_Initialize(&engine->definitions);
  if (Folder_Create(NotificationDefinition_FOLDER) < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "NotificationEngine: Failed to create folder '%s'", NotificationDefinition_FOLDER);
    LinkedList_Dispose(&engine->definitions);
    WAllocator_Free(engine);
    return -3;
  }
  // Scratch copies of first saves that were cut: a complete one becomes the file.
  Folder_RecoverScratchFiles(NotificationDefinition_FOLDER, ".json", JSON_IsObjectText);
  LoadAll(engine);
  SetUpDevice(engine);
  if (engine->device) ForEach(engine, [&](NotificationDefinition* d) { NotificationEngine_EnsurePoint(engine, d); });
  *out = engine;
  return 0;
}

void NotificationEngine_Dispose(NotificationEngine* engine)
{
  if (!engine) return;
  while (auto* definition = static_cast<NotificationDefinition*>(LinkedList_RemoveFirst(&engine->definitions)))
    NotificationDefinition_DisposePtr(&definition);
  LinkedList_Dispose(&engine->definitions);
  WAllocator_Free(engine);
}

void NotificationEngine_Work(NotificationEngine* engine, uint64_t)
{
  if (!engine) return;
  ForEach(engine, [&](NotificationDefinition* d) {
    if (engine->device && !HasAllPoints(d)) NotificationEngine_EnsurePoint(engine, d);
    NotificationDefinition_Work(d);
  });
}

int NotificationEngine_EnsurePoint(NotificationEngine* engine, NotificationDefinition* d)
{
  if (!engine || !d) return -1;
  if (!engine->device) return -2;
  char trigger[NotificationDefinition_POINT_NAME_SIZE];
  char lastSent[NotificationDefinition_POINT_NAME_SIZE];
  char lastStatus[NotificationDefinition_POINT_NAME_SIZE];
  NotificationDefinition_TriggerPointName(d, trigger, sizeof trigger);
  NotificationDefinition_LastSentPointName(d, lastSent, sizeof lastSent);
  NotificationDefinition_LastStatusPointName(d, lastStatus, sizeof lastStatus);
  if (!trigger[0] || !lastSent[0] || !lastStatus[0]) return -3;
  int result = 0;
  if (!d->triggerPoint) {
    VirtualPoint* existing = nullptr;
    const bool found = VirtualDevice_GetPoint(engine->device, trigger, &existing) == 0;
    d->triggerPoint =
        found ? existing
              : TakeOrCreate(engine->device, trigger, PointJson(trigger, VirtualPoint_INPUT, 9, "BOOL(False)", true));
    if (!d->triggerPoint) {
      result = -4;
    } else if (!found) {
      d->triggerPoint->value = d->triggerPoint->defaultValue;
      d->triggerPoint->pending = d->triggerPoint->defaultValue;
    }
  }
  if (!d->lastSentPoint) {
    d->lastSentPoint =
        TakeOrCreate(engine->device, lastSent, PointJson(lastSent, VirtualPoint_OUTPUT, 4, "UI64(0)", false));
    if (!d->lastSentPoint) result = -5;
  }
  if (!d->lastStatusPoint) {
    d->lastStatusPoint =
        TakeOrCreate(engine->device, lastStatus, PointJson(lastStatus, VirtualPoint_OUTPUT, 7, "I32(0)", false));
    if (!d->lastStatusPoint) result = -6;
  }
  NotificationDefinition_PublishStatus(d);
  return result;
}

void NotificationEngine_RemovePoint(NotificationEngine* engine, NotificationDefinition* d)
{
  if (!engine || !d) return;
  for (PointSlot slot : kPointSlots) {
    VirtualPoint* point = d->*slot;
    if (!point) continue;
    // Definitions of the same name hold the same points: none may keep a destroyed one.
    ForEach(engine, [&](NotificationDefinition* other) {
      for (PointSlot otherSlot : kPointSlots)
        if (other->*otherSlot == point) other->*otherSlot = nullptr;
    });
    d->*slot = nullptr;
    if (engine->device) VirtualDevice_DestroyPoint(engine->device, &point);
  }
}

int NotificationEngine_HandleMessage(NotificationEngine* engine, ComMessage* message, json_t* body, json_t** reply)
{
  if (!engine || !reply) return -1;
  const char* method = nullptr;
  if (message && message->method.type == ComValue_Type_STRING && message->method.data[0])
    method = reinterpret_cast<const char*>(message->method.data);
  else
    method = json_string_value(json_object_get(body, "method"));
  if (!method || !method[0]) {
    *reply = Fail("Missing 'method'");
    return -2;
  }
  const std::string_view name = method;
  if (name == "list") {
    const bool documents = json_is_true(json_object_get(body, "definitions"));
    json_t* list = json_array();
    ForEach(engine, [&](NotificationDefinition* d) {
      if (documents)
        json_array_append(list, d->document);
      else
        json_array_append_new(list, NotificationDefinition_ToSummaryJSON(d));
    });
    *reply = list;
    return 0;
  }
  if (name == "get") {
    if (!body) {
      *reply = Fail("Missing request body");
      return 0;
    }
    const char* id = json_string_value(json_object_get(body, "id"));
    NotificationDefinition* d = id ? FindByText(engine, id) : nullptr;
    *reply = !id ? Fail("Missing 'id'") : !d ? Fail("Notification not found") : NotificationDefinition_ToDetailsJSON(d);
    return 0;
  }
  if (name == "create") {
    *reply = Create(engine, body);
    return 0;
  }
  if (name == "update") {
    *reply = Update(engine, body);
    return 0;
  }
  if (name == "delete") {
    *reply = Delete(engine, body);
    return 0;
  }
  *reply = Fail("Unknown method");
  return -3;
}
