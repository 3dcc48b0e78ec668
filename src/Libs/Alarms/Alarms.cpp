#include "Libs/Alarms/Alarms.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "Libs/Communication/ComMessage.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/Folder.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Gate.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

Alarms* g_Alarms = nullptr;

namespace {

constexpr const char* kTag = "Alarms";
constexpr const char* kFileSuffix = ".alarm";

struct JsonRef {
  json_t* value;
  ~JsonRef() { json_decref(value); }
};

// "alarms/<id>.alarm"; a safe id always fits Alarms_PATH_MAX.
std::string FilePath(const char* id) { return EngineSupport_FilePath(Alarms_FOLDER, id, kFileSuffix); }

std::string SystemPath(const std::string& path) { return Platform_Path(Folder_GetFullPath(path.c_str())); }

// The JSON object stored at path, or none.
json_t* LoadObject(const std::string& path)
{
  json_error_t error;
  json_t* document = json_load_file(SystemPath(path).c_str(), 0, &error);
  if (json_is_object(document)) return document;
  json_decref(document);
  return nullptr;
}

AlarmDefinition* Find(const char* id)
{
  if (!g_Alarms || !id) return nullptr;
  for (LinkedListNode* node = g_Alarms->definitions.first; node; node = node->next) {
    auto* definition = static_cast<AlarmDefinition*>(node->item);
    if (std::strcmp(definition->id, id) == 0) return definition;
  }
  return nullptr;
}

// Writes the full form: 0, or -1 (logged). A file loaded under another name takes the
// definition's own name first, so a cut save never leaves two files of one id.
int Save(AlarmDefinition* definition)
{
  EngineSupport_TakeOverFile(definition->file, Alarms_FOLDER, definition->id, kFileSuffix);
  const JsonRef json{AlarmDefinition_ToJSON(definition)};
  if (EngineSupport_WriteDocument(FilePath(definition->id).c_str(), json.value, 1) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Alarms: Failed to save definition %s", definition->id);
    return -1;
  }
  return 0;
}

// Writes every changed definition. A failed one stays marked, and the request with it, so
// the next allowed save tries it again.
void SaveChanged(Alarms* alarms)
{
  bool failed = false;
  for (LinkedListNode* node = alarms->definitions.first; node; node = node->next) {
    auto* definition = static_cast<AlarmDefinition*>(node->item);
    if (!AlarmDefinition_IsDirty(definition)) continue;
    if (Save(definition) == 0)
      AlarmDefinition_ClearDirty(definition);
    else
      failed = true;
  }
  alarms->saveRequested = failed ? 1 : 0;
}

void LoadFile(Alarms* alarms, const std::string& path, std::string_view name)
{
  const JsonRef json{LoadObject(path)};
  if (!json.value) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Alarms: Skipping %s: not a JSON object", path.c_str());
    return;
  }
  if (JSON_getBool(json.value, "dynamic", 0, nullptr)) return;
  if (!json_is_string(json_object_get(json.value, "id"))) {
    std::string id(name.substr(0, name.rfind('.')));
    if (id.size() > size_t(Alarms_FILE_ID_MAX)) id.resize(Alarms_FILE_ID_MAX);
    json_object_set_new(json.value, "id", json_string(id.c_str()));
  }
  if (!Alarms_IsSafeId(JSON_getString(json.value, "id", nullptr, nullptr))) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Alarms: Skipping %s: its id cannot name a file", path.c_str());
    return;
  }
  AlarmDefinition* definition = nullptr;
  if (AlarmDefinition_Create(json.value, &definition) != 0) return;
  if (Find(definition->id) || LinkedList_AddLast(&alarms->definitions, definition) != 0) {
    AlarmDefinition_Dispose(definition);
    return;
  }
  EngineSupport_NoteLoadedFrom(definition->file, path, Alarms_FOLDER, definition->id, kFileSuffix);
}

// With the recovery of cut first saves; a folder that does not open loads nothing.
void LoadAll(Alarms* alarms)
{
  EngineSupport_EachFile(Alarms_FOLDER, kFileSuffix, EngineSupport_REGULAR_FILES,
                         [alarms](const std::string& path, const char* name) { LoadFile(alarms, path, name); });
}

