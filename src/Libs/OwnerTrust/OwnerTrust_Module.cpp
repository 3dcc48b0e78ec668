#include "Libs/OwnerTrust/OwnerTrust_Module.h"

#include <cstdio>
#include <cstring>

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "core/VornCore.h"

namespace {

constexpr const char* kRefused = "❌ OwnerTrust: module registration refused — ";

struct ModuleLayer {
  bool registered;
  OwnerTrustModule module;
  OwnerTrustModuleSave save;
  OwnerTrustModuleRestore restore;
  bool restored;
  bool bannerDone;
  bool firstPassSeen;
  uint64_t firstPass;
};

ModuleLayer s_layer{};

int Refuse(int code, const char* why)
{
  std::printf("%s%s\n", kRefused, why);
  std::fflush(stdout);
  return code;
}

}  // namespace

int OwnerTrust_RegisterModule(const OwnerTrustModule* module)
{
  if (!module || !module->admit || !module->resetAllowed)
    return Refuse(-1, "the admit and resetAllowed callbacks are mandatory");
  if (s_layer.registered) return Refuse(-2, "a module is already registered");
  uuid build;
  if (uuid_Parse(&build, VORNCORE_DEVICE_TYPE) != 0) return Refuse(-3, "VORNCORE_DEVICE_TYPE is not a uuid");
  if (uuid_Compare(&build, &module->deviceType) != 0) {
    std::printf("%sthe device type %s does not match this build (%s)\n", kRefused, module->deviceType.text, build.text);
    std::fflush(stdout);
    return -3;
  }
  if (module->multiOwner == 1 && module->permissive != 1)
    return Refuse(-4, "multi-owner requires permissive admission");
  if (module->alwaysOpen == 1 && module->multiOwner != 1) return Refuse(-5, "always-open requires multi-owner");
  s_layer.module = *module;
  s_layer.registered = true;
  std::printf("✅ OwnerTrust: module registered for type %s%s%s%s\n", build.text,
              module->permissive == 1 ? " — permissive admission" : "",
              module->multiOwner == 1 ? " — multi-owner enrollment sessions" : "",
              module->alwaysOpen == 1 ? " — always-open window: the passcode is the only gate" : "");
  std::fflush(stdout);
  return 0;
}

const OwnerTrustModule* OwnerTrust_GetModule() { return s_layer.registered ? &s_layer.module : nullptr; }

int OwnerTrust_Module_MultiOwner() { return s_layer.registered && s_layer.module.multiOwner == 1 ? 1 : 0; }

int OwnerTrust_Module_AlwaysOpen() { return s_layer.registered && s_layer.module.alwaysOpen == 1 ? 1 : 0; }

int OwnerTrust_Module_Capabilities()
{
  return OwnerTrust_Module_MultiOwner() ? OwnerTrust_Cap_MULTI_OWNER | OwnerTrust_Cap_OWNER_ADD_OVER_SESSION
                                        : OwnerTrust_Cap_RESET_REQUIRED_FOR_NEW_OWNER;
}

int OwnerTrust_Module_SetPersistence(OwnerTrustModuleSave save, OwnerTrustModuleRestore restore)
{
  if (!s_layer.registered || !save || !restore) return -1;
  s_layer.save = save;
  s_layer.restore = restore;
  uint8_t state[OwnerTrust_MODULE_STATE];
  const int present = OwnerTrust_GetModuleState(state);
  if (present < 0) return -2;
  restore(s_layer.module.user, state, present);
  s_layer.restored = true;
  return 0;
}

int OwnerTrust_Module_StateChanged()
{
  if (!s_layer.registered || !s_layer.save) return -1;
  uint8_t state[OwnerTrust_MODULE_STATE] = {};
  const int length = s_layer.save(s_layer.module.user, state, int(OwnerTrust_MODULE_STATE));
  if (length > int(OwnerTrust_MODULE_STATE)) return -2;
  return OwnerTrust_SetModuleState(state);
}

int OwnerTrust_Module_IsRestored() { return s_layer.restored ? 1 : 0; }

void OwnerTrust_Module_BootCheck(uint64_t now)
{
  if (!s_layer.firstPassSeen) {
    s_layer.firstPassSeen = true;
    s_layer.firstPass = now;
  }
  if (s_layer.bannerDone || now < s_layer.firstPass + OwnerTrust_MODULE_BANNER_MS) return;
  s_layer.bannerDone = true;
  if (s_layer.registered) return;
  std::printf(
      "❌ OwnerTrust: no device-type module is registered — the enrollment window is permanently closed, enrollment "
      "is impossible\n");
  std::fflush(stdout);
}

uint64_t OwnerTrust_Module_BootCheckDue(uint64_t now)
{
  if (!s_layer.firstPassSeen) return now;
  return s_layer.bannerDone ? UINT64_MAX : s_layer.firstPass + OwnerTrust_MODULE_BANNER_MS;
}

void OwnerTrust_Module_Dispose() { s_layer = ModuleLayer{}; }
