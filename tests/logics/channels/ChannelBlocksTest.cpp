// Channel blocks on the board road against the MCU stand-in: claiming, driving and giving
// back channels, a second claimant, an analog input that reconfigures its channel and reads
// through a sensor curve, and the RGB value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../hardware/sim/SimFixture.h"
#include "../LogicsFixture.h"
#include "Libs/Hardware/PeripheralTypes.h"
#include "Libs/Logics/Blocks/Global/ChannelBlocks.h"
#include "Libs/wString.h"

namespace {

using logics_test::Json;

class ChannelBlocksTest : public sim_test::BoardOnSim {
protected:
  void SetUp() override
  {
    BoardOnSim::SetUp();
    // Internal channels of the board beside its twelve defaults.
    Command("count 14");
    Command("channel 12 9 0 2 3 INT/Logo");
    Command("channel 13 3 9 2 3 INT/A5V_OUT_ENABLE");
    StartService();
    ASSERT_NE(g_Hardware, nullptr);
    ASSERT_TRUE(RunUntil([&] { return AllSynced(); }, 20000));
    mcu_.Forget();
  }
  void TearDown() override
  {
    for (LogicBlock* block : blocks_)
      LogicBlock_Dispose(block);
    for (json_t* object : objects_)
      json_decref(object);
    BoardOnSim::TearDown();
  }

  LogicBlock* Build(unsigned type, const std::string& constants)
  {
    json_t* object = Json(logics_test::Block(unsigned(blocks_.size() + 1), type, R"("constant":{)" + constants + "}"));
    objects_.push_back(object);
    LogicBlock* block = nullptr;
    EXPECT_EQ(LogicBlock_Initialize(&logic_, object, &block), LogicBlock_OK);
    blocks_.push_back(block);
    return block;
  }
  void Dispose(LogicBlock* block)
  {
    std::erase(blocks_, block);
    LogicBlock_Dispose(block);
  }
  static void Work(LogicBlock* block) { LogicBlock_Work(block, 1.0, -1); }
  template <typename T>
  static T Out(LogicBlock* block, const char* type, const char* name)
  {
    void* address = nullptr;
    EXPECT_EQ(LogicBlock_GetOutput(block, type, name, &address), 1) << name;
    return address ? *static_cast<T*>(address) : T{};
  }
  static void Wire(LogicBlock* block, const char* type, const char* name, void* cell)
  {
    void** slot = nullptr;
    ASSERT_EQ(LogicBlock_GetInput(block, type, name, &slot), 1) << name;
    *slot = cell;
  }
  static Logics_ChannelBlock* Instance(LogicBlock* block) { return static_cast<Logics_ChannelBlock*>(block->instance); }

  Logic logic_{};
  std::vector<LogicBlock*> blocks_;
  std::vector<json_t*> objects_;
};

ComValue Parsed(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_Parse(text, &value);
  return value;
}

TEST_F(ChannelBlocksTest, ClaimDriveAndGiveBack)
{
  Peripheral* do2 = Hardware_SearchPeripheral(g_Hardware, Peripheral_TYPE_DIGITAL_OUTPUT, 2, Peripheral_DIRECTION_MWSR);
  ASSERT_NE(do2, nullptr);
  uint8_t on = 1, off = 0;
  LogicBlock* first = Build(103, R"("Channel":2)");
  LogicBlock* second = Build(103, R"("Channel":258)");  // the low 8 bits name the channel
  Wire(first, "BOOL", "Input", &on);
  Wire(second, "BOOL", "Input", &off);
  Work(first);
  EXPECT_EQ(do2->owner, first->instance);
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("got value " + std::to_string(do2->index) + " BOOL(True)"); }));

  // The second claimant shows its failure and never writes, however often it works.
  for (int i = 0; i < 3; ++i)
    Work(second);
  EXPECT_EQ(Out<uint8_t>(second, "BOOL", "Error"), 1);
  EXPECT_EQ(Out<uint8_t>(second, "BOOL", "Feedback"), 0);
  EXPECT_EQ(do2->owner, first->instance);
  EXPECT_STREQ(ComValue_ToString(&do2->value), "BOOL(True)");

  // The board's report is the feedback; the point no longer drives the owned channel.
  Command("value " + std::to_string(do2->index) + " BOOL(true)");
  ASSERT_TRUE(RunUntil([&] {
    Work(first);
    return Out<uint8_t>(first, "BOOL", "Feedback") == 1;
  }));
  EXPECT_EQ(Out<uint8_t>(first, "BOOL", "Error"), 0);

  // Given back, the channel follows its point again and the waiting block can claim it.
  Dispose(first);
  EXPECT_EQ(do2->owner, nullptr);
  const ComValue pointOn = Parsed("BOOL(true)"), pointOff = Parsed("BOOL(false)");
  ASSERT_EQ(VirtualPoint_WriteValue(Point("DO2"), &pointOn), VirtualPoint_TAKEN);
  ASSERT_EQ(VirtualPoint_WriteValue(Point("DO2"), &pointOff), VirtualPoint_TAKEN);
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("got value " + std::to_string(do2->index) + " BOOL(False)"); }));
  on = 1;
  Wire(second, "BOOL", "Input", &on);
  Work(second);
  EXPECT_EQ(do2->owner, second->instance);
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("got value " + std::to_string(do2->index) + " BOOL(True)"); }));
}

