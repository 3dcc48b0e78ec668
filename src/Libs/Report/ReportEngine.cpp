#include "Libs/Report/ReportEngine.h"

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

constexpr const char* kTag = "ReportEngine";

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

using Kind = EngineSupport_Kind<ReportEngine, ReportDefinition>;

constexpr Kind::PointSlot kPoints[] = {&ReportDefinition::triggerPoint, &ReportDefinition::lastGeneratedPoint};

constexpr Kind kKind{
    .tag = kTag,
    .folder = ReportEngine_FOLDER,
    .notFound = "Report not found",
    .exists = "A report with this id already exists",
    .initializeFailed = "Failed to initialize report",
    .updateFailed = "Failed to initialize updated report",
    .saveFailed = "Failed to save report file",
    .initialize = ReportDefinition_InitializePtr,
    .save = ReportDefinition_Save,
    .dispose = ReportDefinition_DisposePtr,
    .deleteOutput = ReportDefinition_DeleteOutput,
    .ensurePoint = ReportEngine_EnsurePoint,
    .removePoint = ReportEngine_RemovePoint,
    .points = kPoints,
};

void SetUpDevice(ReportEngine* engine)
{
  const EngineSupport_Device spec{kTag,
                                  ReportEngine_MODEL,
                                  "Reports",
                                  ReportEngine_DEVICE_NAME,
                                  ReportEngine_DEVICE_HASH_TEXT,
                                  ReportEngine_DeviceCreate,
                                  ReportEngine_DeviceGet,
                                  ReportEngine_DeviceDestroy};
  EngineSupport_SetUpDevice(spec, engine, &engine->model, &engine->device);
}

json_t* List(ReportEngine* engine, json_t* body)
{
  return EngineSupport_List(engine->definitions, body, ReportDefinition_ToSummaryJSON);
}

json_t* Get(ReportEngine* engine, json_t* body)
{
  json_t* failure = nullptr;
  ReportDefinition* definition = EngineSupport_Requested(engine, body, kKind, &failure);
  if (!definition) return failure;
  return ReportDefinition_ToDetailsJSON(definition);
}

json_t* Create(ReportEngine* engine, json_t* body) { return EngineSupport_Create(engine, body, kKind); }

json_t* Update(ReportEngine* engine, json_t* body) { return EngineSupport_Update(engine, body, kKind); }

// The whole output folder of the report goes too.
json_t* Delete(ReportEngine* engine, json_t* body) { return EngineSupport_Delete(engine, body, kKind); }

constexpr EngineSupport_Handler<ReportEngine> kHandlers[] = {
    {"list", List}, {"get", Get}, {"create", Create}, {"update", Update}, {"delete", Delete},
};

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
  EngineSupport_LoadAll(engine, kKind);
  SetUpDevice(engine);
  EngineSupport_EnsureAll(engine, kKind);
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
  if (!engine) return;
  EngineSupport_WorkInTurn(engine->definitions, &engine->startIndex, ReportEngine_READS_PER_PASS,
                           [engine, now](ReportDefinition* definition, int* budget) {
                             if (engine->device && EngineSupport_PointsMissing(definition, kKind))
                               ReportEngine_EnsurePoint(engine, definition);
                             ReportDefinition_Work(definition, now, budget);
                             EngineSupport_EndTriggerTurn(definition->triggerPoint);
                           });
}

uint64_t ReportEngine_NextDue(const ReportEngine* engine, uint64_t now)
{
  const uint64_t wall = SystemTimeMS(nullptr);
  return EngineSupport_NextDue(engine, kKind, now, [now, wall](const ReportDefinition& d) {
    // One whose sources are not found yet looks for them again at the trigger's pace.
    if (!d.initialised) return now + EngineSupport_TRIGGER_READ_MS;
    return std::min(d.nextRun, EngineSupport_WallDue(now, wall, d.nextDue + d.scheduleOffsetMs));
  });
}

int ReportEngine_HandleMessage(ReportEngine* engine, ComMessage* message, json_t* body, json_t** reply)
{
  static_assert(int{ReportEngine_HANDLED} == EngineSupport_HANDLED &&
                int{ReportEngine_NO_METHOD} == EngineSupport_NO_METHOD &&
                int{ReportEngine_UNKNOWN_METHOD} == EngineSupport_UNKNOWN_METHOD);
  if (!engine || !message || !reply) return ReportEngine_NOT_RUNNING;
  return EngineSupport_Dispatch(engine, kHandlers, message, body, reply);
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
  if (!definition->triggerPoint)
    definition->triggerPoint = EngineSupport_TakeTriggerPoint(kTag, engine->device, triggerName);
  if (!definition->lastGeneratedPoint)
    definition->lastGeneratedPoint =
        EngineSupport_TakePoint(kTag, engine->device, lastName, LastGeneratedDocument(lastName));
  ReportDefinition_PublishLastGenerated(definition);
  if (!definition->lastGeneratedPoint) return ReportEngine_POINT_NO_LAST_GENERATED;
  if (!definition->triggerPoint) return ReportEngine_POINT_NO_TRIGGER;
  return ReportEngine_POINTS_READY;
}

void ReportEngine_RemovePoint(ReportEngine* engine, ReportDefinition* definition)
{
  if (!engine || !definition) return;
  EngineSupport_RemovePoints(engine, definition, kKind);
}

int ReportEngine_DeviceCreate(VirtualModel*, void* owner, json_t*, VirtualDevice* device)
{
  return EngineSupport_DeviceCreated(owner, device, kKind);
}

json_t* ReportEngine_DeviceGet(void*)
{
  json_t* description = json_object();
  json_object_set_new(description, "description", json_string("Auto-generated Reports device"));
  return description;
}

int ReportEngine_DeviceDestroy(void* owner, const char*) { return EngineSupport_DeviceDestroyed(owner, kKind); }
