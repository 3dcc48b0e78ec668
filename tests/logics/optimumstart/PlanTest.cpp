// The planner: the exact step beside scipy's matrix exponential, the latest-start, stop-time,
// margin and bias searches at their edges, the modes with their guards, and the "POSP" block.
#include "Libs/OptimumStart/OptimumStart_Plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "Libs/Memory.h"
#include "Oracle.h"
#include "TestSupport.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kWall = 1767225600;  // 2026-01-01 00:00 UTC
// The simulated room's true rates (sim/vorn-mcu/RoomModel.h).
constexpr OptimumStart_Rates kRoom{0.72, 0.072, 0.072, 0.0108, 9.0, 0.0, 0.0, 0.0};

std::unique_ptr<OptimumStart_Plan> NewPlan(void (*edit)(OptimumStart_PlanConfig*) = nullptr)
{
  auto plan = std::make_unique<OptimumStart_Plan>();
  OptimumStart_PlanConfig config;
  OptimumStart_Plan_DefaultConfig(&config);
  if (edit) edit(&config);
  EXPECT_EQ(OptimumStart_Plan_Initialize(plan.get(), &config), 0);
  return plan;
}

// A cold room at 16 C (mass 15 C) and 0 C outdoors.
OptimumStart_SimState Room(double Tr = 16.0, double Tm = 15.0)
{
  OptimumStart_SimState s{kRoom, Tr, Tm, 0.0, 0.0, 0.0, true};
  return s;
}

TEST(OptimumStartPlan, ExactStepAgreesWithMatrixExponential)
{
  VORN_REQUIRE_PEER(optimumstart_test::OracleAvailable(), "/usr/bin/python3 with numpy and scipy");
  vorn_test::TempRoot root;
  struct Case {
    OptimumStart_Rates r;
    double u, To, v, S, dt, Tr, Tm;
  } cases[] = {
      {kRoom, 1.0, -5.0, 0.0, 0.0, 3600.0, 16.0, 15.0},
      {kRoom, 0.3, 4.0, 7.0, 0.0, 900.0, 21.0, 18.0},
      {{0.72, 0.072, 0.072, 0.0108, 9.0, 0.08, 0.3, -0.2}, 0.0, -12.0, 6.0, 0.8, 36000.0, 20.0, 19.0},
      {{20.0, 5.0, 1.0, 1.0, 60.0, 0.5, 30.0, 3.0}, 1.0, 10.0, 3.0, 1.0, 240.0, 10.0, 5.0},
      {{0.0, 0.1, 0.0, 0.1, 2.0, 0.0, 0.0, 0.0}, 1.0, 2.0, 0.0, 0.0, 7200.0, 12.0, 8.0},    // repeated root
      {{1e-4, 0.5, 1e-4, 0.5, 2.0, 0.0, 0.0, 0.0}, 0.5, 2.0, 0.0, 0.0, 5400.0, 12.0, 8.0},  // nearly repeated
  };
  for (const Case& c : cases) {
    json_t* args =
        json_pack("{s:[f,f,f,f,f,f,f,f],s:f,s:f,s:f,s:f,s:f,s:f,s:f}", "rates", c.r.k1, c.r.k2, c.r.k3, c.r.k4, c.r.gh,
                  c.r.kw, c.r.ks, c.r.kb, "u", c.u, "To", c.To, "v", c.v, "S", c.S, "dt", c.dt, "Tr", c.Tr, "Tm", c.Tm);
    json_t* exact = optimumstart_test::RunOracle("step", args, root.base());
    json_decref(args);
    ASSERT_NE(exact, nullptr);
    double Tr = c.Tr, Tm = c.Tm;
    ASSERT_EQ(OptimumStart_Plan_Step(&c.r, &Tr, &Tm, c.u, c.To, c.v, c.S, c.dt), 0);
    const double eTr = json_real_value(json_object_get(exact, "Tr"));
    const double eTm = json_real_value(json_object_get(exact, "Tm"));
    EXPECT_NEAR(Tr, eTr, 1e-9 * std::max(1.0, std::fabs(eTr))) << c.r.k1 << " " << c.dt;
    EXPECT_NEAR(Tm, eTm, 1e-9 * std::max(1.0, std::fabs(eTm))) << c.r.k1 << " " << c.dt;
    json_decref(exact);
  }
}

