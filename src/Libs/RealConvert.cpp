#include "Libs/RealConvert.h"

#include <cmath>

namespace {
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;
} // namespace

int64_t RealConvert_ToInt64(double value)
{
  if (std::isnan(value))
    return 0;
  if (value >= kTwoTo63)
    return INT64_MAX;
  if (value <= -kTwoTo63)
    return INT64_MIN;
  return static_cast<int64_t>(value);
}

uint64_t RealConvert_ToUInt64(double value)
{
  if (std::isnan(value))
    return 0;
  if (value >= kTwoTo64)
    return UINT64_MAX;
  if (value >= kTwoTo63)
    return static_cast<uint64_t>(value);
  return static_cast<uint64_t>(RealConvert_ToInt64(value));
}
