#include "Libs/Logics/Blocks/Global/InlinePage.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string_view>

#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/LinkedList.h"

namespace {

// A page port: the point block behind a port type, inside the page.
struct PagePort {
  std::string_view type;
  uint32_t inputBlock;   // feeds the page: an outer input of the page block
  uint32_t outputBlock;  // leaves the page: an outer output
};
constexpr std::array<PagePort, 3> kPorts{{
    {LogicBlock_BOOL, Logics_BooleanInput_TYPE, Logics_BooleanOutput_TYPE},
    {LogicBlock_DEC, Logics_DecimalInput_TYPE, Logics_DecimalOutput_TYPE},
    {LogicBlock_STRING, Logics_StringInput_TYPE, Logics_StringOutput_TYPE},
}};

const PagePort* FindPort(const char* type)
{
  for (const PagePort& port : kPorts)
    if (port.type == type) return &port;
  return nullptr;
}

bool PortBefore(const Logics_InlinePagePort& a, const Logics_InlinePagePort& b)
{
  return a.type != b.type ? a.type < b.type : a.name < b.name;
}

// Maps the page's point blocks once, so that wiring a port costs no walk of the page.
void MapPorts(Logics_InlinePage* self)
{
  self->ports.clear();
  self->portsMapped = 0;
  try {
    for (const LinkedListNode* node = LogicBlock_ENGINE.blocksOf(self->page)->first; node; node = node->next) {
      auto* block = static_cast<LogicBlock*>(node->item);
      const bool port = std::any_of(kPorts.begin(), kPorts.end(), [block](const PagePort& p) {
        return block->type == p.inputBlock || block->type == p.outputBlock;
      });
      json_t* name = nullptr;
      if (port && LogicBlock_GetConstant(block, "Name", &name) != LogicBlock_SETTING_MISSING && json_is_string(name))
        self->ports.push_back({block->type, json_string_value(name), block->instance});
    }
  } catch (const std::bad_alloc&) {
    self->ports.clear();
    return;
  }
  // Stable: the first block of a type and name stays first and is the one found.
  std::stable_sort(self->ports.begin(), self->ports.end(), PortBefore);
  self->portsMapped = 1;
}

void* PagePoint(Logics_InlinePage* self, uint32_t type, const char* name)
{
  if (!self->portsMapped) return LogicBlock_ENGINE.blockByTypeAndName(self->page, type, name);
  const Logics_InlinePagePort key{type, name, nullptr};
  const auto it = std::lower_bound(self->ports.begin(), self->ports.end(), key, PortBefore);
  return it != self->ports.end() && it->type == type && it->name == key.name ? it->instance : nullptr;
}

void DisposePage(Logics_InlinePage* self)
{
  LogicBlock_ENGINE.closePage(self->page);
  self->page = nullptr;
  self->ports.clear();
  self->portsMapped = 0;
}

bool IsBool(const char* type) { return std::strcmp(type, LogicBlock_BOOL) == 0; }

int GetOutputPtr(void* instance, const char* type, const char* name, void** address)
{
  auto* self = static_cast<Logics_InlinePage*>(instance);
  if (!type || !name) return LogicBlock_NO_PORT;
  if (IsBool(type) && std::strcmp(name, Logics_InlinePage_ENABLED) == 0) {
    *address = &self->enabled;
    return LogicBlock_PORT;
  }
  if (IsBool(type) && std::strcmp(name, Logics_InlinePage_ERROR) == 0) {
    *address = &self->error;
    return LogicBlock_PORT;
  }
  const PagePort* port = FindPort(type);
  if (!port || !self->page) return LogicBlock_NO_PORT;
  void* output = PagePoint(self, port->outputBlock, name);
  if (!output) return LogicBlock_NO_PORT;
  *address = Logics_PointBlock_Value(output);
  return LogicBlock_PORT;
}

int GetInputPtr(void* instance, const char* type, const char* name, void*** slot)
{
  auto* self = static_cast<Logics_InlinePage*>(instance);
  if (!type || !name) return LogicBlock_NO_PORT;
  if (IsBool(type) && std::strcmp(name, Logics_InlinePage_ENABLE) == 0) {
    *slot = &self->enableInput;
    return LogicBlock_PORT;
  }
  const PagePort* port = FindPort(type);
  if (!port || !self->page) return LogicBlock_NO_PORT;
  void* input = PagePoint(self, port->inputBlock, name);
  if (!input) return LogicBlock_NO_PORT;
  *slot = Logics_PointBlock_InputSlot(input);
  return LogicBlock_PORT;
}

void Work(void* instance, double now, int32_t cycle)
{
  auto* self = static_cast<Logics_InlinePage*>(instance);
  LogicBlock* block = self->block;
  const LogicBlock_Engine& engine = LogicBlock_ENGINE;
  if (self->enableInput) self->enabled = *static_cast<const uint8_t*>(self->enableInput) ? 1 : 0;
  if (self->enabled != 1) {
    if (self->page) {
      DisposePage(self);
      engine.connectBlocksOf(block->logic, block);
    }
  } else if (!self->page) {
    const char* name = nullptr;
    LogicBlock_GetConstant_STRING(block, "Name", &name);
    json_t* pageData = json_object_get(block->object, "pageData");
    if (!json_is_object(pageData)) {
      self->error = 1;
    } else if (engine.openPage(block->logic, pageData, name, &self->page) != 0) {
      self->page = nullptr;
      self->error = 1;
    } else {
      self->error = 0;
      MapPorts(self);
      engine.connectBlocksOf(block->logic, block);
    }
  }
  if (self->page) engine.workPage(self->page, now, cycle);
}

void Dispose(void* instance)
{
  auto* self = static_cast<Logics_InlinePage*>(instance);
  DisposePage(self);
  delete self;
}

}  // namespace

int Logics_InlinePage_Initialize(LogicBlock* block, void** instance)
{
  auto* self = new (std::nothrow) Logics_InlinePage{};
  if (!self) return -1;
  self->block = block;
  block->getOutputPtr = GetOutputPtr;
  block->getInputPtr = GetInputPtr;
  block->work = Work;
  block->dispose = Dispose;
  self->enabled = 1;
  LogicBlock_GetConstant_BOOL(block, "Enabled", &self->enabled);
  *instance = self;
  return 0;
}