TEST(OptimumStartPlan, ExactStepRefusals)
{
  double Tr = 20.0, Tm = 18.0;
  EXPECT_EQ(OptimumStart_Plan_Step(&kRoom, &Tr, &Tm, 1.0, 0.0, 0.0, 0.0, 0.0), 0);
  EXPECT_EQ(Tr, 20.0);
  EXPECT_EQ(Tm, 18.0);
  const OptimumStart_Rates none{};
  EXPECT_EQ(OptimumStart_Plan_Step(&none, &Tr, &Tm, 1.0, 0.0, 0.0, 0.0, 60.0), -1);  // no loss at all
  EXPECT_EQ(OptimumStart_Plan_Step(&kRoom, &Tr, &Tm, 1.0, 0.0, 0.0, 0.0, -1.0), -1);
  EXPECT_EQ(OptimumStart_Plan_Step(&kRoom, &Tr, &Tm, 1.0, kNaN, 0.0, 0.0, 60.0), -1);
  EXPECT_EQ(OptimumStart_Plan_Step(&kRoom, nullptr, &Tm, 1.0, 0.0, 0.0, 0.0, 60.0), -1);
  Tr = kNaN;
  EXPECT_EQ(OptimumStart_Plan_Step(&kRoom, &Tr, &Tm, 1.0, 0.0, 0.0, 0.0, 60.0), -1);
}

TEST(OptimumStartPlan, SimulateReachProbeAndFloor)
{
  auto plan = NewPlan();
  plan->currentOutdoor = 0.0;
  const OptimumStart_SimState s = Room();
  const OptimumStart_SimContext c{plan.get(), &s, 0};
  double reach, probe;
  // Heat from 1 h: the target 20 C is reached, the probe at 30 min sees the unheated room.
  const double end = OptimumStart_Plan_Simulate(&c, 3600.0, 7200.0, kNaN, 20.0, 1800.0, &reach, &probe);
  ASSERT_TRUE(std::isfinite(reach));
  EXPECT_GT(reach, 3600.0);
  EXPECT_LT(reach, 7200.0);
  EXPECT_LT(probe, 16.0);
  EXPECT_GT(end, 20.0);
  // The reach lies where a heated run crosses the target.
  double Tr = 16.0, Tm = 15.0;
  OptimumStart_Plan_Simulate(&c, 3600.0, reach, kNaN, 99.0, -1.0, nullptr, nullptr);
  OptimumStart_SimState at = s;
  at.Tr = OptimumStart_Plan_Simulate(&c, 3600.0, reach, kNaN, 99.0, -1.0, nullptr, nullptr);
  EXPECT_NEAR(at.Tr, 20.0, 0.02);
  (void)Tr;
  (void)Tm;
  // A floor holds the waiting room at the setback.
  OptimumStart_Plan_Simulate(&c, 3600.0, 3600.0, 16.0, 20.0, 1800.0, &reach, &probe);
  EXPECT_EQ(probe, 16.0);
  EXPECT_TRUE(std::isnan(reach));
  // Warm already at a start of 0: reached at once; a probe at 0 is the initial value.
  const OptimumStart_SimState warm = Room(21.0, 20.0);
  const OptimumStart_SimContext w{plan.get(), &warm, 0};
  OptimumStart_Plan_Simulate(&w, 0.0, 900.0, kNaN, 20.0, 0.0, &reach, &probe);
  EXPECT_EQ(reach, 0.0);
  EXPECT_EQ(probe, 21.0);
}

