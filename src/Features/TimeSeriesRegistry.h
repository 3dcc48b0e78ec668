// TimeSeriesRegistry: the registry of open time series. Only its existence is kept yet: created once, forgotten by Dispose.
#pragma once

// 1 when it exists already; 0 created (-1, out of memory, once it holds state).
int TimeSeriesRegistry_Initialize();
// Forgets it; nothing when it does not exist.
void TimeSeriesRegistry_Dispose();
