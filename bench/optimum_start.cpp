// Optimum start: one filter predict and update with 10 states beside the same filter written
// with Eigen's fixed-size matrices (both call the same transition and measurement); a model
// step that bridges a 7-day gap; the worst replan (latest start with a 72 h longest preheat).
// The last two run inside one block tick: their time is the longest tick the block causes.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstring>
#include <memory>

#include "Libs/OptimumStart/OptimumStart_Model.h"
#include "Libs/OptimumStart/OptimumStart_Plan.h"

namespace {

constexpr int kN = 10;

// A model with wind and sun terms that has seen a first reading: its filter has 10 states.
std::unique_ptr<OptimumStart_Model> ReadyModel()
{
  auto model = std::make_unique<OptimumStart_Model>();
  const OptimumStart_Installer installer{6.0, 2.0, 1};
  OptimumStart_Model_Initialize(model.get(), &installer, kOptimumStart_TermWind | kOptimumStart_TermSun, nullptr);
  OptimumStart_StepInput in{1000000, 0, 19.0, 2.0, true, 3.0, 0.2, true, 40.0, 7200.0, 10800.0};
  OptimumStart_Model_Step(model.get(), &in);
  for (int i = 1; i <= 30; ++i) {
    in.now += 60000;
    in.indoor += 0.02;
    OptimumStart_Model_Step(model.get(), &in);
  }
  return model;
}

const OptimumStart_Drive kDrive{0.4, 2.0, 3.0, 0.2};

void OursPredictUpdate(benchmark::State& state)
{
  auto model = ReadyModel();
  model->subSteps = 1;
  Predict_EKF* k = &model->filter;
  const double z = 19.7;
  for (auto _ : state) {
    Predict_EKF_Predict(k, &kDrive, 60.0);
    Predict_EKF_Update(k, &z);
    benchmark::DoNotOptimize(k->x[0]);
  }
}
BENCHMARK(OursPredictUpdate);

// The same filter with Eigen: central-difference Jacobians, P = F P F' + dt q, Joseph form.
void EigenPredictUpdate(benchmark::State& state)
{
  auto model = ReadyModel();
  model->subSteps = 1;
  const Predict_EKF& k = model->filter;
  using Vec = Eigen::Matrix<double, kN, 1>;
  using Mat = Eigen::Matrix<double, kN, kN>;
  Vec x = Eigen::Map<const Vec>(k.x);
  Mat P = Eigen::Map<const Eigen::Matrix<double, kN, kN, Eigen::RowMajor>>(k.P);
  const Vec q = Eigen::Map<const Vec>(k.q);
  const double r = k.r[0];
  const double z = 19.7;
  const auto f = [&](const Vec& in, Vec& out) { k.f(k.context, in.data(), &kDrive, 60.0, out.data()); };
  const auto h = [&](const Vec& in) {
    double out;
    k.h(k.context, in.data(), &out);
    return out;
  };
  const auto step = [](double v) { return std::fabs(v) > 1.0 ? 1e-6 * std::fabs(v) : 1e-6; };
  for (auto _ : state) {
    Vec next, up, down;
    f(x, next);
    Mat F;
    for (int i = 0; i < kN; ++i) {
      Vec a = x, b = x;
      a(i) += step(x(i));
      b(i) -= step(x(i));
      f(a, up);
      f(b, down);
      F.col(i) = (up - down) / (a(i) - b(i));
    }
    P = F * P * F.transpose();
    P.diagonal() += 60.0 * q;
    P = 0.5 * (P + P.transpose()).eval();
    x = next;
    Eigen::Matrix<double, 1, kN> H;
    for (int i = 0; i < kN; ++i) {
      Vec a = x, b = x;
      a(i) += step(x(i));
      b(i) -= step(x(i));
      H(i) = (h(a) - h(b)) / (a(i) - b(i));
    }
    const Vec PHt = P * H.transpose();
    const double S = H * PHt + r;
    const Vec K = PHt / S;
    x += K * (z - h(x));
    const Mat A = Mat::Identity() - K * H;
    P = A * P * A.transpose() + r * K * K.transpose();
    P = 0.5 * (P + P.transpose()).eval();
    benchmark::DoNotOptimize(x(0));
  }
}
BENCHMARK(EigenPredictUpdate);

// A step after 7 days without calls: a prediction over the whole gap in 900 s sub-steps.
void ModelStepBridgingSevenDays(benchmark::State& state)
{
  auto base = ReadyModel();
  auto model = std::make_unique<OptimumStart_Model>();
  OptimumStart_StepInput in{base->lastStep + 604800000, 0, 18.0, 1.0, true, 2.0, 0.1, true, 0.0, 7200.0, 10800.0};
  for (auto _ : state) {
    std::memcpy(model.get(), base.get(), sizeof *model);
    model->filter.context = model.get();
    benchmark::DoNotOptimize(OptimumStart_Model_Step(model.get(), &in));
  }
  state.counters["subSteps"] = model->subSteps;
}
BENCHMARK(ModelStepBridgingSevenDays)->Unit(benchmark::kMicrosecond);

// The longest search: a deadline 72 h ahead with a 72 h longest preheat, learned margin.
void WorstReplan(benchmark::State& state)
{
  auto plan = std::make_unique<OptimumStart_Plan>();
  OptimumStart_PlanConfig config;
  OptimumStart_Plan_DefaultConfig(&config);
  config.longestPreheat = 72.0;
  OptimumStart_Plan_Initialize(plan.get(), &config);
  plan->currentOutdoor = -5.0;
  const OptimumStart_SimState s{{0.72, 0.072, 0.072, 0.0108, 9.0, 0.0, 0.0, 0.0}, 12.0, 11.0, -5.0, 0.0, 0.0, true};
  const OptimumStart_PlanRequest request{72 * 3600.0, 73 * 3600.0, 20.8, 12.0, 72 * 3600.0, NAN};
  OptimumStart_PlanResult result{};
  for (auto _ : state)
    benchmark::DoNotOptimize(OptimumStart_Plan_LatestStart(plan.get(), &s, 0, &request, &result));
  state.counters["latestStart_h"] = result.latestStart / 3600.0;
}
BENCHMARK(WorstReplan)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
