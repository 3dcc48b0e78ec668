#include "Libs/VirtualDevice/ProcessStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char* kTag = "ProcessStore";

// Owns a text from json_dumps.
struct DumpedText {
  char* text;
  ~DumpedText() { free(text); }
};

std::string PathOf(std::string_view id, const char* extension)
{
  char path[128];
  std::snprintf(path, sizeof path, ProcessStore_PATH_FORMAT, ProcessStore_FOLDER, std::string(id).c_str(), extension);
  return path;
}

bool Exists(const std::string& path)
{
  struct stat status {};
  return stat(Platform_Path(Folder_GetFullPath(path.c_str())).c_str(), &status) == 0;
}

// The stored object at path, or none when it is missing, too large, does not parse or is
// no object.
json_t* LoadDocument(const std::string& path)
{
  size_t size = 0;
  void* bytes = File_ReadAllToHeap(path.c_str(), ProcessStore_MAX_BYTES, &size);
  if (!bytes) return nullptr;
  json_error_t error;
  json_t* document = json_loadb(static_cast<const char*>(bytes), size, 0, &error);
  WAllocator_Free(bytes);
  if (json_is_object(document)) return document;
  json_decref(document);
  return nullptr;
}

bool IsTombstone(const json_t* document) { return json_is_true(json_object_get(document, "deleted")); }

json_int_t StoredRev(const json_t* document)
{
  const json_t* rev = json_object_get(document, "rev");
  return json_is_integer(rev) ? json_integer_value(rev) : 0;
}

bool IntegerIn(const json_t* value, json_int_t low, json_int_t high)
{
  return json_is_integer(value) && json_integer_value(value) >= low && json_integer_value(value) <= high;
}

bool TextOf(const json_t* value, size_t low, size_t high)
{
  return json_is_string(value) && json_string_length(value) >= low && json_string_length(value) <= high;
}

std::string Indexed(const char* array, size_t index, const char* key = nullptr)
{
  char text[96];
  if (key)
    std::snprintf(text, sizeof text, "%s[%u].%s", array, unsigned(index), key);
  else
    std::snprintf(text, sizeof text, "%s[%u]", array, unsigned(index));
  return text;
}

bool OneOf(std::string_view key, std::initializer_list<std::string_view> allowed)
{
  return std::find(allowed.begin(), allowed.end(), key) != allowed.end();
}

// The first invalid field of a document, in the order the user interface is told, or none.
std::optional<std::string> FirstInvalidField(const json_t* process)
{
  const char* key;
  json_t* value;
  json_object_foreach(const_cast<json_t*>(process), key, value)
  {
    if (!OneOf(key, {"v", "id", "name", "rev", "controllers", "blocks", "connections"})) return std::string(key);
  }
  if (!IntegerIn(json_object_get(process, "v"), 1, 1)) return "v";
  if (!TextOf(json_object_get(process, "name"), 1, ProcessStore_MAX_NAME)) return "name";
  if (!IntegerIn(json_object_get(process, "rev"), 1, ProcessStore_MAX_REV)) return "rev";

  if (const json_t* controllers = json_object_get(process, "controllers")) {
    if (!json_is_array(controllers) || json_array_size(controllers) > ProcessStore_MAX_CONTROLLERS)
      return "controllers";
    for (size_t i = 0; i < json_array_size(controllers); ++i)
      if (!TextOf(json_array_get(controllers, i), 1, ProcessStore_MAX_CONTROLLER)) return Indexed("controllers", i);
  }

  const json_t* blocks = json_object_get(process, "blocks");
  if (!json_is_array(blocks) || json_array_size(blocks) > ProcessStore_MAX_BLOCKS) return "blocks";
  for (size_t i = 0; i < json_array_size(blocks); ++i) {
    const json_t* block = json_array_get(blocks, i);
    if (!json_is_object(block)) return Indexed("blocks", i);
    const char* kind = json_string_value(json_object_get(block, "kind"));
    const std::string_view kindText = kind ? kind : "";
    const bool logic = kindText == "logic";
    if (!logic && kindText != "event" && kindText != "action") return Indexed("blocks", i, "kind");
    json_object_foreach(const_cast<json_t*>(block), key, value)
    {
      const bool allowed = logic ? OneOf(key, {"kind", "device", "step", "row"}) : OneOf(key, {"kind", "point", "row"});
      if (!allowed) return Indexed("blocks", i, key);
    }
    if (logic) {
      if (!TextOf(json_object_get(block, "device"), 1, ProcessStore_MAX_REFERENCE))
        return Indexed("blocks", i, "device");
      if (!IntegerIn(json_object_get(block, "step"), 0, ProcessStore_MAX_STEP)) return Indexed("blocks", i, "step");
    } else if (!TextOf(json_object_get(block, "point"), 1, ProcessStore_MAX_REFERENCE)) {
      return Indexed("blocks", i, "point");
    }
    if (!IntegerIn(json_object_get(block, "row"), 0, ProcessStore_MAX_ROW)) return Indexed("blocks", i, "row");
  }

  if (const json_t* connections = json_object_get(process, "connections")) {
    if (!json_is_array(connections) || json_array_size(connections) > ProcessStore_MAX_CONNECTIONS)
      return "connections";
    for (size_t i = 0; i < json_array_size(connections); ++i) {
      const json_t* connection = json_array_get(connections, i);
      if (!json_is_object(connection)) return Indexed("connections", i);
      json_object_foreach(const_cast<json_t*>(connection), key, value)
      {
        if (!OneOf(key, {"src", "dst"})) return Indexed("connections", i, key);
      }
      const json_t* src = json_object_get(connection, "src");
      const json_t* dst = json_object_get(connection, "dst");
      if (!TextOf(src, 1, ProcessStore_MAX_REFERENCE)) return Indexed("connections", i, "src");
      if (!TextOf(dst, 1, ProcessStore_MAX_REFERENCE)) return Indexed("connections", i, "dst");
      for (size_t j = 0; j < i; ++j) {
        const json_t* earlier = json_array_get(connections, j);
        if (json_equal(json_object_get(earlier, "src"), src) && json_equal(json_object_get(earlier, "dst"), dst))
          return Indexed("connections", i);
      }
    }
  }
  return std::nullopt;
}

