#include "Features/HardwareService.h"

#include "Features/FeatureService.h"
#include "Libs/Hardware/Hardware.h"

#include <new>

namespace {
FeatureService* s_HardwareService = nullptr;
}  // namespace

int HardwareService_Initialize()
{
  if (s_HardwareService) return 1;
  if (!g_Hardware) {
    g_Hardware = new (std::nothrow) Hardware{};
    if (!g_Hardware) return -1;
  }
  const int result = FeatureService_Register(&s_HardwareService, HardwareService_UUID, "Hardware", "5807222", 1);
  if (result < 0) {
    delete g_Hardware;
    g_Hardware = nullptr;
  }
  return result;
}
