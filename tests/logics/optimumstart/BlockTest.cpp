// The predictive optimum start block beyond the conformance rows: durations, the Reset edge,
// heat power, the weather cache stand-in, the forecast function, and the block driving the
// simulated room of the MCU stand-in through two weeks of weekday bookings.
#include "Libs/Logics/Blocks/Scheduling/PredictiveOptimumStart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include "../../../sim/vorn-mcu/RoomModel.h"
#include "../LogicsFixture.h"
#include "Libs/Logics/Logic.h"
#include "Libs/OptimumStart/OptimumStart_Defaults.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr const char* kUuid = "b10c0000-0000-4000-8000-000000000616";

TEST(PredictiveOptimumStart, Durations)
{
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{7200, "2 h 0 min"}, {59, "1 min"},       {0, "0 min"},  {-30, "0 min"},
               {kNaN, "0 min"},     {3599, "1 h 0 min"}, {61, "2 min"}, {1e12, "1666 h 39 min"}};
  for (const Case& c : cases) {
    char text[32];
    Logics_PredictiveOptimumStart_Duration(c.seconds, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.seconds;
  }
}

// A fake forecast cache: fixed values, lookups counted.
struct FakeCache {
  static inline float temperature = 4.0f, wind = 3.0f, cloud = 0.0f;
  static inline int result = 0, fresh = 1, joined = 0, joinResult = 0;
  static int Join(void*) { return joinResult < 0 ? joinResult : (++joined, 0); }
  static void Leave(void*) { --joined; }
  static int Value(uint32_t variable, uint32_t, float* out)
  {
    if (result < 0) return result;
    *out = variable == 0 ? temperature : variable == 6 ? wind : cloud;
    return result;
  }
  static int ValueAt(uint32_t variable, uint32_t mode, uint64_t, float* out) { return Value(variable, mode, out); }
  static int Fresh() { return fresh; }
  FakeCache() : saved(g_OptimumStart_WeatherCache)
  {
    g_OptimumStart_WeatherCache = {Join, Leave, ValueAt, Value, Fresh};
  }
  ~FakeCache()
  {
    g_OptimumStart_WeatherCache = saved;
    joinResult = 0;
  }
  OptimumStart_WeatherCache saved;  // the real cache's slots, back after the test
};

TEST(PredictiveOptimumStart, WeatherForecastFromTheCache)
{
  double out[3] = {1, 2, 3};
  EXPECT_EQ(OptimumStart_WeatherForecast(nullptr, 1718964000, out), -1);  // no cache
  FakeCache cache;
  FakeCache::cloud = 0.0f;
  FakeCache::result = 0;
  OptimumStart_Location stockholm{59.3, 18.1};
  ASSERT_EQ(OptimumStart_WeatherForecast(&stockholm, 1718964000, out), 0);
  EXPECT_EQ(out[0], 4.0);
  EXPECT_EQ(out[1], 3.0);
  EXPECT_NEAR(out[2], std::sin(53.1 * M_PI / 180.0), 0.01);
  ASSERT_EQ(OptimumStart_WeatherForecast(nullptr, 1718964000, out), 0);
  EXPECT_TRUE(std::isnan(out[2]));
  OptimumStart_Location nowhere{kNaN, kNaN};
  ASSERT_EQ(OptimumStart_WeatherForecast(&nowhere, 1718964000, out), 0);
  EXPECT_EQ(out[2], 0.0);
  FakeCache::result = 2;  // stale: still a value
  EXPECT_EQ(OptimumStart_WeatherForecast(nullptr, 1718964000, out), 2);
  FakeCache::result = -3;
  out[0] = 99.0;
  EXPECT_EQ(OptimumStart_WeatherForecast(nullptr, 1718964000, out), -3);
  EXPECT_EQ(out[0], 99.0);
  FakeCache::result = 0;
}

