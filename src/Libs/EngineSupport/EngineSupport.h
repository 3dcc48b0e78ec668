// EngineSupport: what the stores that keep a folder of JSON definitions share (the metrics,
// report and notification engines, the alarm store): their replies, the one device that holds
// their definitions' points, reading and writing the folder and running the definitions in
// turn under one budget per pass. Each keeps its own names, codes and texts; these only do the
// common work.
#pragma once

#include <jansson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Libs/File.h"
#include "Libs/SystemClock.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/uuid.h"

struct ComMessage;
struct VirtualDevice;
struct VirtualPoint;

// {"ok": false, "error": error}.
json_t* EngineSupport_Failure(const char* error);
// {"ok": true, key: text}.
json_t* EngineSupport_Success(const char* key, const char* text);
// The body's "id" text, or none.
const char* EngineSupport_RequestId(json_t* body);
// Whether two names are the same; no name counts as "".
bool EngineSupport_SameName(const char* a, const char* b);
// The method a message asks for: its own string method (when there is a message), else the
// body's "method"; none when neither names one.
const char* EngineSupport_Method(const ComMessage* message, json_t* body);

// The point of that name on the device, or a new one made from the document; the document
// is consumed either way. A failed creation is logged under tag and gives none.
VirtualPoint* EngineSupport_TakePoint(const char* tag, VirtualDevice* device, const char* name, json_t* document);
// The trigger point of that name on the device: the existing one, or a new input BOOL that
// pulses True and falls back to False, starting at its default. None when it cannot be made
// (logged under tag).
VirtualPoint* EngineSupport_TakeTriggerPoint(const char* tag, VirtualDevice* device, const char* name);

// While a definition has a trigger point, its engine reads it this often, within the
// VirtualPoint_PULSE_MS that a pulse written to it lasts when the worker keeps time.
inline constexpr uint64_t EngineSupport_TRIGGER_READ_MS = 100;
static_assert(EngineSupport_TRIGGER_READ_MS < VirtualPoint_PULSE_MS);
// The monotonic time (now: now) at which the wall clock (wall: its reading at now) reaches
// wallDue; now once reached. A wall clock set later is seen at the next look.
uint64_t EngineSupport_WallDue(uint64_t now, uint64_t wall, uint64_t wallDue);

// Reads a definition's trigger point (none: false): true on a rising edge at least lockoutMs
// after the last one taken (*lastTime, wall ms; one ahead of the wall clock does not lock).
// *seen and *last keep the state read. A value
// written by hand (the point has no connection) counts once: it is cleared once read. A pulse
// taken since the last read counts as true, also when it has ended before this read.
bool EngineSupport_ReadTrigger(VirtualPoint* trigger, uint64_t wall, uint64_t lockoutMs, uint8_t* seen, uint8_t* last,
                               uint64_t* lastTime);
// After a definition's work: a pulse it did not read (disabled, the wall clock not set) is not
// kept for a later turn.
void EngineSupport_EndTriggerTurn(VirtualPoint* trigger);

// Definition files are "<folder>/<id><suffix>".
inline constexpr const char* EngineSupport_SUFFIX = ".json";

// The one way to read a folder of definitions: EngineSupport_Walk.

// Which entries a walk hands over; "." and ".." never are.
enum EngineSupport_Entries : uint8_t {
  EngineSupport_NOT_FOLDERS = 0,    // every entry whose status reads and is not a folder
  EngineSupport_REGULAR_FILES = 1,  // regular files only
  EngineSupport_FOLDERS = 2,        // folders only
  EngineSupport_ALL_ENTRIES = 3,    // every entry, also one whose status does not read
};

// What an entry is, links followed.
enum EngineSupport_EntryKind : uint8_t {
  EngineSupport_UNREAD = 0,  // its status does not read (a dangling link, gone meanwhile)
  EngineSupport_FILE = 1,    // a regular file
  EngineSupport_FOLDER = 2,
  EngineSupport_OTHER = 3,
};