TEST(OptimumStartPlan, LatestStartSearch)
{
  auto plan = NewPlan();
  plan->currentOutdoor = 0.0;
  const OptimumStart_SimState s = Room();
  const OptimumStart_SimContext c{plan.get(), &s, 0};
  OptimumStart_PlanResult r;

  // An ordinary search with no margin: heating from the latest start just makes the target.
  const OptimumStart_PlanRequest q{36000.0, 39600.0, 20.0, kNaN, 172800.0, 0.0};
  ASSERT_EQ(OptimumStart_Plan_LatestStart(plan.get(), &s, 0, &q, &r), 0);
  EXPECT_GT(r.latestStart, 0.0);
  EXPECT_LT(r.latestStart, 36000.0);
  EXPECT_EQ(r.plannedStart, r.latestStart);
  EXPECT_NEAR(OptimumStart_Plan_Simulate(&c, r.latestStart, 36000.0, kNaN, 20.0, -1.0, nullptr, nullptr), 20.0, 0.1);
  EXPECT_LT(OptimumStart_Plan_Simulate(&c, r.latestStart + 900.0, 36000.0, kNaN, 20.0, -1.0, nullptr, nullptr), 20.0);
  EXPECT_FALSE(r.late);
  EXPECT_EQ(r.horizon, 39600.0 + 86400.0);
  EXPECT_NEAR(r.duration, r.reach - r.plannedStart, 1e-9);
  EXPECT_EQ(r.tempAtBooking, 20.0);

  // Coasting alone holds the target: the latest start is the deadline.
  auto mild = NewPlan();
  mild->currentOutdoor = 22.0;
  const OptimumStart_SimState warm = Room(21.0, 21.0);
  ASSERT_EQ(OptimumStart_Plan_LatestStart(mild.get(), &warm, 0, &q, &r), 0);
  EXPECT_EQ(r.latestStart, 36000.0);
  EXPECT_EQ(r.plannedStart, 36000.0);
  EXPECT_EQ(r.reach, 36000.0);  // warm from the heat start on
  EXPECT_FALSE(r.late);

  // Out of reach from the earliest start (1 h of preheat, a weak heater): late. Without a
  // reach in the horizon the lateness counts a day.
  for (double gh : {2.0, 5.0}) {
    SCOPED_TRACE(gh);
    OptimumStart_SimState weak = Room();
    weak.rates.gh = gh;
    const OptimumStart_PlanRequest shortPreheat{7200.0, 10800.0, 20.0, kNaN, 3600.0, kNaN};
    ASSERT_EQ(OptimumStart_Plan_LatestStart(plan.get(), &weak, 0, &shortPreheat, &r), 0);
    EXPECT_EQ(r.plannedStart, 3600.0);  // the earliest start
    EXPECT_TRUE(r.late);
    EXPECT_EQ(std::isnan(r.reach), gh == 2.0);
    const double lateness = std::isnan(r.reach) ? 86400.0 : r.reach - 7200.0;
    EXPECT_EQ(r.latestStart, 3600.0 - lateness);
    if (gh == 5.0) {
      EXPECT_GT(r.reach, 7200.0 + 900.0);
    }
    EXPECT_LT(r.tempAtBooking, 20.0);
  }

  // A margin moves the planned start earlier, never before the earliest start.
  const OptimumStart_PlanRequest margin{36000.0, 39600.0, 20.0, kNaN, 172800.0, 1800.0};
  OptimumStart_PlanResult m;
  ASSERT_EQ(OptimumStart_Plan_LatestStart(plan.get(), &s, 0, &margin, &m), 0);
  EXPECT_NEAR(m.plannedStart, m.latestStart - 1800.0, 1e-9);
  const OptimumStart_PlanRequest past{600.0, 4200.0, 20.0, kNaN, 172800.0, 7200.0};
  ASSERT_EQ(OptimumStart_Plan_LatestStart(plan.get(), &s, 0, &past, &m), 0);
  EXPECT_EQ(m.plannedStart, 0.0);

  const OptimumStart_PlanRequest bad[] = {{kNaN, 0.0, 20.0, kNaN, 3600.0, 0.0},
                                          {3600.0, 0.0, kNaN, kNaN, 3600.0, 0.0},
                                          {3600.0, 0.0, 20.0, kNaN, 0.0, 0.0}};
  for (const OptimumStart_PlanRequest& b : bad)
    EXPECT_EQ(OptimumStart_Plan_LatestStart(plan.get(), &s, 0, &b, &r), -1);
  OptimumStart_SimState broken = Room(kNaN);
  EXPECT_EQ(OptimumStart_Plan_LatestStart(plan.get(), &broken, 0, &q, &r), -1);
}

TEST(OptimumStartPlan, LearnedMargin)
{
  auto plan = NewPlan();
  EXPECT_EQ(OptimumStart_Plan_Margin(plan.get(), false, 7200.0), 3600.0);
  for (int i = 0; i < 4; ++i)
    OptimumStart_Plan_RecordHeatup(plan.get(), 7200.0, 7200.0 * (1.0 + 0.1 * i));
  EXPECT_EQ(OptimumStart_Plan_Margin(plan.get(), true, 7200.0), 1800.0);  // 4 records
  OptimumStart_Plan_RecordHeatup(plan.get(), 7200.0, 7200.0 * 1.4);
  // Errors 0, .1, .2, .3, .4: the 0.9 quantile at position 3.6 is 0.36.
  EXPECT_NEAR(OptimumStart_Plan_Margin(plan.get(), true, 7200.0), 0.36 * 7200.0, 1e-3);
  EXPECT_EQ(OptimumStart_Plan_Margin(plan.get(), true, kNaN), 1800.0);
  EXPECT_EQ(OptimumStart_Plan_Margin(plan.get(), true, -5.0), 0.0);
  EXPECT_EQ(OptimumStart_Plan_Margin(plan.get(), true, 1e6), 10800.0);

  // Ignored records, clamping and the ring's wrap.
  OptimumStart_Plan_RecordHeatup(plan.get(), 1799.0, 9000.0);
  OptimumStart_Plan_RecordHeatup(plan.get(), 3600.0, -1.0);
  OptimumStart_Plan_RecordHeatup(plan.get(), kNaN, 100.0);
  EXPECT_EQ(plan->learned.ringCount, 5);
  OptimumStart_Plan_RecordHeatup(plan.get(), 1800.0, 18000.0);
  EXPECT_EQ(plan->learned.ring[5], 3.0f);
  for (int i = 0; i < 20; ++i)
    OptimumStart_Plan_RecordHeatup(plan.get(), 1800.0, 0.0);
  EXPECT_EQ(plan->learned.ringCount, 20);
  EXPECT_EQ(plan->learned.ringHead, 6);
  EXPECT_EQ(plan->learned.ring[5], -1.0f);

  auto off = NewPlan([](OptimumStart_PlanConfig* c) { c->learnedMargin = false; });
  EXPECT_EQ(OptimumStart_Plan_Margin(off.get(), false, 7200.0), 0.0);
}

