// Building defaults (the rates an installer's two numbers give, checked against scipy's
// matrix exponential), the sun's elevation and the cloud-corrected sun proxy.
#include "Libs/OptimumStart/OptimumStart_Defaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Oracle.h"
#include "TestSupport.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(OptimumStartDefaults, RatesFromHeatupRateAndBuilding)
{
  struct Case {
    double heatup;
    int32_t type;
    int result;
    double T10;  // hours
    double p1, p2, p3, p4;
  } cases[] = {
      {0.4, 0, 0, 25.0, 6.88, 0.0894, 0.122, 0.168},    // tau = p1
      {0.1, 1, 0, 100.0, 10.0, 0.0435, 0.152, 0.298},   // tau = T10 / 4 = 25 h
      {100.0, 2, 0, 0.25, 19.2, 0.46, 0.495, 1.65},     // T10 clamped up to 0.25 h
      {0.01, 3, 0, 240.0, 19.2, 0.46, 0.495, 1.65},     // T10 clamped down to 240 h
      {kNaN, 0, -1, 10.0, 6.88, 0.0894, 0.122, 0.168},  // 1.0 C/h stands in
      {-2.0, 1, -1, 10.0, 10.0, 0.0435, 0.152, 0.298},
      {2.0, 4, -1, 5.0, 6.88, 0.0894, 0.122, 0.168},  // unknown type: Stone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.heatup << " type " << c.type);
    const OptimumStart_Installer installer{5.0, c.heatup, c.type};
    OptimumStart_Rates r{};
    EXPECT_EQ(OptimumStart_Defaults_Rates(&installer, &r), c.result);
    const double tau = std::max(0.25 * c.T10, c.p1);
    EXPECT_DOUBLE_EQ(r.k2, c.p2 / tau);
    EXPECT_DOUBLE_EQ(r.k1, 1.0 / tau - c.p2 / tau);
    EXPECT_DOUBLE_EQ(r.k3, (1.0 - c.p2) / c.p1 * c.p3);
    EXPECT_DOUBLE_EQ(r.k4, c.p4 * r.k3);
    // The gain makes the default model rise 10 C in T10 hours.
    EXPECT_NEAR(r.gh * OptimumStart_Defaults_StepResponse(&r, c.T10), 10.0, 1e-9);
    EXPECT_EQ(r.kb, 0.0);
  }
  OptimumStart_Rates r{};
  EXPECT_EQ(OptimumStart_Defaults_Rates(nullptr, &r), -1);
  EXPECT_EQ(OptimumStart_Defaults_Building(4), nullptr);
  EXPECT_STREQ(OptimumStart_Defaults_Building(3)->name, "Modern");
}

TEST(OptimumStartDefaults, WoodAndModernGiveTheSameRates)
{
  for (double heatup : {0.4, 1.5, 6.0}) {
    OptimumStart_Rates wood{}, modern{};
    const OptimumStart_Installer a{0.0, heatup, 2}, b{0.0, heatup, 3};
    ASSERT_EQ(OptimumStart_Defaults_Rates(&a, &wood), 0);
    ASSERT_EQ(OptimumStart_Defaults_Rates(&b, &modern), 0);
    EXPECT_EQ(std::memcmp(&wood, &modern, sizeof wood), 0) << heatup;
  }
}

// The RK4 step response beside the exact solution of the same linear system.
TEST(OptimumStartDefaults, StepResponseAgreesWithMatrixExponential)
{
  VORN_REQUIRE_PEER(optimumstart_test::OracleAvailable(), "/usr/bin/python3 with numpy and scipy");
  vorn_test::TempRoot root;
  for (double heatup : {0.4, 3.0, 100.0}) {
    const OptimumStart_Installer installer{0.0, heatup, 1};
    OptimumStart_Rates r{};
    ASSERT_EQ(OptimumStart_Defaults_Rates(&installer, &r), 0);
    const double T10 = std::clamp(10.0 / heatup, 0.25, 240.0);
    json_t* args =
        json_pack("{s:[f,f,f,f,f,f,f,f],s:f,s:f,s:f,s:f,s:f,s:f,s:f}", "rates", r.k1, r.k2, r.k3, r.k4, 1.0, 0.0, 0.0,
                  0.0, "u", 1.0, "To", 0.0, "v", 0.0, "S", 0.0, "dt", T10 * 3600.0, "Tr", 0.0, "Tm", 0.0);
    json_t* exact = optimumstart_test::RunOracle("step", args, root.base());
    json_decref(args);
    ASSERT_NE(exact, nullptr);
    const double expected = json_real_value(json_object_get(exact, "Tr"));
    EXPECT_NEAR(OptimumStart_Defaults_StepResponse(&r, T10), expected, 1e-9 * expected) << heatup;
    json_decref(exact);
  }
}

TEST(OptimumStartDefaults, RateFromReference)
{
  EXPECT_DOUBLE_EQ(OptimumStart_Defaults_RateFromReference(2.0, 3.0), 1.5);
  for (double bad : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    EXPECT_TRUE(std::isnan(OptimumStart_Defaults_RateFromReference(bad, 1.0))) << bad;
    EXPECT_TRUE(std::isnan(OptimumStart_Defaults_RateFromReference(1.0, bad))) << bad;
  }
}

TEST(OptimumStartWeatherInputs, SunElevationAndProxy)
{
  constexpr double kMorning = 1718964000.0;  // 2024-06-21 10:00 UTC
  constexpr double kNight = 1719010800.0;    // 2024-06-21 23:00 UTC
  EXPECT_NEAR(OptimumStart_SunElevation(59.3, 18.1, kMorning), 53.1, 0.05);
  const double night = OptimumStart_SunElevation(59.3, 18.1, kNight);
  EXPECT_NEAR(night, -7.2, 0.05);
  EXPECT_EQ(OptimumStart_SolarProxy(0.0, night), 0.0);
  EXPECT_TRUE(std::isnan(OptimumStart_SunElevation(kNaN, 18.1, kMorning)));
  EXPECT_TRUE(std::isnan(OptimumStart_SunElevation(59.3, kNaN, kMorning)));

  struct Case {
    double cloud, elevation, proxy;
  } cases[] = {
      {0.0, 30.0, 0.5},  {1.0, 30.0, 0.125}, {kNaN, 30.0, 0.5}, {2.0, 30.0, 0.125},
      {-1.0, 90.0, 1.0}, {0.0, 0.0, 0.0},    {0.0, kNaN, 0.0},  {0.5, 30.0, 0.5 * (1 - 0.75 * std::pow(0.5, 3.4))}};
  for (const Case& c : cases)
    EXPECT_NEAR(OptimumStart_SolarProxy(c.cloud, c.elevation), c.proxy, 1e-12) << c.cloud << " " << c.elevation;
}

}  // namespace
