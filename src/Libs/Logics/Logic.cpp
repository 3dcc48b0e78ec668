#include "Libs/Logics/Logic.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/Logics.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char* kTag = "Logics";
constexpr uint32_t kNameCapacity = 32;

template <typename Visit>
LogicBlock* FindBlock(Logic* logic, Visit matches)
{
  for (LinkedListNode* node = logic->blocks.first; node; node = node->next)
    if (auto* block = static_cast<LogicBlock*>(node->item); matches(block)) return block;
  return nullptr;
}

void ConnectInput(Logic* logic, LogicBlock* block, json_t* connection)
{
  const char* type = json_string_value(json_object_get(connection, "type"));
  const char* name = json_string_value(json_object_get(connection, "name"));
  const char* output = json_string_value(json_object_get(connection, "output"));
  const json_t* source = json_object_get(connection, "block");
  if (!type || !name || !output || !json_is_integer(source) || json_integer_value(source) < 0 ||
      json_integer_value(source) > json_int_t(UINT32_MAX))
    return;
  const auto sourceId = uint32_t(json_integer_value(source));
  LogicBlock* from = Logic_GetBlock(logic, sourceId);
  if (!from) return;
  void** slot = nullptr;
  if (LogicBlock_GetInput(block, type, name, &slot) != LogicBlock_PORT || !slot) {
    VLOG(VLOG_LEVEL_ERR, kTag,
         "Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetInput returned False)",
         output, sourceId, name, block->blockId);
    return;
  }
  void* address = nullptr;
  if (LogicBlock_GetOutput(from, type, output, &address) == LogicBlock_PORT) {
    *slot = address;
  } else {
    VLOG(VLOG_LEVEL_ERR, kTag,
         "Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetOutput returned False)",
         output, sourceId, name, block->blockId);
    *slot = nullptr;
  }
}

const char* StorageFolder(const Logic* logic)
{
  return logic && logic->engine && logic->engine->storageFolder.text ? logic->engine->storageFolder.text
                                                                     : Logic_STORAGE_FOLDER;
}

}  // namespace

int Logic_Initialize(Logics* engine, VirtualDevice* device, json_t* document, Logic* parent, const char* name,
                     Logic** out)
{
  auto* logic = new (std::nothrow) Logic{};
  if (!logic) return Logic_NO_MEMORY;
  logic->engine = engine;
  logic->device = device;
  logic->parent = parent;
  logic->document = json_incref(document);
  logic->tickInterval = Logic_TICK_INTERVAL_S;
  logic->saveInterval = Logic_SAVE_INTERVAL_S;
  LinkedList_Initialize(&logic->blocks);
  if (wString_Initialize(&logic->name, kNameCapacity) != 0 ||
      wString_Initialize(&logic->fullName, kNameCapacity) != 0) {
    Logic_Dispose(logic);
    return Logic_NO_MEMORY;
  }
  wString_Set(&logic->name, name ? name : Logic_UNSET_NAME);

  if (const int read = Logic_Read(logic); read < 0) {
    // A page retries its build on every turn: paced.
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to read Logics application! Errorcode: %i", read);
    Logic_Dispose(logic);
    return Logic_REJECTED;
  }
  Logic_ReadBlocks(logic);
  Logic_ConnectBlocks(logic);
  if (!parent) {
    logic->task = StateMachineWorker_CreateTask(logic, Logic_TaskWork, Logic_TASK_NAME, logic->id.text);
    if (!logic->task) {
      Logic_Dispose(logic);
      return Logic_NO_TASK;
    }
  }
  *out = logic;
  return Logic_OK;
}

int Logic_Read(Logic* logic)
{
  json_t* document = logic->document;
  if (!document) return Logic_NO_DOCUMENT;
  const json_t* version = json_object_get(document, "version");
  if (!json_is_integer(version) || json_integer_value(version) != Logic_DOCUMENT_VERSION) return Logic_BAD_VERSION;
  if (logic->parent) {
    logic->tickInterval = logic->parent->tickInterval;
    logic->saveInterval = logic->parent->saveInterval;
    uuid_Clear(&logic->id);
  } else if (logic->device) {
    // The application is its device: a document without "id", or naming another, must not
    // leave it under an id by which its device's removal cannot find it.
    logic->id = logic->device->id;
  } else if (uuid_Parse(&logic->id, JSON_getString(document, "id", "", nullptr)) != 0) {
    uuid_Generate(&logic->id);
  }
  const json_t* enabled = json_object_get(document, "enabled");
  logic->enabled = json_is_boolean(enabled) ? uint8_t(json_is_true(enabled)) : 1;
  const json_t* name = json_object_get(document, "name");
  wString_Set(&logic->name, json_is_string(name) ? json_string_value(name) : Logic_DEFAULT_NAME);
  if (logic->enabled && !json_is_array(json_object_get(document, "block"))) return Logic_NO_BLOCKS;
  return Logic_READ_OK;
}

