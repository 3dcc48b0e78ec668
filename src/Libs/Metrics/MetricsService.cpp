#include "Libs/Metrics/MetricsService.h"

#include "Libs/Metrics/MetricsEngine.h"
#include "Libs/Services/ServiceModule.h"
#include "Libs/VLog/VLog.h"

MetricsService* g_MetricsService = nullptr;

namespace {

constexpr const char* kTag = "MetricsService";

constexpr ServiceModuleTable kTable{MetricsService_UUID,
                                    MetricsService_NAME,
                                    MetricsService_ICON,
                                    0,
                                    kTag,
                                    "MetricsService: Services_Register failed: %i",
                                    MetricsService_Start,
                                    nullptr,
                                    MetricsService_Received,
                                    MetricsService_Work,
                                    MetricsService_Stop,
                                    nullptr};

// The engine's next work; none while it is stopped.
uint64_t Due(void* context, uint64_t now)
{
  auto* module = static_cast<MetricsService*>(context);
  return module && module->engine ? MetricsEngine_NextDue(module->engine, now) : UINT64_MAX;
}

}  // namespace

int MetricsService_Initialize()
{
  const int result = ServiceModule_Create(&g_MetricsService, kTable);
  if (result == 0) g_MetricsService->service->due = Due;
  return result;
}

void MetricsService_Dispose() { ServiceModule_Destroy(&g_MetricsService, kTable); }

int MetricsService_Start(void* context)
{
  auto* module = static_cast<MetricsService*>(context);
  if (!module) return -1;
  if (module->engine) return 0;
  const int result = MetricsEngine_Initialize(&module->engine);
  if (result != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "MetricsService: MetricsEngine_Initialize failed: %i", result);
    return -2;
  }
  return 0;
}

int MetricsService_Stop(void* context)
{
  auto* module = static_cast<MetricsService*>(context);
  if (!module) return -1;
  if (module->engine) {
    MetricsEngine_SyncAll(module->engine);
    MetricsEngine_Dispose(module->engine);
    module->engine = nullptr;
  }
  return 0;
}

int MetricsService_Work(void* context, uint64_t now)
{
  auto* module = static_cast<MetricsService*>(context);
  if (module && module->engine) MetricsEngine_Work(module->engine, now);
  return 0;
}

int MetricsService_Received(void* context, ComMessage* message, json_t* body, json_t** reply, uint64_t)
{
  auto* module = static_cast<MetricsService*>(context);
  if (!module || !module->engine) return -1;
  return MetricsEngine_HandleMessage(module->engine, message, body, reply);
}