TEST_F(ChannelBlocksTest, UnwiredOutputsDriveOffAndWrongReportsAreErrors)
{
  Peripheral* do3 = Hardware_SearchPeripheral(g_Hardware, Peripheral_TYPE_DIGITAL_OUTPUT, 3, Peripheral_DIRECTION_MWSR);
  Peripheral* ao1 = Hardware_SearchPeripheral(g_Hardware, Peripheral_TYPE_ANALOG_OUTPUT, 1, Peripheral_DIRECTION_MWSR);
  Peripheral* di1 = Hardware_SearchPeripheral(g_Hardware, Peripheral_TYPE_DIGITAL_INPUT, 1, Peripheral_DIRECTION_MRSW);
  ASSERT_TRUE(do3 && ao1 && di1);
  const ComValue pointOn = Parsed("BOOL(true)");
  ASSERT_EQ(VirtualPoint_WriteValue(Point("DO3"), &pointOn), VirtualPoint_TAKEN);
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("got value " + std::to_string(do3->index) + " BOOL(True)"); }));
  LogicBlock* output = Build(103, R"("Channel":3)");
  Work(output);
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("got value " + std::to_string(do3->index) + " BOOL(False)"); }));

  double level = 42.5;
  LogicBlock* analog = Build(104, R"("Channel":1)");
  Wire(analog, "DEC", "Input", &level);
  Work(analog);
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("got value " + std::to_string(ao1->index) + " FLOAT(42.5", true); }));
  Command("value " + std::to_string(ao1->index) + " FLOAT(42.5)");
  ASSERT_TRUE(RunUntil([&] {
    Work(analog);
    return Out<double>(analog, "DEC", "Feedback") == 42.5;
  }));
  Command("value " + std::to_string(ao1->index) + " UI8(3)");
  ASSERT_TRUE(RunUntil([&] {
    Work(analog);
    return Out<uint8_t>(analog, "BOOL", "Error") == 1;
  }));
  EXPECT_EQ(Out<double>(analog, "DEC", "Feedback"), 0.0);
  EXPECT_EQ(ComValue_ToFloat(&ao1->value), 42.5f);  // the value is still set

  LogicBlock* input = Build(101, R"("Channel":1)");
  Command("value " + std::to_string(di1->index) + " BOOL(true)");
  ASSERT_TRUE(RunUntil([&] {
    Work(input);
    return Out<uint8_t>(input, "BOOL", "Output") == 1;
  }));
  EXPECT_EQ(Out<uint8_t>(input, "BOOL", "Error"), 0);

  LogicBlock* missing = Build(101, R"("Channel":9)");
  Work(missing);
  EXPECT_EQ(Out<uint8_t>(missing, "BOOL", "Error"), 1);
}

