#include "Libs/VLog/VLog.h"
#include "core/VornCore.h"

namespace {

constexpr char kTag[] = "VornCore";
int s_holder = 0;

}  // namespace

int VornCore_BleRoleAcquire(int role)
{
  if (role != 1 && role != 2) return -1;
  if (s_holder == 0 || s_holder == role) {
    s_holder = role;
    return 0;
  }
  VLOG(VLOG_LEVEL_WRN, kTag, "BLE role %i refused: role %i holds the DodORO host", role, s_holder);
  return -1;
}

void VornCore_BleRoleRelease(int role)
{
  if (role != 0 && role == s_holder) s_holder = 0;
}

int VornCore_BleRoleHolder() { return s_holder; }
