#include "Features/Replay.h"

#include <new>

namespace {
struct ReplayRecord {
  bool created;
};
ReplayRecord* g_Replay = nullptr;
} // namespace

int Replay_Initialize()
{
  if (g_Replay)
    return 1;
  g_Replay = new (std::nothrow) ReplayRecord{true};
  return g_Replay ? 0 : -1;
}