// One entry handed over by a walk; valid during the call only.
struct EngineSupport_Entry {
  const char* name;
  const std::string& path;  // "<folder>/<name>"
  EngineSupport_EntryKind kind;
};

// What a walk does first with the scratch copies that cut saves leave in the folder.
enum EngineSupport_ScratchWay : uint8_t {
  EngineSupport_SCRATCH_AS_ENTRIES = 0,  // nothing: they are entries like any other
  // Every "<name><suffix>.tmp" (not a folder) becomes "<name><suffix>" when that is missing and
  // check finds it complete; otherwise it is removed (Folder_RecoverScratchFiles).
  EngineSupport_SCRATCH_RECOVER = 1,
  // One at a time, at most sweeps times: the first entry whose name isScratch accepts goes to
  // sweep, then the folder is read again. A sweep that returns other than 0 stops the walk.
  EngineSupport_SCRATCH_SWEEP = 2,
};

// How a folder is walked.
struct EngineSupport_WalkOptions {
  EngineSupport_Entries entries = EngineSupport_ALL_ENTRIES;
  EngineSupport_ScratchWay scratch = EngineSupport_SCRATCH_AS_ENTRIES;
  const char* suffix = nullptr;                        // the family's suffix (recover)
  File_ScratchCheck check = nullptr;                   // its completeness check (recover)
  bool (*isScratch)(std::string_view name) = nullptr;  // (sweep)
  int (*sweep)(const char* folder, const std::string& name) = nullptr;
  int sweeps = 0;
};

// EngineSupport_Walk.
enum EngineSupport_WalkResult : int {
  EngineSupport_WALKED = 0,       // every entry was handed over
  EngineSupport_STOPPED = 1,      // each or sweep returned a code other than 0, left in *stop
  EngineSupport_UNREADABLE = -1,  // the folder did not open (but for ENOENT) or reading it failed
  EngineSupport_NO_FOLDER = -2,   // the folder does not exist
};

// Returns 0 to go on, any other code to stop the walk with it.
using EngineSupport_Each = std::function<int(const EngineSupport_Entry& entry)>;

// Treats the folder's scratch copies as the options say, then hands each entry they select
// to each, in the file system's order (none: the scratch copies only). An entry added or
// removed by each may or may not be seen. Nothing is logged.
int EngineSupport_Walk(const char* folder, const EngineSupport_WalkOptions& options, const EngineSupport_Each& each,
                       int* stop = nullptr);

// Calls each with the path and the name of every "<folder>/*<suffix>" that entries selects
// (EngineSupport_Walk, recovering the scratch copies with the JSON check): 0, or -1 when the
// folder does not open (not logged).
int EngineSupport_EachFile(const char* folder, const char* suffix, EngineSupport_Entries entries,
                           const std::function<void(const std::string& path, const char* name)>& each);

// Loads every "<folder>/*.json" (EngineSupport_EachFile) and hands each document with its
// path to take, which returns 0 when it kept it; a folder that does not open and a file that
// does not load or that take refuses are logged under tag ("<tag>: ...") and the document
// freed.
void EngineSupport_LoadFolder(const char* tag, const char* folder,
                              const std::function<int(json_t*, const std::string& path)>& take);

// "<folder>/<idText><suffix>".
std::string EngineSupport_FilePath(const char* folder, const char* idText, const char* suffix = EngineSupport_SUFFIX);

// The file a definition was loaded from when it is not named after its id (its "file"):
// a text, or an allocated copy (WAllocator) in records that are not C++ objects.
inline const char* EngineSupport_LoadedFrom(const std::string& file) { return file.empty() ? nullptr : file.c_str(); }
inline const char* EngineSupport_LoadedFrom(const char* file) { return file; }
void EngineSupport_ForgetLoadedFrom(std::string& file);
void EngineSupport_ForgetLoadedFrom(char*& file);
// Keeps path in file when it is not "<folder>/<idText><suffix>".
void EngineSupport_NoteLoadedFrom(std::string& file, const std::string& path, const char* folder, const char* idText,
                                  const char* suffix = EngineSupport_SUFFIX);
