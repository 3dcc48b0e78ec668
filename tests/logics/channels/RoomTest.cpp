// The simulated room alone and under the regulator blocks on a driven clock: the model rests
// where its heat balance says, and PIDRegulator and Thermostat hold it at their setpoint.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "../../../sim/vorn-mcu/RoomModel.h"
#include "../LogicsFixture.h"

namespace {

using logics_test::Json;

TEST(RoomModel, FollowsItsHeatBalance)
{
  sim::RoomModel cold;
  cold.Step(3600.0, 0.0);
  EXPECT_LT(cold.room, 18.0);
  EXPECT_GT(cold.room, cold.outdoor);
  EXPECT_LT(cold.room, cold.mass);  // the air leaves the mass behind

  sim::RoomModel warm;
  for (int hour = 0; hour < 24 * 60; ++hour)  // long past the mass's time constant
    warm.Step(3600.0, 40.0);
  EXPECT_NEAR(warm.room, warm.SteadyRoom(40.0), 0.01);

  sim::RoomModel off;
  off.Step(60.0, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(off.heater, 0.0);
  EXPECT_TRUE(std::isfinite(off.room));
  off.Step(60.0, 250.0);
  EXPECT_EQ(off.heater, 100.0);
}

// A regulator block driving the room's heater from its room temperature, once per second.
struct Loop {
  sim::RoomModel room;
  double temperature = 0.0;
  LogicBlock* block = nullptr;
  json_t* object = nullptr;
  Logic logic{};

  Loop(unsigned type, const std::string& constants)
  {
    object = Json(logics_test::Block(1, type, R"("constant":{)" + constants + "}"));
    EXPECT_EQ(LogicBlock_Initialize(&logic, object, &block), LogicBlock_OK);
    void** slot = nullptr;
    EXPECT_EQ(LogicBlock_GetInput(block, "DEC", "Temperature", &slot), 1);
    *slot = &temperature;
  }
  ~Loop()
  {
    LogicBlock_Dispose(block);
    json_decref(object);
  }
  void* Output(const char* type, const char* name)
  {
    void* address = nullptr;
    EXPECT_EQ(LogicBlock_GetOutput(block, type, name, &address), 1);
    return address;
  }
};

TEST(RoomModel, PidRegulatorSettlesAtItsSetpoint)
{
  Loop loop(1003, R"("SetPoint":21,"Proportional":4,"Integral":900,"Damping":100)");
  const double* heater = static_cast<double*>(loop.Output("DEC", "Output"));
  double worst = 0.0;
  for (int second = 1; second <= 6 * 3600; ++second) {
    loop.temperature = loop.room.room;
    LogicBlock_Work(loop.block, second, second);
    loop.room.Step(1.0, *heater);
    if (second > 4 * 3600) worst = std::max(worst, std::fabs(loop.room.room - 21.0));
  }
  EXPECT_LT(worst, 0.5);
  EXPECT_GT(*heater, 0.0);
  EXPECT_LT(*heater, 100.0);
}

TEST(RoomModel, ThermostatSwitchesWithItsHysteresis)
{
  Loop loop(1001, R"("SetPoint":21,"Hysteresis":0.5)");
  const uint8_t* active = static_cast<uint8_t*>(loop.Output("BOOL", "Active"));
  int switches = 0;
  uint8_t last = 0;
  double low = 100.0, high = -100.0;
  for (int second = 1; second <= 8 * 3600; ++second) {
    loop.temperature = loop.room.room;
    LogicBlock_Work(loop.block, second, second);
    loop.room.Step(1.0, *active ? 100.0 : 0.0);
    if (*active != last) ++switches;
    last = *active;
    if (second > 4 * 3600) {
      low = std::min(low, loop.room.room);
      high = std::max(high, loop.room.room);
    }
  }
  EXPECT_GT(switches, 4);
  // Switched at 20.5 and 21.5; sampled once a second, the room passes them only a little.
  EXPECT_GT(low, 20.4);
  EXPECT_LT(high, 21.6);
}

}  // namespace
