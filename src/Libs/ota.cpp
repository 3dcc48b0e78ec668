// Software-update module record, session and task.
#include "Libs/ota.h"

#include <cstring>

#include "Libs/Communication/ComValue.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/WAllocator.h"
#include "core/VornCore.h"

OTA* g_OTA = nullptr;

namespace {

void OTA_Work(StateMachineTask* task, uint64_t) { StateMachineWorker_SuspendTask(task, 1000); }

}  // namespace

int OTA_Initialize()
{
  if (g_OTA) return 1;
  auto* ota = static_cast<OTA*>(WAllocator_Alloc(sizeof(OTA)));
  if (!ota) return -1;
  std::memset(ota, 0, sizeof *ota);
  ComValue channel{};
  ComValue_Parse(OTA_SESSION_CHANNEL, &channel);
  if (VornCore_SpawnSession(&channel, OTA_SESSION_TYPE, &ota->session) != 0) ota->session = nullptr;
  ota->task = StateMachineWorker_CreateTask(ota, OTA_Work, "OTA", nullptr);
  g_OTA = ota;
  return 0;
}

void OTA_Dispose()
{
  if (!g_OTA) return;
  if (g_OTA->session) VornCore_UnSpawnSession(g_OTA->session);
  if (g_OTA->task) StateMachineWorker_DeleteTask(g_OTA->task);
  WAllocator_Free(g_OTA);
  g_OTA = nullptr;
}
