#include "ControllerModule.h"

#include <cstdio>
#include <cstring>

#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "core/VornCore.h"

namespace {

bool s_restored = false;

int Always(void*) { return 1; }

int Save(void*, uint8_t* buffer, int capacity)
{
  if (!buffer || capacity <= 0) return -1;
  std::memset(buffer, 0, size_t(capacity));
  buffer[0] = 1;
  return 1;
}

void Restore(void*, const uint8_t*, int) { s_restored = true; }

const OwnerTrustModule kTemplate = {
    .deviceType = {},
    .permissive = 1,
    .admit = Always,
    .resetAllowed = Always,
    .user = nullptr,
    .multiOwner = 1,
    .alwaysOpen = 0,
};

}  // namespace

int ControllerModule_Register()
{
  OwnerTrustModule module = kTemplate;
  if (uuid_Parse(&module.deviceType, VORNCORE_DEVICE_TYPE) != 0) {
    std::printf("❌ ControllerModule: VORNCORE_DEVICE_TYPE is not a uuid — module NOT registered\n");
    std::fflush(stdout);
    return -1;
  }
  if (const int rc = OwnerTrust_RegisterModule(&module); rc != 0) {
    std::printf(
        "❌ ControllerModule: OwnerTrust_RegisterModule failed (%i) — the enrollment window will never open, "
        "enrollment is impossible\n",
        rc);
    std::fflush(stdout);
    return -2;
  }
  if (const int rc = OwnerTrust_Module_SetPersistence(Save, Restore); rc != 0) {
    std::printf(
        "❌ ControllerModule: OwnerTrust_Module_SetPersistence failed (%i) — the enrollment window will never "
        "arm\n",
        rc);
    std::fflush(stdout);
    return -3;
  }
  return 0;
}

int ControllerModule_IsRestored() { return s_restored ? 1 : 0; }
