// The extended Kalman filter: predict and update against numpy, bounds and step limits, the
// outlier gate, and the "PEKF" byte form read back by Python's struct module.
#include "Libs/OptimumStart/Predict_EKF.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Oracle.h"
#include "TestSupport.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The same nonlinear test system as oracle.py's f and h.
void TestF(void*, const double* x, const void* input, double dt, double* out)
{
  const int n = *static_cast<const int*>(input);  // the input carries n and u
  const double u = static_cast<const double*>(input)[1];
  for (int i = 0; i < n; ++i)
    out[i] = x[i];
  out[0] = x[0] + dt * (0.3 * (x[1] - x[0]) + std::sin(x[2]) + u);
  out[1] = x[1] * std::exp(-0.05 * dt) + 0.01 * x[0] * dt;
  out[2] = x[2] + 0.001 * x[0] * x[1] * dt;
  for (int i = 3; i < n; ++i)
    out[i] = x[i] + 0.002 * dt * x[i - 1];
}
void TestH1(void*, const double* x, double* z) { z[0] = x[0] + 0.5 * x[2] * x[2]; }
void TestH2(void*, const double* x, double* z)
{
  z[0] = x[0] + 0.5 * x[2] * x[2];
  z[1] = x[1] * x[2];
}

// Identity dynamics and a direct reading of state 0: updates are easy to reason about.
void Hold(void*, const double* x, const void*, double, double* out) { std::memcpy(out, x, sizeof(double) * 3); }
void ReadFirst(void*, const double* x, double* z) { z[0] = x[0]; }
void Blow(void*, const double*, const void*, double, double* out)
{
  for (int i = 0; i < 3; ++i)
    out[i] = std::numeric_limits<double>::infinity();
}

struct Input {
  int n;
  int pad;
  double u;
};

// A filter of n states, the test system, a full positive-definite covariance.
void MakeTestFilter(Predict_EKF* k, int n, int m)
{
  ASSERT_EQ(Predict_EKF_Initialize(k, n, m, TestF, m == 1 ? TestH1 : TestH2, nullptr), 0);
  for (int i = 0; i < n; ++i) {
    k->x[i] = 0.5 + 1.7 * i - (i % 3 == 0 ? 3.0 : 0.0);
    k->q[i] = 1e-3 * (i + 1);
    for (int j = 0; j < n; ++j)
      k->P[i * n + j] = (i == j ? 2.0 + i : 0.0) + 0.1 / (1 + i + j);
  }
  k->r[0] = 0.04;
  k->r[1] = 0.09;
}

Predict_EKF* NewFilter()
{
  static Predict_EKF filter;
  std::memset(&filter, 0, sizeof filter);
  return &filter;
}

void ExpectNear(double expected, double actual, const char* what, int i)
{
  EXPECT_NEAR(actual, expected, 1e-9 * std::max(1.0, std::fabs(expected))) << what << "[" << i << "]";
}

TEST(PredictEKF, InitializeRefusesBadShapes)
{
  Predict_EKF* k = NewFilter();
  struct Case {
    int n, m;
    bool f, h;
  } cases[] = {{13, 1, true, true}, {0, 1, true, true},  {4, 3, true, true},
               {4, 0, true, true},  {4, 1, true, false}, {4, 1, false, true}};
  for (const Case& c : cases)
    EXPECT_EQ(Predict_EKF_Initialize(k, c.n, c.m, c.f ? Hold : nullptr, c.h ? ReadFirst : nullptr, nullptr), -1)
        << c.n << " " << c.m;
  EXPECT_EQ(Predict_EKF_Initialize(nullptr, 3, 1, Hold, ReadFirst, nullptr), -1);
  k->frozen[2] = 1;
  k->x[0] = 5.0;
  ASSERT_EQ(Predict_EKF_Initialize(k, 12, 2, Hold, ReadFirst, k), 0);
  EXPECT_EQ(k->frozen[2], 0);
  EXPECT_EQ(k->x[0], 0.0);
  EXPECT_EQ(k->lastStepScale, 1.0);
  EXPECT_EQ(k->context, k);
}

