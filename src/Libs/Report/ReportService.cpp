#include "Libs/Report/ReportService.h"

#include <new>

#include "Libs/Report/ReportEngine.h"
#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"

ReportService* g_ReportService = nullptr;

namespace {
constexpr const char* kTag = "ReportService";
}  // namespace

int ReportService_Initialize()
{
  if (g_ReportService) return 1;
  auto* module = new (std::nothrow) ReportService{};
  if (!module) return -1;
  const int result = Services_Register(ReportService_UUID, ReportService_NAME, ReportService_ICON, 0, module);
  if (result != 0 || !module->service) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ReportService: Services_Register failed: %i", result);
    delete module;
    return -2;
  }
  module->service->start = ReportService_Start;
  module->service->stop = ReportService_Stop;
  module->service->work = ReportService_Work;
  module->service->received = ReportService_Received;
  module->service->context = module;
  g_ReportService = module;
  return 0;
}

void ReportService_Dispose()
{
  if (!g_ReportService) return;
  ReportService_Stop(g_ReportService);
  if (g_ReportService->service) Services_Unregister(g_ReportService->service);
  delete g_ReportService;
  g_ReportService = nullptr;
}

int ReportService_Start(void* context)
{
  auto* module = static_cast<ReportService*>(context);
  if (!module) return -1;
  if (module->engine) return 0;
  const int result = ReportEngine_Initialize(&module->engine);
  if (result != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ReportService: ReportEngine_Initialize failed: %i", result);
    return -2;
  }
  return 0;
}

int ReportService_Stop(void* context)
{
  auto* module = static_cast<ReportService*>(context);
  if (!module) return -1;
  if (module->engine) {
    ReportEngine_Dispose(module->engine);
    module->engine = nullptr;
  }
  return 0;
}

int ReportService_Work(void* context, uint64_t now)
{
  auto* module = static_cast<ReportService*>(context);
  if (module && module->engine) ReportEngine_Work(module->engine, now);
  return 0;
}

int ReportService_Received(void* context, ComMessage* message, json_t* body, json_t** reply, uint64_t)
{
  auto* module = static_cast<ReportService*>(context);
  if (!module || !module->engine) return -1;
  return ReportEngine_HandleMessage(module->engine, message, body, reply);
}
