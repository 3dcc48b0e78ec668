// Curve files of any content: loading, validation and lookups of a curve read from
// "sensors/X.json", the listing of the folder, and an install of what parses.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <jansson.h>

#include "Libs/Hardware/SensorCurve.h"
#include "ScratchFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_support::EnterScratchFolder();
  std::filesystem::create_directories("sensors");
  fuzz_support::PutFile("sensors/X.json", data, size);
  SensorCurve_Dispose();
  if (const SensorCurve* curve = SensorCurve_GetByName("X")) {
    if (curve->count < 2 || curve->count > 65535) std::abort();
    const float end = curve->start + float(curve->count - 1) * curve->step;
    for (float x : {-1e30f, -1.0f, 0.0f, 0.5f, 100.0f, 1e30f, curve->values[0], curve->values[curve->count - 1],
                    std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
      const float y = SensorCurve_Lookup(curve, x);
      // Clamped to the table's range whenever the arithmetic stays finite.
      const float slack = 1e-3f * (std::fabs(curve->start) + std::fabs(end)) + 1e-3f;
      if (std::isfinite(y) && std::isfinite(end) && std::isfinite(slack) &&
          (y < std::fmin(curve->start, end) - slack || y > std::fmax(curve->start, end) + slack))
        std::abort();
    }
  }
  json_decref(SensorCurve_ListJSON());
  json_t* parsed = json_loadb(reinterpret_cast<const char*>(data), size, 0, nullptr);
  SensorCurve_Install("Y", parsed);
  json_decref(parsed);
  SensorCurve_GetByName("Y");
  SensorCurve_Dispose();
  return 0;
}