// One predict and one update of the nonlinear system, with a frozen state, beside numpy.
TEST(PredictEKF, PredictAndUpdateAgreeWithNumpy)
{
  VORN_REQUIRE_PEER(optimumstart_test::OracleAvailable(), "/usr/bin/python3 with numpy and scipy");
  vorn_test::TempRoot root;
  for (int m : {1, 2})
    for (int n : {3, 10, 12}) {
      SCOPED_TRACE("n " + std::to_string(n) + " m " + std::to_string(m));
      Predict_EKF* k = NewFilter();
      MakeTestFilter(k, n, m);
      k->frozen[n - 1] = 1;
      const Input in{n, 0, 0.25};
      const double dt = 1.5;
      const double z[2] = {k->x[0] + 0.8, -1.3};

      json_t* args = json_object();
      json_object_set_new(args, "x", optimumstart_test::DoubleArray(k->x, n));
      json_object_set_new(args, "P", optimumstart_test::DoubleArray(k->P, n * n));
      json_object_set_new(args, "q", optimumstart_test::DoubleArray(k->q, n));
      json_object_set_new(args, "r", optimumstart_test::DoubleArray(k->r, m));
      json_t* frozen = json_array();
      for (int i = 0; i < n; ++i)
        json_array_append_new(frozen, json_integer(k->frozen[i]));
      json_object_set_new(args, "frozen", frozen);
      json_object_set_new(args, "m", json_integer(m));
      json_object_set_new(args, "u", json_real(in.u));
      json_object_set_new(args, "dt", json_real(dt));
      json_object_set_new(args, "z", optimumstart_test::DoubleArray(z, m));
      json_t* expected = optimumstart_test::RunOracle("ekf", args, root.base());
      json_decref(args);
      ASSERT_NE(expected, nullptr);

      ASSERT_EQ(Predict_EKF_Predict(k, &in, dt), 0);
      json_t* predicted = json_object_get(expected, "predicted");
      for (int i = 0; i < n; ++i)
        ExpectNear(json_real_value(json_array_get(json_object_get(predicted, "x"), i)), k->x[i], "predicted x", i);
      for (int i = 0; i < n * n; ++i)
        ExpectNear(json_real_value(json_array_get(json_object_get(predicted, "P"), i)), k->P[i], "predicted P", i);

      ASSERT_EQ(Predict_EKF_Update(k, z), 0);
      for (int i = 0; i < n; ++i)
        ExpectNear(json_real_value(json_array_get(json_object_get(expected, "x"), i)), k->x[i], "x", i);
      for (int i = 0; i < n * n; ++i)
        ExpectNear(json_real_value(json_array_get(json_object_get(expected, "P"), i)), k->P[i], "P", i);
      for (int j = 0; j < m; ++j) {
        ExpectNear(json_real_value(json_array_get(json_object_get(expected, "y"), j)), k->lastInnovation[j], "y", j);
        ExpectNear(json_real_value(json_array_get(json_object_get(expected, "S"), j)), k->lastInnovationVariance[j],
                   "S", j);
      }
      EXPECT_EQ(k->lastStepScale, 1.0);
      EXPECT_EQ(k->lastLimitedCount, 0);
      json_decref(expected);
    }
}

TEST(PredictEKF, PredictRefusesBadStepsAndKeepsTheFilterOnNonFiniteResults)
{
  Predict_EKF* k = NewFilter();
  ASSERT_EQ(Predict_EKF_Initialize(k, 3, 1, Blow, ReadFirst, nullptr), 0);
  k->x[0] = 1.0;
  k->P[0] = 2.0;
  for (double dt : {kNaN, -1.0, std::numeric_limits<double>::infinity()})
    EXPECT_EQ(Predict_EKF_Predict(k, nullptr, dt), -1) << dt;
  EXPECT_EQ(Predict_EKF_Predict(nullptr, nullptr, 1.0), -1);
  EXPECT_EQ(Predict_EKF_Predict(k, nullptr, 1.0), -2);
  EXPECT_EQ(k->x[0], 1.0);
  EXPECT_EQ(k->P[0], 2.0);
}

TEST(PredictEKF, ZeroTimeStepPropagatesWithoutNoise)
{
  Predict_EKF* k = NewFilter();
  MakeTestFilter(k, 4, 1);
  const Input in{4, 0, 0.0};
  std::vector<double> before(k->P, k->P + 16);
  ASSERT_EQ(Predict_EKF_Predict(k, &in, 0.0), 0);
  // With dt 0 the transition is the identity: P is unchanged, no q added.
  for (int i = 0; i < 16; ++i)
    EXPECT_NEAR(k->P[i], 0.5 * (before[i] + before[(i % 4) * 4 + i / 4]), 1e-12) << i;
}

