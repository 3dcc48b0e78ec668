// The thermal model: each step-flag path, outages, outliers, misfit, recovery, readiness, and
// learning the rates of the simulated room of the MCU stand-in.
#include "Libs/OptimumStart/OptimumStart_Model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "LogCapture.h"
#include "../../../sim/vorn-mcu/RoomModel.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kMinute = 60000;
constexpr uint64_t kHour = 3600000;

// A model without a file, stepped by hand: unoccupied, outdoor measured at 0 C.
struct Zone {
  std::unique_ptr<OptimumStart_Model> model = std::make_unique<OptimumStart_Model>();
  uint64_t now = 10 * kHour;
  OptimumStart_StepInput in{};

  explicit Zone(uint8_t terms = 0, double heatup = 2.0)
  {
    const OptimumStart_Installer installer{5.0, heatup, 1};
    EXPECT_EQ(OptimumStart_Model_Initialize(model.get(), &installer, terms, nullptr), 0);
    in = {now, 1767225600, 20.0, 0.0, true, 2.0, 0.0, true, 0.0, 7200.0, 10800.0};
  }
  int Step(uint64_t advance)
  {
    now += advance;
    in.now = now;
    in.wall += static_cast<int64_t>(advance / 1000);
    return OptimumStart_Model_Step(model.get(), &in);
  }
  // Steps once a minute for the given minutes, the room following the model itself.
  void Track(int minutes, double demand = 0.0)
  {
    in.demand = demand;
    for (int i = 0; i < minutes; ++i) {
      double Tr;
      OptimumStart_Model_GetState(model.get(), &Tr, nullptr);
      in.indoor = Tr;
      Step(kMinute);
    }
  }
  double Var(int i) const { return model->filter.P[i * model->filter.n + i]; }
};

struct FlagCase {
  const char* name;
  std::function<void(Zone&)> setUp;  // after the first observation
  uint64_t advance;
  uint32_t present;
  uint32_t absent;
};

TEST(OptimumStartModel, StepFlags)
{
  using F = OptimumStart_StepFlag;
  const FlagCase cases[] = {
      {"model step", [](Zone&) {}, kMinute,
       F::OptimumStart_Step_Taken | F::OptimumStart_Step_Updated | F::OptimumStart_Step_Learned,
       F::OptimumStart_Step_Occupied},
      {"accumulating", [](Zone&) {}, 1000, F::OptimumStart_Step_Accumulating, F::OptimumStart_Step_Taken},
      {"no time passed", [](Zone&) {}, 0, F::OptimumStart_Step_Accumulating, F::OptimumStart_Step_Taken},
      {"demand 150", [](Zone& z) { z.in.demand = 150.0; }, kMinute, F::OptimumStart_Step_DemandInvalid, 0},
      {"occupied", [](Zone& z) { z.in.timeToNext = -60.0; }, kMinute,
       F::OptimumStart_Step_Occupied | F::OptimumStart_Step_Updated, F::OptimumStart_Step_Learned},
      {"occupancy unknown", [](Zone& z) { z.in.timeToEnd = kNaN; }, kMinute,
       F::OptimumStart_Step_OccupancyUnknown | F::OptimumStart_Step_Occupied, F::OptimumStart_Step_Learned},
      {"room out of range", [](Zone& z) { z.in.indoor = 61.0; }, kMinute, F::OptimumStart_Step_RoomInvalid,
       F::OptimumStart_Step_Updated},
      {"room jump 7 C after a minute", [](Zone& z) { z.in.indoor = 27.0; }, kMinute, F::OptimumStart_Step_RoomInvalid,
       F::OptimumStart_Step_Updated},
      {"outdoor missing", [](Zone& z) { z.in.outdoor = kNaN; }, kMinute,
       F::OptimumStart_Step_OutdoorMissing | F::OptimumStart_Step_Updated, F::OptimumStart_Step_Learned},
      {"outdoor jumps 6 C in a minute", [](Zone& z) { z.in.outdoor = 6.0; }, kMinute,
       F::OptimumStart_Step_OutdoorMissing, F::OptimumStart_Step_Learned},
      {"outdoor from the forecast", [](Zone& z) { z.in.outdoorMeasured = false; }, kMinute,
       F::OptimumStart_Step_OutdoorNotMeasured | F::OptimumStart_Step_Updated, F::OptimumStart_Step_Learned},
      {"gap of 2 h", [](Zone&) {}, 2 * kHour, F::OptimumStart_Step_Gap | F::OptimumStart_Step_Taken,
       F::OptimumStart_Step_Updated},
      {"gap of 8 days", [](Zone&) {}, 8 * 24 * kHour, F::OptimumStart_Step_Gap, F::OptimumStart_Step_Updated},
  };
  for (const FlagCase& c : cases) {
    SCOPED_TRACE(c.name);
    Zone z;
    ASSERT_EQ(z.Step(0), OptimumStart_Step_Initialised);
    c.setUp(z);
    const int flags = z.Step(c.advance);
    ASSERT_GE(flags, 0);
    EXPECT_EQ(flags & c.present, static_cast<int>(c.present)) << std::hex << flags;
    EXPECT_EQ(flags & c.absent, 0) << std::hex << flags;
    EXPECT_EQ(static_cast<int>(z.model->lastFlags), flags);
  }
}

