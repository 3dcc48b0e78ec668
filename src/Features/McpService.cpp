#include "Features/McpService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* s_McpService = nullptr;
}  // namespace

int McpService_Initialize() { return FeatureService_Register(&s_McpService, McpService_UUID, "MCP", "0000000", 0); }

void McpService_Dispose() { FeatureService_Dispose(&s_McpService); }
