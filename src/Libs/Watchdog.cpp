#include "Libs/Watchdog.h"

void Watchdog_Start() {}
void Watchdog_Beat() {}
void Watchdog_Where(const char*) {}
void Watchdog_Busy(const char*, uint32_t) {}
void Watchdog_Done() {}
void Watchdog_ReportBoot() {}
int Watchdog_LastBootWasWatchdog() { return 0; }
