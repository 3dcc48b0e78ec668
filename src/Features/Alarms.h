// Alarms: the alarm module. Only its existence is kept yet: created once, freed by Dispose.
#pragma once

// 1 when it exists already; 0 created; -1 out of memory.
int Alarms_Initialize();
// Frees it; nothing when it does not exist.
void Alarms_Dispose();