// One block with cells for its inputs.
class BlockHarness {
public:
  explicit BlockHarness(const std::string& constants = "")
  {
    object_ = logics_test::Json("{\"id\":1,\"type\":616,\"uuid\":\"" + std::string(kUuid) + "\"" +
                                (constants.empty() ? "" : ",\"constant\":{" + constants + "}") + "}");
    EXPECT_EQ(LogicBlock_Initialize(&logic_, object_, &block_), LogicBlock_OK);
    self_ = static_cast<Logics_PredictiveOptimumStart*>(block_->instance);
  }
  ~BlockHarness()
  {
    if (block_) LogicBlock_Dispose(block_);
    json_decref(object_);
  }
  void Set(const char* name, double value)
  {
    void** slot = nullptr;
    const char* type = std::strcmp(name, "Reset") == 0 ? "BOOL" : "DEC";
    ASSERT_EQ(LogicBlock_GetInput(block_, type, name, &slot), 1) << name;
    cells_[name] = value;
    flags_[name] = value != 0.0 ? 1 : 0;
    *slot = *type == 'B' ? static_cast<void*>(&flags_[name]) : static_cast<void*>(&cells_[name]);
  }
  void Wire(double tn, double te, double booked, double indoor, double demand)
  {
    Set("TimeToNext", tn);
    Set("TimeToEnd", te);
    Set("BookedSetpoint", booked);
    Set("IndoorTemp", indoor);
    Set("HeatDemand", demand);
  }
  void Work(double now) { Logics_PredictiveOptimumStart_WorkAt(self_, now); }
  Logics_PredictiveOptimumStart* self() { return self_; }
  const char* status() const { return self_->status.text ? self_->status.text : ""; }

private:
  Logic logic_{};
  json_t* object_ = nullptr;
  LogicBlock* block_ = nullptr;
  Logics_PredictiveOptimumStart* self_ = nullptr;
  std::map<std::string, double> cells_;
  std::map<std::string, uint8_t> flags_;
};

TEST(PredictiveOptimumStart, ResetHeldForManyTicksResetsOnce)
{
  vorn_test::TempRoot root;
  BlockHarness b(R"("UseWind":false)");
  b.Wire(4294967295.0, 4294967295.0, 21.0, 19.0, 0.0);
  b.Set("OutdoorTemp", 3.0);
  for (int s = 1; s <= 120; ++s)
    b.Work(s);
  b.self()->plan->learned.pausesTaken = 5;
  ASSERT_EQ(OptimumStart_Model_Save(b.self()->model), 0);
  const std::string path = std::string("POS/") + kUuid + ".pos";
  ASSERT_TRUE(vorn_test::Exists(path));
  b.Set("Reset", 1);
  b.Work(121);
  EXPECT_FALSE(vorn_test::Exists(path));
  EXPECT_EQ(b.self()->plan->learned.pausesTaken, 0u);
  EXPECT_EQ(b.self()->model->coldStarts, 0u);
  // Held: no second reset, the model keeps learning.
  b.self()->plan->learned.pausesTaken = 2;
  for (int s = 122; s <= 300; ++s)
    b.Work(s);
  EXPECT_EQ(b.self()->plan->learned.pausesTaken, 2u);
  EXPECT_TRUE(b.self()->model->hasState);
  EXPECT_GT(b.self()->model->updates, 0u);
}

TEST(PredictiveOptimumStart, HeatPowerReplacesTheDemand)
{
  vorn_test::TempRoot root;
  BlockHarness b(R"("InstalledPower":10,"UseWind":false)");
  b.Wire(4294967295.0, 4294967295.0, 21.0, 19.0, 20.0);
  b.Set("HeatPower", 7.5);
  b.Set("OutdoorTemp", 3.0);
  b.Work(1);
  b.Work(2);
  EXPECT_DOUBLE_EQ(b.self()->model->heldFraction, 0.75);
  b.Set("HeatPower", kNaN);  // not finite: HeatDemand again
  b.Work(3);
  EXPECT_DOUBLE_EQ(b.self()->model->heldFraction, 0.2);
}

TEST(PredictiveOptimumStart, WeatherCacheAndLocationWarnings)
{
  vorn_test::TempRoot root;
  vorn_test::LogCapture log;
  {
    FakeCache refusing;
    FakeCache::joinResult = -1;  // the cache cannot be joined
    BlockHarness b(R"("UseSun":true,"HeatupRate":-1)");
    EXPECT_TRUE(log.has("UseSun: no location in the configuration, no solar gain"));
    EXPECT_TRUE(log.has("HeatupRate -1.000 is not usable, 1.0 C/h is used"));
    EXPECT_TRUE(log.has("Weather_InitializeGlobal: -1, planning without weather"));
    EXPECT_FALSE(b.self()->weatherJoined);
    EXPECT_EQ(b.self()->model->terms, kOptimumStart_TermWind | kOptimumStart_TermSun);
  }
  FakeCache cache;
  FakeCache::fresh = 1;
  {
    BlockHarness b;
    EXPECT_TRUE(b.self()->weatherJoined);
    EXPECT_EQ(FakeCache::joined, 1);
    // A NaN OutdoorTemp falls back to the cache; the planner then has no measured value.
    b.Wire(4294967295.0, 4294967295.0, 21.0, 19.0, 0.0);
    b.Set("OutdoorTemp", kNaN);
    b.Work(1);
    EXPECT_EQ(b.self()->model->prevOutdoor, 4.0);
    EXPECT_TRUE(std::isnan(b.self()->plan->currentOutdoor) || b.self()->plan->currentOutdoor == 4.0);
    EXPECT_EQ(b.self()->model->prevWind, 3.0);
  }
  EXPECT_EQ(FakeCache::joined, 0);  // left on disposal
  // Without forecast, wind or sun the cache is not joined at all.
  BlockHarness plain(R"("UseForecast":false,"UseWind":false)");
  EXPECT_FALSE(plain.self()->weatherJoined);
}

