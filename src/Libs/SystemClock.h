// The clocks: 64-bit milliseconds, the monotonic clock for time-outs and deadlines, the wall
// clock (UTC) for records. The readers sit on the replaceable clocks of Platform.h and
// SetSystemTimeMS on its clock setter.
#pragma once

#include <cstdint>

// 1 once the wall clock has been set by SetSystemTimeMS to a non-zero time.
extern uint8_t g_SystemTimeMS_IsSet;
// SetSystemTimeMS leaves a clock alone that is closer than this to the value.
constexpr uint64_t kSetSystemTimeToleranceMS = 1000;

// Wall-clock ms (also into *out when given).
uint64_t SystemTimeMS(uint64_t* out);
// Wall-clock whole seconds.
uint64_t SystemTime();
// Monotonic ms (also into *out when given).
uint64_t SystemMonotonicMS(uint64_t* out);
// Monotonic whole seconds.
uint64_t SystemMonotonic();
// Sets the wall clock to *ms (none: 0): 1 when the clock is already within 1000 ms of it,
// else 0 set or -1 failed. A non-zero value that is in place raises g_SystemTimeMS_IsSet.
int SetSystemTimeMS(const uint64_t* ms);