TEST(OptimumStartModel, WeatherNotFreshFreezesParametersOnlyWithWindOrSun)
{
  for (uint8_t terms : {0, 1, 2}) {
    Zone z(terms);
    z.Step(0);
    z.in.weatherFresh = false;
    const int flags = z.Step(kMinute);
    EXPECT_EQ((flags & OptimumStart_Step_WeatherStale) != 0, terms != 0) << int(terms);
    EXPECT_EQ((flags & OptimumStart_Step_Learned) != 0, terms == 0) << int(terms);
  }
}

TEST(OptimumStartModel, FirstObservationNeedsAValidRoomTemperature)
{
  Zone z;
  z.in.indoor = kNaN;
  EXPECT_EQ(z.Step(0), OptimumStart_Step_RoomInvalid);
  EXPECT_FALSE(z.model->hasState);
  z.in.indoor = 19.5;
  EXPECT_EQ(z.Step(kMinute), OptimumStart_Step_Initialised);
  double Tr, Tm;
  OptimumStart_Model_GetState(z.model.get(), &Tr, &Tm);
  EXPECT_EQ(Tr, 19.5);
  EXPECT_EQ(Tm, 19.5);
}

TEST(OptimumStartModel, DemandOutsideAPercentageIsClampedOrHeldAndWarnedOnce)
{
  vorn_test::LogCapture log;
  Zone z;
  z.in.demand = 40.0;
  z.Step(0);
  z.in.demand = 150.0;
  z.Step(1000);
  EXPECT_EQ(z.model->heldFraction, 1.0);
  z.in.demand = kNaN;
  EXPECT_NE(z.Step(1000) & OptimumStart_Step_DemandInvalid, 0);
  EXPECT_EQ(z.model->heldFraction, 1.0);  // NaN holds the previous
  z.in.demand = -5.0;
  z.Step(1000);
  EXPECT_EQ(z.model->heldFraction, 0.0);
  EXPECT_EQ(log.count("is not a percentage 0..100"), 1);
}

// Once-a-second ticks: one model step a minute, with the demand averaged over it.
TEST(OptimumStartModel, TicksAccumulateTheDemandBetweenModelSteps)
{
  Zone z;
  z.Step(0);
  for (int s = 1; s < 60; ++s) {
    z.in.demand = s <= 30 ? 100.0 : 0.0;
    EXPECT_EQ(z.Step(1000) & (OptimumStart_Step_Accumulating | OptimumStart_Step_Taken),
              OptimumStart_Step_Accumulating);
  }
  EXPECT_NEAR(z.model->heatIntegral, 30.0, 1e-9);
  EXPECT_NE(z.Step(1000) & OptimumStart_Step_Taken, 0);
  EXPECT_EQ(z.model->heatIntegral, 0.0);
}

