// The checks every block kind passes, run over one row per built kind: it builds from a bare
// header with the table's divisor, answers exactly its ports (each only with its own type),
// works on tick and plain turns with nothing connected, and disposes. A new kind adds its row.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../LogicsFixture.h"
#include "Libs/Logics/LogicBlockTypes.h"
#include "TestSupport.h"

using logics_test::Block;
using logics_test::Json;

namespace {

struct Port {
  const char* type;
  const char* name;
};

struct Kind {
  uint32_t code;
  std::vector<Port> outputs;  // with no page or link behind them
  std::vector<Port> inputs;
};

const Kind kKinds[] = {
    {0, {{"BOOL", "PageEnabled"}, {"BOOL", "PageError"}}, {{"BOOL", "PageEnable"}}},
    {2, {{"BOOL", "Output"}}, {}},
    {3, {{"BOOL", "Value"}}, {{"BOOL", "Input"}}},
    {4, {{"DEC", "Output"}}, {}},
    {5, {{"DEC", "Value"}}, {{"DEC", "Input"}}},
    {6, {{"STRING", "Output"}}, {}},
    {7, {{"STRING", "Value"}}, {{"STRING", "Input"}}},
};

const char* const kTypes[] = {"BOOL", "DEC", "STRING", "NETWORK_LINE", "CARRIER_LINE", "NOPE"};

TEST(BlockConformance, EveryBuiltKindHasARowAndEveryRowMeetsTheContract)
{
  vorn_test::TempRoot root;
  std::vector<uint32_t> built;
  for (const LogicBlockType& type : LogicBlockTypes_All())
    if (type.initialize) built.push_back(type.code);
  std::vector<uint32_t> rows;
  for (const Kind& kind : kKinds)
    rows.push_back(kind.code);
  EXPECT_EQ(rows, built);

  Logic logic{};
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.code);
    json_t* object = Json(Block(1, kind.code));
    LogicBlock* block = nullptr;
    ASSERT_EQ(LogicBlock_Initialize(&logic, object, &block), LogicBlock_OK);
    EXPECT_EQ(block->tickDivisor, LogicBlockTypes_Find(kind.code)->tickDivisor);
    EXPECT_NE(block->instance, nullptr);
    for (const char* type : kTypes) {
      for (const char* name : {"Output", "Input", "Value", "PageEnable", "PageEnabled", "PageError", "Other"}) {
        bool isOutput = false, isInput = false;
        for (const Port& port : kind.outputs)
          isOutput |= port.type == std::string(type) && port.name == std::string(name);
        for (const Port& port : kind.inputs)
          isInput |= port.type == std::string(type) && port.name == std::string(name);
        void* address = nullptr;
        void** slot = nullptr;
        EXPECT_EQ(LogicBlock_GetOutput(block, type, name, &address), isOutput ? 1 : 0) << type << " " << name;
        EXPECT_EQ(LogicBlock_GetInput(block, type, name, &slot), isInput ? 1 : 0) << type << " " << name;
        if (isOutput) EXPECT_NE(address, nullptr);
        if (isInput) EXPECT_EQ(*slot, nullptr);  // unconnected after building
      }
    }
    for (int32_t cycle : {1, -1, 2})
      LogicBlock_Work(block, 1.0 + cycle, cycle);
    LogicBlock_Dispose(block);
    json_decref(object);
  }
}

}  // namespace
