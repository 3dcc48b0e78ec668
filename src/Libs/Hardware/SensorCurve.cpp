#include "Libs/Hardware/SensorCurve.h"

#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kTag = "SensorCurve";
constexpr std::string_view kExtension = ".json";
constexpr const char* kDefaultMeasurement = "Ohm";

std::array<SensorCurve, SensorCurve_REGISTRY_MAX> s_curves{};
int s_curveCount = 0;
std::array<std::array<char, SensorCurve_NAME_MAX + 1>, SensorCurve_FAILED_MAX> s_failed{};
int s_failedCount = 0;

std::string CurvePath(const char* name)
{
  return std::string(SensorCurve_FOLDER) + "/" + name + std::string(kExtension);
}

std::string SystemPath(const std::string& path) { return Platform_Path(Folder_GetFullPath(path.c_str())); }

void CopyText(char* destination, size_t capacity, const char* text)
{
  const size_t length = strnlen(text, capacity - 1);
  std::memcpy(destination, text, length);
  destination[length] = '\0';
}

void ForgetFailed() { s_failedCount = 0; }

bool IsFailed(const char* name)
{
  return std::any_of(s_failed.begin(), s_failed.begin() + s_failedCount,
                     [name](const auto& failed) { return std::strcmp(failed.data(), name) == 0; });
}

void AddFailed(const char* name)
{
  if (s_failedCount >= SensorCurve_FAILED_MAX) return;
  CopyText(s_failed[s_failedCount++].data(), SensorCurve_NAME_MAX + 1, name);
}

SensorCurve* FindLoaded(const char* name)
{
  for (int i = 0; i < s_curveCount; ++i)
    if (std::strcmp(s_curves[i].name, name) == 0) return &s_curves[i];
  return nullptr;
}

void FreeValues(SensorCurve* curve)
{
  WAllocator_Free(curve->values);
  curve->values = nullptr;
  curve->count = 0;
}

// Checks a curve object and fills the record (values allocated): SensorCurve_ValidateResult.
// Logs its failures unless quiet.
int Validate(const char* name, const json_t* object, SensorCurve* out, bool quiet)
{
  const json_t* start = json_object_get(object, "start");
  const json_t* step = json_object_get(object, "step");
  const json_t* values = json_object_get(object, "values");
  if (!json_is_number(start) || !json_is_number(step) || !json_is_array(values)) {
    if (!quiet) VLOG(VLOG_LEVEL_ERR, kTag, "SensorCurve: '%s' missing/invalid start/step/values", name);
    return SensorCurve_BAD_MEMBERS;
  }
  const size_t count = json_array_size(values);
  if (count < SensorCurve_VALUES_MIN || count > SensorCurve_VALUES_MAX) {
    if (!quiet) VLOG(VLOG_LEVEL_ERR, kTag, "SensorCurve: '%s' has invalid value count %zu", name, count);
    return SensorCurve_BAD_COUNT;
  }
  auto* table = static_cast<float*>(WAllocator_Alloc(count * sizeof(float)));
  if (!table) return SensorCurve_NO_MEMORY;
  for (size_t i = 0; i < count; ++i) {
    const json_t* value = json_array_get(values, i);
    table[i] = json_is_number(value) ? static_cast<float>(json_number_value(value)) : 0.0f;
  }
  *out = SensorCurve{};
  CopyText(out->name, sizeof(out->name), name);
  const json_t* measurement = json_object_get(object, "measurement");
  CopyText(out->measurement, sizeof(out->measurement),
           json_is_string(measurement) ? json_string_value(measurement) : kDefaultMeasurement);
  out->start = static_cast<float>(json_number_value(start));
  out->step = static_cast<float>(json_number_value(step));
  out->count = static_cast<uint32_t>(count);
  out->values = table;
  return SensorCurve_VALID;
}

// A scratch copy left by a cut install becomes the curve file only when it holds a whole,
// valid curve; a torn one is removed.
bool WholeCurve(const uint8_t* bytes, size_t size)
{
  json_error_t error{};
  json_t* object = json_loadb(reinterpret_cast<const char*>(bytes), size, 0, &error);
  SensorCurve probe{};
  const bool whole = json_is_object(object) && Validate("", object, &probe, true) == SensorCurve_VALID;
  json_decref(object);
  FreeValues(&probe);
  return whole;
}

void RecoverScratch(const char* name) { File_RecoverTmp(CurvePath(name).c_str(), WholeCurve); }

// Reads the curve file as JSON: a new reference, or none (logged with the parser message).
json_t* LoadFile(const std::string& path, const char* format)
{
  json_error_t error{};
  json_t* object = json_load_file(SystemPath(path).c_str(), 0, &error);
  if (!object) VLOG(VLOG_LEVEL_WRN, kTag, format, path.c_str(), error.text);
  return object;
}

bool Load(const char* name, SensorCurve* out)
{
  RecoverScratch(name);
  json_t* object = LoadFile(CurvePath(name), "SensorCurve: load %s failed: %s");
  if (!object) return false;
  const int valid = Validate(name, object, out, false);
  json_decref(object);
  return valid == SensorCurve_VALID;
}

}  // namespace

int SensorCurve_IsSafeName(const char* name)
{
  if (!name) return 0;
  const std::string_view text(name);
  if (text.empty() || text.size() > SensorCurve_NAME_MAX) return 0;
  if (text == "." || text == "..") return 0;
  return text.find_first_of("/\\") == std::string_view::npos ? 1 : 0;
}

