#include "Libs/Alarms/AlarmDefinition.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string_view>

#include "Libs/JSON/JSON.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"

namespace {

constexpr std::array<const char*, 6> kOperatorTexts = {">", "<", "==", "!=", ">=", "<="};

// An unknown operator text counts as "==".
uint8_t ParseOperator(const char* text)
{
  for (size_t i = 0; i < kOperatorTexts.size(); ++i)
    if (std::strcmp(text, kOperatorTexts[i]) == 0) return uint8_t(i);
  return AlarmOperator_EQ;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void DisposeChild(AlarmConditionChild* child)
{
  if (!child) return;
  AlarmConditionGroup_Dispose(child->group);
  if (child->leaf) {
    WAllocator_Free(child->leaf->point);
    WAllocator_Free(child->leaf);
  }
  WAllocator_Free(child);
}

// A leaf from {"point","operator","value"}; none when a text is missing, "value" does not
// parse or memory is short.
AlarmConditionLeaf* BuildLeaf(json_t* json)
{
  const char* point = JSON_getString(json, "point", nullptr, nullptr);
  const char* op = JSON_getString(json, "operator", nullptr, nullptr);
  const char* valueText = JSON_getString(json, "value", nullptr, nullptr);
  if (!point || !op || !valueText) return nullptr;
  ComValue value;
  ComValue_Clear(&value);
  if (ComValue_Parse(valueText, &value) <= 0) return nullptr;
  auto* leaf = static_cast<AlarmConditionLeaf*>(WAllocator_Calloc(sizeof(AlarmConditionLeaf)));
  if (!leaf) return nullptr;
  leaf->point = strdup_(point);
  if (!leaf->point) {
    WAllocator_Free(leaf);
    return nullptr;
  }
  leaf->op = ParseOperator(op);
  leaf->value = value;
  return leaf;
}

bool CompareTexts(uint8_t op, const ComValue& a, const ComValue& b)
{
  const bool equal = std::strcmp(reinterpret_cast<const char*>(a.data), reinterpret_cast<const char*>(b.data)) == 0;
  if (op == AlarmOperator_EQ) return equal;
  if (op == AlarmOperator_NE) return !equal;
  return false;
}

bool CompareBools(uint8_t op, const ComValue& a, const ComValue& b)
{
  const bool equal = (ComValue_ToBool(&a) != 0) == (ComValue_ToBool(&b) != 0);
  if (op == AlarmOperator_EQ) return equal;
  if (op == AlarmOperator_NE) return !equal;
  return false;
}

bool CompareNumbers(uint8_t op, double a, double b)
{
  switch (op) {
    case AlarmOperator_GT: return a > b;
    case AlarmOperator_LT: return a < b;
    case AlarmOperator_GE: return a >= b;
    case AlarmOperator_LE: return a <= b;
    case AlarmOperator_EQ: return std::fabs(a - b) < AlarmCondition_EPSILON;
    case AlarmOperator_NE: return std::fabs(a - b) >= AlarmCondition_EPSILON;
    default: return false;
  }
}

// Replaces *field with a copy of text; false (field kept) when memory is short.
bool ReplaceText(char** field, const char* text)
{
  char* copy = strdup_(text ? text : "");
  if (!copy) return false;
  WAllocator_Free(*field);
  *field = copy;
  return true;
}

AlarmConditionGroup* BuildTree(json_t* json)
{
  json_t* conditions = json_object_get(json, "conditions");
  if (!json_is_object(conditions)) return nullptr;
  AlarmConditionGroup* group = nullptr;
  return AlarmConditionGroup_Create(conditions, &group) == 0 ? group : nullptr;
}

}  // namespace

int AlarmConditionGroup_Create(json_t* json, AlarmConditionGroup** out)
{
  if (!json || !out) return AlarmCondition_NULL_ARGUMENT;
  const char* logic = JSON_getString(json, "logic", nullptr, nullptr);
  if (!logic) return AlarmCondition_NO_LOGIC;
  json_t* conditions = json_object_get(json, "conditions");
  if (!json_is_array(conditions)) return AlarmCondition_NO_CONDITIONS;
  auto* group = static_cast<AlarmConditionGroup*>(WAllocator_Calloc(sizeof(AlarmConditionGroup)));
  if (!group) return AlarmCondition_NO_MEMORY;
  LinkedList_Initialize(&group->children);
  group->logic = EqualsIgnoringCase(logic, "AND") ? AlarmLogic_AND : AlarmLogic_OR;

  size_t i;
  json_t* element;
  json_array_foreach(conditions, i, element)
  {
    auto* child = static_cast<AlarmConditionChild*>(WAllocator_Calloc(sizeof(AlarmConditionChild)));
    if (!child) {
      AlarmConditionGroup_Dispose(group);
      return AlarmCondition_NO_MEMORY;
    }
    if (json_object_get(element, "logic")) {
      if (AlarmConditionGroup_Create(element, &child->group) != 0) child->group = nullptr;
    } else {
      child->leaf = BuildLeaf(element);
    }
    if ((!child->group && !child->leaf) || LinkedList_AddLast(&group->children, child) != 0) DisposeChild(child);
  }
  *out = group;
  return 0;
}

int AlarmConditionGroup_Evaluate(AlarmConditionGroup* group)
{
  if (!group || !group->children.first) return 0;
  const bool all = group->logic == AlarmLogic_AND;
  for (LinkedListNode* node = group->children.first; node; node = node->next) {
    auto* child = static_cast<AlarmConditionChild*>(node->item);
    const bool result =
        child->group ? AlarmConditionGroup_Evaluate(child->group) != 0 : AlarmConditionLeaf_Evaluate(child->leaf) != 0;
    if (all && !result) return 0;
    if (!all && result) return 1;
  }
  return all ? 1 : 0;
}

json_t* AlarmConditionGroup_ToJSON(const AlarmConditionGroup* group)
{
  if (!group) return nullptr;
  json_t* json = json_object();
  json_t* children = json_array();
  json_object_set_new(json, "logic", json_string(group->logic == AlarmLogic_AND ? "AND" : "OR"));
  for (LinkedListNode* node = group->children.first; node; node = node->next) {
    const auto* child = static_cast<const AlarmConditionChild*>(node->item);
    if (child->group) {
      json_array_append_new(children, AlarmConditionGroup_ToJSON(child->group));
      continue;
    }
    json_t* leaf = json_object();
    json_object_set_new(leaf, "point", json_string(child->leaf->point));
    json_object_set_new(leaf, "operator", json_string(kOperatorTexts[child->leaf->op % kOperatorTexts.size()]));
    json_object_set_new(leaf, "value", json_string(ComValue_ToString(&child->leaf->value)));
    json_array_append_new(children, leaf);
  }
  json_object_set_new(json, "conditions", children);
  return json;
}

void AlarmConditionGroup_Dispose(AlarmConditionGroup* group)
{
  if (!group) return;
  while (auto* child = static_cast<AlarmConditionChild*>(LinkedList_RemoveFirst(&group->children)))
    DisposeChild(child);
  LinkedList_Dispose(&group->children);
  WAllocator_Free(group);
}

int AlarmConditionLeaf_Evaluate(AlarmConditionLeaf* leaf)
{
  if (!leaf) return 0;
  VirtualPoint* point = nullptr;
  if (VirtualManager_GetPoint(leaf->point, &point) != 0 || !point) return 0;
  ComValue current;
  ComValue_Clear(&current);
  VirtualPoint_GetValue(point, &current);
  const ComValue& wanted = leaf->value;
  if (current.type == ComValue_Type_STRING && wanted.type == ComValue_Type_STRING)
    return CompareTexts(leaf->op, current, wanted) ? 1 : 0;
  if (current.type == ComValue_Type_BOOL && wanted.type == ComValue_Type_BOOL)
    return CompareBools(leaf->op, current, wanted) ? 1 : 0;
  return CompareNumbers(leaf->op, ComValue_ToDouble(&current), ComValue_ToDouble(&wanted)) ? 1 : 0;
}

int AlarmDefinition_Create(json_t* json, AlarmDefinition** out)
{
  if (!json || !out) return AlarmDefinition_NULL_ARGUMENT;
  auto* definition = static_cast<AlarmDefinition*>(WAllocator_Calloc(sizeof(AlarmDefinition)));
  if (!definition) return AlarmDefinition_NO_MEMORY;
  const char* id = JSON_getString(json, "id", nullptr, nullptr);
  uuid fresh{};
  if (!id) {
    uuid_Generate(&fresh);
    id = fresh.text;
  }
  definition->id = strdup_(id);
  if (!definition->id) {
    WAllocator_Free(definition);
    return AlarmDefinition_NO_ID;
  }
  definition->title = strdup_(JSON_getString(json, "title", "", nullptr));
  definition->description = strdup_(JSON_getString(json, "description", "", nullptr));
  if (!definition->title || !definition->description) {
    AlarmDefinition_Dispose(definition);
    return AlarmDefinition_NO_MEMORY;
  }
  definition->dynamic = JSON_getBool(json, "dynamic", 0, nullptr) ? 1 : 0;
  definition->priority = JSON_getUInt8(json, "priority", 0, nullptr);
  definition->aid = JSON_getUInt8(json, "aid", 0, nullptr);
  definition->delay = JSON_getUInt32(json, "delay", 0, nullptr);
  definition->evalInterval = JSON_getUInt32(json, "eval_interval", AlarmDefinition_DEFAULT_EVAL_INTERVAL_MS, nullptr);
  definition->state = JSON_getBool(json, "state", 0, nullptr) ? 1 : 0;
  definition->alarming = JSON_getBool(json, "alarming", 0, nullptr) ? 1 : 0;
  definition->isSigned = JSON_getBool(json, "signed", 0, nullptr) ? 1 : 0;
  definition->blocked = JSON_getBool(json, "blocked", 0, nullptr) ? 1 : 0;
  definition->counter = JSON_getUInt32(json, "counter", 0, nullptr);
  definition->conditions = BuildTree(json);
  *out = definition;
  return 0;
}

void AlarmDefinition_Dispose(AlarmDefinition* definition)
{
  if (!definition) return;
  AlarmConditionGroup_Dispose(definition->conditions);
  WAllocator_Free(definition->id);
  WAllocator_Free(definition->title);
  WAllocator_Free(definition->description);
  WAllocator_Free(definition->file);
  WAllocator_Free(definition);
}

void AlarmDefinition_Evaluate(AlarmDefinition* d, uint64_t now)
{
  if (!d) return;
  if (!d->dynamic && d->conditions) d->state = uint8_t(AlarmConditionGroup_Evaluate(d->conditions));
  if (d->alarming) {
    if (!d->state) {
      d->pending = 0;
      if (d->isSigned) {  // back to normal
        d->alarming = 0;
        d->isSigned = 0;
        d->dirty = 1;
      }
    }
  } else if (!d->state || d->blocked) {
    d->pending = 0;
  } else if (!d->pending) {
    d->pendingSince = now;
    d->pending = 1;
  } else if (now >= d->pendingSince + d->delay) {
    d->alarming = 1;
    d->isSigned = 0;  // a flag left from before (stored or written) must not acknowledge this one
    d->pending = 0;
    d->counter++;
    d->dirty = 1;
  }
  d->nextEval = now + d->evalInterval;
}

void AlarmDefinition_SetState(AlarmDefinition* definition, uint8_t state)
{
  if (definition) definition->state = state ? 1 : 0;
}

int AlarmDefinition_Sign(AlarmDefinition* definition)
{
  if (!definition) return -1;
  if (!definition->alarming) return -2;
  definition->isSigned = 1;
  definition->counter = 0;
  definition->dirty = 1;
  return 0;
}

int AlarmDefinition_Unsign(AlarmDefinition* definition)
{
  if (!definition) return -1;
  definition->isSigned = 0;
  definition->dirty = 1;
  return 0;
}

int AlarmDefinition_Block(AlarmDefinition* definition)
{
  if (!definition) return -1;
  definition->blocked = 1;
  definition->dirty = 1;
  return 0;
}

int AlarmDefinition_Unblock(AlarmDefinition* definition)
{
  if (!definition) return -1;
  definition->blocked = 0;
  definition->dirty = 1;
  return 0;
}

int AlarmDefinition_UpdateFromJSON(AlarmDefinition* d, json_t* json)
{
  if (!d || !json) return -1;
  if (d->dynamic) return -2;
  if (const char* title = JSON_getString(json, "title", nullptr, nullptr)) ReplaceText(&d->title, title);
  if (const char* text = JSON_getString(json, "description", nullptr, nullptr)) ReplaceText(&d->description, text);
  d->priority = JSON_getUInt8(json, "priority", d->priority, nullptr);
  d->aid = JSON_getUInt8(json, "aid", d->aid, nullptr);
  d->delay = JSON_getUInt32(json, "delay", d->delay, nullptr);
  d->evalInterval = JSON_getUInt32(json, "eval_interval", d->evalInterval, nullptr);
  d->state = JSON_getBool(json, "state", d->state, nullptr) ? 1 : 0;
  d->alarming = JSON_getBool(json, "alarming", d->alarming, nullptr) ? 1 : 0;
  d->isSigned = JSON_getBool(json, "signed", d->isSigned, nullptr) ? 1 : 0;
  d->blocked = JSON_getBool(json, "blocked", d->blocked, nullptr) ? 1 : 0;
  d->counter = JSON_getUInt32(json, "counter", d->counter, nullptr);
  if (json_is_object(json_object_get(json, "conditions"))) {
    AlarmConditionGroup_Dispose(d->conditions);
    d->conditions = BuildTree(json);
  }
  d->dirty = 1;
  return 0;
}

void AlarmDefinition_SetDelay(AlarmDefinition* definition, uint32_t ms)
{
  if (definition) definition->delay = ms;
}

uint64_t AlarmDefinition_GetRemainingDelay(const AlarmDefinition* d, uint64_t now)
{
  if (!d || !d->pending) return 0;
  const uint64_t end = d->pendingSince + d->delay;
  return now < end ? end - now : 0;
}

const char* AlarmDefinition_GetID(const AlarmDefinition* d) { return d ? d->id : nullptr; }
uint8_t AlarmDefinition_IsDynamic(const AlarmDefinition* d) { return d ? d->dynamic : 0; }
uint64_t AlarmDefinition_GetNextEvalTime(const AlarmDefinition* d) { return d ? d->nextEval : 0; }
uint8_t AlarmDefinition_IsDirty(const AlarmDefinition* d) { return d ? d->dirty : 0; }
void AlarmDefinition_ClearDirty(AlarmDefinition* d)
{
  if (d) d->dirty = 0;
}
uint8_t AlarmDefinition_IsAlarming(const AlarmDefinition* d) { return d ? d->alarming : 0; }
uint8_t AlarmDefinition_IsSigned(const AlarmDefinition* d) { return d ? d->isSigned : 0; }
uint8_t AlarmDefinition_IsBlocked(const AlarmDefinition* d) { return d ? d->blocked : 0; }
uint32_t AlarmDefinition_GetCounter(const AlarmDefinition* d) { return d ? d->counter : 0; }

json_t* AlarmDefinition_ToJSON(const AlarmDefinition* d)
{
  if (!d) return nullptr;
  json_t* json = json_object();
  json_object_set_new(json, "id", json_string(d->id));
  json_object_set_new(json, "dynamic", json_boolean(d->dynamic));
  json_object_set_new(json, "priority", json_integer(d->priority));
  json_object_set_new(json, "aid", json_integer(d->aid));
  json_object_set_new(json, "title", json_string(d->title ? d->title : ""));
  json_object_set_new(json, "description", json_string(d->description ? d->description : ""));
  json_object_set_new(json, "delay", json_integer(d->delay));
  json_object_set_new(json, "eval_interval", json_integer(d->evalInterval));
  json_object_set_new(json, "state", json_boolean(d->state));
  json_object_set_new(json, "alarming", json_boolean(d->alarming));
  json_object_set_new(json, "signed", json_boolean(d->isSigned));
  json_object_set_new(json, "blocked", json_boolean(d->blocked));
  json_object_set_new(json, "counter", json_integer(d->counter));
  if (d->conditions) json_object_set_new(json, "conditions", AlarmConditionGroup_ToJSON(d->conditions));
  return json;
}

json_t* AlarmDefinition_ToListJSON(const AlarmDefinition* d)
{
  if (!d) return nullptr;
  json_t* json = json_object();
  json_object_set_new(json, "id", json_string(d->id));
  json_object_set_new(json, "priority", json_integer(d->priority));
  json_object_set_new(json, "aid", json_integer(d->aid));
  json_object_set_new(json, "title", json_string(d->title ? d->title : ""));
  json_object_set_new(json, "alarming", json_boolean(d->alarming));
  json_object_set_new(json, "signed", json_boolean(d->isSigned));
  json_object_set_new(json, "blocked", json_boolean(d->blocked));
  json_object_set_new(json, "counter", json_integer(d->counter));
  return json;
}