TEST(OptimumStartPlan, StopTime)
{
  auto plan = NewPlan();
  plan->currentOutdoor = 0.0;
  const OptimumStart_SimState s = Room(21.0, 19.0);
  // Coasting for 10 min keeps 20.5 C: stop now.
  EXPECT_EQ(OptimumStart_Plan_StopTime(plan.get(), &s, 0, 21.0, 600.0, 20.0), 0.0);
  // 3 h to go, 1 C allowed: stop somewhere inside, holding 21 C until then.
  const double w = OptimumStart_Plan_StopTime(plan.get(), &s, 0, 21.0, 10800.0, 20.0);
  ASSERT_GT(w, 0.0);
  ASSERT_LT(w, 10800.0 - 30.0);
  double Tr, Tm;
  ASSERT_EQ(OptimumStart_Plan_CoastFrom(plan.get(), &s, 0, 21.0, w, 10800.0, &Tr, &Tm), 0);
  EXPECT_GE(Tr, 20.0);
  ASSERT_EQ(OptimumStart_Plan_CoastFrom(plan.get(), &s, 0, 21.0, w - 60.0, 10800.0, &Tr, &Tm), 0);
  EXPECT_LT(Tr, 20.0);
  // Only 0.02 C allowed: stopping would gain less than 30 s.
  EXPECT_EQ(OptimumStart_Plan_StopTime(plan.get(), &s, 0, 21.0, 10800.0, 20.98), -1.0);
  EXPECT_EQ(OptimumStart_Plan_StopTime(plan.get(), &s, 0, 21.0, 0.0, 20.0), -1.0);
  EXPECT_EQ(OptimumStart_Plan_StopTime(plan.get(), &s, 0, 21.0, 600.0, kNaN), -1.0);
  EXPECT_TRUE(std::isnan(OptimumStart_Plan_Coast(plan.get(), &s, 0, -1.0)));
}

// A forecast of a fixed outdoor profile: 5 C, then +1 C per hour; failing when asked to.
struct Forecast {
  int failFrom = 1000;
  int calls = 0;
  static int Fn(void* c, uint64_t time, double* out)
  {
    auto* f = static_cast<Forecast*>(c);
    const int hour = static_cast<int>((time - kWall) / 3600);
    ++f->calls;
    if (hour >= f->failFrom) return -1;
    out[0] = 5.0 + hour;
    out[1] = kNaN;
    out[2] = 0.5;
    return 0;
  }
  // A planner asking this forecast.
  std::unique_ptr<OptimumStart_Plan> Plan(uint8_t terms = 0)
  {
    auto plan = std::make_unique<OptimumStart_Plan>();
    OptimumStart_PlanConfig config;
    OptimumStart_Plan_DefaultConfig(&config);
    config.forecast = Fn;
    config.forecastContext = this;
    config.terms = terms;
    EXPECT_EQ(OptimumStart_Plan_Initialize(plan.get(), &config), 0);
    return plan;
  }
};

