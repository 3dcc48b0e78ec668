#include "Libs/TimeSeries/TimeSeriesMeta.h"

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Platform.h"
#include "Libs/TimeSeries/TimeSeriesFiles.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"

#include <jansson.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr const char* kTag = "TimeSeriesMeta";
constexpr const char* kName = "name";
constexpr const char* kDescription = "description";
constexpr const char* kInsights = "insights";
constexpr const char* kVisual = "visual";

struct JsonRelease {
  void operator()(json_t* value) const { json_decref(value); }
};
using JsonPtr = std::unique_ptr<json_t, JsonRelease>;

// The series uuid's canonical text, false for a null, empty or non-uuid text.
bool Canonical(const char* uuidText, uuid* id) { return uuidText && *uuidText && uuid_Parse(id, uuidText) == 0; }

std::string MetaPath(const uuid& id)
{
  return std::string(TimeSeries_FOLDER) + "/" + id.text + TimeSeriesMeta_EXTENSION;
}

std::string SystemPath(const std::string& path) { return Platform_Path(Folder_GetFullPath(path.c_str())); }

bool Exists(const std::string& path)
{
  struct stat st {};
  return stat(SystemPath(path).c_str(), &st) == 0;
}

// Whether the meta file is there, after promoting the complete scratch copy of a first save
// that was cut before its rename.
bool Recovered(const std::string& path)
{
  File_RecoverTmp(path.c_str(), JSON_IsObjectText);
  return Exists(path);
}

// The stored object, or none when absent: no file, a file that does not parse (logged) or
// whose top level is not an object.
JsonPtr LoadObject(const std::string& path)
{
  if (!Recovered(path)) return nullptr;
  json_error_t error{};
  JsonPtr root(json_load_file(SystemPath(path).c_str(), 0, &error));
  if (!root) {
    VLOG(VLOG_LEVEL_WRN, kTag, "TimeSeriesMeta load(%s): %s", path.c_str(), error.text);
    return nullptr;
  }
  if (!json_is_object(root.get())) return nullptr;
  return root;
}

// The stored object, or a new empty one (none when out of memory).
JsonPtr LoadOrNew(const std::string& path)
{
  JsonPtr object = LoadObject(path);
  return object ? std::move(object) : JsonPtr(json_object());
}

int WriteObject(const std::string& path, json_t* object)
{
  if (Folder_Create(TimeSeries_FOLDER) < 0) return TimeSeriesMeta_FOLDER;
  char* text = json_dumps(object, JSON_INDENT(TimeSeriesMeta_INDENT));
  if (!text) {
    VLOG(VLOG_LEVEL_WRN, kTag, "TimeSeriesMeta_WriteObject(%s): jansson_dump_file failed (%i)", path.c_str(), -1);
    return TimeSeriesMeta_WRITE;
  }
  const int written = File_WriteAtomicTmp(path.c_str(), text, static_cast<int32_t>(std::strlen(text)));
  json_free_t release = nullptr;
  json_get_alloc_funcs(nullptr, &release);
  release(text);
  if (written == -6) {
    VLOG(VLOG_LEVEL_WRN, kTag, "TimeSeriesMeta_WriteObject(%s): rename failed", path.c_str());
    return TimeSeriesMeta_RENAME;
  }
  if (written != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "TimeSeriesMeta_WriteObject(%s): jansson_dump_file failed (%i)", path.c_str(), written);
    return TimeSeriesMeta_WRITE;
  }
  return TimeSeriesMeta_OK;
}

int RemoveFile(const uuid& id)
{
  const std::string path = MetaPath(id);
  if (!Recovered(path)) return TimeSeriesMeta_ABSENT;
  if (File_Remove(path.c_str()) != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "TimeSeriesMeta_Delete(%s): remove failed", id.text);
    return TimeSeriesMeta_FOLDER;
  }
  return TimeSeriesMeta_OK;
}

// Writes the object, or removes the file when no key is left in it.
int Store(const uuid& id, json_t* object)
{
  if (json_object_size(object) == 0) {
    const int removed = RemoveFile(id);
    return removed == TimeSeriesMeta_ABSENT ? TimeSeriesMeta_OK : removed;
  }
  return WriteObject(MetaPath(id), object);
}

// Sets the key to a text, or removes it for an empty or null text; false when out of memory
// (or a text that is not UTF-8).
bool PutText(json_t* object, const char* key, const char* text)
{
  if (!text || !*text) {
    json_object_del(object, key);
    return true;
  }
  return json_object_set_new(object, key, json_string(text)) == 0;
}

char* CopyText(json_t* object, const char* key)
{
  const char* text = json_string_value(json_object_get(object, key));
  return text ? strdup_(text) : nullptr;
}

int ClearKey(const char* uuidText, const char* key)
{
  uuid id{};
  if (!Canonical(uuidText, &id)) return TimeSeriesMeta_BAD_UUID;
  JsonPtr object = LoadObject(MetaPath(id));
  if (!object || !json_object_get(object.get(), key)) return TimeSeriesMeta_ABSENT;
  json_object_del(object.get(), key);
  return Store(id, object.get());
}

}  // namespace

int TimeSeriesMeta_Set(const char* uuidText, const char* name, const char* description)
{
  uuid id{};
  if (!Canonical(uuidText, &id)) return TimeSeriesMeta_BAD_UUID;
  JsonPtr object = LoadOrNew(MetaPath(id));
  if (!object || !PutText(object.get(), kName, name) || !PutText(object.get(), kDescription, description))
    return TimeSeriesMeta_NO_MEMORY;
  return Store(id, object.get());
}

