// Platform seam: device paths, clocks and the worker's wait.
//
// Absolute device paths ("/etc/vorn", "/tmp", "/sys/class/gpio", "/dev/ttyUSB4") are
// prefixed with the root folder named by the environment variable VORN_ROOT (empty on
// the device; see Libs/Settings.h) where the system is called, so log texts keep the device path while tests
// and local runs work in a folder tree of their own. Relative paths stay as they are.
//
// The wall clock, the monotonic clock and the clock setter go through replaceable
// functions, so tests drive time by hand and never set the machine's clock.
//
// The worker sleeps between its cycles in Platform_Wait, on the descriptors that sockets,
// serial ports and the console register. A descriptor reported ready stays out of later
// waits until its owner uses it again (Platform_DescriptorUsed): one whose owner reads it
// once a cycle wakes the worker at most once a cycle, and one that nobody reads any more (a
// closed peer, the end of the input) cannot keep the worker awake.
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
// Sets the wall clock (settimeofday unless replaced); 0 on success, -1 on failure. Under the
// test switch VORN_TEST_CLOCK_SETS every set of the system's or the own wall clock appends a
// line "machine <ms>" or "own <ms>" to the file it names, and the machine's clock is never set.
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
// The process's own wall clock: the system's plus an offset, which the setter moves instead
// of the machine's clock (the monotonic clock stays the system's). Platform_UseSystemClock
// ends it.
void Platform_UseOwnWallClock();
// For good: nothing in this process sets the machine's clock any more. It takes the own wall
// clock now, and where the system's wall clock or setter would come back (Platform_UseSystemClock,
// a nullptr reset) the own one comes instead. The stand-ins, benchmarks and fuzz harnesses call
// it from before main (tests/support/KeepMachineClock.cpp); the controller keeps the machine's
// clock unless VORN_OWN_CLOCK says otherwise, and then calls it first.
void Platform_KeepMachineClock();

// Descriptors watched at once; a further one is not watched (its owner still polls it).
constexpr int Platform_WATCH_MAX = 64;

// Watches fd for input, and for room to write while writable is 1 (a connect or a write
// waiting); watching a watched fd again updates it. 0; -1 bad descriptor or table full.
int Platform_WatchDescriptor(int fd, uint8_t writable);
// Stops watching fd; call before closing it.
void Platform_UnwatchDescriptor(int fd);
// The owner used fd: it takes part in the next wait again, for writing too while writable.
void Platform_DescriptorUsed(int fd, uint8_t writable);
// 1 when a wait reported fd ready since the last call (which clears it), else 0.
int Platform_DescriptorReady(int fd);
// A wait older than this no longer tells whether a descriptor is ready.
constexpr int64_t Platform_WAIT_CURRENT_MS = 100;
// Whether a read of fd may find input: 1 when a wait reported it (cleared as by
// Platform_DescriptorReady), when it is not watched, no wait has looked at it yet or the last
// wait ended more than Platform_WAIT_CURRENT_MS ago (its owner polls it), or when its owner
// has not used it since a wait reported it; 0 while the waits watch it and none reported it,
// so a read now would find nothing.
int Platform_DescriptorPending(int fd);

// Sleeps until a watched descriptor is ready or timeoutMS have passed: the number of
// descriptors reported ready, 0 when the time passed, -1 when a signal ended it. With the
// system's monotonic clock it is poll(); under a replaced monotonic clock it never blocks: it
// checks the descriptors without waiting and, when none is ready, moves the manual clock on by
// timeoutMS (other replaced clocks are left alone).
int Platform_Wait(int64_t timeoutMS);
using Platform_WaitFn = int (*)(int64_t timeoutMS);
// Replaces the wait; nullptr restores the one described above.
void Platform_SetWait(Platform_WaitFn fn);