TEST(OptimumStartPlan, ForecastTableBiasAndOffset)
{
  Forecast forecast;
  auto plan = forecast.Plan(kOptimumStart_TermSun);
  const OptimumStart_SimState s = Room();

  OptimumStart_Plan_RefreshForecast(plan.get(), kWall + 1800, kNaN, false, &s, 1000);
  EXPECT_EQ(plan->tableStart, kWall);
  EXPECT_EQ(plan->tableCount, 100);
  double w[3];
  OptimumStart_Plan_WeatherAt(plan.get(), kWall, 5400.0, w);  // 1.5 h: interpolated
  EXPECT_DOUBLE_EQ(w[0], 6.5);
  EXPECT_EQ(w[1], 0.0);  // wind term off
  EXPECT_EQ(w[2], 0.5);
  OptimumStart_Plan_WeatherAt(plan.get(), kWall, 500.0 * 3600.0, w);  // beyond: the last entry
  EXPECT_DOUBLE_EQ(w[0], 104.0);

  // A measurement 2 C above the forecast decays over 3 h.
  OptimumStart_Plan_RefreshForecast(plan.get(), kWall + 1800, 7.5, true, &s, 2000);
  EXPECT_DOUBLE_EQ(plan->offsetValue, 2.0);
  OptimumStart_Plan_WeatherAt(plan.get(), kWall + 1800, 10800.0, w);
  EXPECT_NEAR(w[0], 8.5 + 2.0 * std::exp(-1.0), 1e-9);

  // A forecast failing at the current hour leaves no table: the current value throughout.
  forecast.failFrom = 0;
  OptimumStart_Plan_RefreshForecast(plan.get(), kWall + 1800, 3.0, true, &s, 3000);
  EXPECT_EQ(plan->tableStart, 0u);
  OptimumStart_Plan_WeatherAt(plan.get(), kWall, 40000.0, w);
  EXPECT_EQ(w[0], 3.0);
  EXPECT_FALSE(plan->noWeather);
  OptimumStart_Plan_RefreshForecast(plan.get(), kWall + 1800, kNaN, false, &s, 4000);
  EXPECT_EQ(plan->currentOutdoor, 0.0);  // the model's previous outdoor value
  OptimumStart_SimState blind = s;
  blind.prevOutdoor = kNaN;
  OptimumStart_Plan_RefreshForecast(plan.get(), kWall + 1800, kNaN, false, &blind, 5000);
  EXPECT_TRUE(plan->noWeather);
  OptimumStart_Plan_WeatherAt(plan.get(), kWall, 0.0, w);
  EXPECT_EQ(w[0], 0.0);
}

TEST(OptimumStartPlan, BiasIsLearnedPerHourAndAppliedFromAnHourOfWeight)
{
  Forecast forecast;
  auto plan = forecast.Plan();
  const OptimumStart_SimState s = Room();
  OptimumStart_Plan_RefreshForecast(plan.get(), kWall, kNaN, false, &s, 0);

  // Hour 0 measures 1 C warmer than forecast (5 C) every 15 minutes.
  uint64_t now = 1000;
  OptimumStart_Plan_UpdateBias(plan.get(), now, kWall, 6.0, true);
  EXPECT_EQ(plan->learned.weight[0], 60.0f);  // the first sample weighs 60 s
  EXPECT_NEAR(plan->learned.bias[0], 1.0, 1e-6);
  OptimumStart_Plan_UpdateBias(plan.get(), now + 30000, kWall, 6.0, true);  // below 60 s: skipped
  EXPECT_EQ(plan->learned.weight[0], 60.0f);
  double w[3];
  for (int i = 1; i <= 3; ++i) {
    now += 3600000;  // capped at 900 s
    OptimumStart_Plan_UpdateBias(plan.get(), now, kWall, 6.0, true);
  }
  EXPECT_EQ(plan->learned.weight[0], 2760.0f);
  OptimumStart_Plan_WeatherAt(plan.get(), kWall, 0.0, w);
  EXPECT_DOUBLE_EQ(w[0], 5.0);  // below 3600 s of weight: no bias
  now += 900000;
  OptimumStart_Plan_UpdateBias(plan.get(), now, kWall, 6.0, true);
  OptimumStart_Plan_WeatherAt(plan.get(), kWall, 0.0, w);
  EXPECT_NEAR(w[0], 6.0, 1e-5);
  // Errors beyond 10 C, unmeasured values and a clock going back teach nothing.
  const float bias = plan->learned.bias[0];
  OptimumStart_Plan_UpdateBias(plan.get(), now + 900000, kWall + 60, 20.0, true);
  OptimumStart_Plan_UpdateBias(plan.get(), now + 1800000, kWall + 60, 8.0, false);
  OptimumStart_Plan_UpdateBias(plan.get(), 10, kWall + 60, 8.0, true);
  EXPECT_EQ(plan->learned.bias[0], bias);
}

struct Driver {
  std::unique_ptr<OptimumStart_Plan> plan;
  OptimumStart_SimState state = Room(17.0, 16.0);
  OptimumStart_PlanInput in{};
  OptimumStart_PlanOutput out{};
  uint64_t now = 1000;

  explicit Driver(void (*edit)(OptimumStart_PlanConfig*) = nullptr) : plan(NewPlan(edit))
  {
    in = {now, static_cast<int64_t>(kWall), 17.0, 0.0, true, 21.0, 17.0, 10 * 3600.0, 12 * 3600.0, 0.0, true, kNaN};
  }
  // Advances by seconds; the booking times count down.
  void Tick(double seconds = 1.0)
  {
    now += static_cast<uint64_t>(seconds * 1000.0);
    in.now = now;
    in.wall += static_cast<int64_t>(seconds);
    in.timeToNext -= seconds;
    in.timeToEnd -= seconds;
    in.timeToFollowing -= seconds;
    ASSERT_EQ(OptimumStart_Plan_WorkState(plan.get(), &state, &in, &out), 0);
  }
  void First() { ASSERT_EQ(OptimumStart_Plan_WorkState(plan.get(), &state, &in, &out), 0); }
};

