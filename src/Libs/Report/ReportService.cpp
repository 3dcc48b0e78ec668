#include "Libs/Report/ReportService.h"

#include "Libs/Report/ReportEngine.h"
#include "Libs/Services/ServiceModule.h"
#include "Libs/VLog/VLog.h"

ReportService* g_ReportService = nullptr;

namespace {

constexpr const char* kTag = "ReportService";

constexpr ServiceModuleTable kTable{ReportService_UUID,
                                    ReportService_NAME,
                                    ReportService_ICON,
                                    0,
                                    kTag,
                                    "ReportService: Services_Register failed: %i",
                                    ReportService_Start,
                                    nullptr,
                                    ReportService_Received,
                                    ReportService_Work,
                                    ReportService_Stop,
                                    nullptr};

// The engine's next work; none while it is stopped.
uint64_t Due(void* context, uint64_t now)
{
  auto* module = static_cast<ReportService*>(context);
  return module && module->engine ? ReportEngine_NextDue(module->engine, now) : UINT64_MAX;
}

}  // namespace

int ReportService_Initialize()
{
  const int result = ServiceModule_Create(&g_ReportService, kTable);
  if (result == 0) g_ReportService->service->due = Due;
  return result;
}

void ReportService_Dispose() { ServiceModule_Destroy(&g_ReportService, kTable); }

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
