// Watchdog markers: the worker and long computations mark their progress here. This
// controller has no hardware watchdog to feed, so the markers do nothing.
#pragma once

#include <cstdint>

void Watchdog_Start();
void Watchdog_Beat();
// The step about to run (a task's name, a main-loop step).
void Watchdog_Where(const char* label);
// A step expected to take long, with its expected duration, until Watchdog_Done.
void Watchdog_Busy(const char* label, uint32_t expectedDuration);
void Watchdog_Done();
void Watchdog_ReportBoot();
// 1 when the last start came from a watchdog reset: never here.
int Watchdog_LastBootWasWatchdog();