TEST(OptimumStartPlan, BookingFarAheadHasNoPlan)
{
  Driver d;
  d.in.timeToNext = 3 * 86400.0;
  d.in.timeToEnd = 3 * 86400.0 + 7200.0;
  d.First();
  EXPECT_FALSE(d.plan->planValid);
  EXPECT_EQ(d.out.timeToStart, 3 * 86400.0 - 3600.0 - 172800.0);
  EXPECT_TRUE(d.out.bookingAhead);
  EXPECT_FALSE(d.out.optimize);
  EXPECT_TRUE(d.out.willReach);
}

// A booking 10 h ahead: idle until the planned start, then preheating with 100 % until the
// target, committed through the booking.
TEST(OptimumStartPlan, PreheatStartsAtThePlannedStartAndEndsAtTheTarget)
{
  Driver d;
  d.First();
  ASSERT_TRUE(d.plan->planValid);
  EXPECT_EQ(d.out.mode, 0);
  EXPECT_GT(d.out.timeToStart, 0.0);
  EXPECT_FALSE(d.out.optimize);
  int started = -1;
  for (int minute = 1; minute < 10 * 60 && started < 0; ++minute) {
    d.Tick(60.0);
    if (d.out.mode == 1) started = minute;
  }
  ASSERT_GT(started, 0);
  EXPECT_TRUE(d.out.optimize);
  EXPECT_TRUE(d.out.committed);
  EXPECT_EQ(d.out.demand, 100.0);
  EXPECT_EQ(d.out.timeToStart, 0.0);
  EXPECT_EQ(d.plan->modeChanges, 1u);
  // The margin while learning is 1 h, on top of 1 h ready-before.
  const double startsBefore = 10 * 3600.0 - started * 60.0;
  EXPECT_GT(startsBefore, 2 * 3600.0);

  // Warm: mode 0 again, still committed and heating by the room's controller.
  d.in.indoor = 20.9;
  d.Tick(60.0);
  EXPECT_EQ(d.out.mode, 1);  // the switch time (15 min) holds the mode
  d.Tick(15 * 60.0);
  EXPECT_EQ(d.out.mode, 0);
  EXPECT_TRUE(d.plan->reached);
  EXPECT_TRUE(d.out.optimize);
  EXPECT_TRUE(d.out.willReach);
}

// A weak heater (3 C/h) and a booking 5 h ahead: the preheat must start at once.
void StartPreheat(Driver& d)
{
  d.state.rates.gh = 3.0;
  d.in.timeToNext = 5 * 3600.0;
  d.in.timeToEnd = 7 * 3600.0;
  d.First();
  ASSERT_EQ(d.out.mode, 1);
  ASSERT_TRUE(d.out.optimize);
}

TEST(OptimumStartPlan, InvalidInputsDropThePreheatAtOnce)
{
  Driver d;
  StartPreheat(d);
  d.in.valid = false;
  d.Tick(1.0);  // no switch time applies
  EXPECT_EQ(d.out.mode, 0);
  EXPECT_FALSE(d.out.optimize);
  EXPECT_FALSE(d.out.committed);
  EXPECT_FALSE(d.out.inputsMissing);  // the values were usable, the record was not
  d.in.valid = true;
  d.in.indoor = kNaN;
  d.Tick(1.0);
  EXPECT_TRUE(d.out.inputsMissing);
}

// The room warms faster than planned: a pause costs nothing, taken only when allowed.
TEST(OptimumStartPlan, PausesOnlyWhenAllowed)
{
  for (int maxPauses : {0, 1}) {
    SCOPED_TRACE(maxPauses);
    Driver d(maxPauses ? +[](OptimumStart_PlanConfig* c) { c->maxPauses = 1; } : nullptr);
    StartPreheat(d);
    d.state.Tr = 20.6;
    d.state.Tm = 20.0;
    d.in.indoor = 20.6;
    d.Tick(60.0);
    EXPECT_EQ(d.out.mode, 1);  // within the switch time
    d.Tick(15 * 60.0);
    EXPECT_EQ(d.out.pauses, maxPauses > 0 ? 1u : 0u);
    EXPECT_EQ(d.out.mode, maxPauses > 0 ? 0 : 1);
    EXPECT_EQ(d.plan->learned.pausesTaken, maxPauses > 0 ? 1u : 0u);
    if (maxPauses) {
      EXPECT_FALSE(d.out.committed);
      EXPECT_EQ(d.plan->modeChanges, 2u);
    }
  }
}

