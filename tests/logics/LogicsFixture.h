// Small helpers of the logic tests: documents from text, a logic worked by hand on the driven
// clock, and a probe block whose Work records the cycles it was given.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <vector>

#include "Libs/LinkedList.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "Libs/StateMachineWorker.h"

namespace logics_test {

inline json_t* Json(const std::string& text)
{
  json_error_t error;
  json_t* value = json_loads(text.c_str(), JSON_DECODE_ANY, &error);
  EXPECT_NE(value, nullptr) << text << ": " << error.text;
  return value;
}

// A document {"version":3,"id":id,"name":name,"block":[blocks]}.
inline std::string Document(const std::string& blocks, const char* id = "5a3c1e2d-0000-4000-8000-000000000001",
                            const char* name = "Plant")
{
  return std::string(R"({"version":3,"id":")") + id + R"(","name":")" + name + R"(","block":[)" + blocks + "]}";
}

// A block object with header and extra members (text after a comma, or "").
inline std::string Block(unsigned id, unsigned type, const std::string& extra = "", unsigned uuidTail = 0)
{
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "b10c0000-0000-4000-8000-%012u", uuidTail ? uuidTail : id);
  return "{\"id\":" + std::to_string(id) + ",\"type\":" + std::to_string(type) + ",\"uuid\":\"" + uuid + "\"" +
         (extra.empty() ? "" : "," + extra) + "}";
}

inline std::string Input(const char* type, const char* name, const char* output, unsigned block)
{
  return std::string("{\"type\":\"") + type + "\",\"name\":\"" + name + "\",\"output\":\"" + output +
         "\",\"block\":" + std::to_string(block) + "}";
}

// A block whose Work records the cycles; its slots are filled by hand.
struct Probe {
  std::vector<int32_t> cycles;
  LogicBlock block{};

  static void Work(void* instance, double, int32_t cycle) { static_cast<Probe*>(instance)->cycles.push_back(cycle); }

  explicit Probe(Logic* logic, int32_t divisor = 0)
  {
    block.logic = logic;
    block.tickDivisor = divisor;
    block.instance = this;
    block.work = Work;
    uuid_Parse(&block.id, "b10c0000-0000-4000-8000-0000000000ff");
  }
};

// The logic's blocks in order.
inline std::vector<LogicBlock*> Blocks(Logic* logic)
{
  std::vector<LogicBlock*> blocks;
  for (LinkedListNode* node = logic->blocks.first; node; node = node->next)
    blocks.push_back(static_cast<LogicBlock*>(node->item));
  return blocks;
}

}  // namespace logics_test
