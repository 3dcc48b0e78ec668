#include "Features/LogicsService.h"

#include "Libs/Services/ServiceModule.h"

namespace {
constexpr ServiceModuleTable kTable = FeatureService_Table(LogicsService_UUID, "Logics", "3132438", 1);
FeatureService* s_LogicsService = nullptr;
}  // namespace

int LogicsService_Initialize() { return ServiceModule_Create(&s_LogicsService, kTable); }

void LogicsService_Dispose() { ServiceModule_Destroy(&s_LogicsService, kTable); }