SensorCurve* SensorCurve_GetByName(const char* name)
{
  if (!SensorCurve_IsSafeName(name)) return nullptr;
  if (SensorCurve* loaded = FindLoaded(name)) return loaded;
  if (IsFailed(name)) return nullptr;
  if (s_curveCount >= SensorCurve_REGISTRY_MAX) {
    VLOG(VLOG_LEVEL_WRN, kTag, "SensorCurve: registry full (%d), cannot load '%s'", SensorCurve_REGISTRY_MAX, name);
    return nullptr;
  }
  SensorCurve curve{};
  if (!Load(name, &curve)) {
    AddFailed(name);
    return nullptr;
  }
  s_curves[s_curveCount] = curve;
  return &s_curves[s_curveCount++];
}

float SensorCurve_Lookup(const SensorCurve* curve, float reading)
{
  if (!curve || !curve->values || curve->count < SensorCurve_VALUES_MIN) return reading;
  const float* values = curve->values;
  const uint32_t count = curve->count;
  const float first = values[0];
  const float last = values[count - 1];
  const float end = curve->start + static_cast<float>(count - 1) * curve->step;
  if (first > last) {
    if (reading >= first) return curve->start;
    if (reading <= last) return end;
  } else {
    if (reading <= first) return curve->start;
    if (reading >= last) return end;
  }
  for (uint32_t i = 0; i + 1 < count; ++i) {
    const float a = values[i];
    const float b = values[i + 1];
    if (std::min(a, b) <= reading && reading <= std::max(a, b)) {
      const float y0 = curve->start + static_cast<float>(i) * curve->step;
      const float y1 = y0 + curve->step;
      const float t = a == b ? 0.0f : (reading - a) / (b - a);
      return y0 + (y1 - y0) * t;
    }
  }
  return end;
}

int SensorCurve_Install(const char* name, json_t* curve)
{
  if (!SensorCurve_IsSafeName(name)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "SensorCurve_Install: unsafe name '%s'", name ? name : "(null)");
    return SensorCurve_UNSAFE_NAME;
  }
  if (!json_is_object(curve)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "SensorCurve_Install: '%s' curve is not an object", name);
    return SensorCurve_NOT_OBJECT;
  }
  SensorCurve validated{};
  const int valid = Validate(name, curve, &validated, false);
  if (valid != SensorCurve_VALID) {
    VLOG(VLOG_LEVEL_ERR, kTag, "SensorCurve_Install: '%s' failed validation (%d)", name, valid);
    return SensorCurve_INVALID;
  }
  Folder_Create(SensorCurve_FOLDER);
  const std::string path = CurvePath(name);
  char* text = json_dumps(curve, JSON_INDENT(2));
  const int written = text ? File_WriteAtomicTmp(path.c_str(), text, static_cast<int32_t>(std::strlen(text))) : -1;
  free(text);
  if (written != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "SensorCurve_Install: write %s failed", path.c_str());
    FreeValues(&validated);
    return SensorCurve_WRITE_FAILED;
  }
  if (SensorCurve* loaded = FindLoaded(name)) {
    FreeValues(loaded);
    *loaded = validated;
  } else {
    FreeValues(&validated);
  }
  ForgetFailed();
  return SensorCurve_INSTALLED;
}

int SensorCurve_Delete(const char* name)
{
  if (!SensorCurve_IsSafeName(name)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "SensorCurve_Delete: unsafe name '%s'", name ? name : "(null)");
    return SensorCurve_DELETE_UNSAFE_NAME;
  }
  const std::string path = CurvePath(name);
  int result = SensorCurve_DELETED;
  if (File_Remove(path.c_str()) != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "SensorCurve_Delete: remove %s failed", path.c_str());
    result = SensorCurve_REMOVE_FAILED;
  }
  ForgetFailed();
  return result;
}

json_t* SensorCurve_ListJSON()
{
  ForgetFailed();
  json_t* list = json_array();
  // Scratch copies of cut installs are recovered first, so a recovered curve is listed like the others.
  EngineSupport_WalkOptions files;
  files.entries = EngineSupport_REGULAR_FILES;
  files.scratch = EngineSupport_SCRATCH_RECOVER;
  files.suffix = ".json";
  files.check = WholeCurve;
  EngineSupport_Walk(SensorCurve_FOLDER, files, [list](const EngineSupport_Entry& entry) {
    const std::string_view file = entry.name;
    if (file.size() < kExtension.size() + 1 || !file.ends_with(kExtension)) return 0;
    json_t* object = LoadFile(entry.path, "SensorCurve: list skip %s: %s");
    if (!object) return 0;
    const std::string name(file.substr(0, std::min(file.size() - kExtension.size(), SensorCurve_NAME_MAX)));
    const json_t* display = json_object_get(object, "name");
    const json_t* measurement = json_object_get(object, "measurement");
    json_array_append_new(
        list, json_pack("{s:s, s:s, s:s}", "name", name.c_str(), "display",
                        json_is_string(display) ? json_string_value(display) : name.c_str(), "measurement",
                        json_is_string(measurement) ? json_string_value(measurement) : kDefaultMeasurement));
    json_decref(object);
    return 0;
  });
  return list;
}

void SensorCurve_Dispose()
{
  for (int i = 0; i < s_curveCount; ++i)
    FreeValues(&s_curves[i]);
  s_curveCount = 0;
  ForgetFailed();
}