TEST_F(ChannelBlocksTest, AnalogInputReconfiguresItsChannelAndReadsThroughItsCurve)
{
  json_t* curve = json_loads(R"({"start": 0, "step": 10, "values": [1000, 1039, 1078]})", 0, nullptr);
  ASSERT_EQ(SensorCurve_Install("PT1000", curve), 0);
  json_decref(curve);
  Peripheral* ai1 = Hardware_SearchPeripheral(g_Hardware, Peripheral_TYPE_ANALOG_INPUT, 1, Peripheral_DIRECTION_MRSW);
  ASSERT_NE(ai1, nullptr);
  auto* settings = static_cast<Peripheral_AnalogInput*>(ai1->settings);
  ASSERT_NE(settings, nullptr);
  ASSERT_EQ(settings->measurement, Peripheral_MEASUREMENT_VOLTAGE);
  const uint64_t savedBefore = ai1->saveTime;

  LogicBlock* block = Build(102, R"("Channel":1,"SensorType":3)");
  Work(block);
  EXPECT_EQ(settings->measurement, Peripheral_MEASUREMENT_OHM);
  EXPECT_GT(ai1->saveTime, savedBefore);
  EXPECT_NE(ai1->syncState, Peripheral_SYNC_DONE);
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("got Peripheral " + std::to_string(ai1->index), true); }));

  Command("value " + std::to_string(ai1->index) + " FLOAT(1019.5)");
  ASSERT_TRUE(RunUntil([&] {
    Work(block);
    return Out<double>(block, "DEC", "Raw") == 1019.5;
  }));
  EXPECT_NEAR(Out<double>(block, "DEC", "Output"), 5.0, 1e-4);
  EXPECT_EQ(Out<uint8_t>(block, "BOOL", "Error"), 0);

  // Scaled 0..10 V and an out-of-range sensor type that counts as plain voltage.
  LogicBlock* scaled = Build(102, R"("Channel":2,"SensorType":6)");
  LogicBlock* plain = Build(102, R"("Channel":2,"SensorType":25)");
  Peripheral* ai2 = Hardware_SearchPeripheral(g_Hardware, Peripheral_TYPE_ANALOG_INPUT, 2, Peripheral_DIRECTION_MRSW);
  Command("value " + std::to_string(ai2->index) + " FLOAT(4.2)");
  ASSERT_TRUE(RunUntil([&] {
    Work(scaled);
    return Out<double>(scaled, "DEC", "Raw") != 0.0;
  }));
  EXPECT_NEAR(Out<double>(scaled, "DEC", "Output"), 42.0, 1e-4);
  Work(plain);  // the channel is owned by the first
  EXPECT_EQ(Out<uint8_t>(plain, "BOOL", "Error"), 1);
  Dispose(scaled);
  Work(plain);
  EXPECT_EQ(Out<double>(plain, "DEC", "Output"), Out<double>(plain, "DEC", "Raw"));
  EXPECT_EQ(static_cast<Peripheral_AnalogInput*>(ai2->settings)->measurement, Peripheral_MEASUREMENT_VOLTAGE);
}

TEST_F(ChannelBlocksTest, RgbValueAndInternalOutput)
{
  Peripheral* logo = Hardware_SearchPeripheralByName(g_Hardware, "INT/Logo");
  Peripheral* enable = Hardware_SearchPeripheralByName(g_Hardware, "INT/A5V_OUT_ENABLE");
  ASSERT_TRUE(logo && enable);

  LogicBlock* nowhere = Build(105, R"("Channel":2)");
  Work(nowhere);
  EXPECT_EQ(logo->owner, nullptr);

  LogicBlock* rgb = Build(105, R"("Channel":0,"Effect":3,"Speed":100,"Brightness":50,"Color_LED1":"#FF8000",)"
                               R"("Color_LED2":"FF8000a","Color_LED3":"#F80")");
  wString color{};
  ASSERT_EQ(wString_Initialize(&color, 16), 0);
  wString_Set(&color, "#0A0B0C");
  Wire(rgb, "STRING", "Color_LED4", &color);
  Work(rgb);
  EXPECT_EQ(logo->owner, rgb->instance);
  ASSERT_EQ(logo->value.type, ComValue_Type_BUFFER);
  ASSERT_EQ(logo->value.length, 16);
  const std::vector<uint8_t> sent(logo->value.data, logo->value.data + 16);
  const std::vector<uint8_t> expected{3, 0xEA, 0x60, 127, 255, 128, 0, 0, 0, 0, 0, 0, 0, 10, 11, 12};
  EXPECT_EQ(sent, expected);  // speed 60 s as 60000 ms, brightness 50 % as 127
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("got value " + std::to_string(logo->index) + " BUFFER", true); }));

  uint8_t active = 0;
  double effect = 7.9, speed = -5;
  Wire(rgb, "BOOL", "Activate", &active);
  Wire(rgb, "DEC", "Effect", &effect);
  Wire(rgb, "DEC", "Speed", &speed);
  Work(rgb);
  EXPECT_EQ(std::vector<uint8_t>(logo->value.data, logo->value.data + 16), std::vector<uint8_t>(16, 0));
  active = 1;
  Work(rgb);
  EXPECT_EQ(logo->value.data[0], 7);
  EXPECT_EQ(logo->value.data[1], 0);
  EXPECT_EQ(logo->value.data[2], 0);
  wString_Dispose(&color);
  Dispose(rgb);
  EXPECT_EQ(logo->owner, nullptr);

  LogicBlock* wrongChannel = Build(106, R"("Channel":0)");
  Work(wrongChannel);
  EXPECT_EQ(Out<uint8_t>(wrongChannel, "BOOL", "Error"), 1);
  EXPECT_EQ(enable->owner, nullptr);
  uint8_t on = 1;
  LogicBlock* internal = Build(106, "");
  Wire(internal, "BOOL", "Input", &on);
  Work(internal);
  EXPECT_EQ(enable->owner, internal->instance);
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("got value " + std::to_string(enable->index) + " BOOL(True)"); }));
}

