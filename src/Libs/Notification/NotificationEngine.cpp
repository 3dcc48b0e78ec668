#include "Libs/Notification/NotificationEngine.h"

#include <algorithm>
#include <new>
#include <string_view>

#include "Libs/Communication/ComValue.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/Folder.h"
#include "Libs/Notification/NotificationDefinition.h"
#include "Libs/SystemClock.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

namespace {

constexpr const char* kTag = "NotificationEngine";

using Kind = EngineSupport_Kind<NotificationEngine, NotificationDefinition>;

constexpr Kind::PointSlot kPoints[] = {&NotificationDefinition::triggerPoint, &NotificationDefinition::lastSentPoint,
                                       &NotificationDefinition::lastStatusPoint};

// Points are named after the definition's name, which falls back to "(unnamed)".
const char* PointsName(const NotificationDefinition* definition) { return definition->name; }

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

// Requests name a definition by its exact id text.
constexpr Kind kKind{
    .tag = kTag,
    .folder = NotificationDefinition_FOLDER,
    .notFound = "Notification not found",
    .exists = "A notification with this id already exists",
    .initializeFailed = "Failed to initialize notification",
    .updateFailed = "Failed to initialize updated notification",
    .saveFailed = "Failed to save notification file",
    .logInitializeFailure = false,
    .initialize = NotificationDefinition_InitializePtr,
    .save = NotificationDefinition_Save,
    .dispose = NotificationDefinition_DisposePtr,
    .ensurePoint = NotificationEngine_EnsurePoint,
    .removePoint = NotificationEngine_RemovePoint,
    .find = EngineSupport_FindText<NotificationDefinition>,
    .pointsName = PointsName,
    .points = kPoints,
};

// Model slots; the owner is the engine while the service runs.
int ModelCreate(VirtualModel*, void* owner, json_t*, VirtualDevice* device)
{
  return EngineSupport_DeviceCreated(owner, device, kKind);
}

json_t* ModelGet(void*) { return json_pack("{s:s}", "description", "Auto-generated Notifications device"); }

int ModelDestroy(void* owner, const char*) { return EngineSupport_DeviceDestroyed(owner, kKind); }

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

json_t* List(NotificationEngine* engine, json_t* body)
{
  return EngineSupport_List(engine->definitions, body, NotificationDefinition_ToSummaryJSON);
}

json_t* Get(NotificationEngine* engine, json_t* body)
{
  json_t* failure = nullptr;
  NotificationDefinition* definition = EngineSupport_Requested(engine, body, kKind, &failure);
  if (!definition) return failure;
  return NotificationDefinition_ToDetailsJSON(definition);
}

json_t* Create(NotificationEngine* engine, json_t* body) { return EngineSupport_Create(engine, body, kKind); }

json_t* Update(NotificationEngine* engine, json_t* body) { return EngineSupport_Update(engine, body, kKind); }

json_t* Delete(NotificationEngine* engine, json_t* body) { return EngineSupport_Delete(engine, body, kKind); }

constexpr EngineSupport_Handler<NotificationEngine> kHandlers[] = {
    {"list", List}, {"get", Get}, {"create", Create}, {"update", Update}, {"delete", Delete},
};

}  // namespace

int NotificationEngine_Initialize(NotificationEngine** out)
{
  if (!out) return -1;
  auto* engine = new (std::nothrow) NotificationEngine{};
  if (!engine) return -2;
  if (Folder_Create(NotificationDefinition_FOLDER) < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "NotificationEngine: Failed to create folder '%s'", NotificationDefinition_FOLDER);
    delete engine;
    return -3;
  }
  EngineSupport_LoadAll(engine, kKind);  // with the recovery of cut first saves
  SetUpDevice(engine);
  EngineSupport_EnsureAll(engine, kKind);
  *out = engine;
  return 0;
}

void NotificationEngine_Dispose(NotificationEngine* engine)
{
  if (!engine) return;
  for (NotificationDefinition*& definition : engine->definitions)
    NotificationDefinition_DisposePtr(&definition);
  delete engine;
}

void NotificationEngine_Work(NotificationEngine* engine, uint64_t)
{
  if (!engine) return;
  for (NotificationDefinition* definition : engine->definitions) {
    if (engine->device && EngineSupport_PointsMissing(definition, kKind))
      NotificationEngine_EnsurePoint(engine, definition);
    NotificationDefinition_Work(definition);
    EngineSupport_EndTriggerTurn(definition->triggerPoint);
  }
}

uint64_t NotificationEngine_NextDue(const NotificationEngine* engine, uint64_t now)
{
  const uint64_t wall = SystemTimeMS(nullptr);
  return EngineSupport_NextDue(engine, kKind, now, [now, wall](const NotificationDefinition& d) {
    return d.scheduled ? EngineSupport_WallDue(now, wall, d.nextDue) : now;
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
    d->lastStatusPoint = EngineSupport_TakePoint(kTag, engine->device, lastStatus, OutputJson(lastStatus, 7, "I32(0)"));
    if (!d->lastStatusPoint) result = -6;
  }
  NotificationDefinition_PublishStatus(d);
  return result;
}

void NotificationEngine_RemovePoint(NotificationEngine* engine, NotificationDefinition* d)
{
  if (!engine || !d) return;
  EngineSupport_RemovePoints(engine, d, kKind);
}

int NotificationEngine_HandleMessage(NotificationEngine* engine, ComMessage* message, json_t* body, json_t** reply)
{
  if (!engine || !reply) return -1;
  return EngineSupport_Dispatch(engine, kHandlers, message, body, reply);
}