TEST(OptimumStartModel, RoomJumpLimitGrowsWithTimeSinceTheLastAcceptedValue)
{
  Zone z;
  z.Step(0);
  z.in.indoor = 27.0;
  EXPECT_NE(z.Step(kMinute) & OptimumStart_Step_RoomInvalid, 0);
  EXPECT_EQ(z.model->lastRoom, 20.0);
  const int flags = z.Step(kMinute);  // 10 C allowed after two minutes
  EXPECT_EQ(flags & OptimumStart_Step_RoomInvalid, 0);
  EXPECT_EQ(z.model->lastRoom, 27.0);
}

TEST(OptimumStartModel, GapsPredictShortOutagesAndInflateLongOnes)
{
  struct Case {
    uint64_t gap;
    bool predicted;
  } cases[] = {{2 * kHour, true}, {8 * 24 * kHour, false}};
  for (const Case& c : cases) {
    Zone z;
    z.Step(0);
    z.Track(5);
    const double mass = z.model->filter.x[1];
    const double k1Variance = z.Var(2);
    z.in.outdoor = -10.0;  // within the jump limit after such a gap
    z.in.indoor = 15.0;
    ASSERT_NE(z.Step(c.gap) & OptimumStart_Step_Gap, 0);
    EXPECT_EQ(z.model->gaps, 1u);
    EXPECT_EQ(z.model->filter.x[0], 15.0);  // re-anchored
    EXPECT_EQ(z.model->lastRoom, 15.0);
    const double seconds = static_cast<double>(c.gap) / 1000.0;
    if (c.predicted)
      EXPECT_LT(z.model->filter.x[1], mass);  // the mass cooled towards the outdoor air
    else
      EXPECT_EQ(z.model->filter.x[1], mass);
    // The parameters' random walk over the gap: by the prediction, or inflated without one.
    EXPECT_NEAR(z.Var(2), k1Variance + seconds * 1e-11, 1e-12 * seconds);
    EXPECT_GT(z.Var(1), 0.0225 + std::min(seconds * 0.05 / 3600.0, 9.0) - 1e-9);
    EXPECT_FALSE(z.model->loaded);
  }
}

TEST(OptimumStartModel, FourOutliersReanchorTheRoom)
{
  Zone z;
  z.Step(0);
  z.Track(30);
  const double base = z.model->filter.x[0];
  z.in.indoor = base + 3.0;  // far beyond 4 sigma, within the jump limit
  for (int i = 1; i <= 3; ++i) {
    const int flags = z.Step(kMinute);
    EXPECT_EQ(flags & (OptimumStart_Step_Outlier | OptimumStart_Step_Reanchored), OptimumStart_Step_Outlier) << i;
    EXPECT_EQ(z.model->consecutiveOutliers, i);
  }
  const int flags = z.Step(kMinute);
  EXPECT_EQ(flags & 0x600, 0x600);
  EXPECT_EQ(z.model->filter.x[0], base + 3.0);
  EXPECT_EQ(z.model->consecutiveOutliers, 0);
  EXPECT_EQ(z.model->outliers, 4u);
  EXPECT_EQ(z.Step(kMinute) & OptimumStart_Step_Outlier, 0);
}

