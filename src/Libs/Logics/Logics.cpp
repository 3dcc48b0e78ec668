#include "Libs/Logics/Logics.h"

#include <cstring>
#include <new>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/Folder.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Logics/Logic.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/Gate.h"
#include "Libs/wCom/wComSession.h"
#include "core/VornCore.h"

namespace {

constexpr const char* kTag = "Logics";

// The engine's task has nothing to do: it sleeps from its first turn on.
void Idle(StateMachineTask* task, uint64_t) { StateMachineWorker_SuspendTask(task, 0); }

// A board channel may have become free: every application turns at once, so a channel
// block takes its channel before the output follows its point for the rest of a tick.
void ResumeApplications(void* owner)
{
  const auto* engine = static_cast<const Logics*>(owner);
  for (const LinkedListNode* node = engine->applications.first; node; node = node->next)
    StateMachineWorker_ResumeTask(static_cast<const Logic*>(node->item)->task);
}

// Registers the model, or takes over the one a former engine registered.
void TakeModel(Logics* engine)
{
  if (!g_VirtualManager) return;
  VirtualModel* model = VirtualManager_GetModel(Logics_MODEL);
  if (!model) model = VirtualManager_RegisterModel(engine, Logics_MODEL_KIND, Logics_MODEL, Logics_MODEL_NAME);
  if (!model) return;
  model->owner = engine;
  model->dataNotStored = 1;
  model->engineOnly = 1;  // logic comes from signed bundles only
  model->create = Logics_CreateHandle;
  model->get = Logics_GetHandle;
  model->destroy = Logics_DestroyHandle;
}

// The model stays; its handlers must no longer reach this engine.
void ReleaseModel(Logics* engine)
{
  if (!g_VirtualManager) return;
  if (VirtualModel* model = VirtualManager_GetModel(Logics_MODEL); model && model->owner == engine)
    model->owner = nullptr;
}

// The application built for the device of that id (in any letter case), or none.
Logic* ApplicationOfDevice(Logics* engine, const char* deviceId)
{
  uuid id;
  if (!engine || uuid_Parse(&id, deviceId) != 0) return nullptr;
  for (LinkedListNode* node = engine->applications.first; node; node = node->next)
    if (auto* logic = static_cast<Logic*>(node->item); logic->device && uuid_Compare(&logic->device->id, &id) == 0)
      return logic;
  return nullptr;
}

int Answer(json_t** reply, int code, const char* text)
{
  if (reply) *reply = json_string(text);
  return code;
}

int Commit(void* engine, ComMessage*, json_t* body, json_t** reply, uint64_t)
{
  if (JSON_getInt(body, "version", 0, nullptr) != Logics_COMMIT_VERSION)
    return Answer(reply, Logics_COMMIT_BAD_VERSION, "Unknown request version!");
  const char* id = json_string_value(json_object_get(body, "uuid"));
  if (!id) return Answer(reply, Logics_COMMIT_NO_UUID, "No uuid in request!");
  if (!Logics_GetApplication(static_cast<Logics*>(engine), id))
    return Answer(reply, Logics_COMMIT_NO_APP, "Failed to find app!");
  return Answer(reply, Logics_COMMIT_FAILED, "Failed to commit .save file!");
}

constexpr ComponentSession_Method kMethods[] = {{Logics_COMMIT, Gate_Scope_USER, Commit}};

// Requests in clear are taken, as before; the sender passes the gate all the same.
constexpr ComponentSession_Table kSession{Logics_SESSION_IDENTITY, Logics_SESSION_TYPE, false, -1, kMethods};

}  // namespace

int Logics_Initialize(Logics** out)
{
  auto* engine = new (std::nothrow) Logics{};
  if (!engine) return Logics_NO_MEMORY;
  LinkedList_Initialize(&engine->applications);
  TakeModel(engine);
  if (wString_Initialize(&engine->storageFolder, 16) != 0) {
    Logics_Dispose(engine);
    return Logics_NO_MEMORY;
  }
  wString_Set(&engine->storageFolder, Logic_STORAGE_FOLDER);
  // A file of that name counts as there for Folder_Create, yet holds no storage files.
  if (Folder_Create(engine->storageFolder.text) < 0 || !Folder_Exists(engine->storageFolder.text)) {
    Logics_Dispose(engine);
    return Logics_NO_FOLDER;
  }
  if (wComSession* core = ComponentSession_Core();
      core && ComponentSession_Open(&engine->session, core, &kSession, engine) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to initialize session for Logics!");
    Logics_Dispose(engine);
    return Logics_NO_SESSION;
  }
  engine->task = StateMachineWorker_CreateTask(engine, Idle, Logics_TASK_NAME, Logics_TASK_NAME);
  if (!engine->task) {
    Logics_Dispose(engine);
    return Logics_NO_TASK;
  }
  Peripheral_SetClaimableHook(ResumeApplications, engine);
  *out = engine;
  return Logics_OK;
}

void Logics_Dispose(Logics* engine)
{
  if (!engine) return;
  Peripheral_SetClaimableHook(nullptr, engine);
  ReleaseModel(engine);
  if (engine->task) StateMachineWorker_DeleteTask(engine->task);
  while (auto* logic = static_cast<Logic*>(LinkedList_RemoveFirst(&engine->applications)))
    Logic_Dispose(logic);
  ComponentSession_Close(&engine->session);
  LinkedList_Dispose(&engine->applications);
  wString_Dispose(&engine->storageFolder);
  delete engine;
}

int Logics_LoadApplication(Logics* engine, VirtualDevice* device, json_t* document, Logic** out)
{
  Logic* logic = nullptr;
  if (Logic_Initialize(engine, device, document, nullptr, nullptr, &logic) != Logic_OK) return -1;
  if (LinkedList_AddLast(&engine->applications, logic) != 0) {
    Logic_Dispose(logic);
    return -1;
  }
  if (out) *out = logic;
  return 0;
}

Logic* Logics_GetApplication(Logics* engine, const char* uuidText)
{
  if (!engine || !uuidText) return nullptr;
  for (LinkedListNode* node = engine->applications.first; node; node = node->next)
    if (auto* logic = static_cast<Logic*>(node->item); std::strcmp(logic->id.text, uuidText) == 0) return logic;
  return nullptr;
}

void Logics_RemoveApplication(Logics* engine, Logic* logic) { LinkedList_Remove(&engine->applications, logic); }

int Logics_CreateHandle(VirtualModel*, void* engine, json_t* data, VirtualDevice* device)
{
  if (!engine) return -1;
  return Logics_LoadApplication(static_cast<Logics*>(engine), device, data, nullptr);
}

json_t* Logics_GetHandle(void*)
{
  json_t* description = json_object();
  json_object_set_new(description, "version", json_integer(Logics_MODEL_VERSION));
  return description;
}

int Logics_DestroyHandle(void* owner, const char* deviceId)
{
  auto* engine = static_cast<Logics*>(owner);
  Logic* logic = ApplicationOfDevice(engine, deviceId);
  if (!logic) return 1;
  Logics_RemoveApplication(engine, logic);
  Logic_Dispose(logic);
  return 0;
}

int Logics_JSONMessageReceived(void* engine, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
  return ComponentSession_Answer(&kSession, engine, message, body, reply, now);
}
