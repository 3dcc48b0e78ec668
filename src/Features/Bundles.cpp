#include "Features/Bundles.h"

#include <new>

namespace {
struct BundlesRecord {
  bool created;
};
BundlesRecord* g_Bundles = nullptr;
} // namespace

int Bundles_Initialize()
{
  if (g_Bundles)
    return 1;
  g_Bundles = new (std::nothrow) BundlesRecord{true};
  return g_Bundles ? 0 : -1;
}