void EngineSupport_NoteLoadedFrom(char*& file, const std::string& path, const char* folder, const char* idText,
                                  const char* suffix = EngineSupport_SUFFIX);

// A definition loaded from a file not named after its id gives that file its own name
// before its first save, so a cut save never leaves two files of one id; file is forgotten
// afterwards.
template <typename File>
void EngineSupport_TakeOverFile(File& file, const char* folder, const char* idText,
                                const char* suffix = EngineSupport_SUFFIX)
{
  const char* from = EngineSupport_LoadedFrom(file);
  if (!from) return;
  File_Rename(from, EngineSupport_FilePath(folder, idText, suffix).c_str());
  EngineSupport_ForgetLoadedFrom(file);
}

// Removes "<folder>/<idText><suffix>", then the file the definition was loaded from.
template <typename File>
void EngineSupport_RemoveFiles(const File& file, const char* folder, const char* idText,
                               const char* suffix = EngineSupport_SUFFIX)
{
  File_Remove(EngineSupport_FilePath(folder, idText, suffix).c_str());
  if (const char* from = EngineSupport_LoadedFrom(file)) File_Remove(from);
}

// The model and the one device of an engine.
struct EngineSupport_Device {
  const char* tag;          // log tag, also the prefix of the log texts
  const char* model;        // the model's type name
  const char* description;  // the model's display name
  const char* name;         // the device's name
  const char* hashText;     // hashed into the device's fixed id
  VirtualModel_CreateFn create;
  VirtualModel_GetFn get;
  VirtualModel_DeviceFn destroy;
};

// Takes over the model (or registers it) with owner and the slots, then finds the device by
// its fixed id or creates it. *model is set once the model is there and *device once the
// device is; what fails is logged, followed by "<tag>: Warning — failed to set up
// VirtualDevice".
void EngineSupport_SetUpDevice(const EngineSupport_Device& spec, void* owner, VirtualModel** model,
                               VirtualDevice** device);

// The definition whose id equals the text as a uuid, or none; *index gets its place.
template <typename Definition>
Definition* EngineSupport_Find(const std::vector<Definition*>& definitions, const char* idText, size_t* index = nullptr)
{
  uuid id{};
  if (!idText || !uuid_tryParse(&id, idText)) return nullptr;
  for (size_t i = 0; i < definitions.size(); ++i)
    if (std::memcmp(definitions[i]->id.bytes, id.bytes, UUID_SIZE) == 0) {
      if (index) *index = i;
      return definitions[i];
    }
  return nullptr;
}

// The definition whose id text is exactly the text, or none; *index gets its place.
template <typename Definition>
Definition* EngineSupport_FindText(const std::vector<Definition*>& definitions, const char* idText,
                                   size_t* index = nullptr)
{
  if (!idText) return nullptr;
  for (size_t i = 0; i < definitions.size(); ++i)
    if (std::strcmp(definitions[i]->id.text, idText) == 0) {
      if (index) *index = i;
      return definitions[i];
    }
  return nullptr;
}

// The reply of "list": every definition's document when the body asks for "definitions",
// else every definition's summary.
template <typename Definition, typename Summary>
json_t* EngineSupport_List(const std::vector<Definition*>& definitions, json_t* body, Summary summary)
{
  const bool documents = json_is_true(json_object_get(body, "definitions"));
  json_t* list = json_array();
  for (Definition* definition : definitions)
    json_array_append_new(list, documents ? json_deep_copy(definition->document) : summary(definition));
  return list;
}

// One pass over all definitions, each pass beginning one further on (*startIndex), so that a
// budget spent early does not always starve the same ones; work(definition, &budget) does
// one definition's share.
template <typename Definition, typename Work>
void EngineSupport_WorkInTurn(const std::vector<Definition*>& definitions, int* startIndex, int budget, Work work)
{
  if (definitions.empty()) return;
  const int n = static_cast<int>(definitions.size());
  *startIndex = *startIndex + 1 < n ? *startIndex + 1 : 0;
  for (int k = 0; k < n; ++k)
    work(definitions[static_cast<size_t>((*startIndex + k) % n)], &budget);
}