// Identity dynamics, three states all read through state 0's correlation with the others.
struct Correlated {
  Predict_EKF* k = NewFilter();
  Correlated()
  {
    Predict_EKF_Initialize(k, 3, 1, Hold, ReadFirst, nullptr);
    const double P[9] = {1.0, 0.8, 0.5, 0.8, 1.0, 0.4, 0.5, 0.4, 1.0};
    std::memcpy(k->P, P, sizeof P);
    k->r[0] = 0.01;
  }
};

TEST(PredictEKF, BoundStopsAStateExactlyAndCounts)
{
  Correlated c;
  c.k->x[1] = 9.5;
  c.k->lower[1] = 0.0;
  c.k->upper[1] = 10.0;
  const double z = 2.0;  // dx[1] = 0.8/1.01 * 2 > 0.5 of room
  ASSERT_EQ(Predict_EKF_Update(c.k, &z), 0);
  EXPECT_EQ(c.k->x[1], 10.0);
  EXPECT_EQ(c.k->lastLimitedCount, 1);
  EXPECT_EQ(c.k->lastStepScale, 1.0);
  EXPECT_EQ(Predict_EKF_InBounds(c.k), 1);
  EXPECT_NEAR(c.k->x[0], 2.0 / 1.01, 1e-12);  // the other states keep their full step
}

TEST(PredictEKF, StateOutsideItsBoundsMovesFreelyInward)
{
  Correlated c;
  c.k->x[1] = 12.0;
  c.k->lower[1] = 0.0;
  c.k->upper[1] = 10.0;
  const double z = -1.0;  // dx[1] = -0.792: inward, still above the upper bound
  ASSERT_EQ(Predict_EKF_Update(c.k, &z), 0);
  EXPECT_NEAR(c.k->x[1], 12.0 - 0.8 / 1.01, 1e-12);
  EXPECT_EQ(c.k->lastLimitedCount, 0);
  // Outward it does not move at all.
  const double out = c.k->x[0] + 3.0;
  const double held = c.k->x[1];
  ASSERT_EQ(Predict_EKF_Update(c.k, &out), 0);
  EXPECT_EQ(c.k->x[1], held);
  EXPECT_EQ(c.k->lastLimitedCount, 1);
}

TEST(PredictEKF, StepLimitScalesEveryStateAlike)
{
  Correlated c;
  c.k->stepLimit[2] = 0.1;  // dx[2] = 0.5/1.01 * 1
  const double z = 1.0;
  ASSERT_EQ(Predict_EKF_Update(c.k, &z), 0);
  const double s = 0.1 / (0.5 / 1.01);
  EXPECT_NEAR(c.k->lastStepScale, s, 1e-12);
  EXPECT_NEAR(c.k->x[2], 0.1, 1e-12);
  EXPECT_NEAR(c.k->x[0], s * 1.0 / 1.01, 1e-12);
  EXPECT_NEAR(c.k->x[1], s * 0.8 / 1.01, 1e-12);
  EXPECT_EQ(c.k->lastLimitedCount, 0);
  // Default bounds (0, 0) mean none: nothing is clamped.
  EXPECT_EQ(Predict_EKF_InBounds(c.k), 1);
}

TEST(PredictEKF, FrozenStateIsNotCorrected)
{
  Correlated c;
  c.k->frozen[1] = 1;
  const double z = 1.0;
  ASSERT_EQ(Predict_EKF_Update(c.k, &z), 0);
  EXPECT_EQ(c.k->x[1], 0.0);
  EXPECT_NE(c.k->x[2], 0.0);
}

