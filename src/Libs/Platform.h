// Platform seam: device paths and clocks.
//
// Absolute device paths ("/etc/vorn", "/tmp", "/sys/class/gpio", "/dev/ttyUSB4") are
// prefixed with the root folder named by the environment variable VORN_ROOT (empty on
// the device; see Libs/Settings.h) where the system is called, so log texts keep the device path while tests
// and local runs work in a folder tree of their own. Relative paths stay as they are.
//
// The wall clock, the monotonic clock and the clock setter go through replaceable
// functions, so tests drive time by hand and never set the machine's clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The root prefix ("" on the device): Settings_Root(), read from VORN_ROOT on every call.
std::string Platform_Root();

// The path to hand to the system for a device path: root + path for absolute paths.
std::string Platform_Path(std::string_view devicePath);

using Platform_ClockFn = int64_t (*)();
using Platform_ClockSetterFn = int (*)(int64_t epochMS);

// Wall clock in milliseconds since the epoch (CLOCK_REALTIME unless replaced).
int64_t Platform_WallClockMS();
// Monotonic clock in milliseconds (CLOCK_MONOTONIC unless replaced).
int64_t Platform_MonotonicMS();
// Sets the wall clock (settimeofday unless replaced); 0 on success, -1 on failure.
int Platform_SetWallClockMS(int64_t epochMS);

// Replace a clock or the setter; nullptr restores the system's.
void Platform_SetWallClock(Platform_ClockFn fn);
void Platform_SetMonotonicClock(Platform_ClockFn fn);
void Platform_SetClockSetter(Platform_ClockSetterFn fn);

// A manual clock for tests and tools: both clocks read the given values until advanced,
// and the setter moves the manual wall clock instead of the machine's.
void Platform_UseManualClock(int64_t wallMS, int64_t monotonicMS);
void Platform_AdvanceManualClock(int64_t deltaMS);
void Platform_UseSystemClock();
