// The Modbus service's configure object over arbitrary JSON: an answer names the daemon path
// in force, which is the default or one that passes the path check; a refused path gets no
// answer and never replaces it.
#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Libs/Modbus/ModbusService.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "ScratchFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool ready = [] {
    fuzz_support::EnterScratchFolder();
    return Services_InitializeGlobal() == 0 && ModbusService_Initialize() == 0;
  }();
  if (!ready) std::abort();
  json_t* app = json_loadb(reinterpret_cast<const char*>(data), size, JSON_DECODE_ANY, nullptr);
  if (!app) return 0;
  if (const char* given = json_string_value(json_object_get(app, "daemon_path")))
    ModbusService_DaemonPathAllowed(given);
  Service* service = g_ModbusService->service;
  const std::string before = g_ModbusService->daemonPath;
  json_t* answer = service->configure(service->context, app);  // takes the object
  // A refused path is no answer, and the path in force stays.
  if (!answer) {
    if (before != g_ModbusService->daemonPath) std::abort();
    return 0;
  }
  const char* path = json_string_value(json_object_get(answer, "daemon_path"));
  if (!path || std::strcmp(path, g_ModbusService->daemonPath) != 0) std::abort();
  if (path != before && std::strcmp(path, ModbusService_DEFAULT_DAEMON) != 0 && !ModbusService_DaemonPathAllowed(path))
    std::abort();
  json_decref(answer);
  return 0;
}
