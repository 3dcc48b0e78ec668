#include "Features/VirtualManager.h"

#include <new>

namespace {
struct VirtualManagerRecord {
  bool created;
};
VirtualManagerRecord* g_VirtualManager = nullptr;
} // namespace

int VirtualManager_Initialize()
{
  if (g_VirtualManager)
    return 1;
  g_VirtualManager = new (std::nothrow) VirtualManagerRecord{true};
  return g_VirtualManager ? 0 : -1;
}

void VirtualManager_Dispose()
{
  delete g_VirtualManager;
  g_VirtualManager = nullptr;
}
