// AlarmDefinition: one watched condition with its alarm state.
//
// The condition is either a tree of point comparisons (AlarmConditionGroup), evaluated
// against the point bus, or a state set from outside (a dynamic definition, driven by a logic
// block). Evaluation runs an on-delay from the first evaluation that found the state true,
// latches the alarm until it is signed, and counts the alarms fired since the last signing.
//
// Full JSON form (files, "read", "write"), keys in this order:
//   {"id","dynamic","priority","aid","title","description","delay","eval_interval","state",
//    "alarming","signed","blocked","counter"[,"conditions"]}
// List form: {"id","priority","aid","title","alarming","signed","blocked","counter"}
// Group: {"logic":"AND"|"OR","conditions":[child, ...]}; a leaf {"point","operator","value"}
// where "value" is a ComValue text such as "FLOAT(21.5)".
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"

inline constexpr uint32_t AlarmDefinition_DEFAULT_EVAL_INTERVAL_MS = 1000;
// "==" and "!=" between numbers: equal when the difference is below this.
inline constexpr double AlarmCondition_EPSILON = 0.0001;

enum AlarmLogic : uint8_t {
  AlarmLogic_OR = 0,
  AlarmLogic_AND = 1,
};

// Operator codes, in the order of their texts ">", "<", "==", "!=", ">=", "<=".
enum AlarmOperator : uint8_t {
  AlarmOperator_GT = 0,
  AlarmOperator_LT = 1,
  AlarmOperator_EQ = 2,
  AlarmOperator_NE = 3,
  AlarmOperator_GE = 4,
  AlarmOperator_LE = 5,
};

struct AlarmConditionLeaf {
  char* point;  // "<device uuid>.<point name>"
  uint8_t op;   // AlarmOperator
  ComValue value;
};

struct AlarmConditionGroup;

// One child of a group: exactly one of the two is set.
struct AlarmConditionChild {
  AlarmConditionGroup* group;
  AlarmConditionLeaf* leaf;
};

struct AlarmConditionGroup {
  uint8_t logic;        // AlarmLogic
  LinkedList children;  // AlarmConditionChild, in order
};

struct AlarmDefinition {
  char* id;
  uint8_t dynamic;
  uint8_t priority;
  uint8_t aid;
  char* title;
  char* description;
  uint32_t delay;         // on-delay, ms
  uint32_t evalInterval;  // ms between evaluations
  uint8_t state;
  uint8_t alarming;
  uint8_t isSigned;
  uint8_t blocked;
  uint32_t counter;
  AlarmConditionGroup* conditions;  // owned, or none
  uint64_t nextEval;                // ms
  uint64_t pendingSince;            // ms
  uint8_t pending;
  uint8_t dirty;
  char* file;  // the file it was loaded from when that is not named after its id; else none
};

// AlarmDefinition_Create results.
enum {
  AlarmDefinition_NULL_ARGUMENT = -1,
  AlarmDefinition_NO_MEMORY = -2,
  AlarmDefinition_NO_ID = -3,  // the id could not be copied
};
// A new definition from its JSON: every field from its key with the defaults (a new random
// uuid text as id, eval_interval 1000), run-time fields 0. A "conditions" object that does
// not build leaves the definition without a tree.
int AlarmDefinition_Create(json_t* json, AlarmDefinition** out);
// Frees the texts, the tree and the record; nothing for none.
void AlarmDefinition_Dispose(AlarmDefinition* definition);
// One evaluation at now (ms): the tree (when not dynamic) sets the state, then the on-delay,
// latch, block and counter rules run; the next evaluation becomes now + eval_interval.
void AlarmDefinition_Evaluate(AlarmDefinition* definition, uint64_t now);
// Not marked dirty.
void AlarmDefinition_SetState(AlarmDefinition* definition, uint8_t state);
// Acknowledges an active alarm: signed, counter 0, dirty; 0. -2 not alarming, -1 none.
int AlarmDefinition_Sign(AlarmDefinition* definition);
// These mark the definition dirty: 0; -1 none.
int AlarmDefinition_Unsign(AlarmDefinition* definition);
int AlarmDefinition_Block(AlarmDefinition* definition);
int AlarmDefinition_Unblock(AlarmDefinition* definition);
// Each key present replaces its field (a key of the wrong type keeps the field), a
// "conditions" object replaces the tree, and the definition is marked dirty: 0. -1 a null
// argument; -2 a dynamic definition. The id and the dynamic flag are not taken over.
int AlarmDefinition_UpdateFromJSON(AlarmDefinition* definition, json_t* json);
// Not marked dirty.
void AlarmDefinition_SetDelay(AlarmDefinition* definition, uint32_t ms);
// Milliseconds until the running on-delay ends; 0 when none runs or it has ended.
uint64_t AlarmDefinition_GetRemainingDelay(const AlarmDefinition* definition, uint64_t now);

const char* AlarmDefinition_GetID(const AlarmDefinition* definition);
uint8_t AlarmDefinition_IsDynamic(const AlarmDefinition* definition);
uint64_t AlarmDefinition_GetNextEvalTime(const AlarmDefinition* definition);
uint8_t AlarmDefinition_IsDirty(const AlarmDefinition* definition);
void AlarmDefinition_ClearDirty(AlarmDefinition* definition);
uint8_t AlarmDefinition_IsAlarming(const AlarmDefinition* definition);
uint8_t AlarmDefinition_IsSigned(const AlarmDefinition* definition);
uint8_t AlarmDefinition_IsBlocked(const AlarmDefinition* definition);
uint32_t AlarmDefinition_GetCounter(const AlarmDefinition* definition);

// The full and the list form (new references), or none for none.
json_t* AlarmDefinition_ToJSON(const AlarmDefinition* definition);
json_t* AlarmDefinition_ToListJSON(const AlarmDefinition* definition);

// AlarmConditionGroup_Create results.
enum {
  AlarmCondition_NULL_ARGUMENT = -1,
  AlarmCondition_NO_LOGIC = -2,
  AlarmCondition_NO_CONDITIONS = -3,
  AlarmCondition_NO_MEMORY = -4,
};
// Builds a group: "logic" "AND" in any letter case is AND, any other text OR; children in
// order, a child with "logic" a group, any other a leaf. Children that do not build are
// dropped without failing the group.
int AlarmConditionGroup_Create(json_t* json, AlarmConditionGroup** out);
// 1 or 0: no children false; AND stops at the first false child, OR at the first true one.
int AlarmConditionGroup_Evaluate(AlarmConditionGroup* group);
json_t* AlarmConditionGroup_ToJSON(const AlarmConditionGroup* group);
// Recursive release; nothing for none.
void AlarmConditionGroup_Dispose(AlarmConditionGroup* group);
// 1 or 0: a missing point is false; STRING and BOOL compare by "==" and "!=" only, numbers
// as doubles with AlarmCondition_EPSILON for equality.
int AlarmConditionLeaf_Evaluate(AlarmConditionLeaf* leaf);
