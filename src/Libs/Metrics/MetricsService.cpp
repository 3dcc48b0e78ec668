#include "Libs/Metrics/MetricsService.h"

#include <new>

#include "Libs/Metrics/MetricsEngine.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"

MetricsService* g_MetricsService = nullptr;

namespace {
constexpr const char* kTag = "MetricsService";
}  // namespace

int MetricsService_Initialize()
{
  if (g_MetricsService) return 1;
  auto* module = new (std::nothrow) MetricsService{};
  if (!module) return -1;
  const int result = Services_Register(MetricsService_UUID, MetricsService_NAME, MetricsService_ICON, 0, module);
  if (result != 0 || !module->service) {
    VLOG(VLOG_LEVEL_ERR, kTag, "MetricsService: Services_Register failed: %i", result);
    delete module;
    return -2;
  }
  module->service->start = MetricsService_Start;
  module->service->stop = MetricsService_Stop;
  module->service->work = MetricsService_Work;
  module->service->received = MetricsService_Received;
  module->service->context = module;
  g_MetricsService = module;
  return 0;
}

void MetricsService_Dispose()
{
  if (!g_MetricsService) return;
  MetricsService_Stop(g_MetricsService);
  if (g_MetricsService->service) Services_Unregister(g_MetricsService->service);
  delete g_MetricsService;
  g_MetricsService = nullptr;
}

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