// One method an engine answers.
template <typename Engine>
struct EngineSupport_Handler {
  std::string_view method;
  json_t* (*handle)(Engine* engine, json_t* body);
};

// The handler of that method, or none.
template <typename Engine, size_t N>
const EngineSupport_Handler<Engine>* EngineSupport_FindHandler(const EngineSupport_Handler<Engine> (&handlers)[N],
                                                               std::string_view method)
{
  for (const EngineSupport_Handler<Engine>& handler : handlers)
    if (handler.method == method) return &handler;
  return nullptr;
}

// EngineSupport_Dispatch; the engines' own message results have the same numbers.
enum EngineSupport_DispatchResult : int {
  EngineSupport_HANDLED = 0,  // the handler's reply, also one that tells a failure
  EngineSupport_NO_METHOD = -2,
  EngineSupport_UNKNOWN_METHOD = -3,
};

// Answers the method the message asks for (EngineSupport_Method) with its handler; *reply
// gets a new reference, "Missing 'method'" or "Unknown method" when there is none.
template <typename Engine, size_t N>
int EngineSupport_Dispatch(Engine* engine, const EngineSupport_Handler<Engine> (&handlers)[N],
                           const ComMessage* message, json_t* body, json_t** reply)
{
  const char* method = EngineSupport_Method(message, body);
  if (!method) {
    *reply = EngineSupport_Failure("Missing 'method'");
    return EngineSupport_NO_METHOD;
  }
  const EngineSupport_Handler<Engine>* handler = EngineSupport_FindHandler(handlers, method);
  if (!handler) {
    *reply = EngineSupport_Failure("Unknown method");
    return EngineSupport_UNKNOWN_METHOD;
  }
  *reply = handler->handle(engine, body);
  return EngineSupport_HANDLED;
}

// Definition files.

// A copy of the text (free()), or none for none.
char* EngineSupport_CopyText(const char* text);
// The string at key, or none.
const char* EngineSupport_Text(const json_t* object, const char* key);
// An integer, or a real truncated; anything else keeps the fallback.
int64_t EngineSupport_Number(const json_t* object, const char* key, int64_t fallback);
// true, false, or a number (above 0 is true); anything else keeps the fallback.
uint8_t EngineSupport_Flag(const json_t* object, const char* key, uint8_t fallback);

// A point's name from its format (one "%s") and the definition's label; "" without a label.
void EngineSupport_PointName(char* buffer, int size, const char* format, const char* label);

// EngineSupport_ReadId.
enum EngineSupport_IdResult : int {
  EngineSupport_ID_READ = 0,
  EngineSupport_NO_ID = 1,   // "id" missing or not a string (logged)
  EngineSupport_BAD_ID = 2,  // "id" is not a uuid (logged)
};
// Reads the document's "id" into *id; failures are logged under tag ("<tag>: ...").
int EngineSupport_ReadId(const char* tag, const json_t* json, uuid* id);

// Writes the document with that indent to path through the atomic write: 0, or -1 (also
// for no document; not logged).
int EngineSupport_WriteDocument(const char* path, const json_t* document, int indent);
// Writes the document, indented by 2, to path through the atomic write: 0, or -1 (logged
// as "<tag>_Save: Failed to write <path>").
int EngineSupport_SaveDocument(const char* tag, const char* path, const json_t* document);

// A new definition initialized from the document: loaded (0) sets *out; otherwise the
// initializer's code, or missing without out or memory.
template <typename Definition>
int EngineSupport_InitializePtr(json_t* json, Definition** out, int (*initialize)(Definition*, json_t*), int missing)
{
  if (!out) return missing;
  *out = nullptr;
  auto* record = new (std::nothrow) Definition{};
  if (!record) return missing;
  const int result = initialize(record, json);
  if (result != 0) {
    delete record;
    return result;
  }
  *out = record;
  return result;
}