int BadField(const char* id, std::string field, json_t** reply)
{
  if (field.size() > ProcessStore_MAX_FIELD) field.resize(ProcessStore_MAX_FIELD);
  VLOG(VLOG_LEVEL_WRN, kTag, "processSave %s: invalid field \"%s\"", id, field.c_str());
  *reply = json_pack("{s:s}", "field", field.c_str());
  return ProcessStore_BAD_FIELD;
}

json_t* RevReply(json_int_t rev) { return json_pack("{s:I}", "rev", rev); }

// What a save or delete finds before it writes: a stray scratch file is removed first.
struct Stored {
  bool exists = false;
  json_int_t rev = 0;
};

Stored Prepare(std::string_view id)
{
  const std::string scratch = PathOf(id, ProcessStore_SCRATCH_EXTENSION);
  if (Exists(scratch)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Removing a stray %s", scratch.c_str());
    File_Remove(scratch.c_str());
  }
  Stored stored;
  const std::string path = PathOf(id, ProcessStore_EXTENSION);
  stored.exists = Exists(path);
  if (stored.exists) {
    json_t* document = LoadDocument(path);
    stored.rev = StoredRev(document);
    json_decref(document);
  }
  return stored;
}

// "<id>.json" with a valid id: the id, else none.
std::optional<std::string> DocumentId(const FolderItem& item)
{
  if (!item.isRegularFile) return std::nullopt;
  const std::string_view name = item.name;
  const std::string_view suffix = ".json";
  if (name.size() != ProcessStore_ID_LENGTH + suffix.size() || name.substr(ProcessStore_ID_LENGTH) != suffix)
    return std::nullopt;
  std::string id(name.substr(0, ProcessStore_ID_LENGTH));
  if (!ProcessStore_IsValidId(id.c_str())) return std::nullopt;
  return id;
}

// Calls fn(id, item) for every document file: 0, or -1 when the folder cannot be read.
template <typename Fn>
int ForEachDocument(Fn&& fn)
{
  FolderIterator it;
  if (Folder_Open(&it, ProcessStore_FOLDER) != 0) return -1;
  for (; Folder_HasNext(&it); Folder_Next(&it)) {
    FolderItem item;
    if (Folder_ReadItem(&it, &item) != 0) continue;
    if (const auto id = DocumentId(item)) fn(*id, item);
  }
  Folder_Close(&it);
  return 0;
}

// Room for one more file: 0; -5 full of live documents; -6 the folder cannot be read or a
// tombstone cannot be removed.
int MakeRoom()
{
  struct Tombstone {
    std::string id;
    struct timespec modified;
  };
  int files = 0;
  std::vector<Tombstone> tombstones;
  const int walked = ForEachDocument([&](const std::string& id, const FolderItem& item) {
    ++files;
    if (tombstones.size() >= size_t(ProcessStore_MAX_FILES)) return;
    json_t* document = LoadDocument(PathOf(id, ProcessStore_EXTENSION));
    if (IsTombstone(document)) tombstones.push_back({id, item.status.st_mtim});
    json_decref(document);
  });
  if (walked != 0) return ProcessStore_STORAGE;
  if (files < ProcessStore_MAX_FILES) return ProcessStore_OK;
  std::sort(tombstones.begin(), tombstones.end(), [](const Tombstone& a, const Tombstone& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
    return a.id < b.id;
  });
  for (const Tombstone& tombstone : tombstones) {
    if (files < ProcessStore_MAX_FILES) break;
    if (File_Remove(PathOf(tombstone.id, ProcessStore_EXTENSION).c_str()) != 0) return ProcessStore_STORAGE;
    --files;
  }
  return files < ProcessStore_MAX_FILES ? ProcessStore_OK : ProcessStore_FULL;
}

