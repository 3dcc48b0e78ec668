#include "Features/FeatureService.h"

#include "Libs/Services/Services.h"

#include <new>

namespace {

int Start(void*) { return 0; }
int Stop(void*) { return 0; }

}  // namespace

int FeatureService_Register(FeatureService** slot, const char* uuidText, const char* name, const char* icon,
                            uint8_t enabled)
{
  if (*slot) return 1;
  auto* record = new (std::nothrow) FeatureService{};
  if (!record) return -1;
  if (Services_Register(uuidText, name, icon, enabled, record) != 0 || !record->service) {
    delete record;
    return -2;
  }
  record->service->start = Start;
  record->service->stop = Stop;
  *slot = record;
  return 0;
}

void FeatureService_Dispose(FeatureService** slot)
{
  if (!*slot) return;
  if ((*slot)->service) Services_Unregister((*slot)->service);
  delete *slot;
  *slot = nullptr;
}

int FeatureModule_Create(FeatureModule* module)
{
  if (module->exists) return 1;
  module->exists = true;
  return 0;
}

void FeatureModule_Dispose(FeatureModule* module) { module->exists = false; }
