#include "Libs/Services/ServiceModule.h"

#include "Libs/Services/Services.h"
#include "Libs/VLog/VLog.h"

namespace {

void FillSlots(Service* service, const ServiceModuleTable& table, void* context)
{
  service->context = context;
  service->start = table.start;
  service->configure = table.configure;
  service->received = table.received;
  service->work = table.work;
  service->stop = table.stop;
  service->due = table.due;
  service->openMessageType = table.openMessageType;
}

}  // namespace

int ServiceModule_Nothing(void*) { return 0; }

int ServiceModule_Register(const ServiceModuleTable& table, void* module)
{
  auto** slot = static_cast<Service**>(module);
  const int result = Services_Register(table.uuid, table.name, table.icon, table.enabled, module);
  if (result != 0 || !*slot) {
    const int code = result ? result : -1;
    if (table.registerFailed) VLog_Write(VLOG_LEVEL_ERR, table.tag, VLOG_FILE, __LINE__, table.registerFailed, code);
    *slot = nullptr;
    return code;
  }
  FillSlots(*slot, table, module);
  return 0;
}

void ServiceModule_Unregister(const ServiceModuleTable& table, void* module)
{
  auto** slot = static_cast<Service**>(module);
  if (!*slot) return;
  if (table.stop) table.stop(module);
  // A registry torn down before the module freed the service already.
  if (LinkedList* list = Services_GetList(); list && LinkedList_IndexOf(list, *slot) >= 0) {
    // Cleared before the registry lets go: it may keep the record past this call.
    FillSlots(*slot, ServiceModuleTable{}, nullptr);
    Services_Unregister(*slot);
  }
  *slot = nullptr;
}
