// Logic: one logic application, a diagram of function blocks built from a logic document,
// wired once and worked by a task of its own ("Logic", second name its uuid text). Every
// turn works every block in document order; once per tick interval the turn is a tick with
// a rising cycle number (1 on the first turn), other turns carry cycle -1. The next tick is
// set from the turn that ticked, so ticks are never caught up.
//
// Between ticks the task waits (Logic_NextDue) unless a block's kind needs those turns
// (LogicBlockTypes' betweenTicks): a turn comes at the next tick, at a block's storage save,
// and at once when a point of its device gets a new value to take.
//
// A page (InlinePage) is a Logic with a parent: no task, no device, an all-zero uuid, the
// parent's intervals; its block worked it inside its own Work.
//
// Document: {"version": 3, "id": <uuid>, "name", "enabled" (default true), "block": [...]};
// each block object's "input" holds {"type", "name", "output", "block": <source id>}.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/LinkedList.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"

struct LogicBlock;
struct LogicWiring;
struct Logics;
struct StateMachineTask;
struct VirtualDevice;

inline constexpr int Logic_DOCUMENT_VERSION = 3;
inline constexpr double Logic_TICK_INTERVAL_S = 1.0;
inline constexpr double Logic_SAVE_INTERVAL_S = 60.0;
// A waiting logic turns this long after its tick time, so that the turn ticks whatever the
// rounding of ms to seconds (and a 1.0 s PID sample is always reached).
inline constexpr uint64_t Logic_TICK_SLACK_MS = 1;
inline constexpr const char* Logic_DEFAULT_NAME = "NoName!";
inline constexpr const char* Logic_UNSET_NAME = "NotSetYet";
inline constexpr const char* Logic_TASK_NAME = "Logic";
// Block storage: "<folder>/<block uuid>.json", indented by one space. The folder is the
// engine's; a logic without an engine uses the default.
inline constexpr const char* Logic_STORAGE_FOLDER = "storage";
inline constexpr const char* Logic_STORAGE_FORMAT = "%s/%s.json";
inline constexpr int Logic_STORAGE_INDENT = 1;
// Storage files larger than this are not read.
inline constexpr size_t Logic_STORAGE_MAX_BYTES = 1024 * 1024;

struct Logic {
  Logics* engine;         // the owner, or none
  VirtualDevice* device;  // the point-bus device; none for a page
  Logic* parent;          // the enclosing logic of a page; none at top level
  uuid id;                // its device's id; the document's "id" without a device; all zero for a page
  json_t* document;       // one reference held
  int32_t cycle;          // tick counter
  double tickInterval;    // seconds
  double nextTick;        // monotonic seconds
  double saveInterval;    // seconds, block storage
  uint8_t enabled;        // "enabled"
  wString name;           // the document's "name"
  wString fullName;       // built on first request
  uint8_t fullNameBuilt;
  StateMachineTask* task;  // top level only
  LinkedList blocks;       // LogicBlock, in document order
  LogicWiring* wiring;     // blocks by id and connections by source, once the blocks are read
};

// Logic_Initialize results.
enum {
  Logic_OK = 0,
  Logic_NO_MEMORY = -1,
  Logic_REJECTED = -3,  // the document failed Logic_Read (logged)
  Logic_NO_TASK = -6,
};
// Builds, wires and (at top level) starts a logic; name may be none.
int Logic_Initialize(Logics* engine, VirtualDevice* device, json_t* document, Logic* parent, const char* name,
                     Logic** out);

// Logic_Read results.
enum {
  Logic_READ_OK = 0,
  Logic_NO_DOCUMENT = -1,
  Logic_BAD_VERSION = -2,
  Logic_NO_BLOCKS = -4,  // enabled without a "block" array
};
int Logic_Read(Logic* logic);
// Builds every block object in order; those that fail are left out.
void Logic_ReadBlocks(Logic* logic);
// Wires every block's inputs (again: every connected slot is rewritten).
void Logic_ConnectBlocks(Logic* logic);
void Logic_ConnectBlock(Logic* logic, LogicBlock* block);
// Wires again only the connections that name the block, as source or destination, and the
// later connections to the same slots (the last one still decides): the slots are those a
// full Logic_ConnectBlocks leaves when only that block's ports changed (a page built or
// disposed). Only those connections log.
void Logic_ConnectBlocksOf(Logic* logic, LogicBlock* block);

// The task function: the tick decision, then Logic_Work, then the task waits until
// Logic_NextDue.
void Logic_TaskWork(StateMachineTask* task, uint64_t now);
// When the logic next has work (monotonic ms; now: on every turn): its next tick (plus the
// slack), a block's storage save, or now when a block's kind works between ticks or a store
// is urgent.
uint64_t Logic_NextDue(const Logic* logic, uint64_t now);
// One turn: every block with now (seconds) and cycle.
void Logic_Work(Logic* logic, double now, int32_t cycle);

// The first block with that "id" / uuid text, or none. By id through the index once the
// blocks are read.
LogicBlock* Logic_GetBlock(Logic* logic, uint32_t id);
LogicBlock* Logic_GetBlockByUUID(Logic* logic, const char* uuidText);
// The instance of the first block of that type whose "Name" setting is that text, or none.
void* Logic_GetBlockByTypeAndName(Logic* logic, uint32_t type, const char* name);
// The name, or "<parent's full name>/<name>" for a page; kept once built.
const char* Logic_GetFullName(Logic* logic);

// A new object loaded from the block's storage file (after promoting a complete scratch
// copy left by a cut save), or none when missing or unreadable.
json_t* Logic_GetBlockStorage(Logic* logic, const char* blockUuid);
// Writes the object through the atomic routine: 0, or -1 (nothing replaced).
int Logic_SetBlockStorage(Logic* logic, const char* blockUuid, const json_t* value);
// "<folder>/<block uuid>.json" of the logic's engine.
void Logic_StoragePath(Logic* logic, const char* blockUuid, char* path, size_t size);

// Disposes every block (each writing its unwritten storage), the task and the record.
void Logic_Dispose(Logic* logic);
