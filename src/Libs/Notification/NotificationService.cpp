#include "Libs/Notification/NotificationService.h"

#include "Libs/Notification/NotificationEngine.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/WAllocator.h"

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

}  // namespace

int NotificationService_Initialize()
{
  if (g_NotificationService) return 1;
  auto* record = static_cast<NotificationService*>(WAllocator_Calloc(sizeof(NotificationService)));
  if (!record) return -1;
  const int result =
      Services_Register(NotificationService_UUID, NotificationService_NAME, NotificationService_ICON, 0, record);
  if (result != 0 || !record->service) {
    VLOG(VLOG_LEVEL_ERR, kTag, "NotificationService: Services_Register failed: %i", result);
    WAllocator_Free(record);
    return -2;
  }
  record->service->context = record;
  record->service->start = Start;
  record->service->stop = Stop;
  record->service->work = Work;
  record->service->received = Received;
  g_NotificationService = record;
  return 0;
}

void NotificationService_Dispose()
{
  NotificationService* record = g_NotificationService;
  if (!record) return;
  Stop(record);
  if (Service* service = record->service) {
    // While the framework tears down it keeps the service past this call: it must not reach
    // the freed record.
    service->context = nullptr;
    service->start = nullptr;
    service->stop = nullptr;
    service->work = nullptr;
    service->received = nullptr;
    Services_Unregister(service);
  }
  g_NotificationService = nullptr;
  WAllocator_Free(record);
}
