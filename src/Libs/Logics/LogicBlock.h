// LogicBlock: one function block of a logic application.
//
// A block is the header read from its block object ("id", "type", "uuid", "input",
// "constant", "persistent"), a type code that selects its kind from the one type table
// (LogicBlockTypes.h), an instance the kind owns, and four operation slots through which
// its logic wires and works it without knowing the kind. Settings are looked up in
// "persistent" before "constant". Each block may keep a small JSON store of its own,
// "storage/<uuid>.json", loaded on first use and written back by LogicBlock_Work: the first
// change at once, later ones at most once per save interval, urgent ones on the next call,
// and what is still unwritten when the block is disposed.
//
// Ports: an output is the address of a value ("BOOL" one byte 0 or 1, "DEC" a double,
// "STRING" a wString, "NETWORK_LINE" and "CARRIER_LINE" line records); an input is a
// pointer-sized slot in the instance that wiring fills with such an address or leaves empty.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/uuid.h"

struct Logic;
struct LogicBlock;
struct LinkedList;
struct VirtualDevice;

// Port type names as connections and the port operations name them.
inline constexpr const char* LogicBlock_BOOL = "BOOL";
inline constexpr const char* LogicBlock_DEC = "DEC";
inline constexpr const char* LogicBlock_STRING = "STRING";
inline constexpr const char* LogicBlock_NETWORK_LINE = "NETWORK_LINE";
inline constexpr const char* LogicBlock_CARRIER_LINE = "CARRIER_LINE";

// Answers of the port operations.
enum {
  LogicBlock_NO_PORT = 0,
  LogicBlock_PORT = 1,
};

// 1 and *address = the named output's value; 0 no such output of that type.
using LogicBlock_GetOutputPtrFn = int (*)(void* instance, const char* type, const char* name, void** address);
// 1 and *slot = the address of the named input's slot; 0 no such input of that type.
using LogicBlock_GetInputPtrFn = int (*)(void* instance, const char* type, const char* name, void*** slot);
// now: monotonic seconds; cycle: the tick number on a tick turn, -1 on others.
using LogicBlock_WorkFn = void (*)(void* instance, double now, int32_t cycle);
// Releases what the instance holds, then the instance.
using LogicBlock_DisposeFn = void (*)(void* instance);
// A kind's initialisation: fills the slots, reads settings and store; 0 and *instance, else
// a failure (-1 out of memory) after which the kind has released what it took.
using LogicBlock_InitializeFn = int (*)(LogicBlock* block, void** instance);

struct LogicBlock {
  uint8_t dirty;         // the store holds changes not yet written
  uint8_t urgent;        // they are to be written on the next call
  Logic* logic;          // the owner
  json_t* object;        // the block object (borrowed from the logic's document)
  json_t* inputs;        // its "input" array (borrowed) or none
  json_t* constants;     // its "constant" object (borrowed) or none
  json_t* persistent;    // its "persistent" object (borrowed) or none
  json_t* storage;       // the store (owned), none until first used
  double nextSave;       // monotonic seconds
  uuid id;               // "uuid"; its text names the storage file
  uint32_t blockId;      // "id": how connections name the block
  uint32_t type;         // "type": the type code
  int32_t tickDivisor;   // 0 every call; d > 0 only on ticks whose cycle is a multiple of d
  uint8_t betweenTicks;  // its kind's work needs the turns between ticks
  void* instance;        // the kind's record
  LogicBlock_GetOutputPtrFn getOutputPtr;
  LogicBlock_GetInputPtrFn getInputPtr;
  LogicBlock_WorkFn work;
  LogicBlock_DisposeFn dispose;
};

// A row of the block-type table (LogicBlockTypes.h): a kind and how its blocks are worked.
struct LogicBlockType {
  uint32_t code;
  const char* name;  // the block name; its operations are Logics_<name>_...
  int32_t tickDivisor;
  LogicBlock_InitializeFn initialize;  // none: not built yet
  uint8_t betweenTicks = 0;            // 1: its logic is worked on every turn
};

