// The core configuration "config.json": load with fallbacks and quarantine, normalisation,
// crash-safe store with a ".bak" generation, and the operations that change it.
#include "core/VornCore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "Libs/Communication/ComValue.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"

namespace {

constexpr const char* kTag = "VornCore";

std::string DiskPath(const char* path) { return Platform_Path(Folder_GetFullPath(path)); }

bool Exists(const char* path) { return access(DiskPath(path).c_str(), F_OK) == 0; }

void SyncWorkingFolder()
{
  const int fd = open(".", O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// The keys of the configuration that the program reads, by path, with the JSON types it reads
// them as. A write from outside that gives one of them another type is refused whole.
enum ConfigType : unsigned {
  kText = 1u << JSON_STRING,
  kInteger = 1u << JSON_INTEGER,
  kNumber = (1u << JSON_INTEGER) | (1u << JSON_REAL),
  kObject = 1u << JSON_OBJECT,
  kNull = 1u << JSON_NULL,
};
struct ConfigKey {
  const char* path;
  unsigned types;
};
constexpr ConfigKey kConfigKeys[] = {
    {"version", kInteger},
    {"id", kText},
    {"index", kInteger},
    {"network", kText},
    {"name", kText},
    {"location", kObject | kNull},
    {"location/lat", kNumber},
    {"location/lon", kNumber},
    {"area", kInteger},
    {"software", kObject},
    {"software/version", kInteger},
    {"software/channel", kText},
    {"log", kObject},
    {"log/level", kText},
    {"timezone", kObject},
    {"timezone/TZ", kText},
    {"timezone/region", kText},
};

// The member at the path, segment by segment (a key that holds "/" is not a path), or none.
const json_t* Member(const json_t* object, std::string_view path)
{
  while (object) {
    const size_t slash = path.find('/');
    const std::string_view key = path.substr(0, slash);
    object = json_object_getn(object, key.data(), key.size());
    if (slash == std::string_view::npos) return object;
    path.remove_prefix(slash + 1);
  }
  return nullptr;
}

json_t* SoftwareBlock() { return json_pack("{s:i, s:s}", "version", VornCore_SOFTWARE_VERSION, "channel", "stable"); }

// The configuration's own fields set into the core record and the log; 1 when the
// document changed.
bool Normalise(json_t* document)
{
  bool changed = false;
  VornCore& core = g_VornCore;

  core.deviceId.index = uint16_t(JSON_getInt(document, "index", 0, nullptr));
  const char* deviceText = ComID_ToString(&core.deviceId);
  const std::string idText = deviceText ? deviceText : "";
  if (idText != JSON_getString(document, "id", "", nullptr)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Warning! Device ID in config.json does not match the current device ID!");
    json_object_set_new(document, "id", json_string(idText.c_str()));
    changed = true;
  }

  int parsed = ComValue_Parse_NullText;
  const char* network = JSON_getString(document, "network", nullptr, nullptr);
  ComValue value{};
  if (network) parsed = ComValue_Parse(network, &value);
  if (network && parsed >= 0)
    core.networkId = value;
  else
    VLOG(VLOG_LEVEL_WRN, kTag, "Warning! Not a valid network id! (%i)", parsed);

  if (json_object_get(document, "mail")) {
    json_object_del(document, "mail");
    changed = true;
  }
  if (json_object_get(document, "firmware")) {
    json_object_set_new(document, "software", SoftwareBlock());
    json_object_del(document, "firmware");
    changed = true;
  } else if (!json_object_get(document, "software")) {
    json_object_set_new(document, "software", SoftwareBlock());
    changed = true;
  }

  int level = VLOG_LEVEL_WRN;
  const json_t* log = json_object_get(document, "log");
  const char* levelName = json_is_object(log) ? JSON_getString(log, "level", nullptr, nullptr) : nullptr;
  if (!levelName || VLog_LevelFromString(levelName, &level) != 0 || level >= VLOG_LEVEL_OFF) {
    level = VLOG_LEVEL_WRN;
    json_object_set_new(document, "log", json_pack("{s:s}", "level", "WRN"));
    changed = true;
  }
  VLog_SetGlobalLevel(level < VLOG_LEVEL_WRN ? VLOG_LEVEL_WRN : level);
  return changed;
}

// The load procedure; leaves the document in the core record.
void LoadProcedure()
{
  json_t* document = nullptr;
  const int primary = VornCore_LoadConfigFile(VornCore_CONFIG_FILE, &document);
  int fallback = 1;
  bool fromFallback = false;
  if (primary != 0) {
    for (const char* path : {VornCore_CONFIG_TMP, VornCore_CONFIG_BAK}) {
      fallback = VornCore_LoadConfigFile(path, &document);
      if (fallback == 0) {
        fromFallback = true;
        break;
      }
    }
  }

  bool mayStore = true;
  bool store = false;
  if (primary == 0) {
    File_Remove(VornCore_CONFIG_TMP);
  } else if (fromFallback) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Recovered the config from a fallback copy (primary was %s) — rewriting the primary",
         primary == 1 ? "missing" : "damaged");
    // A damaged primary is kept for inspection, never rotated into ".bak" by the store.
    if (primary == -1) {
      File_Remove(VornCore_CONFIG_CORRUPT);
      File_Rename(VornCore_CONFIG_FILE, VornCore_CONFIG_CORRUPT);
    }
    store = true;
  } else if (primary == -2 || fallback == -2) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Config unreadable this boot — running on RAM defaults, stored config left untouched");
    document = VornCore_DefaultConfig();
    mayStore = false;
  } else {
    if (primary == -1) {
      File_Remove(VornCore_CONFIG_CORRUPT);
      if (File_Rename(VornCore_CONFIG_FILE, VornCore_CONFIG_CORRUPT) == 0)
        VLOG(VLOG_LEVEL_ERR, kTag,
             "Config damaged with no usable backup — preserved as \"%s\", regenerating (NEW network id)",
             VornCore_CONFIG_CORRUPT);
      else
        VLOG(VLOG_LEVEL_ERR, kTag,
             "Config damaged with no usable backup, quarantine rename failed — regenerating (NEW network id)");
      // The damaged file's network id is not taken over.
      ComValue_Clear(&g_VornCore.networkId);
    }
    document = VornCore_DefaultConfig();
    store = true;
  }