// The room of the MCU stand-in (true rates k1 0.72, k2 0.072, k3 0.072, k4 0.0108 per hour,
// gh 9 C/h) under the block for two weeks of weekday bookings 08:00-17:00 at 21 C, a setback
// of 16 C and an outdoor swing of 0..8 C. Its controller heats to the booked setpoint while
// Optimize is on, else holds the setback.
TEST(PredictiveOptimumStart, HeatsTheSimulatedRoomInTimeAndNotTooEarly)
{
  vorn_test::TempRoot root;
  BlockHarness b(R"("HeatupRate":3,"BuildingType":1,"UseWind":false,"UseForecast":false,"MaxPreheatTime":43200)");
  sim::RoomModel room;
  room.room = room.mass = 16.0;
  constexpr double kBooked = 21.0, kSetback = 16.0;
  constexpr int kDays = 14;
  constexpr double kDay = 86400.0;
  const auto booked = [](int day) { return day % 7 < 5; };  // Monday to Friday
  // The next booking start and end after t (s), and the one after it.
  const auto next = [&](double t, double* start, double* end) {
    for (int day = static_cast<int>(t / kDay);; ++day) {
      if (!booked(day)) continue;
      const double s = day * kDay + 8 * 3600.0, e = day * kDay + 17 * 3600.0;
      if (e > t) {
        *start = s;
        *end = e;
        return;
      }
    }
  };
  OptimumStart_Plan truth;
  OptimumStart_Plan_Initialize(&truth, nullptr);
  uint32_t noise = 7;
  int checkedBookings = 0, checkedStarts = 0;
  bool wasOptimize = false;
  double demand = 0.0;
  for (double t = 60.0; t < kDays * kDay; t += 60.0) {
    room.outdoor = 4.0 + 4.0 * std::sin(2.0 * M_PI * (t / kDay - 0.375));
    room.Step(60.0, demand);
    double start, end;
    next(t, &start, &end);
    const double tn = start - t, te = end - t;
    noise = noise * 1103515245u + 12345u;
    const double reading = room.room + ((noise >> 16) % 100) / 1000.0 - 0.05;
    b.Wire(tn, te, kBooked, reading, demand);
    b.Set("OutdoorTemp", room.outdoor);
    b.Set("CurrentSetpoint", kSetback);
    b.Work(t);
    const bool optimize = b.self()->optimize;
    const bool ready = b.self()->modelReady;

    // A preheat starting before the booking: not earlier than the learned margin plus an
    // hour before the latest start the true rates allow.
    if (ready && optimize && !wasOptimize && tn > 0.0) {
      OptimumStart_SimState real{
          {0.72, 0.072, 0.072, 0.0108, 9.0, 0.0, 0.0, 0.0}, room.room, room.mass, room.outdoor, 0.0, 0.0, true};
      truth.currentOutdoor = room.outdoor;
      const OptimumStart_PlanRequest request{tn - 3600.0, tn, kBooked - 0.2, kSetback, 43200.0, 0.0};
      OptimumStart_PlanResult result;
      ASSERT_EQ(OptimumStart_Plan_LatestStart(&truth, &real, 0, &request, &result), 0);
      EXPECT_LE(result.latestStart, b.self()->plan->savedSlack + 3600.0) << "day " << t / kDay;
      ++checkedStarts;
    }
    wasOptimize = optimize;
    // The room at each booking start once the model is ready.
    if (ready && std::fabs(tn) < 30.0 && tn <= 0.0) {
      EXPECT_GE(room.room, kBooked - 0.5) << "day " << t / kDay;
      ++checkedBookings;
    }
    // The room's own controller.
    const double target = optimize ? kBooked : kSetback;
    demand = std::clamp((target - room.room) * 200.0, 0.0, 100.0);
  }
  EXPECT_TRUE(b.self()->modelReady);
  EXPECT_GE(checkedBookings, 5);
  EXPECT_GE(checkedStarts, 5);
}

}  // namespace