TEST(PredictEKF, UpdateRefusals)
{
  Correlated c;
  const double z = 1.0;
  const double nan = kNaN;
  EXPECT_EQ(Predict_EKF_Update(nullptr, &z), -1);
  EXPECT_EQ(Predict_EKF_Update(c.k, nullptr), -1);
  EXPECT_EQ(Predict_EKF_Update(c.k, &nan), -2);
  EXPECT_EQ(Predict_EKF_Innovate(c.k, &nan), -2);
  std::memset(c.k->P, 0, sizeof c.k->P);
  c.k->r[0] = 0.0;
  EXPECT_EQ(Predict_EKF_Update(c.k, &z), -3);  // S = 0
  EXPECT_EQ(Predict_EKF_Innovate(c.k, &z), -3);

  // m = 2 with two identical readings: S singular.
  Predict_EKF* k = NewFilter();
  ASSERT_EQ(Predict_EKF_Initialize(
                k, 3, 2, Hold, [](void*, const double* x, double* out) { out[0] = out[1] = x[0]; }, nullptr),
            0);
  k->P[0] = 1.0;
  const double z2[2] = {1.0, 1.0};
  EXPECT_EQ(Predict_EKF_Update(k, z2), -3);
}

TEST(PredictEKF, OutlierGateReadsTheLastInnovation)
{
  Correlated c;  // S = 1.01
  struct Case {
    double z;
    int outlier;
  } cases[] = {{3.0, 0}, {3.1, 1}, {-3.1, 1}, {0.0, 0}};
  for (const Case& t : cases) {
    ASSERT_EQ(Predict_EKF_Innovate(c.k, &t.z), 0);
    EXPECT_EQ(Predict_EKF_IsOutlier(c.k, 3.0), t.outlier) << t.z;
  }
  EXPECT_EQ(c.k->x[0], 0.0);  // Innovate leaves the state
  c.k->lastInnovationVariance[0] = 0.0;
  c.k->lastInnovation[0] = 100.0;
  EXPECT_EQ(Predict_EKF_IsOutlier(c.k, 3.0), 0);
  EXPECT_EQ(Predict_EKF_IsOutlier(nullptr, 3.0), 0);
}

TEST(PredictEKF, InBoundsAndResetElement)
{
  Correlated c;
  c.k->lower[0] = -1.0;
  c.k->upper[0] = 1.0;
  EXPECT_EQ(Predict_EKF_InBounds(c.k), 1);
  c.k->x[0] = 1.5;
  EXPECT_EQ(Predict_EKF_InBounds(c.k), 0);
  c.k->x[0] = 0.0;
  c.k->P[4] = -0.1;
  EXPECT_EQ(Predict_EKF_InBounds(c.k), 0);
  c.k->P[4] = 1.0;
  c.k->x[2] = kNaN;
  EXPECT_EQ(Predict_EKF_InBounds(c.k), 0);

  EXPECT_EQ(Predict_EKF_ResetElement(c.k, 3, 1.0, 1.0), -1);
  EXPECT_EQ(Predict_EKF_ResetElement(c.k, 0, kNaN, 1.0), -1);
  EXPECT_EQ(Predict_EKF_ResetElement(c.k, 0, 1.0, -1.0), -1);
  ASSERT_EQ(Predict_EKF_ResetElement(c.k, 1, 4.0, 0.25), 0);
  const double expected[9] = {1.0, 0.0, 0.5, 0.0, 0.25, 0.0, 0.5, 0.0, 1.0};
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(c.k->P[i], expected[i]) << i;
  EXPECT_EQ(c.k->x[1], 4.0);
}

TEST(PredictEKF, ByteFormSizesAndRoundTrip)
{
  Predict_EKF* k = NewFilter();
  ASSERT_EQ(Predict_EKF_Initialize(k, 8, 1, Hold, ReadFirst, nullptr), 0);
  EXPECT_EQ(Predict_EKF_SerializedSize(k), 584);
  EXPECT_EQ(Predict_EKF_SerializedSize(nullptr), -1);
  MakeTestFilter(k, 10, 1);
  EXPECT_EQ(Predict_EKF_SerializedSize(k), 888);
  std::vector<uint8_t> bytes(888);
  EXPECT_EQ(Predict_EKF_Serialize(k, bytes.data(), 887), -2);
  EXPECT_EQ(Predict_EKF_Serialize(k, nullptr, 888), -1);
  ASSERT_EQ(Predict_EKF_Serialize(k, bytes.data(), bytes.size()), 888);
  EXPECT_EQ(std::memcmp(bytes.data(), "PEKF\x01\x00\x0a\x01", 8), 0);
  // x[1] = 2.2 little-endian: the low mantissa byte first.
  const uint8_t x1[8] = {0x9a, 0x99, 0x99, 0x99, 0x99, 0x99, 0x01, 0x40};
  EXPECT_EQ(std::memcmp(bytes.data() + 16, x1, 8), 0);

  static Predict_EKF copy;
  ASSERT_EQ(Predict_EKF_Initialize(&copy, 10, 1, Hold, ReadFirst, nullptr), 0);
  ASSERT_EQ(Predict_EKF_Deserialize(&copy, bytes.data(), bytes.size()), 888);
  EXPECT_EQ(std::memcmp(copy.x, k->x, sizeof(double) * 10), 0);
  EXPECT_EQ(std::memcmp(copy.P, k->P, sizeof(double) * 100), 0);
}