void Logic_ReadBlocks(Logic* logic)
{
  size_t index = 0;
  json_t* object = nullptr;
  json_array_foreach(json_object_get(logic->document, "block"), index, object)
  {
    LogicBlock* block = nullptr;
    if (LogicBlock_Initialize(logic, object, &block) != LogicBlock_OK) continue;
    if (LinkedList_AddLast(&logic->blocks, block) != 0) LogicBlock_Dispose(block);
  }
}

void Logic_ConnectBlocks(Logic* logic)
{
  for (LinkedListNode* node = logic->blocks.first; node; node = node->next)
    Logic_ConnectBlock(logic, static_cast<LogicBlock*>(node->item));
}

void Logic_ConnectBlock(Logic* logic, LogicBlock* block)
{
  size_t index = 0;
  json_t* connection = nullptr;
  json_array_foreach(block->inputs, index, connection) ConnectInput(logic, block, connection);
}

void Logic_TaskWork(StateMachineTask* task, uint64_t now)
{
  auto* logic = static_cast<Logic*>(task->owner);
  const double seconds = double(now) / 1000.0;
  int32_t cycle = -1;
  if (logic->nextTick <= seconds) {
    logic->nextTick = seconds + logic->tickInterval;
    cycle = ++logic->cycle;
  }
  Logic_Work(logic, seconds, cycle);
}

void Logic_Work(Logic* logic, double now, int32_t cycle)
{
  for (LinkedListNode* node = logic->blocks.first; node; node = node->next)
    LogicBlock_Work(static_cast<LogicBlock*>(node->item), now, cycle);
}

LogicBlock* Logic_GetBlock(Logic* logic, uint32_t id)
{
  return FindBlock(logic, [id](LogicBlock* block) { return block->blockId == id; });
}

LogicBlock* Logic_GetBlockByUUID(Logic* logic, const char* uuidText)
{
  if (!uuidText) return nullptr;
  return FindBlock(logic, [uuidText](LogicBlock* block) { return std::strcmp(block->id.text, uuidText) == 0; });
}

void* Logic_GetBlockByTypeAndName(Logic* logic, uint32_t type, const char* name)
{
  if (!logic || !name) return nullptr;
  LogicBlock* found = FindBlock(logic, [type, name](LogicBlock* block) {
    json_t* setting = nullptr;
    return block->type == type && LogicBlock_GetConstant(block, "Name", &setting) != LogicBlock_SETTING_MISSING &&
           json_is_string(setting) && std::strcmp(json_string_value(setting), name) == 0;
  });
  return found ? found->instance : nullptr;
}

const char* Logic_GetFullName(Logic* logic)
{
  if (!logic->fullNameBuilt) {
    wString_Clear(&logic->fullName);
    if (logic->parent) wString_sprintf(&logic->fullName, "%s/", Logic_GetFullName(logic->parent));
    wString_Put(&logic->fullName, logic->name.text);
    logic->fullNameBuilt = 1;
  }
  return logic->fullName.text;
}

void Logic_StoragePath(Logic* logic, const char* blockUuid, char* path, size_t size)
{
  std::snprintf(path, size, Logic_STORAGE_FORMAT, StorageFolder(logic), blockUuid);
}

json_t* Logic_GetBlockStorage(Logic* logic, const char* blockUuid)
{
  // A block whose "uuid" did not parse has no file of its own.
  if (!blockUuid || !*blockUuid) return nullptr;
  char path[512];
  Logic_StoragePath(logic, blockUuid, path, sizeof path);
  File_RecoverTmp(path, JSON_IsObjectText);
  size_t size = 0;
  auto* bytes = static_cast<char*>(File_ReadAllToHeap(path, Logic_STORAGE_MAX_BYTES, &size));
  if (!bytes) return nullptr;
  json_error_t error;
  json_t* value = json_loadb(bytes, size, 0, &error);
  WAllocator_Free(bytes);
  if (!json_is_object(value)) {
    json_decref(value);
    return nullptr;
  }
  return value;
}

int Logic_SetBlockStorage(Logic* logic, const char* blockUuid, const json_t* value)
{
  if (!blockUuid || !*blockUuid) return -1;
  char path[512];
  Logic_StoragePath(logic, blockUuid, path, sizeof path);
  char* text = json_dumps(value, JSON_INDENT(Logic_STORAGE_INDENT));
  if (!text) return -1;
  const int written = File_WriteAtomicTmp(path, text, int32_t(std::strlen(text)));
  std::free(text);
  if (written != 0) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Failed to write block storage %s: %i — kept for the next try", path, written);
    return -1;
  }
  return 0;
}

void Logic_Dispose(Logic* logic)
{
  if (!logic) return;
  // The points go with their blocks: values still waiting for the device's save period are
  // written first, so the next registration of the application starts from them.
  if (logic->device) VirtualDevice_SavePending(logic->device);
  while (auto* block = static_cast<LogicBlock*>(LinkedList_RemoveFirst(&logic->blocks)))
    LogicBlock_Dispose(block);
  json_decref(logic->document);
  LinkedList_Dispose(&logic->blocks);
  if (logic->task) StateMachineWorker_DeleteTask(logic->task);
  wString_Dispose(&logic->name);
  wString_Dispose(&logic->fullName);
  delete logic;
}