// What a block reaches of the engine that holds it: the kinds, the stores, the owner's device
// and name, other blocks, and the pages an inline page block opens.
struct LogicBlock_Engine {
  const LogicBlockType* (*findKind)(uint32_t type);  // the type table's row, or none
  json_t* (*loadStore)(Logic* logic, const char* blockUuid);
  int (*saveStore)(Logic* logic, const char* blockUuid, const json_t* value);
  double (*saveInterval)(const Logic* logic);  // seconds
  VirtualDevice* (*device)(const Logic* logic);
  LogicBlock* (*blockByUUID)(Logic* logic, const char* uuidText);
  const char* (*fullName)(Logic* logic);
  // Pages: a logic of its own inside the block's logic.
  int (*openPage)(Logic* parent, json_t* pageData, const char* name, Logic** page);  // 0 opened
  void (*workPage)(Logic* page, double now, int32_t cycle);
  void (*closePage)(Logic* page);
  const LinkedList* (*blocksOf)(const Logic* logic);  // LogicBlock, in document order
  void* (*blockByTypeAndName)(Logic* logic, uint32_t type, const char* name);
  void (*connectBlocksOf)(Logic* logic, LogicBlock* block);
};

// The engine's slots, defined by the engine (Logic.cpp).
extern const LogicBlock_Engine LogicBlock_ENGINE;

// LogicBlock_Initialize results.
enum {
  LogicBlock_OK = 0,
  LogicBlock_NO_MEMORY = -1,
  LogicBlock_REJECTED = -2,  // bad header, unknown or unbuilt type code, or the kind failed
};
// Builds one block of the logic from its block object; nothing is logged.
int LogicBlock_Initialize(Logic* logic, json_t* object, LogicBlock** out);
// Storage upkeep, then the kind's Work when the tick divisor lets it run.
void LogicBlock_Work(LogicBlock* block, double now, int32_t cycle);
// The kind's answer; 0 without an instance or slot.
int LogicBlock_GetOutput(LogicBlock* block, const char* type, const char* name, void** address);
int LogicBlock_GetInput(LogicBlock* block, const char* type, const char* name, void*** slot);
// Disposes the instance, writes a store that holds unwritten changes (atomically, once; a
// failure is logged and the changes are lost), then frees the store and the block.
void LogicBlock_Dispose(LogicBlock* block);

// Setting lookups: where the key was found. The value is borrowed from the document.
enum {
  LogicBlock_SETTING_MISSING = 0,
  LogicBlock_SETTING_CONSTANT = 1,
  LogicBlock_SETTING_PERSISTENT = 2,
};
int LogicBlock_GetConstant(LogicBlock* block, const char* key, json_t** value);
// Typed lookups: the lookup result when the value converts (*out set), else 0 with *out
// untouched. STRING: a text. WLDEC: an integer, a real or a text that is wholly a number.
// BOOL: true, false or a number (above 0 is true). ENUM: an integer or a real.
int LogicBlock_GetConstant_STRING(LogicBlock* block, const char* key, const char** out);
int LogicBlock_GetConstant_WLDEC(LogicBlock* block, const char* key, double* out);
int LogicBlock_GetConstant_BOOL(LogicBlock* block, const char* key, uint8_t* out);
int LogicBlock_GetConstant_ENUM(LogicBlock* block, const char* key, uint32_t* out);

// Store results.
enum {
  LogicBlock_STORED = 0,
  LogicBlock_STORE_UNCHANGED = 1,   // SetStorage_WLDEC: an equal number is stored already
  LogicBlock_NO_STORE = -1,         // no readable file (get); refused (set)
  LogicBlock_STORE_NO_KEY = -2,     // get: the key is missing
  LogicBlock_STORE_NOT_VALUE = -2,  // typed get: the value does not convert
};
// 0 and the borrowed value; -1 no store (the file is looked for again next time); -2 no key.
int LogicBlock_GetStorageValue(LogicBlock* block, const char* key, json_t** value);
// Stores value under key, taking the caller's reference (released on failure); the store
// is loaded, or started empty. 0 marked dirty (urgent as given, which also clears an
// unserved urgency); -1 refused: no value, a non-finite number, or the store refused it.
int LogicBlock_SetStorageValue(LogicBlock* block, const char* key, json_t* value, uint8_t urgent);
// Typed store access. Gets: 0 and *out; -1 no store or key; -2 does not convert.
int LogicBlock_GetStorage_WLDEC(LogicBlock* block, const char* key, double* out);
int LogicBlock_GetStorage_Bool(LogicBlock* block, const char* key, uint8_t* out);
// 0 stored; 1 an equal number is stored already (nothing written); -1 refused.
int LogicBlock_SetStorage_WLDEC(LogicBlock* block, const char* key, double value, uint8_t urgent);
