#include "Libs/Logics/Logic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "Libs/File.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "Libs/Logics/Logics.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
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

// One connection object of a block's "input" array.
struct Connection {
  const char* type;
  const char* name;
  const char* output;
  uint32_t source;
};

// False when a member is missing: the connection is skipped silently.
bool ReadConnection(const json_t* object, Connection* out)
{
  out->type = json_string_value(json_object_get(object, "type"));
  out->name = json_string_value(json_object_get(object, "name"));
  out->output = json_string_value(json_object_get(object, "output"));
  const json_t* source = json_object_get(object, "block");
  if (!out->type || !out->name || !out->output || !json_is_integer(source) || json_integer_value(source) < 0 ||
      json_integer_value(source) > json_int_t(UINT32_MAX))
    return false;
  out->source = uint32_t(json_integer_value(source));
  return true;
}

// Wires one connection whose source block is from; gives the slot it wrote, or none when
// the destination has no such input.
void** ConnectInput(LogicBlock* block, const Connection& c, LogicBlock* from)
{
  void** slot = nullptr;
  if (LogicBlock_GetInput(block, c.type, c.name, &slot) != LogicBlock_PORT || !slot) {
    VLOG(VLOG_LEVEL_ERR, kTag,
         "Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetInput returned False)",
         c.output, c.source, c.name, block->blockId);
    return nullptr;
  }
  void* address = nullptr;
  if (LogicBlock_GetOutput(from, c.type, c.output, &address) == LogicBlock_PORT) {
    *slot = address;
  } else {
    VLOG(VLOG_LEVEL_ERR, kTag,
         "Failed to connect output \"%s\" from block #%u to input \"%s\" of block #%u (GetOutput returned False)",
         c.output, c.source, c.name, block->blockId);
    *slot = nullptr;
  }
  return slot;
}

}  // namespace

// Built once the block list is read (it does not change afterwards): the first block of each
// id, and every connection by the block its "block" names.
struct LogicWiring {
  struct ById {
    uint32_t id;
    LogicBlock* block;
  };
  struct Edge {
    const LogicBlock* source;
    LogicBlock* destination;
    size_t connection;  // index in the destination's "input"
  };
  std::vector<ById> byId;      // by id
  std::vector<Edge> bySource;  // by source; each source's edges in list and array order
  int32_t blocks = -1;         // the list's count it was built for
};

