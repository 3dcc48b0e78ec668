#include "Libs/EngineSupport/EngineSupport.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

json_t* EngineSupport_Failure(const char* error)
{
  json_t* reply = json_object();
  json_object_set_new(reply, "ok", json_false());
  json_object_set_new(reply, "error", json_string(error));
  return reply;
}

json_t* EngineSupport_Success(const char* key, const char* text)
{
  json_t* reply = json_object();
  json_object_set_new(reply, "ok", json_true());
  json_object_set_new(reply, key, json_string(text));
  return reply;
}

const char* EngineSupport_RequestId(json_t* body) { return json_string_value(json_object_get(body, "id")); }

bool EngineSupport_SameName(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

const char* EngineSupport_Method(const ComMessage* message, json_t* body)
{
  const char* method = nullptr;
  if (message && message->method.type == ComValue_Type_STRING && message->method.data[0])
    method = reinterpret_cast<const char*>(message->method.data);
  else
    method = json_string_value(json_object_get(body, "method"));
  return method && method[0] ? method : nullptr;
}

std::string EngineSupport_FilePath(const char* folder, const char* idText, const char* suffix)
{
  return std::string(folder) + "/" + idText + suffix;
}

void EngineSupport_ForgetLoadedFrom(std::string& file) { file.clear(); }

void EngineSupport_ForgetLoadedFrom(char*& file)
{
  WAllocator_Free(file);
  file = nullptr;
}

void EngineSupport_NoteLoadedFrom(std::string& file, const std::string& path, const char* folder, const char* idText,
                                  const char* suffix)
{
  if (path != EngineSupport_FilePath(folder, idText, suffix)) file = path;
}

void EngineSupport_NoteLoadedFrom(char*& file, const std::string& path, const char* folder, const char* idText,
                                  const char* suffix)
{
  if (path != EngineSupport_FilePath(folder, idText, suffix)) file = strdup_(path.c_str());
}

VirtualPoint* EngineSupport_TakePoint(const char* tag, VirtualDevice* device, const char* name, json_t* document)
{
  VirtualPoint* point = nullptr;
  if (VirtualDevice_GetPoint(device, name, &point) == 0 && point) {
    json_decref(document);
    return point;
  }
  const int result = VirtualDevice_CreatePoint(device, document, &point);
  if (result != 0 || !point) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, tag, "Failed to create point '%s' (%i)", name, result);
    return nullptr;
  }
  return point;
}

VirtualPoint* EngineSupport_TakeTriggerPoint(const char* tag, VirtualDevice* device, const char* name)
{
  json_t* document = json_object();
  json_object_set_new(document, "name", json_string(name));
  json_object_set_new(document, "direction", json_integer(VirtualPoint_INPUT));
  json_object_set_new(document, "type", json_integer(ComValue_Type_BOOL));
  json_object_set_new(document, "value", json_string("BOOL(False)"));
  json_object_set_new(document, "unit", json_string(""));
  json_object_set_new(document, "pulse", json_string("BOOL(True)"));
  json_object_set_new(document, "default", json_string("BOOL(False)"));
  VirtualPoint* existing = nullptr;
  const bool fresh = VirtualDevice_GetPoint(device, name, &existing) != 0 || !existing;
  VirtualPoint* point = EngineSupport_TakePoint(tag, device, name, document);
  if (fresh && point && point->cold) {
    point->value = point->cold->defaultValue;
    point->pending = point->cold->defaultValue;
  }
  return point;
}

uint64_t EngineSupport_WallDue(uint64_t now, uint64_t wall, uint64_t wallDue)
{
  return wallDue <= wall ? now : now + (wallDue - wall);
}

