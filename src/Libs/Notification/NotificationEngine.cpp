#include "Libs/Notification/NotificationEngine.h"

#include <array>
#include <cstring>
#include <string>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Notification/NotificationDefinition.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"
#include "Libs/uuid.h"

namespace {

constexpr const char* kTag = "NotificationEngine";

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

std::string FilePath(const char* id) { return EngineSupport_FilePath(NotificationDefinition_FOLDER, id); }

json_t* Fail(const char* text) { return EngineSupport_Failure(text); }

// An output point of the device.
json_t* OutputJson(const char* name, int type, const char* value)
{
  json_t* json = json_object();
  json_object_set_new(json, "name", json_string(name));
  json_object_set_new(json, "direction", json_integer(VirtualPoint_OUTPUT));
  json_object_set_new(json, "type", json_integer(type));
  json_object_set_new(json, "value", json_string(value));
  json_object_set_new(json, "unit", json_string(""));
  return json;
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
  const EngineSupport_Device spec{kTag,
                                  NotificationEngine_MODEL_TYPE,
                                  NotificationEngine_DEVICE_NAME,
                                  NotificationEngine_DEVICE_NAME,
                                  NotificationEngine_DEVICE_SEED,
                                  ModelCreate,
                                  ModelGet,
                                  ModelDestroy};
  EngineSupport_SetUpDevice(spec, engine, &engine->model, &engine->device);
}

void LoadAll(NotificationEngine* engine)
{
  EngineSupport_LoadFolder(kTag, NotificationDefinition_FOLDER, [engine](json_t* document, const std::string& path) {
    NotificationDefinition* definition = nullptr;
    if (const int result = NotificationDefinition_InitializePtr(document, &definition); result != 0) return result;
    if (LinkedList_AddLast(&engine->definitions, definition) != 0) {
      NotificationDefinition_DisposePtr(&definition);  // the document with it
      return 0;
    }
    if (path != FilePath(definition->id.text)) definition->file = strdup_(path.c_str());
    return 0;
  });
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
  return EngineSupport_Success("id", definition->id.text);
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
  return EngineSupport_Success("message", "Updated");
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
  return EngineSupport_Success("message", "Deleted");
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
  LoadAll(engine);  // with the recovery of cut first saves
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
    d->triggerPoint = EngineSupport_TakeTriggerPoint(kTag, engine->device, trigger);
    if (!d->triggerPoint) result = -4;
  }
  if (!d->lastSentPoint) {
    d->lastSentPoint = EngineSupport_TakePoint(kTag, engine->device, lastSent, OutputJson(lastSent, 4, "UI64(0)"));
    if (!d->lastSentPoint) result = -5;
  }
  if (!d->lastStatusPoint) {
    d->lastStatusPoint =
        EngineSupport_TakePoint(kTag, engine->device, lastStatus, OutputJson(lastStatus, 7, "I32(0)"));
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