void Free(Alarms* alarms)
{
  while (auto* definition = static_cast<AlarmDefinition*>(LinkedList_RemoveFirst(&alarms->definitions)))
    AlarmDefinition_Dispose(definition);
  LinkedList_Dispose(&alarms->definitions);
  if (alarms->task) StateMachineWorker_DeleteTask(alarms->task);
  ComponentSession_Close(&alarms->session);
  WAllocator_Free(alarms);
}

// The tick at which the task next has work: the first one, on the grid of 100 ms from the next
// tick time, at or after the earliest evaluation or, with a save requested, the save time;
// UINT64_MAX when nothing is due until a definition is added or changed.
uint64_t NextWork(const Alarms* alarms)
{
  uint64_t due = alarms->saveRequested ? alarms->nextSave : UINT64_MAX;
  for (LinkedListNode* node = alarms->definitions.first; node; node = node->next)
    due = std::min(due, AlarmDefinition_GetNextEvalTime(static_cast<const AlarmDefinition*>(node->item)));
  if (due == UINT64_MAX || due <= alarms->nextTick) return due == UINT64_MAX ? due : alarms->nextTick;
  const uint64_t ticks = (due - alarms->nextTick + Alarms_TICK_MS - 1) / Alarms_TICK_MS;
  return alarms->nextTick + ticks * Alarms_TICK_MS;
}

// A definition added or a save requested: the task looks at its next work again.
void Wake(Alarms* alarms)
{
  if (alarms->task) StateMachineWorker_ResumeTask(alarms->task);
}

// Runs a dirtying operation by id: 0 and a save requested; -2 unknown or refused.
template <typename Fn>
int Change(const char* id, Fn&& fn)
{
  if (!g_Alarms) return -1;
  AlarmDefinition* definition = Find(id);
  if (!definition || fn(definition) != 0) return -2;
  g_Alarms->saveRequested = 1;
  Wake(g_Alarms);
  return 0;
}

// Session replies.
int Fail(json_t** reply, const char* text)
{
  *reply = json_string(text);
  return -1;
}

int Ok(json_t** reply)
{
  *reply = json_pack("{s:b}", "ok", 1);
  return 0;
}

int ListMethod(void* user, ComMessage*, json_t*, json_t** reply, uint64_t)
{
  auto* alarms = static_cast<Alarms*>(user);
  json_t* list = json_array();
  for (LinkedListNode* node = alarms->definitions.first; node; node = node->next) {
    const auto* definition = static_cast<const AlarmDefinition*>(node->item);
    if (json_t* entry = AlarmDefinition_ToListJSON(definition))
      json_array_append_new(list, entry);
    else
      VLOG(VLOG_LEVEL_ERR, kTag, "Alarms_JSONMessageReceived: Failed to convert definition %s to JSON", definition->id);
  }
  *reply = list;
  return 0;
}

// The methods on one definition, named by the request's "id".
using DefinitionMethod = int (*)(Alarms* alarms, AlarmDefinition* definition, json_t* body, json_t** reply);

template <DefinitionMethod Method>
int OnDefinition(void* user, ComMessage*, json_t* body, json_t** reply, uint64_t)
{
  const char* id = JSON_getString(body, "id", nullptr, nullptr);
  if (!id) return Fail(reply, "Missing id");
  AlarmDefinition* definition = Find(id);
  if (!definition) return Fail(reply, "Definition not found");
  return Method(static_cast<Alarms*>(user), definition, body, reply);
}

int Read(Alarms*, AlarmDefinition* definition, json_t*, json_t** reply)
{
  *reply = AlarmDefinition_ToJSON(definition);
  return 0;
}

int Write(Alarms* alarms, AlarmDefinition* definition, json_t* body, json_t** reply)
{
  if (AlarmDefinition_IsDynamic(definition)) return Fail(reply, "Dynamic definitions are read-only");
  if (AlarmDefinition_UpdateFromJSON(definition, body) != 0) return Fail(reply, "Update failed");
  alarms->saveRequested = 1;
  Wake(alarms);
  *reply = AlarmDefinition_ToJSON(definition);
  return 0;
}