// Writes <id>.json through <id>.tmp, making room first for a new file: 0, -4, -5 or -6.
int Write(std::string_view id, const json_t* document, bool exists)
{
  const DumpedText dumped{json_dumps(document, JSON_COMPACT)};
  if (!dumped.text) return ProcessStore_STORAGE;
  const size_t length = std::strlen(dumped.text);
  if (length > ProcessStore_MAX_BYTES) return ProcessStore_TOO_LARGE;
  if (!exists)
    if (const int room = MakeRoom(); room != ProcessStore_OK) return room;
  const std::string path = PathOf(id, ProcessStore_EXTENSION);
  if (const int written = File_WriteAtomic(path.c_str(), dumped.text, int32_t(length)); written != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Could not write %s: %i", path.c_str(), written);
    return ProcessStore_STORAGE;
  }
  return ProcessStore_OK;
}

const char* IdOf(const json_t* object) { return json_string_value(json_object_get(object, "id")); }

}  // namespace

int ProcessStore_Initialize()
{
  if (Folder_Create(ProcessStore_FOLDER) < 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Failed to create folder: %s", ProcessStore_FOLDER);
    return -1;
  }
  return 0;
}

int ProcessStore_IsValidId(const char* text)
{
  if (!text || std::strlen(text) != ProcessStore_ID_LENGTH) return 0;
  for (size_t i = 0; i < ProcessStore_ID_LENGTH; ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  return 1;
}

int ProcessStore_List(json_t*, json_t** reply)
{
  json_t* list = json_array();
  ForEachDocument([&](const std::string& id, const FolderItem& item) {
    json_t* document = LoadDocument(PathOf(id, ProcessStore_EXTENSION));
    if (!document) {
      VLOG(VLOG_LEVEL_WRN, kTag, "processList: %s is unreadable, skipped", item.fullPath);
      return;
    }
    json_t* entry = json_pack("{s:s, s:I}", "id", id.c_str(), "rev", StoredRev(document));
    if (IsTombstone(document)) {
      json_object_set_new(entry, "deleted", json_true());
    } else {
      const char* name = json_string_value(json_object_get(document, "name"));
      json_object_set_new(entry, "name", json_string(name ? name : ""));
    }
    json_array_append_new(list, entry);
    json_decref(document);
  });
  *reply = json_pack("{s:o}", "processes", list);
  return ProcessStore_OK;
}

int ProcessStore_Get(json_t* request, json_t** reply)
{
  const char* id = IdOf(request);
  if (!ProcessStore_IsValidId(id)) return ProcessStore_BAD_ID;
  json_t* document = LoadDocument(PathOf(id, ProcessStore_EXTENSION));
  if (!document) return ProcessStore_NOT_FOUND;
  *reply = document;
  return ProcessStore_OK;
}

int ProcessStore_Save(json_t* request, json_t** reply)
{
  const json_t* process = json_object_get(request, "process");
  if (!json_is_object(process)) return BadField("", "process", reply);
  const char* id = IdOf(process);
  if (!ProcessStore_IsValidId(id)) return ProcessStore_BAD_ID;
  if (auto field = FirstInvalidField(process)) return BadField(id, std::move(*field), reply);

  const json_int_t rev = json_integer_value(json_object_get(process, "rev"));
  const Stored stored = Prepare(id);
  if (stored.exists && stored.rev >= rev) {
    *reply = RevReply(stored.rev);
    return ProcessStore_NOT_NEWER;
  }
  if (const int written = Write(id, process, stored.exists); written != ProcessStore_OK) return written;
  *reply = RevReply(rev);
  return ProcessStore_OK;
}

int ProcessStore_Delete(json_t* request, json_t** reply)
{
  const char* id = IdOf(request);
  if (!ProcessStore_IsValidId(id)) return ProcessStore_BAD_ID;
  const json_t* revValue = json_object_get(request, "rev");
  if (!IntegerIn(revValue, 1, ProcessStore_MAX_REV)) {
    *reply = json_pack("{s:s}", "field", "rev");
    return ProcessStore_BAD_FIELD;
  }
  const json_t* tombstone = json_object_get(request, "tombstone");
  if (!json_is_boolean(tombstone)) {
    *reply = json_pack("{s:s}", "field", "tombstone");
    return ProcessStore_BAD_FIELD;
  }

  const json_int_t rev = json_integer_value(revValue);
  const Stored stored = Prepare(id);
  if (stored.exists && stored.rev >= rev) {
    *reply = RevReply(stored.rev);
    return ProcessStore_NOT_NEWER;
  }
  if (json_is_true(tombstone)) {
    json_t* document = json_pack("{s:i, s:s, s:I, s:b}", "v", 1, "id", id, "rev", rev, "deleted", 1);
    const int written = Write(id, document, stored.exists);
    json_decref(document);
    if (written != ProcessStore_OK) return written;
  } else if (stored.exists && File_Remove(PathOf(id, ProcessStore_EXTENSION).c_str()) != 0) {
    return ProcessStore_STORAGE;
  }
  *reply = json_object();
  return ProcessStore_OK;
}
