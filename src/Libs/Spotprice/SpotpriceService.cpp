#include "Libs/Spotprice/SpotpriceService.h"

#include <cmath>
#include <cstring>

#include "Libs/Communication/ComValue.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/Services/ServiceModule.h"
#include "Libs/Spotprice/Spotprice.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

SpotpriceService* g_SpotpriceService = nullptr;

namespace {

constexpr const char* kTag = "SpotpriceService";
constexpr int kArea = SpotpriceService_POINTS - 1;

constexpr const char* kPointNames[SpotpriceService_POINTS] = {"now",         "today_min",   "today_max",   "today_avg",
                                                              "forward_min", "forward_max", "forward_avg", "month_min",
                                                              "month_max",   "month_avg",   "area"};

constexpr ServiceModuleTable kTable{SpotpriceService_UUID,
                                    "Spotprice",
                                    "0000000",
                                    0,
                                    kTag,
                                    "SpotpriceService: Services_Register failed: %i",
                                    SpotpriceService_Start,
                                    nullptr,
                                    nullptr,
                                    SpotpriceService_Work,
                                    SpotpriceService_Stop,
                                    nullptr};

// The store's figures in point order (the area apart).
void Figures(const Spotprice* store, float out[SpotpriceService_POINTS - 1])
{
  const float figures[] = {store->now,         store->today.min,   store->today.max,   store->today.avg,
                           store->forward.min, store->forward.max, store->forward.avg, store->month.min,
                           store->month.max,   store->month.avg};
  std::memcpy(out, figures, sizeof figures);
}

void EnsurePoints(SpotpriceService* module)
{
  for (int i = 0; i < SpotpriceService_POINTS; ++i) {
    if (module->points[i]) continue;
    VirtualPoint* point = nullptr;
    if (VirtualDevice_GetPoint(module->device, kPointNames[i], &point) == 0 && point) {
      module->points[i] = point;
      continue;
    }
    const bool area = i == kArea;
    json_t* document = json_pack("{s:s, s:i, s:i, s:s, s:s}", "name", kPointNames[i], "direction", VirtualPoint_OUTPUT,
                                 "type", area ? ComValue_Type_UI8 : ComValue_Type_FLOAT, "value",
                                 area ? "UI8(0)" : "FLOAT(0.00)", "unit", area ? "" : Spotprice_UNIT);
    if (!document) {
      VLOG(VLOG_LEVEL_ERR, kTag, "SpotpriceService: jansson_pack failed for point '%s'", kPointNames[i]);
      continue;
    }
    // The point takes the document's reference.
    const int result = VirtualDevice_CreatePoint(module->device, document, &point);
    if (result != 0 || !point) {
      VLOG(VLOG_LEVEL_ERR, kTag, "SpotpriceService: Failed to create point '%s' (%i)", kPointNames[i], result);
      continue;
    }
    module->points[i] = point;
  }
}

void Forget(SpotpriceService* module)
{
  module->device = nullptr;
  for (VirtualPoint*& point : module->points)
    point = nullptr;
}

}  // namespace

int SpotpriceService_Initialize()
{
  const int result = ServiceModule_Create(&g_SpotpriceService, kTable);
  if (result == 0) g_SpotpriceService->service->due = SpotpriceService_Due;
  return result;
}

void SpotpriceService_Dispose() { ServiceModule_Destroy(&g_SpotpriceService, kTable); }

int SpotpriceService_Start(void* context)
{
  auto* module = static_cast<SpotpriceService*>(context);
  if (!module) return -1;
  if (const int joined = Spotprice_InitializeGlobal(module); joined != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "SpotpriceService: Spotprice_InitializeGlobal failed: %i", joined);
    return -2;
  }
  const EngineSupport_Device spec{kTag,
                                  SpotpriceService_MODEL,
                                  "Spotprice",
                                  "Spotprice",
                                  SpotpriceService_DEVICE_HASH,
                                  SpotpriceService_DeviceCreate,
                                  SpotpriceService_DeviceGet,
                                  SpotpriceService_DeviceDestroy};
  VirtualDevice* device = nullptr;
  EngineSupport_SetUpDevice(spec, module, &module->model, &device);
  if (device) {
    module->device = device;
    EnsurePoints(module);
  } else {
    VLOG(VLOG_LEVEL_ERR, kTag, "SpotpriceService: Failed to set up VirtualDevice");
  }
  module->nextPush = 0;
  return 0;
}

int SpotpriceService_Stop(void* context)
{
  auto* module = static_cast<SpotpriceService*>(context);
  if (!module) return -1;
  Spotprice_DisposeGlobal(module);
  Forget(module);
  return 0;
}

int SpotpriceService_Work(void* context, uint64_t now)
{
  auto* module = static_cast<SpotpriceService*>(context);
  const Spotprice* store = g_Spotprice;
  if (!module || !store || now < module->nextPush) return 0;
  module->nextPush = now + SpotpriceService_PUSH_MS;
  if (module->device && !module->points[0]) EnsurePoints(module);
  float figures[SpotpriceService_POINTS - 1];
  Figures(store, figures);
  for (int i = 0; i < kArea; ++i) {
    if (!module->points[i] || !std::isfinite(figures[i]) || std::fabs(figures[i]) > SpotpriceService_LIMIT) continue;
    ComValue value{};
    ComValue_SetFloat(&value, figures[i], 1);
    VirtualPoint_SetValue(module->points[i], &value);
  }
  if (module->points[kArea] && store->area >= 0 && store->area < 256) {
    ComValue value{};
    ComValue_SetUInt8(&value, static_cast<uint8_t>(store->area));
    VirtualPoint_SetValue(module->points[kArea], &value);
  }
  return 0;
}

uint64_t SpotpriceService_Due(void* context, uint64_t now)
{
  const auto* module = static_cast<const SpotpriceService*>(context);
  // Without a store its arrival would tell nothing: looked for on every turn.
  return module && g_Spotprice ? module->nextPush : now;
}

int SpotpriceService_DeviceCreate(VirtualModel*, void* service, json_t*, VirtualDevice* device)
{
  auto* module = static_cast<SpotpriceService*>(service);
  if (!module || !device) return -1;
  module->device = device;
  EnsurePoints(module);
  return 0;
}

json_t* SpotpriceService_DeviceGet(void*) { return json_pack("{s:s}", "description", "Spot price (öre/kWh)"); }

int SpotpriceService_DeviceDestroy(void* service, const char*)
{
  if (auto* module = static_cast<SpotpriceService*>(service)) Forget(module);
  return 0;
}