// Disposes and frees *record and clears the pointer; none is left alone.
template <typename Definition>
void EngineSupport_DisposePtr(Definition** record, void (*dispose)(Definition*))
{
  if (!record || !*record) return;
  dispose(*record);
  delete *record;
  *record = nullptr;
}

// Requests.

// What the shared "create", "update" and "delete" know of an engine and its definitions.
// Definitions are saved as "<folder>/<id>.json"; the reply texts are the engine's own.
template <typename Engine, typename Definition>
struct EngineSupport_Kind {
  using PointSlot = VirtualPoint* Definition::*;

  const char* tag;
  const char* folder;
  const char* notFound;          // "... not found"
  const char* exists;            // "A ... with this id already exists"
  const char* initializeFailed;  // "Failed to initialize ..."
  const char* updateFailed;      // "Failed to initialize updated ..."
  const char* saveFailed;        // "Failed to save ... file"
  // Whether a failed "create" initialization is logged too, as "<initializeFailed> (err=<code>)".
  bool logInitializeFailure = true;
  int (*initialize)(json_t* json, Definition** out);
  int (*save)(Definition* definition);
  void (*dispose)(Definition** definition);
  // Removes what the definition produced besides its file; or none.
  int (*deleteOutput)(Definition* definition) = nullptr;
  int (*ensurePoint)(Engine* engine, Definition* definition);
  void (*removePoint)(Engine* engine, Definition* definition);
  // Completes a new definition before its first save (its document is json); or none.
  void (*prepareNew)(Definition* definition, json_t* json) = nullptr;
  // Finds the id a request names ("update", "delete"); by default as a uuid.
  Definition* (*find)(const std::vector<Definition*>& definitions, const char* idText,
                      size_t* index) = EngineSupport_Find<Definition>;
  // The name the definition's points are named after; none: its document's "name".
  const char* (*pointsName)(const Definition* definition) = nullptr;
  // The definition's points on the engine's device, in the order they are destroyed.
  std::span<const PointSlot> points;
};

// Whether the definition lacks one of its points.
template <typename Engine, typename Definition>
bool EngineSupport_PointsMissing(const Definition* definition, const EngineSupport_Kind<Engine, Definition>& kind)
{
  for (auto member : kind.points)
    if (!(definition->*member)) return true;
  return false;
}

// When the engine next has work: now while a definition's points need setting up again;
// otherwise the earliest of its enabled definitions' own times (own(definition), which may be
// now) and, while one has a trigger point, its next read. None while the wall clock is not set.
template <typename Engine, typename Definition, typename Own>
uint64_t EngineSupport_NextDue(const Engine* engine, const EngineSupport_Kind<Engine, Definition>& kind, uint64_t now,
                               Own own)
{
  if (!engine) return UINT64_MAX;
  uint64_t due = UINT64_MAX;
  for (const Definition* definition : engine->definitions) {
    if (engine->device && EngineSupport_PointsMissing(definition, kind)) return now;
    if (!definition->enabled || !g_SystemTimeMS_IsSet) continue;
    if (definition->triggerPoint) due = std::min(due, now + EngineSupport_TRIGGER_READ_MS);
    due = std::min(due, own(*definition));
  }
  return due;
}

// Every definition forgets its points (the device went or came anew).
template <typename Engine, typename Definition>
void EngineSupport_ForgetPoints(Engine* engine, const EngineSupport_Kind<Engine, Definition>& kind)
{
  for (Definition* definition : engine->definitions)
    for (auto member : kind.points)
      definition->*member = nullptr;
}

// Gives every definition its points, when there is a device.
template <typename Engine, typename Definition>
void EngineSupport_EnsureAll(Engine* engine, const EngineSupport_Kind<Engine, Definition>& kind)
{
  if (!engine->device) return;
  for (Definition* definition : engine->definitions)
    kind.ensurePoint(engine, definition);
}

