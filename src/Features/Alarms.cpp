#include "Features/Alarms.h"

#include <new>

namespace {
struct AlarmsRecord {
  bool created;
};
AlarmsRecord* g_Alarms = nullptr;
} // namespace

int Alarms_Initialize()
{
  if (g_Alarms)
    return 1;
  g_Alarms = new (std::nothrow) AlarmsRecord{true};
  return g_Alarms ? 0 : -1;
}

void Alarms_Dispose()
{
  delete g_Alarms;
  g_Alarms = nullptr;
}