bool EngineSupport_ReadTrigger(VirtualPoint* trigger, uint64_t wall, uint64_t lockoutMs, uint8_t* seen, uint8_t* last,
                               uint64_t* lastTime)
{
  if (!trigger) return false;
  // A pulse taken since the last read counts though the bus has ended it already.
  VirtualPoint_Cold* cold = trigger->cold;
  uint8_t state = ComValue_ToBool(&trigger->pending) || (cold && cold->pulseUnread);
  if (cold) cold->pulseUnread = 0;
  // A last time ahead of the wall clock was taken before the clock was set back: no lockout.
  const bool free = !*lastTime || wall < *lastTime || wall >= *lastTime + lockoutMs;
  const bool rose = state && (!*seen || !*last) && free;
  if (rose) *lastTime = wall;
  if (state && !VirtualPoint_IsConnected(trigger, nullptr)) {
    ComValue off{};
    off.type = ComValue_Type_BOOL;
    off.length = 1;
    trigger->pending = off;
    state = 0;
  }
  *seen = 1;
  *last = state;
  return rose;
}

void EngineSupport_EndTriggerTurn(VirtualPoint* trigger)
{
  if (trigger && trigger->cold) trigger->cold->pulseUnread = 0;
}

namespace {

// An open folder, closed when it goes.
struct OpenFolder {
  DIR* dir;
  ~OpenFolder()
  {
    if (dir) closedir(dir);
  }
};

EngineSupport_EntryKind KindOf(DIR* dir, const dirent* item)
{
  switch (item->d_type) {
    case DT_REG: return EngineSupport_FILE;
    case DT_DIR: return EngineSupport_FOLDER;
    case DT_LNK:
    case DT_UNKNOWN: break;
    default: return EngineSupport_OTHER;
  }
  struct stat status {};
  if (fstatat(dirfd(dir), item->d_name, &status, 0) != 0) return EngineSupport_UNREAD;
  return S_ISREG(status.st_mode)   ? EngineSupport_FILE
         : S_ISDIR(status.st_mode) ? EngineSupport_FOLDER
                                   : EngineSupport_OTHER;
}

bool Selected(EngineSupport_Entries entries, EngineSupport_EntryKind kind)
{
  switch (entries) {
    case EngineSupport_NOT_FOLDERS: return kind != EngineSupport_UNREAD && kind != EngineSupport_FOLDER;
    case EngineSupport_REGULAR_FILES: return kind == EngineSupport_FILE;
    case EngineSupport_FOLDERS: return kind == EngineSupport_FOLDER;
    case EngineSupport_ALL_ENTRIES: return true;
  }
  return false;
}

// Hands the selected entries to each until one returns other than 0 (*stop gets it).
int ReadEntries(const char* folder, EngineSupport_Entries entries, const EngineSupport_Each& each, int* stop)
{
  const std::string resolved = Platform_Path(Folder_GetFullPath(folder));
  OpenFolder open{opendir(resolved.c_str())};
  if (!open.dir) return errno == ENOENT ? EngineSupport_NO_FOLDER : EngineSupport_UNREADABLE;
  for (;;) {
    errno = 0;
    const dirent* item = readdir(open.dir);
    if (!item) return errno == 0 ? EngineSupport_WALKED : EngineSupport_UNREADABLE;
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    const EngineSupport_EntryKind kind = KindOf(open.dir, item);
    if (!Selected(entries, kind)) continue;
    const std::string path = std::string(folder) + "/" + item->d_name;
    if (const int code = each(EngineSupport_Entry{item->d_name, path, kind}); code != 0) {
      *stop = code;
      return EngineSupport_STOPPED;
    }
  }
}

// The calendar's way: find one scratch copy, sweep it, read the folder again.
int SweepScratch(const char* folder, const EngineSupport_WalkOptions& options, int* stop)
{
  for (int sweep = 0; sweep < options.sweeps; ++sweep) {
    std::string found;
    int unused = 0;
    const int read = ReadEntries(
        folder, EngineSupport_ALL_ENTRIES,
        [&options, &found](const EngineSupport_Entry& entry) {
          if (!options.isScratch(entry.name)) return 0;
          found = entry.name;
          return 1;
        },
        &unused);
    if (read == EngineSupport_WALKED || read == EngineSupport_NO_FOLDER) return EngineSupport_WALKED;
    if (read != EngineSupport_STOPPED) return read;
    if (const int code = options.sweep(folder, found); code != 0) {
      *stop = code;
      return EngineSupport_STOPPED;
    }
  }
  return EngineSupport_WALKED;
}

}  // namespace

