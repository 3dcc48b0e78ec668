// ModbusService: the service "Modbus" as the controller starts it. Only its declaration exists
// yet: registered under its fixed UUID so that it is listed, enabled and disabled like every
// service, with no methods of its own.
#pragma once

inline constexpr const char* ModbusService_UUID = "a3f7c2d1-5e84-4b09-91ac-6d2e8f305c17";

// 1 when it exists already; 0 registered; -1 out of memory; -2 registration failed.
int ModbusService_Initialize();