// A channel the board removes, the link itself going, or a channel the board retypes: the
// block that held it never touches it again, shows its kind's failure while it is gone and
// claims it again when it is back.
class ChannelLossTest : public ChannelBlocksTest {
protected:
  struct Kind {
    unsigned type;
    const char* constants;
    uint16_t index;         // the channel's place on the board
    const char* report;     // a value the board reports for it, or none
    const char* valuePort;  // "<type> <name>" of the value output, or none
    const char* retyped;    // the board's record after the retype
    const char* restored;   // and back
  };
  static constexpr Kind kKinds[] = {
      {101, R"("Channel":1)", 0, "BOOL(true)", "BOOL Output", "0 4 1 1 3 DI1", "0 2 1 1 3 DI1"},
      {102, R"("Channel":1)", 8, "FLOAT(2.5)", "DEC Output", "8 7 1 1 3 AI1", "8 5 1 1 3 AI1"},
      {103, R"("Channel":3)", 6, "BOOL(true)", "BOOL Feedback", "6 4 3 2 3 DO3", "6 3 3 2 3 DO3"},
      {104, R"("Channel":1)", 10, "FLOAT(1.5)", "DEC Feedback", "10 7 1 2 3 AO1", "10 6 1 2 3 AO1"},
      {105, R"("Channel":0)", 12, nullptr, nullptr, "12 4 0 2 3 OLD/Logo", "12 9 0 2 3 INT/Logo"},
      {106, R"("Channel":1)", 13, "BOOL(true)", "BOOL Feedback", "13 4 9 2 3 OLD/A5V", "13 3 9 2 3 INT/A5V_OUT_ENABLE"},
  };

  // Every kind holding its channel, which reports a value without error.
  void ClaimAll()
  {
    for (const Kind& kind : kKinds)
      blocksOf_.push_back(Build(kind.type, kind.constants));
    for (const Kind& kind : kKinds)
      if (kind.report) Command("value " + std::to_string(kind.index) + " " + kind.report);
    ASSERT_TRUE(RunUntil([&] {
      WorkAll();
      for (size_t i = 0; i < std::size(kKinds); ++i)
        if (kKinds[i].report && (Error(i) != 0 || Value(i) == 0.0)) return false;
      return true;
    }));
    ExpectHeld();
  }
  void WorkAll()
  {
    for (LogicBlock* block : blocksOf_)
      Work(block);
  }
  void ExpectHeld()
  {
    for (size_t i = 0; i < std::size(kKinds); ++i) {
      SCOPED_TRACE(kKinds[i].type);
      Peripheral* channel = Hardware_GetPeripheral(g_Hardware, kKinds[i].index);
      ASSERT_NE(channel, nullptr);
      EXPECT_EQ(channel->owner, blocksOf_[i]->instance);
    }
  }
  uint8_t Error(size_t i) { return kKinds[i].valuePort ? Out<uint8_t>(blocksOf_[i], "BOOL", "Error") : 0; }
  double Value(size_t i)
  {
    const std::string port = kKinds[i].valuePort ? kKinds[i].valuePort : "";
    if (port.empty()) return 0.0;
    const std::string name = port.substr(port.find(' ') + 1);
    return port.rfind("BOOL", 0) == 0 ? double(Out<uint8_t>(blocksOf_[i], "BOOL", name.c_str()))
                                      : Out<double>(blocksOf_[i], "DEC", name.c_str());
  }
  // Each kind's failure: "Error" raised, and the value output cleared unless it keeps it.
  void ExpectFailed(bool outputsKeep)
  {
    for (size_t i = 0; i < std::size(kKinds); ++i) {
      SCOPED_TRACE(kKinds[i].type);
      if (!kKinds[i].valuePort) continue;
      EXPECT_EQ(Error(i), 1);
      const bool keeps = outputsKeep && (kKinds[i].type == 103 || kKinds[i].type == 104 || kKinds[i].type == 106);
      if (keeps)
        EXPECT_NE(Value(i), 0.0);
      else
        EXPECT_EQ(Value(i), 0.0);
    }
  }
  void Rewrite(const char* record, size_t i)
  {
    Command(std::string("channel ") + record);
    Command("request peripheral " + std::to_string(kKinds[i].index));
    ASSERT_TRUE(RunUntil([&] { return mcu_.Take("answer Peripheral " + std::to_string(kKinds[i].index) + " 0"); }));
  }