int Delete(Alarms* alarms, AlarmDefinition* definition, json_t*, json_t** reply)
{
  if (AlarmDefinition_IsDynamic(definition)) return Fail(reply, "Dynamic definitions cannot be deleted");
  EngineSupport_RemoveFiles(definition->file, Alarms_FOLDER, definition->id, kFileSuffix);
  LinkedList_Remove(&alarms->definitions, definition);
  AlarmDefinition_Dispose(definition);
  return Ok(reply);
}

// A change of the user's marks, saved with the next round (unsign and the blocks always apply).
void Marked(Alarms* alarms)
{
  alarms->saveRequested = 1;
  Wake(alarms);
}

int Sign(Alarms* alarms, AlarmDefinition* definition, json_t*, json_t** reply)
{
  if (AlarmDefinition_Sign(definition) != 0) return Fail(reply, "Cannot sign: alarm is not active");
  Marked(alarms);
  return Ok(reply);
}

template <int (*Change)(AlarmDefinition*)>
int MarkMethod(Alarms* alarms, AlarmDefinition* definition, json_t*, json_t** reply)
{
  Change(definition);
  Marked(alarms);
  return Ok(reply);
}

constexpr ComponentSession_Method kMethods[] = {
    {"list", Gate_Scope_USER, ListMethod},
    {"read", Gate_Scope_USER, OnDefinition<Read>},
    {"write", Gate_Scope_USER, OnDefinition<Write>},
    {"delete", Gate_Scope_USER, OnDefinition<Delete>},
    {"sign", Gate_Scope_USER, OnDefinition<Sign>},
    {"unsign", Gate_Scope_USER, OnDefinition<MarkMethod<AlarmDefinition_Unsign>>},
    {"block", Gate_Scope_USER, OnDefinition<MarkMethod<AlarmDefinition_Block>>},
    {"unblock", Gate_Scope_USER, OnDefinition<MarkMethod<AlarmDefinition_Unblock>>},
};

constexpr ComponentSession_Table kSession{Alarms_SESSION_IDENTITY, Alarms_SESSION_TYPE, false, -1, kMethods};

}  // namespace

int Alarms_IsSafeId(const char* id)
{
  if (!id) return 0;
  const std::string_view text = id;
  if (text.empty() || text.size() > size_t(Alarms_ID_MAX) || text.front() == '.') return 0;
  for (const char c : text)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return 0;
  return 1;
}

int Alarms_Initialize()
{
  if (g_Alarms) return 1;
  auto* alarms = static_cast<Alarms*>(WAllocator_Calloc(sizeof(Alarms)));
  if (!alarms) return -1;
  LinkedList_Initialize(&alarms->definitions);
  if (Folder_Create(Alarms_FOLDER) < 0) VLOG(VLOG_LEVEL_ERR, kTag, "Alarms: Failed to create folder %s", Alarms_FOLDER);
  g_Alarms = alarms;
  LoadAll(alarms);

  ComponentSession_Open(&alarms->session, ComponentSession_Core(), &kSession, alarms);
  alarms->task = StateMachineWorker_CreateTask(alarms, Alarms_Work, "Alarms", "");
  if (!alarms->task) {
    g_Alarms = nullptr;
    Free(alarms);
    return -1;
  }
  return 0;
}

void Alarms_Dispose()
{
  if (!g_Alarms) return;
  Alarms* alarms = g_Alarms;
  SaveChanged(alarms);
  g_Alarms = nullptr;
  Free(alarms);
}

