#include "Libs/Metrics/MetricsEngine.h"

#include <algorithm>
#include <new>
#include <vector>

#include "Libs/Communication/ComValue.h"
#include "Libs/DateTimeMS.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/Folder.h"
#include "Libs/SystemClock.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

namespace {

constexpr const char* kTag = "MetricsEngine";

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

// A new metric starts with the current slot.
void StartWithCurrentSlot(MetricsDefinition* definition, json_t* json)
{
  if (definition->startTime) return;
  definition->startTime = MetricsDefinition_AlignSlotStart(definition, SystemTimeMS(nullptr));
  char text[kDateTimeTextSize];
  if (DateTimeMS_FormatLocalDateOrDateTime(definition->startTime, text, sizeof(text)) == 0 && text[0]) {
    json_object_set_new(json, "startTime", json_string(text));
  } else {
    json_object_set_new(json, "startTime", json_integer(static_cast<json_int_t>(definition->startTime)));
  }
}

using Kind = EngineSupport_Kind<MetricsEngine, MetricsDefinition>;

constexpr Kind::PointSlot kPoints[] = {&MetricsDefinition::livePoint, &MetricsDefinition::triggerPoint};

constexpr Kind kKind{
    .tag = kTag,
    .folder = MetricsEngine_FOLDER,
    .notFound = "Metric not found",
    .exists = "A metric with this id already exists",
    .initializeFailed = "Failed to initialize metric",
    .updateFailed = "Failed to initialize updated metric",
    .saveFailed = "Failed to save metric file",
    .initialize = MetricsDefinition_InitializePtr,
    .save = MetricsDefinition_Save,
    .dispose = MetricsDefinition_DisposePtr,
    .deleteOutput = MetricsDefinition_DeleteOutput,
    .ensurePoint = MetricsEngine_EnsurePoint,
    .removePoint = MetricsEngine_RemovePoint,
    .prepareNew = StartWithCurrentSlot,
    .points = kPoints,
};

void SetUpDevice(MetricsEngine* engine)
{
  const EngineSupport_Device spec{kTag,
                                  MetricsEngine_MODEL,
                                  "Metrics",
                                  MetricsEngine_DEVICE_NAME,
                                  MetricsEngine_DEVICE_HASH_TEXT,
                                  MetricsEngine_DeviceCreate,
                                  MetricsEngine_DeviceGet,
                                  MetricsEngine_DeviceDestroy};
  EngineSupport_SetUpDevice(spec, engine, &engine->model, &engine->device);
}

json_t* List(MetricsEngine* engine, json_t* body)
{
  return EngineSupport_List(engine->definitions, body, MetricsDefinition_ToSummaryJSON);
}

json_t* Get(MetricsEngine* engine, json_t* body)
{
  json_t* failure = nullptr;
  MetricsDefinition* definition = EngineSupport_Requested(engine, body, kKind, &failure);
  if (!definition) return failure;
  int history = MetricsEngine_DEFAULT_HISTORY;
  if (const json_t* value = json_object_get(body, "history"); json_is_integer(value))
    history = static_cast<int>(std::clamp<json_int_t>(json_integer_value(value), 0, MetricsEngine_MAX_HISTORY));
  return MetricsDefinition_ToDetailsJSON(definition, history);
}

json_t* Create(MetricsEngine* engine, json_t* body) { return EngineSupport_Create(engine, body, kKind); }

json_t* Update(MetricsEngine* engine, json_t* body) { return EngineSupport_Update(engine, body, kKind); }

json_t* Delete(MetricsEngine* engine, json_t* body) { return EngineSupport_Delete(engine, body, kKind); }

constexpr EngineSupport_Handler<MetricsEngine> kHandlers[] = {
    {"list", List}, {"get", Get}, {"create", Create}, {"update", Update}, {"delete", Delete},
};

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
  EngineSupport_LoadAll(engine, kKind);
  SetUpDevice(engine);
  EngineSupport_EnsureAll(engine, kKind);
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
  if (!engine) return;
  EngineSupport_WorkInTurn(engine->definitions, &engine->startIndex, MetricsEngine_READS_PER_PASS,
                           [engine, now](MetricsDefinition* definition, int* budget) {
                             if (engine->device && EngineSupport_PointsMissing(definition, kKind))
                               MetricsEngine_EnsurePoint(engine, definition);
                             MetricsDefinition_Work(definition, now, budget);
                             EngineSupport_EndTriggerTurn(definition->triggerPoint);
                           });
}

uint64_t MetricsEngine_NextDue(const MetricsEngine* engine, uint64_t now)
{
  return EngineSupport_NextDue(engine, kKind, now, [](const MetricsDefinition& d) { return d.nextPoll; });
}

int MetricsEngine_HandleMessage(MetricsEngine* engine, ComMessage* message, json_t* body, json_t** reply)
{
  static_assert(int{MetricsEngine_HANDLED} == EngineSupport_HANDLED &&
                int{MetricsEngine_NO_METHOD} == EngineSupport_NO_METHOD &&
                int{MetricsEngine_UNKNOWN_METHOD} == EngineSupport_UNKNOWN_METHOD);
  if (!engine || !message || !reply) return MetricsEngine_NOT_RUNNING;
  return EngineSupport_Dispatch(engine, kHandlers, message, body, reply);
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
    definition->livePoint = EngineSupport_TakePoint(kTag, engine->device, liveName, LiveDocument(liveName, definition));
  if (!definition->triggerPoint)
    definition->triggerPoint = EngineSupport_TakeTriggerPoint(kTag, engine->device, triggerName);
  MetricsDefinition_PublishValue(definition);
  if (!definition->triggerPoint) return MetricsEngine_POINT_NO_TRIGGER;
  if (!definition->livePoint) return MetricsEngine_POINT_NO_LIVE;
  return MetricsEngine_POINTS_READY;
}

void MetricsEngine_RemovePoint(MetricsEngine* engine, MetricsDefinition* definition)
{
  if (!engine || !definition) return;
  EngineSupport_RemovePoints(engine, definition, kKind);
}

int MetricsEngine_DeviceCreate(VirtualModel*, void* owner, json_t*, VirtualDevice* device)
{
  return EngineSupport_DeviceCreated(owner, device, kKind);
}

json_t* MetricsEngine_DeviceGet(void*)
{
  json_t* description = json_object();
  json_object_set_new(description, "description", json_string("Auto-generated Metrics device"));
  return description;
}

int MetricsEngine_DeviceDestroy(void* owner, const char*) { return EngineSupport_DeviceDestroyed(owner, kKind); }