int EngineSupport_Walk(const char* folder, const EngineSupport_WalkOptions& options, const EngineSupport_Each& each,
                       int* stop)
{
  int ignored = 0;
  if (!stop) stop = &ignored;
  *stop = 0;
  if (!folder) return EngineSupport_UNREADABLE;
  if (options.scratch == EngineSupport_SCRATCH_RECOVER) {
    Folder_RecoverScratchFiles(folder, options.suffix, options.check);
  } else if (options.scratch == EngineSupport_SCRATCH_SWEEP && options.isScratch && options.sweep) {
    if (const int swept = SweepScratch(folder, options, stop); swept != EngineSupport_WALKED) return swept;
  }
  if (!each) return EngineSupport_WALKED;
  return ReadEntries(folder, options.entries, each, stop);
}

int EngineSupport_EachFile(const char* folder, const char* suffix, EngineSupport_Entries entries,
                           const std::function<void(const std::string& path, const char* name)>& each)
{
  // A definition saved up to its scratch file but not renamed (the write was cut) is taken
  // when the scratch file is complete; a torn one is removed.
  EngineSupport_WalkOptions options;
  options.entries = entries;
  options.scratch = EngineSupport_SCRATCH_RECOVER;
  options.suffix = suffix;
  options.check = JSON_IsObjectText;
  const std::string_view wanted = suffix;
  const int walked = EngineSupport_Walk(folder, options, [&each, wanted](const EngineSupport_Entry& entry) {
    if (std::string_view(entry.name).ends_with(wanted)) each(entry.path, entry.name);
    return 0;
  });
  return walked == EngineSupport_WALKED ? 0 : -1;
}

void EngineSupport_LoadFolder(const char* tag, const char* folder,
                              const std::function<int(json_t*, const std::string& path)>& take)
{
  const int opened = EngineSupport_EachFile(
      folder, EngineSupport_SUFFIX, EngineSupport_NOT_FOLDERS, [tag, &take](const std::string& path, const char*) {
        json_error_t error{};
        json_t* json = json_load_file(path.c_str(), 0, &error);
        if (!json) {
          VLOG(VLOG_LEVEL_ERR, tag, "%s: Failed to load %s — %s", tag, path.c_str(), error.text);
          return;
        }
        if (const int result = take(json, path); result != 0) {
          VLOG(VLOG_LEVEL_ERR, tag, "%s: Failed to parse %s (err=%i)", tag, path.c_str(), result);
          json_decref(json);
        }
      });
  if (opened != 0) VLOG(VLOG_LEVEL_ERR, tag, "%s: Failed to open folder '%s'", tag, folder);
}

