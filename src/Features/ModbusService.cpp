#include "Features/ModbusService.h"

#include "Features/FeatureService.h"

namespace {
FeatureService* g_ModbusService = nullptr;
}  // namespace

int ModbusService_Initialize()
{
  return FeatureService_Register(&g_ModbusService, ModbusService_UUID, "Modbus", "5881095", 1);
}
