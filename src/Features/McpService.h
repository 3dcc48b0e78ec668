// McpService: the service "MCP" as the controller starts it. Only its declaration exists
// yet: registered under its fixed UUID so that it is listed, enabled and disabled like every
// service, with no methods of its own.
#pragma once

inline constexpr const char* McpService_UUID = "8200f645-7da6-4d0b-a9e0-135bcc22aaeb";

// 1 when it exists already; 0 registered; -1 out of memory; -2 registration failed.
int McpService_Initialize();
// Unregisters the service and frees it; nothing when it does not exist.
void McpService_Dispose();