void EngineSupport_SetUpDevice(const EngineSupport_Device& spec, void* owner, VirtualModel** model,
                               VirtualDevice** device)
{
  const char* tag = spec.tag;
  if (!g_VirtualManager) {
    VLOG(VLOG_LEVEL_WRN, tag, "%s: Warning — failed to set up VirtualDevice", tag);
    return;
  }
  VirtualModel* found = VirtualManager_GetModel(spec.model);
  if (found) {
    found->owner = owner;
  } else {
    found = VirtualManager_RegisterModel(owner, "device", spec.model, spec.description);
  }
  if (!found) {
    VLOG(VLOG_LEVEL_ERR, tag, "%s: VirtualManager_RegisterModel failed", tag);
    VLOG(VLOG_LEVEL_WRN, tag, "%s: Warning — failed to set up VirtualDevice", tag);
    return;
  }
  found->create = spec.create;
  found->get = spec.get;
  found->destroy = spec.destroy;
  *model = found;

  uuid id{};
  uuid_GenerateHash(&id, spec.hashText);
  VirtualDevice* existing = nullptr;
  if (VirtualManager_GetDeviceByID(id.text, &existing) == 0 && existing) {
    *device = existing;
    return;
  }
  json_t* document = json_object();
  if (!document) {
    VLOG(VLOG_LEVEL_ERR, tag, "%s: Failed to build device JSON", tag);
    VLOG(VLOG_LEVEL_WRN, tag, "%s: Warning — failed to set up VirtualDevice", tag);
    return;
  }
  json_object_set_new(document, "id", json_string(id.text));
  json_object_set_new(document, "name", json_string(spec.name));
  json_object_set_new(document, "model", json_string(spec.model));
  json_object_set_new(document, "data", json_object());
  json_object_set_new(document, "values", json_object());
  VirtualDevice* created = nullptr;
  const int result = VirtualManager_CreateDevice(spec.model, document, &created);
  json_decref(document);  // the device holds its own reference
  if (result < 0 || !created) {
    VLOG(VLOG_LEVEL_ERR, tag, "%s: VirtualManager_CreateDevice failed (%i)", tag, result);
    VLOG(VLOG_LEVEL_WRN, tag, "%s: Warning — failed to set up VirtualDevice", tag);
    return;
  }
  *device = created;
}

char* EngineSupport_CopyText(const char* text) { return text ? strdup(text) : nullptr; }

const char* EngineSupport_Text(const json_t* object, const char* key)
{
  const json_t* value = json_object_get(object, key);
  return json_is_string(value) ? json_string_value(value) : nullptr;
}

int64_t EngineSupport_Number(const json_t* object, const char* key, int64_t fallback)
{
  const json_t* value = json_object_get(object, key);
  if (json_is_integer(value)) return json_integer_value(value);
  if (json_is_real(value)) {
    const double real = json_real_value(value);
    if (std::isfinite(real) && std::fabs(real) < 9.2e18) return static_cast<int64_t>(real);
  }
  return fallback;
}

uint8_t EngineSupport_Flag(const json_t* object, const char* key, uint8_t fallback)
{
  const json_t* value = json_object_get(object, key);
  if (json_is_boolean(value)) return json_is_true(value) ? 1 : 0;
  if (json_is_number(value)) return json_number_value(value) > 0 ? 1 : 0;
  return fallback;
}

void EngineSupport_PointName(char* buffer, int size, const char* format, const char* label)
{
  if (!buffer || size <= 0) return;
  buffer[0] = '\0';
  if (label) std::snprintf(buffer, static_cast<size_t>(size), format, label);
}

int EngineSupport_ReadId(const char* tag, const json_t* json, uuid* id)
{
  const char* idText = EngineSupport_Text(json, "id");
  if (!idText) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, tag, "%s: Missing 'id' field", tag);
    return EngineSupport_NO_ID;
  }
  if (!uuid_tryParse(id, idText)) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, tag, "%s: Invalid id '%s'", tag, idText);
    return EngineSupport_BAD_ID;
  }
  return EngineSupport_ID_READ;
}

int EngineSupport_WriteDocument(const char* path, const json_t* document, int indent)
{
  if (!document) return -1;
  std::unique_ptr<char, decltype(&std::free)> text(json_dumps(document, JSON_INDENT(indent)), &std::free);
  if (!text || File_WriteAtomicTmp(path, text.get(), static_cast<int32_t>(std::strlen(text.get()))) != 0) return -1;
  return 0;
}

int EngineSupport_SaveDocument(const char* tag, const char* path, const json_t* document)
{
  if (EngineSupport_WriteDocument(path, document, 2) != 0) {
    VLOG(VLOG_LEVEL_ERR, tag, "%s_Save: Failed to write %s", tag, path);
    return -1;
  }
  return 0;
}
