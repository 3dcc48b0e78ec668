#include "Libs/Notification/NotificationService.h"

#include "Libs/Notification/NotificationEngine.h"
#include "Libs/Services/ServiceModule.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"

NotificationService* g_NotificationService = nullptr;

namespace {

constexpr const char* kTag = "NotificationService";

int Start(void* context)
{
  auto* record = static_cast<NotificationService*>(context);
  if (!record) return -1;
  if (record->engine) return 0;
  if (const int result = NotificationEngine_Initialize(&record->engine); result != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "NotificationService: NotificationEngine_Initialize failed: %i", result);
    record->engine = nullptr;
    return -2;
  }
  return 0;
}

int Stop(void* context)
{
  auto* record = static_cast<NotificationService*>(context);
  if (!record) return -1;
  if (NotificationEngine* engine = record->engine) {
    // The model stays registered; its slots find no engine while the service is stopped.
    if (g_VirtualManager && engine->model && VirtualManager_GetModel(NotificationEngine_MODEL_TYPE) == engine->model)
      engine->model->owner = nullptr;
    NotificationEngine_Dispose(engine);
    record->engine = nullptr;
  }
  return 0;
}

int Work(void* context, uint64_t now)
{
  auto* record = static_cast<NotificationService*>(context);
  if (record && record->engine) NotificationEngine_Work(record->engine, now);
  return 0;
}

int Received(void* context, ComMessage* message, json_t* body, json_t** reply, uint64_t)
{
  auto* record = static_cast<NotificationService*>(context);
  if (!record || !record->engine) return -1;
  return NotificationEngine_HandleMessage(record->engine, message, body, reply);
}

constexpr ServiceModuleTable kTable{NotificationService_UUID,
                                    NotificationService_NAME,
                                    NotificationService_ICON,
                                    0,
                                    kTag,
                                    "NotificationService: Services_Register failed: %i",
                                    Start,
                                    nullptr,
                                    Received,
                                    Work,
                                    Stop,
                                    nullptr};

// The engine's next work; none while it is stopped.
uint64_t Due(void* context, uint64_t now)
{
  auto* record = static_cast<NotificationService*>(context);
  return record && record->engine ? NotificationEngine_NextDue(record->engine, now) : UINT64_MAX;
}

}  // namespace

int NotificationService_Initialize()
{
  const int result = ServiceModule_Create(&g_NotificationService, kTable);
  if (result == 0) g_NotificationService->service->due = Due;
  return result;
}

void NotificationService_Dispose() { ServiceModule_Destroy(&g_NotificationService, kTable); }