  if (g_VornCore.config) json_decref(g_VornCore.config);
  g_VornCore.config = document;
  if (Normalise(document)) store = true;
  if (store && mayStore) VornCore_WriteConfig(nullptr);
}

// Stores the document through "config.json.tmp"; 0 or -2. Each step is announced to the
// atomic-write step hook before it runs.
int Store(json_t* document)
{
  File_AtomicStepReached(File_AtomicStep_Open);
  FILE* file = fopen(DiskPath(VornCore_CONFIG_TMP).c_str(), "w");
  if (!file) {
    VLOG(VLOG_LEVEL_ERR, kTag,
         "Could not open \"%s\" for writing: %s — settings will not persist. Is the volume mounted?",
         VornCore_CONFIG_TMP, std::strerror(errno));
    return -2;
  }
  bool failed = false;
  File_AtomicStepReached(File_AtomicStep_Write);
  if (const int dumped = json_dumpf(document, file, JSON_INDENT(1)); dumped != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Could not serialize the config to \"%s\" (%i)", VornCore_CONFIG_TMP, dumped);
    failed = true;
  }
  if (!failed) {
    File_AtomicStepReached(File_AtomicStep_Flush);
    if (std::fflush(file) != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "fflush(\"%s\") failed: %s", VornCore_CONFIG_TMP, std::strerror(errno));
      failed = true;
    }
  }
  if (!failed) {
    File_AtomicStepReached(File_AtomicStep_Sync);
    if (fsync(fileno(file)) != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "fsync(\"%s\") failed: %s", VornCore_CONFIG_TMP, std::strerror(errno));
      failed = true;
    }
  }
  if (!failed) File_AtomicStepReached(File_AtomicStep_Close);
  if (std::fclose(file) != 0 && !failed) {
    VLOG(VLOG_LEVEL_ERR, kTag, "fflush(\"%s\") failed: %s", VornCore_CONFIG_TMP, std::strerror(errno));
    failed = true;
  }
  if (failed) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Settings will not persist; the stored config is untouched");
    File_Remove(VornCore_CONFIG_TMP);
    return -2;
  }
  // The primary is moved aside only now that the temporary file is complete and synced.
  if (Exists(VornCore_CONFIG_FILE)) {
    File_AtomicStepReached(File_AtomicStep_DropBackup);
    File_Remove(VornCore_CONFIG_BAK);
    File_AtomicStepReached(File_AtomicStep_Demote);
    if (File_Rename(VornCore_CONFIG_FILE, VornCore_CONFIG_BAK) != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Could not demote \"%s\" — settings will not persist", VornCore_CONFIG_FILE);
      File_Remove(VornCore_CONFIG_TMP);
      return -2;
    }
  }
  File_AtomicStepReached(File_AtomicStep_Rename);
  if (File_Rename(VornCore_CONFIG_TMP, VornCore_CONFIG_FILE) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Could not promote \"%s\" — recovery picks it up on the next boot", VornCore_CONFIG_TMP);
    return -2;
  }
  File_AtomicStepReached(File_AtomicStep_FolderSync);
  SyncWorkingFolder();
  File_AtomicStepReached(File_AtomicStep_Done);
  return 0;
}

}  // namespace

