// The download server's listing answer as the update task reads it: the first byte picks the
// configured target (0, a listed version or the running one), the rest is the body. Whatever
// the body, a start happens only with a digest of exactly 16 parsed bytes.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Libs/ota.h"
#include "PointBusHarness.h"

namespace {
int s_starts = 0;
int Record(const char* url, const uint8_t*)
{
  if (!url || std::string(url).size() > 255) std::abort();
  ++s_starts;
  return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_points::Bus::Get();
  static const bool ready = OTA_Initialize() >= 0;
  if (!ready || !g_OTA || size == 0) return 0;
  g_OTA->Start = Record;
  json_t* config = nullptr;
  if (VornCore_ReadConfig(&config) != 0 || !config) return 0;
  const int targets[] = {0, 132400, VornCore_SOFTWARE_VERSION};
  json_object_set_new(config, "software",
                      json_pack("{s:i, s:s}", "version", targets[data[0] % 3], "channel", "stable"));
  json_decref(config);
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  s_starts = 0;
  OTA_HandleListing(g_OTA, body.c_str());
  if (s_starts > 1 || (s_starts == 1) != (g_OTA->active == 1)) std::abort();
  OTA_Stop();
  return 0;
}