// Readings that swing 3 standard deviations around the model every minute: each passes the
// outlier gate, but the fit stays bad; after 48 h of it the parameter variances are raised.
TEST(OptimumStartModel, PersistentMisfitRaisesParameterVariances)
{
  vorn_test::LogCapture log;
  Zone z;
  z.in.outdoor = 20.0;  // at rest: the model itself barely moves
  z.Step(0);
  z.Track(60);
  int minute = 0, misfitAt = -1;
  double massVariance = 0.0;
  for (; minute < 72 * 60 && misfitAt < 0; ++minute) {
    const double sigma = std::sqrt(z.model->filter.lastInnovationVariance[0]);
    z.in.indoor = z.model->filter.x[0] + (minute % 2 ? 3.0 : -3.0) * sigma;
    massVariance = z.Var(1);
    const int flags = z.Step(kMinute);
    ASSERT_EQ(flags & OptimumStart_Step_Outlier, 0) << minute;
    if (flags & OptimumStart_Step_Misfit) misfitAt = minute;
  }
  ASSERT_GE(misfitAt, 48 * 60);  // the mean square first has to rise above 6
  EXPECT_LT(misfitAt, 56 * 60);
  EXPECT_EQ(z.model->relearns, 1u);
  EXPECT_GT(z.Var(1), massVariance + 0.2);     // + 0.25, then this step's update
  for (int i = 2; i < z.model->filter.n; ++i)  // never below 0.3^2 (0.1^2 for the bias)
    EXPECT_GT(z.Var(i), (i == z.model->biasIndex ? 0.01 : 0.09) * 0.9) << i;
  EXPECT_EQ(z.model->misfitDuration, 0.0);
  EXPECT_EQ(z.model->misfitMeanSquare, 1.0);
  EXPECT_TRUE(log.has("Persistent misfit for 48 h: parameter variances raised to relearn"));
}

TEST(OptimumStartModel, SecondRecoveryWithinADayIsAColdStart)
{
  vorn_test::LogCapture log;
  Zone z;
  z.Step(0);
  z.Track(25 * 60);  // two 12 h windows: a candidate, then a last good state
  ASSERT_TRUE(z.model->lastGood.valid);
  z.model->filter.x[3] = 50.0;  // ln k2 far out of its bounds
  double Tr;
  OptimumStart_Model_GetState(z.model.get(), &Tr, nullptr);
  z.in.indoor = Tr;
  EXPECT_NE(z.Step(kMinute) & OptimumStart_Step_Restored, 0);
  EXPECT_EQ(z.model->restores, 1u);
  EXPECT_TRUE(Predict_EKF_InBounds(&z.model->filter));
  EXPECT_TRUE(log.has("restored the last good state"));

  z.Track(6 * 60);
  z.model->filter.x[3] = 50.0;
  EXPECT_NE(z.Step(kMinute) & OptimumStart_Step_ColdStart, 0);
  EXPECT_EQ(z.model->coldStarts, 1u);
  EXPECT_EQ(z.model->restores, 1u);
  EXPECT_FALSE(z.model->hasState);
  EXPECT_TRUE(log.has("Filter state not usable and recovered less than a day ago: cold start"));
  // Without a good state at all, the first recovery is a cold start too.
  Zone fresh;
  fresh.Step(0);
  fresh.Track(5);
  fresh.model->filter.x[2] = 50.0;
  EXPECT_NE(fresh.Step(kMinute) & OptimumStart_Step_ColdStart, 0);
  EXPECT_TRUE(log.has("no good state to restore"));
}

TEST(OptimumStartModel, ReadyOnlyAfter72HoursAndAHeatup)
{
  Zone z;
  z.Step(0);
  z.Track(100 * 60, 20.0);
  EXPECT_GE(z.model->learnedTime, 100 * 3600.0 - 60.0);
  EXPECT_EQ(OptimumStart_Model_IsReady(z.model.get()), 0);
  z.Track(30, 95.0);  // the first minute still averages the previous demand
  EXPECT_EQ(z.model->heatups, 0u);
  z.Track(1, 95.0);
  EXPECT_EQ(z.model->heatups, 1u);
  EXPECT_EQ(OptimumStart_Model_IsReady(z.model.get()), 1);
  z.Track(60, 95.0);  // one count per run of high demand
  EXPECT_EQ(z.model->heatups, 1u);
}

