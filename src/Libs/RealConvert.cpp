#include "Libs/RealConvert.h"

#include <cmath>
#include <limits>

namespace {
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;
}  // namespace

int64_t RealConvert_ToInt64(double value)
{
  if (std::isnan(value)) return 0;
  if (value >= kTwoTo63) return INT64_MAX;
  if (value <= -kTwoTo63) return INT64_MIN;
  return static_cast<int64_t>(value);
}

uint64_t RealConvert_ToUInt64(double value)
{
  if (std::isnan(value)) return 0;
  if (value >= kTwoTo64) return UINT64_MAX;
  if (value >= kTwoTo63) return static_cast<uint64_t>(value);
  return static_cast<uint64_t>(RealConvert_ToInt64(value));
}

float RealConvert_ToFloat(double value)
{
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);  // NaN converts to NaN
}
