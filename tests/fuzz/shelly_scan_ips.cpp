// The "ips" of a Shelly scan request over arbitrary JSON, on a service record whose sweep is
// already running (so nothing goes on the network): only IPv4 texts are queued, never more
// than the queue holds, each at most once, and the reply lists what was found.
#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "Libs/Shelly/ShellyDevice.h"
#include "Libs/Shelly/ShellyService.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  json_t* request = json_loadb(reinterpret_cast<const char*>(data), size, JSON_DECODE_ANY, nullptr);
  if (!request) return 0;
  auto service = std::make_unique<ShellyService>();
  service->sweeping = 1;
  json_t* devices = json_array();
  uint8_t done = 2;
  ShellyService_ModelScan(service.get(), request, devices, &done);
  ShellyService_ModelScan(service.get(), request, devices, &done);  // queued twice: kept once
  if (done != 0 || json_array_size(devices) != 0) std::abort();
  if (service->targetCount < 0 || service->targetCount > ShellyService_TARGETS) std::abort();
  for (int i = 0; i < service->targetCount; ++i) {
    const char* target = service->targets[i];
    if (std::strlen(target) > ShellyService_ADDRESS_MAX || !Shelly_IsIPv4(target)) std::abort();
    for (int j = 0; j < i; ++j)
      if (std::strcmp(target, service->targets[j]) == 0) std::abort();
  }
  json_decref(devices);
  json_decref(request);
  return 0;
}