int TimeSeriesMeta_Get(const char* uuidText, char** name, char** description)
{
  if (name) *name = nullptr;
  if (description) *description = nullptr;
  uuid id{};
  if (!Canonical(uuidText, &id)) return TimeSeriesMeta_BAD_UUID;
  const std::string path = MetaPath(id);
  if (!Recovered(path)) return TimeSeriesMeta_ABSENT;
  json_error_t error{};
  JsonPtr root(json_load_file(SystemPath(path).c_str(), 0, &error));
  if (!root) {
    VLOG(VLOG_LEVEL_WRN, kTag, "TimeSeriesMeta_Get(%s): load failed: %s", id.text, error.text);
    return TimeSeriesMeta_FOLDER;
  }
  if (!json_is_object(root.get())) return TimeSeriesMeta_ABSENT;
  if (name) *name = CopyText(root.get(), kName);
  if (description) *description = CopyText(root.get(), kDescription);
  return TimeSeriesMeta_OK;
}

int TimeSeriesMeta_Delete(const char* uuidText)
{
  uuid id{};
  if (!Canonical(uuidText, &id)) return TimeSeriesMeta_BAD_UUID;
  return RemoveFile(id);
}

int TimeSeriesMeta_SetInsights(const char* uuidText, double x, double y)
{
  uuid id{};
  if (!Canonical(uuidText, &id)) return TimeSeriesMeta_BAD_UUID;
  JsonPtr object = LoadOrNew(MetaPath(id));
  if (!object) return TimeSeriesMeta_NO_MEMORY;
  json_t* insights = json_pack("{s:f,s:f}", "x", x, "y", y);
  if (!insights || json_object_set_new(object.get(), kInsights, insights) != 0) return TimeSeriesMeta_NO_MEMORY;
  return Store(id, object.get());
}

int TimeSeriesMeta_GetInsights(const char* uuidText, double* x, double* y)
{
  if (x) *x = 0;
  if (y) *y = 0;
  uuid id{};
  if (!Canonical(uuidText, &id)) return TimeSeriesMeta_BAD_UUID;
  JsonPtr object = LoadObject(MetaPath(id));
  json_t* insights = object ? json_object_get(object.get(), kInsights) : nullptr;
  if (!json_is_object(insights)) return TimeSeriesMeta_ABSENT;
  if (x) *x = json_number_value(json_object_get(insights, "x"));
  if (y) *y = json_number_value(json_object_get(insights, "y"));
  return TimeSeriesMeta_OK;
}

int TimeSeriesMeta_ClearInsights(const char* uuidText) { return ClearKey(uuidText, kInsights); }

int TimeSeriesMeta_SetVisual(const char* uuidText, const char* text)
{
  if (!text || !*text) {
    const int cleared = ClearKey(uuidText, kVisual);
    return cleared == TimeSeriesMeta_ABSENT ? TimeSeriesMeta_OK : cleared;
  }
  uuid id{};
  if (!Canonical(uuidText, &id)) return TimeSeriesMeta_BAD_UUID;
  JsonPtr object = LoadOrNew(MetaPath(id));
  if (!object || !PutText(object.get(), kVisual, text)) return TimeSeriesMeta_NO_MEMORY;
  return Store(id, object.get());
}

int TimeSeriesMeta_GetVisual(const char* uuidText, char** text)
{
  if (text) *text = nullptr;
  uuid id{};
  if (!Canonical(uuidText, &id)) return TimeSeriesMeta_BAD_UUID;
  JsonPtr object = LoadObject(MetaPath(id));
  const char* visual = object ? json_string_value(json_object_get(object.get(), kVisual)) : nullptr;
  if (!visual || !*visual) return TimeSeriesMeta_ABSENT;
  if (text) {
    *text = strdup_(visual);
    if (!*text) return TimeSeriesMeta_NO_MEMORY;
  }
  return TimeSeriesMeta_OK;
}

int TimeSeriesMeta_ClearVisual(const char* uuidText) { return ClearKey(uuidText, kVisual); }

int TimeSeriesMeta_EnumerateAll(TimeSeriesMeta_EnumerateFn callback, void* user)
{
  if (!callback) return -1;
  Folder_RecoverScratchFiles(TimeSeries_FOLDER, TimeSeriesMeta_EXTENSION, JSON_IsObjectText);
  FolderIterator it{};
  if (Folder_Open(&it, TimeSeries_FOLDER) != 0) return -2;
  constexpr size_t kNameLength = UUID_TEXT_LENGTH + std::string_view(TimeSeriesMeta_EXTENSION).size();
  for (; Folder_HasNext(&it); Folder_Next(&it)) {
    FolderItem item{};
    if (Folder_ReadItem(&it, &item) != 0 || !item.isRegularFile) continue;
    const std::string_view entry(item.name);
    if (entry.size() != kNameLength || !entry.ends_with(TimeSeriesMeta_EXTENSION)) continue;
    // Only canonical names: the paths of the other operations are built from that text.
    uuid id{};
    if (uuid_Parse(&id, item.name) != 0 || entry.substr(0, UUID_TEXT_LENGTH) != id.text) continue;
    if (!Exists(std::string(TimeSeries_FOLDER) + "/" + id.text + TimeSeries_EXTENSION)) continue;
    char* name = nullptr;
    char* description = nullptr;
    if (TimeSeriesMeta_Get(id.text, &name, &description) == TimeSeriesMeta_OK)
      callback(id.text, name, description, user);
    WAllocator_Free(name);
    WAllocator_Free(description);
  }
  Folder_Close(&it);
  return 0;
}
