#include "Features/TimeSeriesRegistry.h"

#include <new>

namespace {
struct TimeSeriesRegistryRecord {
  bool created;
};
TimeSeriesRegistryRecord* g_TimeSeriesRegistry = nullptr;
} // namespace

int TimeSeriesRegistry_Initialize()
{
  if (g_TimeSeriesRegistry)
    return 1;
  g_TimeSeriesRegistry = new (std::nothrow) TimeSeriesRegistryRecord{true};
  return g_TimeSeriesRegistry ? 0 : -1;
}

void TimeSeriesRegistry_Dispose()
{
  delete g_TimeSeriesRegistry;
  g_TimeSeriesRegistry = nullptr;
}