  std::vector<LogicBlock*> blocksOf_;
};

TEST_F(ChannelLossTest, TheBoardRemovesTheChannels)
{
  ClaimAll();
  Command("count 0");
  Command("request device");
  ASSERT_TRUE(RunUntil([&] { return g_Hardware->channels.count == 0; }));
  WorkAll();
  ExpectFailed(false);

  Command("count 14");
  Command("channel 12 9 0 2 3 INT/Logo");
  Command("channel 13 3 9 2 3 INT/A5V_OUT_ENABLE");
  Command("request device");
  ASSERT_TRUE(RunUntil([&] { return AllSynced(); }, 20000));
  WorkAll();
  ExpectHeld();
}

TEST_F(ChannelLossTest, TheServiceStopsAndStarts)
{
  ClaimAll();
  StopService();
  WorkAll();
  ExpectFailed(true);  // no link: the outputs keep their feedback
  StartService();
  ASSERT_TRUE(RunUntil([&] { return AllSynced(); }, 20000));
  WorkAll();
  ExpectHeld();
}

TEST_F(ChannelLossTest, TheBoardRetypesTheChannels)
{
  ClaimAll();
  for (size_t i = 0; i < std::size(kKinds); ++i)
    Rewrite(kKinds[i].retyped, i);
  WorkAll();
  ExpectFailed(false);
  for (size_t i = 0; i < std::size(kKinds); ++i)
    EXPECT_EQ(Hardware_GetPeripheral(g_Hardware, kKinds[i].index)->owner, nullptr) << kKinds[i].type;

  for (size_t i = 0; i < std::size(kKinds); ++i)
    Rewrite(kKinds[i].restored, i);
  WorkAll();
  ExpectHeld();
}

TEST_F(ChannelBlocksTest, TheSimulatedRoomHeatsThroughTheChannels)
{
  Peripheral* ai1 = Hardware_SearchPeripheral(g_Hardware, Peripheral_TYPE_ANALOG_INPUT, 1, Peripheral_DIRECTION_MRSW);
  Peripheral* ao1 = Hardware_SearchPeripheral(g_Hardware, Peripheral_TYPE_ANALOG_OUTPUT, 1, Peripheral_DIRECTION_MWSR);
  ASSERT_TRUE(ai1 && ao1);
  LogicBlock* sensor = Build(102, R"("Channel":1)");
  LogicBlock* heater = Build(104, R"("Channel":1)");
  double percent = 100.0;
  Wire(heater, "DEC", "Input", &percent);
  Work(heater);
  ASSERT_TRUE(RunUntil([&] { return mcu_.Take("got value " + std::to_string(ao1->index) + " FLOAT(100", true); }));
  // Ten model minutes a second: full heat raises the room by about 1.5 degrees a second.
  Command("room " + std::to_string(ai1->index) + " " + std::to_string(ao1->index) + " 600 18 18 0");
  ASSERT_TRUE(RunUntil([&] {
    Work(sensor);
    return Out<double>(sensor, "DEC", "Output") > 20.0;
  }));
  percent = 0.0;
  Work(heater);
  const double peak = Out<double>(sensor, "DEC", "Output");
  ASSERT_TRUE(RunUntil([&] {
    Work(sensor);
    return Out<double>(sensor, "DEC", "Output") < peak - 1.0;
  }));
  mcu_.Forget();
  Command("roomstate");
  EXPECT_TRUE(mcu_.Take("room ", true));
  Command("room off");
}

}  // namespace