// During a booking: with a drop allowed, heating stops early and the time to stop counts
// down; with drop 0 the time to stop stays -1.
TEST(OptimumStartPlan, EarlyStopDuringABooking)
{
  for (double drop : {0.0, 1.0}) {
    SCOPED_TRACE(drop);
    Driver d(drop > 0.0 ? +[](OptimumStart_PlanConfig* c) { c->earlyStopDrop = 1.0; } : nullptr);
    d.state = Room(21.0, 20.5);
    d.in.indoor = 21.0;
    d.in.timeToNext = -3600.0;
    d.in.timeToEnd = 3 * 3600.0;
    d.First();
    bool stopped = false;
    double timeToStop = -1.0;
    for (int minute = 0; minute < 150 && !stopped; ++minute) {
      d.Tick(60.0);
      if (d.out.timeToStop > 0.0) timeToStop = d.out.timeToStop;
      stopped = d.out.earlyStop;
    }
    EXPECT_TRUE(d.out.occupied);
    EXPECT_EQ(stopped, drop > 0.0);
    if (drop > 0.0) {
      EXPECT_EQ(d.out.mode, 2);
      EXPECT_EQ(d.out.demand, 0.0);
      EXPECT_EQ(d.out.timeToStop, 0.0);
      EXPECT_GT(timeToStop, 0.0);
      // The room falling below the allowed drop ends it (after the switch time).
      d.in.indoor = 19.5;
      d.Tick(15 * 60.0);
      EXPECT_EQ(d.out.mode, 0);
      EXPECT_FALSE(d.out.earlyStop);
    } else {
      EXPECT_EQ(timeToStop, -1.0);
      EXPECT_EQ(d.out.timeToStop, -1.0);
    }
  }
}

// A following booking without a start (4294967295 s) neither blocks the early stop nor holds
// the tick: it is beyond what the planner looks ahead.
TEST(OptimumStartPlan, FollowingBookingFarAheadIsNotPlanned)
{
  Driver d([](OptimumStart_PlanConfig* c) { c->earlyStopDrop = 1.0; });
  d.state = Room(21.0, 20.5);
  d.in.indoor = 21.0;
  d.in.timeToNext = -3600.0;
  d.in.timeToEnd = 1800.0;
  d.in.timeToFollowing = 4294967295.0;
  const auto start = std::chrono::steady_clock::now();
  d.First();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(d.out.mode, 2);
  EXPECT_LT(ms, 2000.0);
  // A following booking an hour after the end that needs heat at once blocks it.
  Driver n([](OptimumStart_PlanConfig* c) { c->earlyStopDrop = 1.0; });
  n.state = Room(21.0, 20.5);
  n.in.indoor = 21.0;
  n.in.timeToNext = -3600.0;
  n.in.timeToEnd = 1800.0;
  n.in.timeToFollowing = 1800.0 + 3600.0;
  n.in.bookedSetpoint = 21.0;
  n.First();
  EXPECT_EQ(n.out.mode, 0);
}

TEST(OptimumStartPlan, ConfigIsSanitised)
{
  auto plan = NewPlan([](OptimumStart_PlanConfig* c) {
    c->readyBefore = -1.0;
    c->confidence = 2.0;
    c->minSwitchTime = kNaN;
    c->longestPreheat = 100.0;
    c->earlyStopDrop = -3.0;
    c->maxPauses = 1000;
    c->terms = 0xFF;
  });
  EXPECT_EQ(plan->config.readyBefore, 3600.0);
  EXPECT_EQ(plan->config.confidence, 0.99);
  EXPECT_EQ(plan->config.minSwitchTime, 900.0);
  EXPECT_EQ(plan->config.longestPreheat, 72.0);
  EXPECT_EQ(plan->config.earlyStopDrop, 0.0);
  EXPECT_EQ(plan->config.maxPauses, 255);
  EXPECT_EQ(plan->config.terms, 3);
  EXPECT_EQ(OptimumStart_Plan_Initialize(nullptr, nullptr), -1);
  auto defaults = std::make_unique<OptimumStart_Plan>();
  ASSERT_EQ(OptimumStart_Plan_Initialize(defaults.get(), nullptr), 0);
  EXPECT_EQ(defaults->config.longestPreheat, 48.0);
  EXPECT_EQ(defaults->replanInterval, 60.0);
  EXPECT_EQ(defaults->stopTime, -1.0);
}