TEST(PredictEKF, ByteFormReadByPythonStruct)
{
  VORN_REQUIRE_PEER(optimumstart_test::OracleAvailable(), "/usr/bin/python3 with numpy and scipy");
  vorn_test::TempRoot root;
  Predict_EKF* k = NewFilter();
  MakeTestFilter(k, 9, 2);
  std::vector<uint8_t> bytes(Predict_EKF_SerializedSize(k));
  ASSERT_GT(Predict_EKF_Serialize(k, bytes.data(), bytes.size()), 0);
  std::string hex;
  for (uint8_t b : bytes) {
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  json_t* args = json_pack("{s:s}", "hex", hex.c_str());
  json_t* decoded = optimumstart_test::RunOracle("pekf", args, root.base());
  json_decref(args);
  ASSERT_NE(decoded, nullptr);
  EXPECT_STREQ(json_string_value(json_object_get(decoded, "magic")), "PEKF");
  EXPECT_EQ(json_integer_value(json_object_get(decoded, "version")), 1);
  EXPECT_EQ(json_integer_value(json_object_get(decoded, "n")), 9);
  EXPECT_EQ(json_integer_value(json_object_get(decoded, "m")), 2);
  EXPECT_EQ(json_integer_value(json_object_get(decoded, "size")), 8 + 72 + 648);
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(json_real_value(json_array_get(json_object_get(decoded, "x"), i)), k->x[i]) << i;
  for (int i = 0; i < 81; ++i)
    EXPECT_EQ(json_real_value(json_array_get(json_object_get(decoded, "P"), i)), k->P[i]) << i;
  json_decref(decoded);
}

TEST(PredictEKF, DeserializeRefusals)
{
  Predict_EKF* k = NewFilter();
  MakeTestFilter(k, 3, 1);
  std::vector<uint8_t> good(Predict_EKF_SerializedSize(k));
  ASSERT_EQ(Predict_EKF_Serialize(k, good.data(), good.size()), 104);
  const double keptX = k->x[0];

  struct Case {
    const char* what;
    size_t offset;  // byte changed, or SIZE_MAX for none
    uint8_t value;
    size_t length;
    int expected;
  } cases[] = {
      {"seven bytes", SIZE_MAX, 0, 7, -2},
      {"magic", 3, 'X', 104, -2},
      {"short", SIZE_MAX, 0, 103, -2},
      {"version", 4, 2, 104, -3},
      {"version pad", 5, 1, 104, -3},
      {"n", 6, 4, 104, -4},
      {"m", 7, 2, 104, -4},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    if (c.offset != SIZE_MAX) bytes[c.offset] = c.value;
    EXPECT_EQ(Predict_EKF_Deserialize(k, bytes.data(), c.length), c.expected) << c.what;
  }
  // A NaN in P: refused, the old state kept.
  std::vector<uint8_t> bytes = good;
  const double nan = kNaN;
  uint8_t* cell = bytes.data() + 8 + 24 + 8 * 4;
  for (int i = 0; i < 8; ++i)
    cell[i] = static_cast<uint8_t>(std::bit_cast<uint64_t>(nan) >> (8 * i));
  bytes[8] ^= 0x55;  // x[0] changed too: it must not be taken
  EXPECT_EQ(Predict_EKF_Deserialize(k, bytes.data(), bytes.size()), -5);
  EXPECT_EQ(k->x[0], keptX);
  EXPECT_EQ(Predict_EKF_Deserialize(nullptr, good.data(), good.size()), -1);
  EXPECT_EQ(Predict_EKF_Deserialize(k, nullptr, good.size()), -1);
}

}  // namespace
