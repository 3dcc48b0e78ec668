// HardwareService: the service "Hardware" of the I/O board. It creates the board's record
// (g_Hardware), which the factory reset and the first-boot install use; the board link that
// fills the record is not built yet, so the record reports the board offline.
#pragma once

inline constexpr const char* HardwareService_UUID = "0efaeefa-135f-487b-aea1-4067078e4d5f";

// 1 when it exists already; 0 created and registered; -1 out of memory; -2 registration
// failed (no record kept). Not disposed while the program runs.
int HardwareService_Initialize();
