#include "Features/Bash.h"

#include <new>

namespace {
struct BashRecord {
  bool created;
};
BashRecord* g_Bash = nullptr;
} // namespace

int Bash_Init()
{
  if (g_Bash)
    return 1;
  g_Bash = new (std::nothrow) BashRecord{true};
  return g_Bash ? 0 : -1;
}

void Bash_Dispose()
{
  delete g_Bash;
  g_Bash = nullptr;
}
