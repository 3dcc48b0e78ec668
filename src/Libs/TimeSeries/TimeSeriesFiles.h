// Where the series and their meta files live: TS/<uuid>.ts and TS/<uuid>.json. Shared by
// TimeSeries and TimeSeriesMeta, which otherwise need nothing of each other's headers.
#pragma once

inline constexpr const char* TimeSeries_FOLDER = "TS";
inline constexpr const char* TimeSeries_EXTENSION = ".ts";
