// The one rule by which reals become integers (typed values and JSON getters alike).
//
// NaN gives 0; any other real is truncated toward zero through a saturating 64-bit
// integer, so infinities and out-of-range values never reach an undefined conversion.
// A caller with a narrower target keeps the low bits of its width:
//   (uint8_t)RealConvert_ToInt64(-1.0) == 255, (int32_t)RealConvert_ToInt64(2.9) == 2.
#pragma once

#include <cstdint>

// Truncated and saturated to [INT64_MIN, INT64_MAX]; NaN gives 0.
int64_t RealConvert_ToInt64(double value);

// For unsigned 64-bit targets: values from 2^63 up saturate as unsigned 64-bit (up to
// UINT64_MAX); below 2^63 the low 64 bits of RealConvert_ToInt64 (-1.0 gives UINT64_MAX).
uint64_t RealConvert_ToUInt64(double value);

// A double as a single without undefined behaviour: NaN stays NaN, values beyond the
// single range become infinities of their sign, others round to nearest.
float RealConvert_ToFloat(double value);
