#include "Features/ReportService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* s_ReportService = nullptr;
}  // namespace

int ReportService_Initialize()
{
  return FeatureService_Register(&s_ReportService, ReportService_UUID, "Report", "0000000", 0);
}

void ReportService_Dispose() { FeatureService_Dispose(&s_ReportService); }