int VornCore_LoadConfigFile(const char* path, json_t** out)
{
  if (out) *out = nullptr;
  FILE* file = fopen(DiskPath(path).c_str(), "r");
  if (!file) {
    if (errno == ENOENT) return 1;
    VLOG(VLOG_LEVEL_ERR, kTag, "Could not open \"%s\": %s — NOT treating it as absent", path, std::strerror(errno));
    return -2;
  }
  json_error_t error{};
  json_t* document = json_loadf(file, 0, &error);
  std::fclose(file);
  if (!document) {
    VLOG(VLOG_LEVEL_ERR, kTag, "\"%s\" exists but does not parse: %s (line %i)", path, error.text, error.line);
    return -1;
  }
  if (!json_is_object(document)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "\"%s\" exists but does not parse: %s (line %i)", path, "not a JSON object", 1);
    json_decref(document);
    return -1;
  }
  if (out)
    *out = document;
  else
    json_decref(document);
  return 0;
}

json_t* VornCore_DefaultConfig()
{
  VornCore& core = g_VornCore;
  if (core.networkId.type != ComValue_Type_UUID) ComValue_Randomize(&core.networkId, ComValue_Type_UUID);
  const char* deviceText = ComID_ToString(&core.deviceId);
  json_t* document = json_object();
  json_object_set_new(document, "version", json_integer(1));
  json_object_set_new(document, "id", json_string(deviceText ? deviceText : ""));
  json_object_set_new(document, "network", json_string(ComValue_ToString(&core.networkId)));
  json_object_set_new(document, "name", json_string("ZED01"));
  json_object_set_new(document, "location", json_null());
  json_object_set_new(document, "area", json_integer(4));
  return document;
}

int VornCore_ReadConfig(json_t** out)
{
  if (!out || !g_VornCore.config) LoadProcedure();
  if (out) *out = json_incref(g_VornCore.config);
  return 0;
}

int VornCore_WriteConfig(json_t* document)
{
  VornCore& core = g_VornCore;
  if (document) {
    if (document != core.config) {
      if (core.config) json_decref(core.config);
      core.config = document;
    }
  } else if (!core.config) {
    core.config = VornCore_DefaultConfig();
  }
  if (!core.config) return -1;
  return Store(core.config);
}

int VornCore_UpdateConfig(json_t* object)
{
  if (!json_is_object(object)) return -1;
  json_t* copy = g_VornCore.config ? json_deep_copy(g_VornCore.config) : VornCore_DefaultConfig();
  json_t* incoming = json_deep_copy(object);
  if (!copy || !incoming) {
    json_decref(copy);
    json_decref(incoming);
    return -3;
  }
  JSON_update(incoming, copy);
  json_decref(incoming);
  return VornCore_WriteConfig(copy);
}

int VornCore_CheckConfigTypes(const json_t* object, const char** path)
{
  for (const ConfigKey& key : kConfigKeys) {
    // A key under a parent of another type is not there: the parent's own entry refuses it.
    const json_t* value = Member(object, key.path);
    if (value && (key.types & (1u << json_typeof(value))) == 0) {
      if (path) *path = key.path;
      return -1;
    }
  }
  return 0;
}

int VornCore_SetLogLevel(int level)
{
  if (level < VLOG_LEVEL_WRN || level > VLOG_LEVEL_FTL) return -1;
  VornCore& core = g_VornCore;
  json_t* previous = core.config ? json_incref(core.config) : nullptr;
  json_t* copy = previous ? json_deep_copy(previous) : VornCore_DefaultConfig();
  json_t* log = json_pack("{s:s}", "level", VLog_LevelString(level));
  if (!copy || !log) {
    json_decref(copy);
    json_decref(log);
    json_decref(previous);
    return -3;
  }
  json_object_set_new(copy, "log", log);
  const int result = VornCore_WriteConfig(copy);
  if (result == 0) {
    VLog_SetGlobalLevel(level);
    json_decref(previous);
    return 0;
  }
  VLOG(VLOG_LEVEL_ERR, kTag, "Log level not persisted (%i) — keeping the current level", result);
  json_decref(core.config);
  core.config = previous;
  return result;
}

int VornCore_SetNetworkId(const uint8_t* uuid16)
{
  if (!uuid16 || std::all_of(uuid16, uuid16 + UUID_SIZE, [](uint8_t b) { return b == 0; })) return -1;
  VornCore& core = g_VornCore;
  const ComValue previousId = core.networkId;
  json_t* previous = core.config ? json_incref(core.config) : nullptr;
  char text[UUID_TEXT_LENGTH + 1];
  uuid_ToString(uuid16, text);
  if (ComValue_Parse(("UUID(" + std::string(text) + ")").c_str(), &core.networkId) < 0) {
    core.networkId = previousId;
    json_decref(previous);
    return -1;
  }
  json_t* copy = previous ? json_deep_copy(previous) : VornCore_DefaultConfig();
  if (!copy) {
    core.networkId = previousId;
    json_decref(previous);
    return -3;
  }
  json_object_set_new(copy, "network", json_string(ComValue_ToString(&core.networkId)));
  const int result = VornCore_WriteConfig(copy);
  if (result == 0) {
    json_decref(previous);
    return 0;
  }
  VLOG(VLOG_LEVEL_ERR, kTag, "Network change not persisted (%i) — keeping the current network", result);
  json_decref(core.config);
  core.config = previous;
  core.networkId = previousId;
  return result;
}