TEST(OptimumStartPlan, ExtensionRoundTripAndRefusals)
{
  auto plan = NewPlan();
  for (int i = 0; i < 24; ++i) {
    plan->learned.bias[i] = 0.25f * (i - 12);
    plan->learned.weight[i] = 100.0f * i;
  }
  for (int i = 0; i < 20; ++i)
    plan->learned.ring[i] = 0.1f * i - 1.0f;
  plan->learned.ringCount = 20;
  plan->learned.ringHead = 7;
  plan->learned.pausesTaken = 0x01020304;
  OptimumStart_ExtensionHooks hooks;
  OptimumStart_Plan_Extension(plan.get(), &hooks);
  ASSERT_EQ(hooks.size(hooks.context), 288);
  std::vector<uint8_t> good(288);
  EXPECT_EQ(hooks.write(hooks.context, good.data(), 287), -1);
  ASSERT_EQ(hooks.write(hooks.context, good.data(), 288), 0);
  EXPECT_EQ(std::memcmp(good.data(), "POSP\x01\x00\x00\x00", 8), 0);
  EXPECT_EQ(good[284], 0x04);  // little-endian
  EXPECT_EQ(good[287], 0x01);
  const float bias0 = -3.0f;
  uint8_t le[4];
  Memory_Float32ToBufferLE(&bias0, le);
  EXPECT_EQ(std::memcmp(&good[8], le, 4), 0);

  auto back = NewPlan();
  ASSERT_EQ(OptimumStart_Plan_ExtRead(back.get(), good.data(), 288), 0);
  EXPECT_EQ(std::memcmp(&back->learned, &plan->learned, sizeof plan->learned), 0);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = 10.5f;
  const float negative = -1.0f;
  struct Case {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
    size_t length;
  } cases[] = {
      {"length", 0, {}, 287},
      {"magic", 3, {'Q'}, 288},
      {"version", 4, {2}, 288},
      {"byte 5", 5, {1}, 288},
      {"count", 280, {21}, 288},
      {"head", 281, {20}, 288},
      {"bias beyond 10", 8 + 4 * 3, {0, 0, 0, 0}, 288},
      {"weight negative", 104, {0, 0, 0, 0}, 288},
      {"ring NaN", 200 + 4 * 19, {0, 0, 0, 0}, 288},
  };
  Memory_Float32ToBufferLE(&big, cases[6].bytes.data());
  Memory_Float32ToBufferLE(&negative, cases[7].bytes.data());
  Memory_Float32ToBufferLE(&nan, cases[8].bytes.data());
  auto untouched = NewPlan();
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<long>(c.offset));
    EXPECT_EQ(OptimumStart_Plan_ExtRead(untouched.get(), bytes.data(), c.length), -1) << c.what;
    EXPECT_EQ(untouched->learned.ringCount, 0) << c.what;
  }
  // Finite values beyond what the planner ever writes (errors -1 .. 3, weights up to seven
  // hours) are refused: an extreme ring made the learned margin NaN, starting heat at once.
  const float most = std::numeric_limits<float>::max();
  struct Value {
    const char* what;
    size_t offset;
    float value;
    int result;
  } values[] = {
      {"ring at -1", 200, -1.0f, 0},
      {"ring at 3", 200 + 4 * 19, 3.0f, 0},
      {"weight at the cap", 104 + 4 * 23, 25200.0f, 0},
      {"ring below -1", 200, -1.5f, -1},
      {"ring beyond 3", 200 + 4 * 19, 3.5f, -1},
      {"ring largest", 200 + 4 * 5, most, -1},
      {"ring lowest", 200 + 4 * 6, -most, -1},
      {"weight beyond the cap", 104 + 4 * 23, 25201.0f, -1},
      {"weight largest", 104, most, -1},
  };
  for (const Value& v : values) {
    std::vector<uint8_t> bytes = good;
    Memory_Float32ToBufferLE(&v.value, bytes.data() + v.offset);
    auto read = NewPlan();
    EXPECT_EQ(OptimumStart_Plan_ExtRead(read.get(), bytes.data(), bytes.size()), v.result) << v.what;
    EXPECT_EQ(read->learned.ringCount, v.result == 0 ? 20 : 0) << v.what;
  }
  // The fault itself: eleven errors, ten at the lowest float and one at the largest, put the
  // 0.9 quantile exactly between them (infinity times 0).
  std::vector<uint8_t> extremes = good;
  for (int i = 0; i < 11; ++i) {
    const float value = i < 10 ? -most : most;
    Memory_Float32ToBufferLE(&value, extremes.data() + 200 + 4 * i);
  }
  extremes[280] = 11;
  extremes[281] = 11;
  auto read = NewPlan();
  EXPECT_EQ(OptimumStart_Plan_ExtRead(read.get(), extremes.data(), extremes.size()), -1);
  EXPECT_TRUE(std::isfinite(OptimumStart_Plan_Margin(read.get(), true, 7200.0)));
  OptimumStart_Plan_ResetLearned(plan.get());
  EXPECT_EQ(plan->learned.pausesTaken, 0u);
  EXPECT_EQ(plan->learned.ringCount, 0);
}

}  // namespace