// Destroys the definition's points; definitions of the same name share them, so every
// definition holding one forgets it.
template <typename Engine, typename Definition>
void EngineSupport_RemovePoints(Engine* engine, Definition* definition,
                                const EngineSupport_Kind<Engine, Definition>& kind)
{
  for (auto slot : kind.points) {
    VirtualPoint* point = definition->*slot;
    if (!point) continue;
    for (Definition* other : engine->definitions)
      for (auto member : kind.points)
        if (other->*member == point) other->*member = nullptr;
    for (auto member : kind.points)
      if (definition->*member == point) definition->*member = nullptr;
    if (engine->device) VirtualDevice_DestroyPoint(engine->device, &point);
  }
}

// The name the definition's points are named after; none counts as "".
template <typename Engine, typename Definition>
const char* EngineSupport_PointsName(const Definition* definition, const EngineSupport_Kind<Engine, Definition>& kind)
{
  const char* name =
      kind.pointsName ? kind.pointsName(definition) : json_string_value(json_object_get(definition->document, "name"));
  return name ? name : "";
}

// The definition the body's "id" names (kind.find), or none with *failure set to "Missing
// request body", "Missing 'id'" or the kind's not-found reply.
template <typename Engine, typename Definition>
Definition* EngineSupport_Requested(Engine* engine, json_t* body, const EngineSupport_Kind<Engine, Definition>& kind,
                                    json_t** failure)
{
  const char* id = body ? EngineSupport_RequestId(body) : nullptr;
  Definition* definition = id ? kind.find(engine->definitions, id, nullptr) : nullptr;
  if (!definition)
    *failure = EngineSupport_Failure(!body ? "Missing request body" : !id ? "Missing 'id'" : kind.notFound);
  return definition;
}

// The model's create slot: the device came (anew); every definition sets its points up on it.
template <typename Engine, typename Definition>
int EngineSupport_DeviceCreated(void* owner, VirtualDevice* device, const EngineSupport_Kind<Engine, Definition>& kind)
{
  auto* engine = static_cast<Engine*>(owner);
  if (!engine || !device) return -1;
  engine->device = device;
  EngineSupport_ForgetPoints(engine, kind);
  EngineSupport_EnsureAll(engine, kind);
  return 0;
}

// The model's destroy slot: the device went, and with it every point.
template <typename Engine, typename Definition>
int EngineSupport_DeviceDestroyed(void* owner, const EngineSupport_Kind<Engine, Definition>& kind)
{
  auto* engine = static_cast<Engine*>(owner);
  if (!engine) return 0;
  EngineSupport_ForgetPoints(engine, kind);
  engine->device = nullptr;
  return 0;
}

// Loads the engine's folder (EngineSupport_LoadFolder) into its definitions.
template <typename Engine, typename Definition>
void EngineSupport_LoadAll(Engine* engine, const EngineSupport_Kind<Engine, Definition>& kind)
{
  EngineSupport_LoadFolder(kind.tag, kind.folder, [engine, &kind](json_t* json, const std::string& path) {
    Definition* definition = nullptr;
    const int result = kind.initialize(json, &definition);
    if (result != 0) return result;
    EngineSupport_NoteLoadedFrom(definition->file, path, kind.folder, definition->id.text);
    engine->definitions.push_back(definition);
    return result;
  });
}