void Alarms_Work(StateMachineTask* task, uint64_t now)
{
  Alarms* alarms = g_Alarms;
  if (!alarms) return;
  if (now >= alarms->nextTick) {
    alarms->nextTick = now + Alarms_TICK_MS;
    for (LinkedListNode* node = alarms->definitions.first; node; node = node->next) {
      auto* definition = static_cast<AlarmDefinition*>(node->item);
      if (now < AlarmDefinition_GetNextEvalTime(definition)) continue;
      AlarmDefinition_Evaluate(definition, now);
      if (AlarmDefinition_IsDirty(definition)) alarms->saveRequested = 1;
    }
    if (alarms->saveRequested && now >= alarms->nextSave) {
      SaveChanged(alarms);
      alarms->nextSave = now + Alarms_SAVE_INTERVAL_MS;
    }
  }
  StateMachineWorker_TellNextWork(task, NextWork(alarms));
}

int Alarms_CreateDefinition(json_t* json)
{
  if (!g_Alarms) return -1;
  if (!json) return -2;
  const char* id = JSON_getString(json, "id", nullptr, nullptr);
  if (!id || !Alarms_IsSafeId(id)) return -3;
  if (Find(id)) return -4;
  JsonRef merged{json_incref(json)};
  if (JSON_getBool(json, "dynamic", 0, nullptr)) {
    if (json_t* stored = LoadObject(FilePath(id))) {
      JSON_update(json, stored);
      json_decref(merged.value);
      merged.value = stored;
    }
  }
  AlarmDefinition* definition = nullptr;
  if (AlarmDefinition_Create(merged.value, &definition) != 0) return -5;
  if (LinkedList_AddLast(&g_Alarms->definitions, definition) != 0) {
    AlarmDefinition_Dispose(definition);
    return -5;
  }
  Wake(g_Alarms);
  return 0;
}

int Alarms_RemoveDefinition(const char* id)
{
  if (!g_Alarms) return -1;
  if (!id) return -2;
  AlarmDefinition* definition = Find(id);
  if (!definition) return -3;
  if (!AlarmDefinition_IsDynamic(definition)) return -4;
  // A change not yet written (a sign or block within the save interval) survives the
  // block's next creation.
  if (AlarmDefinition_IsDirty(definition)) Save(definition);
  LinkedList_Remove(&g_Alarms->definitions, definition);
  AlarmDefinition_Dispose(definition);
  return 0;
}

int Alarms_SetState(const char* id, uint8_t state)
{
  if (!g_Alarms) return -1;
  if (!id) return -2;
  AlarmDefinition* definition = Find(id);
  if (!definition) return -3;
  AlarmDefinition_SetState(definition, state);
  return 0;
}

int Alarms_Sign(const char* id) { return Change(id, AlarmDefinition_Sign); }
int Alarms_Unsign(const char* id) { return Change(id, AlarmDefinition_Unsign); }
int Alarms_Block(const char* id) { return Change(id, AlarmDefinition_Block); }
int Alarms_Unblock(const char* id) { return Change(id, AlarmDefinition_Unblock); }

int Alarms_SetDelay(const char* id, uint32_t delay)
{
  if (!g_Alarms) return -1;
  AlarmDefinition* definition = Find(id);
  if (!definition) return -2;
  AlarmDefinition_SetDelay(definition, delay);
  return 0;
}

int Alarms_GetStatus(const char* id, uint8_t* alarming, uint8_t* isSigned, uint8_t* blocked, uint32_t* counter)
{
  if (!g_Alarms) return -1;
  const AlarmDefinition* definition = Find(id);
  if (!definition) return -2;
  if (alarming) *alarming = AlarmDefinition_IsAlarming(definition);
  if (isSigned) *isSigned = AlarmDefinition_IsSigned(definition);
  if (blocked) *blocked = AlarmDefinition_IsBlocked(definition);
  if (counter) *counter = AlarmDefinition_GetCounter(definition);
  return 0;
}

int Alarms_GetRemainingDelay(const char* id, uint64_t now, uint64_t* remaining)
{
  if (!g_Alarms) return -1;
  const AlarmDefinition* definition = Find(id);
  if (!definition) return -2;
  if (remaining) *remaining = AlarmDefinition_GetRemainingDelay(definition, now);
  return 0;
}

int Alarms_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
  if (!reply) return -1;
  return ComponentSession_Answer(&kSession, user, message, body, reply, now);
}