namespace {

// The index when it describes the current list, else none (the linear look-ups serve).
LogicWiring* Wiring(const Logic* logic)
{
  return logic->wiring && logic->wiring->blocks == logic->blocks.count ? logic->wiring : nullptr;
}

LogicBlock* IndexedBlock(const LogicWiring& wiring, uint32_t id)
{
  const auto it = std::lower_bound(wiring.byId.begin(), wiring.byId.end(), id,
                                   [](const LogicWiring::ById& entry, uint32_t key) { return entry.id < key; });
  return it != wiring.byId.end() && it->id == id ? it->block : nullptr;
}

void BuildWiring(Logic* logic)
{
  delete logic->wiring;
  logic->wiring = nullptr;
  auto* wiring = new (std::nothrow) LogicWiring{};
  if (!wiring) return;
  try {
    wiring->byId.reserve(logic->blocks.count);
    for (LinkedListNode* node = logic->blocks.first; node; node = node->next) {
      auto* block = static_cast<LogicBlock*>(node->item);
      wiring->byId.push_back({block->blockId, block});
    }
    // Stable, so that the first block of an id stays first; the others are dropped.
    std::stable_sort(wiring->byId.begin(), wiring->byId.end(),
                     [](const auto& a, const auto& b) { return a.id < b.id; });
    wiring->byId.erase(std::unique(wiring->byId.begin(), wiring->byId.end(),
                                   [](const auto& a, const auto& b) { return a.id == b.id; }),
                       wiring->byId.end());
    for (LinkedListNode* node = logic->blocks.first; node; node = node->next) {
      auto* block = static_cast<LogicBlock*>(node->item);
      size_t index = 0;
      json_t* object = nullptr;
      json_array_foreach(block->inputs, index, object)
      {
        Connection c{};
        if (!ReadConnection(object, &c)) continue;
        if (const LogicBlock* from = IndexedBlock(*wiring, c.source)) wiring->bySource.push_back({from, block, index});
      }
    }
    std::stable_sort(wiring->bySource.begin(), wiring->bySource.end(),
                     [](const auto& a, const auto& b) { return std::less<>()(a.source, b.source); });
  } catch (const std::bad_alloc&) {
    delete wiring;
    return;
  }
  wiring->blocks = logic->blocks.count;
  logic->wiring = wiring;
}

using EdgeIt = std::vector<LogicWiring::Edge>::const_iterator;
// The destinations of the edges [first, last), all from named, other than named itself:
// from each one's first connection naming it on, those connections and every later one
// that writes a slot they wrote (the last one in the array decides).
void RewireFed(const LogicWiring& wiring, LogicBlock* named, EdgeIt first, EdgeIt last);

// A point of the logic's device has a new value to take: its task turns at once.
void PointPendingChanged(VirtualPoint* point)
{
  const auto* logic = static_cast<const Logic*>(point->device->modelData);
  if (logic && logic->task) StateMachineWorker_ResumeTask(logic->task);
}

// The first monotonic ms at which the turn sees seconds at or past the given time.
uint64_t AtOrAfter(double seconds)
{
  if (seconds <= 0.0) return 0;
  auto ms = static_cast<uint64_t>(std::ceil(seconds * 1000.0));
  if (double(ms) / 1000.0 < seconds) ++ms;
  return ms;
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
    if (device) {
      device->modelData = logic;
      device->pendingChanged = PointPendingChanged;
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
  BuildWiring(logic);
}

void Logic_ConnectBlocks(Logic* logic)
{
  for (LinkedListNode* node = logic->blocks.first; node; node = node->next)
    Logic_ConnectBlock(logic, static_cast<LogicBlock*>(node->item));
}

void Logic_ConnectBlock(Logic* logic, LogicBlock* block)
{
  size_t index = 0;
  json_t* object = nullptr;
  json_array_foreach(block->inputs, index, object)
  {
    Connection c{};
    if (!ReadConnection(object, &c)) continue;
    if (LogicBlock* from = Logic_GetBlock(logic, c.source)) ConnectInput(block, c, from);
  }
}

void Logic_ConnectBlocksOf(Logic* logic, LogicBlock* named)
{
  const LogicWiring* wiring = Wiring(logic);
  if (!wiring) {
    Logic_ConnectBlocks(logic);
    return;
  }
  Logic_ConnectBlock(logic, named);
  const auto [first, last] =
      std::equal_range(wiring->bySource.begin(), wiring->bySource.end(), LogicWiring::Edge{named, nullptr, 0},
                       [](const auto& a, const auto& b) { return std::less<>()(a.source, b.source); });
  try {
    RewireFed(*wiring, named, first, last);
  } catch (const std::bad_alloc&) {
    Logic_ConnectBlocks(logic);
  }
}

namespace {

void RewireFed(const LogicWiring& wiring, LogicBlock* named, EdgeIt first, EdgeIt last)
{
  std::vector<void**> written;
  for (auto edge = first; edge != last;) {
    LogicBlock* destination = edge->destination;
    const size_t from = edge->connection;
    while (edge != last && edge->destination == destination)
      ++edge;
    if (destination == named) continue;  // wired in full above
    written.clear();
    for (size_t index = from; index < json_array_size(destination->inputs); ++index) {
      Connection c{};
      if (!ReadConnection(json_array_get(destination->inputs, index), &c)) continue;
      LogicBlock* source = IndexedBlock(wiring, c.source);
      if (!source) continue;
      if (source == named) {
        if (void** slot = ConnectInput(destination, c, source)) written.push_back(slot);
        continue;
      }
      void** slot = nullptr;
      if (LogicBlock_GetInput(destination, c.type, c.name, &slot) == LogicBlock_PORT && slot &&
          std::find(written.begin(), written.end(), slot) != written.end())
        ConnectInput(destination, c, source);
    }
  }
}

}  // namespace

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
  StateMachineWorker_TellNextWork(task, Logic_NextDue(logic, now));
}

uint64_t Logic_NextDue(const Logic* logic, uint64_t now)
{
  uint64_t due = logic->nextTick <= 0.0 ? now : AtOrAfter(logic->nextTick) + Logic_TICK_SLACK_MS;
  for (const LinkedListNode* node = logic->blocks.first; node; node = node->next) {
    const auto* block = static_cast<const LogicBlock*>(node->item);
    if (block->betweenTicks || (block->storage && block->urgent)) return now;
    if (block->storage && block->dirty) due = std::min(due, AtOrAfter(block->nextSave));
  }
  return std::max(due, now);
}

void Logic_Work(Logic* logic, double now, int32_t cycle)
{
  for (LinkedListNode* node = logic->blocks.first; node; node = node->next)
    LogicBlock_Work(static_cast<LogicBlock*>(node->item), now, cycle);
}

LogicBlock* Logic_GetBlock(Logic* logic, uint32_t id)
{
  if (const LogicWiring* wiring = Wiring(logic)) return IndexedBlock(*wiring, id);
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
  if (logic->device && logic->device->modelData == logic) {
    logic->device->modelData = nullptr;
    logic->device->pendingChanged = nullptr;
  }
  while (auto* block = static_cast<LogicBlock*>(LinkedList_RemoveFirst(&logic->blocks)))
    LogicBlock_Dispose(block);
  json_decref(logic->document);
  LinkedList_Dispose(&logic->blocks);
  delete logic->wiring;
  if (logic->task) StateMachineWorker_DeleteTask(logic->task);
  wString_Dispose(&logic->name);
  wString_Dispose(&logic->fullName);
  delete logic;
}

// The slots blocks reach the engine through.
constinit const LogicBlock_Engine LogicBlock_ENGINE{
    LogicBlockTypes_Find,
    Logic_GetBlockStorage,
    Logic_SetBlockStorage,
    [](const Logic* logic) { return logic ? logic->saveInterval : Logic_SAVE_INTERVAL_S; },
    [](const Logic* logic) { return logic ? logic->device : nullptr; },
    Logic_GetBlockByUUID,
    Logic_GetFullName,
    [](Logic* parent, json_t* pageData, const char* name, Logic** page) {
      return Logic_Initialize(parent ? parent->engine : nullptr, nullptr, pageData, parent, name, page) == Logic_OK
                 ? 0
                 : -1;
    },
    Logic_Work,
    Logic_Dispose,
    [](const Logic* logic) -> const LinkedList* { return &logic->blocks; },
    Logic_GetBlockByTypeAndName,
    Logic_ConnectBlocksOf,
};