// "create": the body's "definition" (or the body itself) becomes a new definition, with the
// requested id when it is a uuid not in use, else a new one; saved, then given its points.
template <typename Engine, typename Definition>
json_t* EngineSupport_Create(Engine* engine, json_t* body, const EngineSupport_Kind<Engine, Definition>& kind)
{
  if (!json_is_object(body)) return EngineSupport_Failure("Missing request body");
  json_t* source = json_object_get(body, "definition");
  json_t* copy = json_deep_copy(json_is_object(source) ? source : body);
  if (!copy) return EngineSupport_Failure("Failed to copy definition");
  uuid id{};
  const char* requested = EngineSupport_RequestId(copy);
  if (requested && uuid_tryParse(&id, requested)) {
    if (EngineSupport_Find(engine->definitions, id.text)) {
      json_decref(copy);
      return EngineSupport_Failure(kind.exists);
    }
  } else {
    uuid_Generate(&id);
  }
  json_object_set_new(copy, "id", json_string(id.text));
  Definition* definition = nullptr;
  const int result = kind.initialize(copy, &definition);
  if (result != 0) {
    if (kind.logInitializeFailure) VLOG(VLOG_LEVEL_ERR, kind.tag, "%s (err=%i)", kind.initializeFailed, result);
    json_decref(copy);
    return EngineSupport_Failure(kind.initializeFailed);
  }
  if (kind.prepareNew) kind.prepareNew(definition, copy);
  if (kind.save(definition) != 0) {
    kind.dispose(&definition);
    return EngineSupport_Failure(kind.saveFailed);
  }
  engine->definitions.push_back(definition);
  if (engine->device) kind.ensurePoint(engine, definition);
  return EngineSupport_Success("id", id.text);
}

// "update": the body's keys (but "id" and "method") over the definition's document make a
// new definition that replaces it, saved first; a renamed definition's points are destroyed.
template <typename Engine, typename Definition>
json_t* EngineSupport_Update(Engine* engine, json_t* body, const EngineSupport_Kind<Engine, Definition>& kind)
{
  if (!json_is_object(body)) return EngineSupport_Failure("Missing request body");
  const char* id = EngineSupport_RequestId(body);
  if (!id) return EngineSupport_Failure("Missing 'id'");
  size_t index = 0;
  Definition* old = kind.find(engine->definitions, id, &index);
  if (!old) return EngineSupport_Failure(kind.notFound);
  json_t* copy = old->document ? json_deep_copy(old->document) : json_object();
  if (!copy) return EngineSupport_Failure("Failed to copy old definition");
  const char* key = nullptr;
  json_t* value = nullptr;
  json_object_foreach(body, key, value)
  {
    if (std::strcmp(key, "id") != 0 && std::strcmp(key, "method") != 0) json_object_set(copy, key, value);
  }
  json_object_set_new(copy, "id", json_string(old->id.text));
  Definition* updated = nullptr;
  if (kind.initialize(copy, &updated) != 0) {
    json_decref(copy);
    return EngineSupport_Failure(kind.updateFailed);
  }
  EngineSupport_TakeOverFile(old->file, kind.folder, old->id.text);
  if (kind.save(updated) != 0) {
    kind.dispose(&updated);
    return EngineSupport_Failure(kind.saveFailed);
  }
  if (!EngineSupport_SameName(EngineSupport_PointsName(old, kind), EngineSupport_PointsName(updated, kind)))
    kind.removePoint(engine, old);
  engine->definitions.erase(engine->definitions.begin() + static_cast<std::ptrdiff_t>(index));
  kind.dispose(&old);
  engine->definitions.push_back(updated);
  if (engine->device) kind.ensurePoint(engine, updated);
  return EngineSupport_Success("message", "Updated");
}

// "delete": removes the definition's file, points and output, then the definition.
template <typename Engine, typename Definition>
json_t* EngineSupport_Delete(Engine* engine, json_t* body, const EngineSupport_Kind<Engine, Definition>& kind)
{
  if (!json_is_object(body)) return EngineSupport_Failure("Missing request body");
  const char* id = EngineSupport_RequestId(body);
  if (!id) return EngineSupport_Failure("Missing 'id'");
  size_t index = 0;
  Definition* definition = kind.find(engine->definitions, id, &index);
  if (!definition) return EngineSupport_Failure(kind.notFound);
  // The found definition's own id names the file, never the request's text.
  EngineSupport_RemoveFiles(definition->file, kind.folder, definition->id.text);
  kind.removePoint(engine, definition);
  if (kind.deleteOutput) kind.deleteOutput(definition);
  engine->definitions.erase(engine->definitions.begin() + static_cast<std::ptrdiff_t>(index));
  kind.dispose(&definition);
  return EngineSupport_Success("message", "Deleted");
}
