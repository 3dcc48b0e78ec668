// SensorCurve: a sensor's characteristic as a table. The output quantity (a temperature,
// say) runs from "start" in equal steps of "step"; for each step the table holds the raw
// measurement (a resistance, say) the sensor gives there. A raw reading is converted by
// finding it in the table and interpolating back, clamped to the table's range.
//
// Curves are files "sensors/<name>.json" in the working folder, written atomically, each the
// object as installed (indented by 2):
//   {"start": number, "step": number, "values": [2 .. 65535 numbers; others count as 0],
//    "measurement": text (optional, "Ohm"; kept to 11 characters), "name": display text}
// No curve is built in. Names are safe when they have 1 to 24 characters, hold no "/" or
// "\", and are neither "." nor ".."; every operation refuses other names.
//
// The registry keeps at most 32 loaded curves until the program ends, and at most 32 names
// whose loading failed, so a missing curve does not reach the file system on every
// conversion; every install, delete and listing empties the failed list.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

inline constexpr const char* SensorCurve_FOLDER = "sensors";
inline constexpr size_t SensorCurve_NAME_MAX = 24;
inline constexpr size_t SensorCurve_MEASUREMENT_MAX = 11;
inline constexpr size_t SensorCurve_VALUES_MIN = 2;
inline constexpr size_t SensorCurve_VALUES_MAX = 65535;
inline constexpr int SensorCurve_REGISTRY_MAX = 32;
inline constexpr int SensorCurve_FAILED_MAX = 32;

struct SensorCurve {
  char name[SensorCurve_NAME_MAX + 1];
  char measurement[SensorCurve_MEASUREMENT_MAX + 1];
  float start;
  float step;
  uint32_t count;
  float* values;  // count entries, owned
};

// SensorCurve_Install results.
enum SensorCurve_InstallResult : int {
  SensorCurve_INSTALLED = 0,
  SensorCurve_UNSAFE_NAME = -1,
  SensorCurve_NOT_OBJECT = -2,
  SensorCurve_INVALID = -3,
  SensorCurve_WRITE_FAILED = -4,
};
// SensorCurve_Delete results: 0, -1 unsafe name, -2 the file could not be removed.
enum SensorCurve_DeleteResult : int {
  SensorCurve_DELETED = 0,
  SensorCurve_DELETE_UNSAFE_NAME = -1,
  SensorCurve_REMOVE_FAILED = -2,
};
// Validation codes (logged): -2 start, step or values missing or of the wrong type,
// -3 value count outside 2..65535, -4 out of memory.
enum SensorCurve_ValidateResult : int {
  SensorCurve_VALID = 0,
  SensorCurve_BAD_MEMBERS = -2,
  SensorCurve_BAD_COUNT = -3,
  SensorCurve_NO_MEMORY = -4,
};

// 1 when the name is safe, else 0.
int SensorCurve_IsSafeName(const char* name);
// The loaded curve of that name, loading it on first use; none for an unsafe name, a name in
// the failed list, a curve that cannot be loaded (its name then joins the failed list while
// there is room) or a full registry (logged).
SensorCurve* SensorCurve_GetByName(const char* name);
// The output value for a raw reading, clamped to start .. start + (count - 1) * step; the
// reading unchanged without a curve or with fewer than 2 values.
float SensorCurve_Lookup(const SensorCurve* curve, float reading);
// Validates the object, writes the curve file and replaces a loaded curve of that name;
// SensorCurve_InstallResult.
int SensorCurve_Install(const char* name, json_t* curve);
// Removes the curve file (a loaded curve stays in use); SensorCurve_DeleteResult.
int SensorCurve_Delete(const char* name);
// A new array with {"name", "display", "measurement"} for every curve file, in directory
// order; empty when the folder is missing.
json_t* SensorCurve_ListJSON();
// Frees every loaded curve and empties both lists (at the end of the program, and between
// tests).
void SensorCurve_Dispose();