TEST(OptimumStartModel, SubStepCountAndPropagate)
{
  OptimumStart_Rates r{0.72, 0.072, 0.072, 0.0108, 9.0, 0.1, 0.0, 0.0};
  EXPECT_EQ(OptimumStart_SubStepCount(&r, 0.0, 3600.0, 60.0), 60);
  EXPECT_EQ(OptimumStart_SubStepCount(&r, 0.0, 0.0, 60.0), 1);
  r.k1 = 20.0;
  EXPECT_EQ(OptimumStart_SubStepCount(&r, 0.0, 3600.0, 900.0), 41);  // by the rate: 2 * 20.15..
  EXPECT_EQ(OptimumStart_SubStepCount(&r, 0.0, -1.0, 60.0), -1);
  EXPECT_EQ(OptimumStart_SubStepCount(&r, 0.0, 7 * 86400.0, 60.0), -1);  // above 4096
  r.k1 = kNaN;
  EXPECT_EQ(OptimumStart_SubStepCount(&r, 0.0, 60.0, 60.0), -1);

  // Heun's steps of the room model against its exact resting point after a long run.
  sim::RoomModel room;
  const OptimumStart_Rates truth{0.72, 0.072, 0.072, 0.0108, 9.0, 0.0, 0.0, 0.0};
  double Tr = 0.0, Tm = 0.0;
  ASSERT_EQ(OptimumStart_Propagate(&truth, &Tr, &Tm, 50.0, 0.0, kNaN, kNaN, 2000.0 * 3600.0), -1);  // > 4096 steps
  for (int day = 0; day < 40; ++day)
    ASSERT_EQ(OptimumStart_Propagate(&truth, &Tr, &Tm, 50.0, 0.0, -3.0, 2.0, 86400.0), 0);
  EXPECT_NEAR(Tr, room.SteadyRoom(50.0), 0.05);
  EXPECT_EQ(OptimumStart_Propagate(&truth, &Tr, nullptr, 50.0, 0.0, 0.0, 0.0, 60.0), -1);
}

// The simulated room (true rates k1 0.72, k2 0.072, k3 0.072, k4 0.0108 per hour, gh 9 C/h)
// with a daily outdoor swing, a heating pattern and reading noise; the model starts from
// Brick defaults for 2 C/h and learns for 12 days.
TEST(OptimumStartModel, LearnsTheSimulatedRoom)
{
  sim::RoomModel room;
  room.room = room.mass = 15.0;
  Zone z(0, 2.0);
  uint32_t noise = 12345;
  const auto jitter = [&noise] {
    noise = noise * 1103515245u + 12345u;
    return ((noise >> 16) % 1000) / 1000.0 * 0.1 - 0.05;  // +-0.05 C
  };
  for (int minute = 0; minute < 12 * 24 * 60; ++minute) {
    const double hour = minute / 60.0;
    room.outdoor = 2.0 + 6.0 * std::sin(2.0 * M_PI * hour / 24.0);
    const int phase = static_cast<int>(hour) % 24;
    const double demand = phase >= 5 && phase < 8 ? 100.0 : (phase >= 8 && phase < 17 ? 35.0 : 0.0);
    room.Step(60.0, demand);
    z.in.indoor = room.room + jitter();
    z.in.outdoor = room.outdoor;
    z.in.demand = demand;
    ASSERT_GE(z.Step(kMinute), 0) << minute;
  }
  OptimumStart_Params p;
  OptimumStart_Model_GetParams(z.model.get(), &p);
  EXPECT_EQ(z.model->coldStarts, 0u);
  EXPECT_EQ(z.model->restores, 0u);
  EXPECT_EQ(OptimumStart_Model_IsReady(z.model.get()), 1);
  // The reading pins the gain and the air's couplings closely, the mass's loss less so.
  struct Rate {
    const char* name;
    double learned, truth, tolerance;
  } rates[] = {{"gh", p.gh, 9.0, 0.05},
               {"k1", p.k1, 0.72, 0.1},
               {"k2", p.k2, 0.072, 0.1},
               {"k3", p.k3, 0.072, 0.15},
               {"k4", p.k4, 0.0108, 0.3}};
  for (const Rate& r : rates)
    EXPECT_NEAR(r.learned, r.truth, r.tolerance * r.truth) << r.name;
  double Tm;
  OptimumStart_Model_GetState(z.model.get(), nullptr, &Tm);
  EXPECT_NEAR(Tm, room.mass, 1.5);
}

}  // namespace
