#include "Libs/OptimumStart/OptimumStart_Model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Memory.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

namespace {

constexpr const char* kTag = "OptimumStart";

constexpr double kRoomVariance = 0.0225;  // (0.15 C)^2, also the measurement noise
constexpr double kStepSeconds = 60.0;
constexpr double kGapSeconds = 3600.0;
constexpr double kLongGapSeconds = 604800.0;
constexpr uint64_t kOccupancyTailMS = 1800000;
constexpr double kJumpPerMinute = 5.0;
constexpr double kOutlierGate = 4.0;
constexpr int kOutliersToReanchor = 4;
constexpr double kMisfitTau = 21600.0;
constexpr double kMisfitHold = 172800.0;
constexpr double kWindowSeconds = 43200.0;
constexpr uint64_t kRecoveryHoldMS = 86400000;
constexpr uint64_t kSaveIntervalMS = 3600000;
constexpr double kReadySeconds = 259200.0;
constexpr double kHeatupSeconds = 1800.0;
constexpr int kMaxSubSteps = 4096;

// Per state: bounds, step limit, initial variance, process noise (ln rates as natural logs).
struct StateRow {
  double lower, upper, stepLimit, variance, q;
};
const StateRow kRoom{-60.0, 80.0, 0.0, kRoomVariance, 1e-6};
const StateRow kMass{-60.0, 80.0, 0.0, 9.0, 1e-9};
const StateRow kLogRates[5] = {
    {std::log(0.01), std::log(20.0), 0.05, 0.0, 1e-11},   // k1
    {std::log(0.001), std::log(5.0), 0.05, 0.0, 1e-11},   // k2
    {std::log(1e-5), 0.0, 0.05, 0.0, 1e-11},              // k3
    {std::log(1e-6), 0.0, 0.05, 0.0, 1e-11},              // k4
    {std::log(0.05), std::log(60.0), 0.05, 1.21, 1e-11},  // gh
};
const StateRow kWind{-0.02, 0.5, 0.005, 0.0025, 1e-14};
const StateRow kSun{-1.0, 30.0, 0.1, 1.0, 1e-11};
const StateRow kBias{-3.0, 3.0, 0.02, 0.09, 1e-11};

double& Cell(OptimumStart_Model* m, int i, int j) { return m->filter.P[i * m->filter.n + j]; }

void SetRow(Predict_EKF* k, int i, const StateRow& row, double value, double variance)
{
  k->lower[i] = row.lower;
  k->upper[i] = row.upper;
  k->stepLimit[i] = row.stepLimit;
  k->q[i] = row.q;
  k->x[i] = std::clamp(value, row.lower, row.upper);
  k->P[i * k->n + i] = variance;
}

double EffectiveLoss(const OptimumStart_Rates* r, double wind) { return r->k2 * std::max(1.0 + r->kw * wind, 0.1); }

void Slopes(const OptimumStart_Rates* r, double k2e, const OptimumStart_Drive* d, double Tr, double Tm, double* dTr,
            double* dTm)
{
  *dTr = r->k1 * (Tm - Tr) + k2e * (d->outdoor - Tr) + r->gh * d->u + r->ks * d->sun + r->kb;
  *dTm = r->k3 * (Tr - Tm) + r->k4 * (d->outdoor - Tm);
}

void Transition(void* context, const double* x, const void* input, double dt, double* out)
{
  auto* model = static_cast<OptimumStart_Model*>(context);
  const int n = model->filter.n;
  std::memcpy(out, x, sizeof(double) * n);
  OptimumStart_Rates rates;
  OptimumStart_Model_RatesFromX(model, x, &rates);
  OptimumStart_Integrate(&rates, &out[0], &out[1], static_cast<const OptimumStart_Drive*>(input), dt, model->subSteps);
}

void Measure(void*, const double* x, double* z) { z[0] = x[0]; }

void TakeSnapshot(OptimumStart_Model* m, OptimumStart_Snapshot* s, uint64_t now)
{
  const int n = m->filter.n;
  s->valid = true;
  s->time = now;
  std::memcpy(s->x, m->filter.x, sizeof(double) * n);
  std::memcpy(s->P, m->filter.P, sizeof(double) * n * n);
}

void ClearWindow(OptimumStart_Model* m)
{
  m->windowTime = 0.0;
  m->windowSteps = 0;
  m->windowOutlierSteps = 0;
  m->windowEvent = false;
}

void ResetMisfit(OptimumStart_Model* m)
{
  m->misfitMean = 0.0;
  m->misfitMeanSquare = 1.0;
  m->misfitDuration = 0.0;
}

// Restores the last good state, or cold-starts when there is none or a recovery came less
// than a day ago. Returns the flag of what was done.
uint32_t Recover(OptimumStart_Model* m, uint64_t now, const char* reason)
{
  const bool recent = m->lastRecovery != 0 && now - m->lastRecovery < kRecoveryHoldMS;
  uint32_t result;
  if (!m->lastGood.valid || recent) {
    OptimumStart_Model_ColdStart(m);
    ++m->coldStarts;
    VLOG(VLOG_LEVEL_ERR, kTag, "Filter %s and %s: cold start from installer parameters", reason,
         recent ? "recovered less than a day ago" : "no good state to restore");
    result = OptimumStart_Step_ColdStart;
  } else {
    const int n = m->filter.n;
    std::memcpy(m->filter.x, m->lastGood.x, sizeof(double) * n);
    std::memcpy(m->filter.P, m->lastGood.P, sizeof(double) * n * n);
    const double age = static_cast<double>(now - m->lastGood.time) / 1000.0;
    OptimumStart_Model_InflateForTime(m, age, true);
    if (std::isfinite(m->lastRoom)) Predict_EKF_ResetElement(&m->filter, 0, m->lastRoom, kRoomVariance);
    ResetMisfit(m);
    m->lastGood.valid = false;
    m->candidate.valid = false;
    ClearWindow(m);
    m->consecutiveRejections = 0;
    m->consecutiveOutliers = 0;
    m->highDemandTime = 0.0;
    m->highDemandCounted = false;
    TakeSnapshot(m, &m->lastGood, now);
    ++m->restores;
    m->dirty = true;
    VLOG(VLOG_LEVEL_WRN, kTag, "Filter %s: restored the last good state (%.1f h old)", reason, age / 3600.0);
    result = OptimumStart_Step_Restored;
  }
  m->lastRecovery = now ? now : 1;
  return result;
}

// A failed prediction or update: the third in a row recovers.
int Rejected(OptimumStart_Model* m, uint64_t now, int code, const char* name)
{
  m->windowEvent = true;
  if (++m->consecutiveRejections >= 3) return static_cast<int>(Recover(m, now, "rejected steps"));
  VLOG(VLOG_LEVEL_WRN, kTag, "%s rejected (%i)", name, code);
  return code;
}

// The 12 h window behind the rolling last good state.
void Window(OptimumStart_Model* m, uint64_t now, double dt, bool outlier, bool event)
{
  m->windowTime += dt;
  ++m->windowSteps;
  if (outlier) ++m->windowOutlierSteps;
  m->windowEvent = m->windowEvent || event;
  if (m->windowTime < kWindowSeconds) return;
  if (!Predict_EKF_InBounds(&m->filter)) {
    m->candidate.valid = false;
  } else if (m->windowEvent) {
    TakeSnapshot(m, &m->candidate, now);
  } else {
    if (m->candidate.valid && m->windowOutlierSteps <= 0.1 * m->windowSteps) m->lastGood = m->candidate;
    TakeSnapshot(m, &m->candidate, now);
  }
  ClearWindow(m);
}

void MisfitMonitor(OptimumStart_Model* m, double dt, uint32_t* flags)
{
  const double S = m->filter.lastInnovationVariance[0];
  const double nu = std::clamp(m->filter.lastInnovation[0] / std::sqrt(S), -5.0, 5.0);
  const double alpha = 1.0 - std::exp(-dt / kMisfitTau);
  m->misfitMean += (nu - m->misfitMean) * alpha;
  m->misfitMeanSquare += (nu * nu - m->misfitMeanSquare) * alpha;
  if (m->misfitMeanSquare > 6.0 || std::fabs(m->misfitMean) > 0.8)
    m->misfitDuration += dt;
  else
    m->misfitDuration = 0.0;
  if (m->misfitDuration < kMisfitHold) return;
  const int n = m->filter.n;
  for (int i = 2; i < n; ++i) {
    const double floor = i == m->windIndex ? 0.02 : (i == m->biasIndex ? 0.1 : 0.3);
    Cell(m, i, i) = std::max(Cell(m, i, i), floor * floor);
  }
  Cell(m, 1, 1) += 0.25;
  ++m->relearns;
  ResetMisfit(m);
  VLOG(VLOG_LEVEL_WRN, kTag, "Persistent misfit for %.0f h: parameter variances raised to relearn",
       kMisfitHold / 3600.0);
  *flags |= OptimumStart_Step_Misfit;
}

int Finish(OptimumStart_Model* m, uint64_t now, uint32_t flags)
{
  OptimumStart_Model_SaveIfDue(m, now);
  m->lastFlags = flags;
  return static_cast<int>(flags);
}

bool JumpTooLarge(double value, double previous, uint64_t previousTime, uint64_t now)
{
  if (!std::isfinite(previous)) return false;
  const double minutes = static_cast<double>(now - previousTime) / 60000.0;
  return std::fabs(value - previous) > kJumpPerMinute * minutes;
}

}  // namespace

int OptimumStart_Model_TempValid(double t) { return std::isfinite(t) && t >= -40.0 && t <= 60.0 ? 1 : 0; }

double OptimumStart_Model_Clamp01(double v) { return std::isnan(v) || v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

void OptimumStart_Model_RatesFromX(const OptimumStart_Model* model, const double* x, OptimumStart_Rates* r)
{
  r->k1 = std::exp(x[2]);
  r->k2 = std::exp(x[3]);
  r->k3 = std::exp(x[4]);
  r->k4 = std::exp(x[5]);
  r->gh = std::exp(x[6]);
  r->kw = model->windIndex >= 0 ? x[model->windIndex] : 0.0;
  r->ks = model->sunIndex >= 0 ? x[model->sunIndex] : 0.0;
  r->kb = x[model->biasIndex];
}

void OptimumStart_Integrate(const OptimumStart_Rates* rates, double* Tr, double* Tm, const OptimumStart_Drive* d,
                            double dt, int N)
{
  if (N < 1) N = 1;
  const double h = dt / N / 3600.0;
  const double k2e = EffectiveLoss(rates, d->wind);
  double r = *Tr;
  double m = *Tm;
  for (int i = 0; i < N; ++i) {
    double a0, b0, a1, b1;
    Slopes(rates, k2e, d, r, m, &a0, &b0);
    Slopes(rates, k2e, d, r + h * a0, m + h * b0, &a1, &b1);
    r += 0.5 * h * (a0 + a1);
    m += 0.5 * h * (b0 + b1);
  }
  *Tr = r;
  *Tm = m;
}

int OptimumStart_SubStepCount(const OptimumStart_Rates* rates, double wind, double dt, double largestSubStep)
{
  const double total = rates->k1 + EffectiveLoss(rates, wind) + rates->k3 + rates->k4;
  if (!std::isfinite(total) || !std::isfinite(dt) || dt < 0.0) return -1;
  const double bySize = std::ceil(dt / largestSubStep);
  const double byRate = std::ceil(2.0 * dt / 3600.0 * total);
  const double N = std::max({bySize, byRate, 1.0});
  if (!(N <= kMaxSubSteps)) return -1;
  return static_cast<int>(N);
}

int OptimumStart_Model_Predict(OptimumStart_Model* model, const OptimumStart_Drive* drive, double dt,
                               double largestSubStep)
{
  OptimumStart_Rates rates;
  OptimumStart_Model_RatesFromX(model, model->filter.x, &rates);
  const int N = OptimumStart_SubStepCount(&rates, drive->wind, dt, largestSubStep);
  if (N < 0) return -4;
  model->subSteps = N;
  return Predict_EKF_Predict(&model->filter, drive, dt);
}

int OptimumStart_Propagate(const OptimumStart_Rates* rates, double* Tr, double* Tm, double demandPercent,
                           double outdoor, double wind, double sun, double dt)
{
  if (!rates || !Tr || !Tm || !std::isfinite(*Tr) || !std::isfinite(*Tm) || !std::isfinite(outdoor) ||
      !std::isfinite(dt) || !std::isfinite(demandPercent))
    return -1;
  const OptimumStart_Drive d{OptimumStart_Model_Clamp01(demandPercent / 100.0), outdoor,
                             std::isfinite(wind) && wind >= 0.0 ? wind : 0.0, OptimumStart_Model_Clamp01(sun)};
  const int N = OptimumStart_SubStepCount(rates, d.wind, dt, kStepSeconds);
  if (N < 0) return -1;
  OptimumStart_Integrate(rates, Tr, Tm, &d, dt, N);
  return 0;
}

void OptimumStart_Model_InflateForTime(OptimumStart_Model* m, double t, bool parameters)
{
  if (t > 0.0) Cell(m, 1, 1) += std::min(t * 0.05 / 3600.0, 9.0);
  if (parameters)
    for (int i = 2; i < m->filter.n; ++i)
      Cell(m, i, i) += t * m->filter.q[i];
}

void OptimumStart_Model_ColdStart(OptimumStart_Model* m)
{
  const int optional = (m->terms & kOptimumStart_TermWind ? 1 : 0) + (m->terms & kOptimumStart_TermSun ? 1 : 0);
  m->windIndex = m->terms & kOptimumStart_TermWind ? 7 : -1;
  m->sunIndex = m->terms & kOptimumStart_TermSun ? (m->windIndex >= 0 ? 8 : 7) : -1;
  m->biasIndex = 7 + optional;
  Predict_EKF* k = &m->filter;
  Predict_EKF_Initialize(k, m->biasIndex + 1, 1, Transition, Measure, m);
  k->r[0] = kRoomVariance;

  OptimumStart_Rates d;
  if (OptimumStart_Defaults_Rates(&m->installer, &d) != 0)
    VLOG(VLOG_LEVEL_WRN, kTag, "Installer parameters not usable, starting from Stone / %.1f C/h", 1.0);
  const OptimumStart_Building* building = OptimumStart_Defaults_Building(m->installer.buildingType);
  const double sigma = building && std::isfinite(building->p7) && building->p7 > 0.0 ? building->p7 : 1.1;
  const double logRates[5] = {d.k1, d.k2, d.k3, d.k4, d.gh};

  SetRow(k, 0, kRoom, 10.0, kRoom.variance);
  SetRow(k, 1, kMass, 10.0, kMass.variance);
  for (int i = 0; i < 5; ++i)
    SetRow(k, 2 + i, kLogRates[i], std::log(logRates[i]), i == 4 ? kLogRates[i].variance : sigma * sigma);
  if (m->windIndex >= 0) SetRow(k, m->windIndex, kWind, d.kw, kWind.variance);
  if (m->sunIndex >= 0) SetRow(k, m->sunIndex, kSun, d.ks, kSun.variance);
  SetRow(k, m->biasIndex, kBias, 0.0, kBias.variance);

  m->hasState = false;
  m->lastRoom = NAN;
  m->prevOutdoor = NAN;
  m->prevWind = 0.0;
  m->prevSun = 0.0;
  m->heatIntegral = 0.0;
  m->heldFraction = 0.0;
  m->subSteps = 1;
  m->lastGood.valid = false;
  m->candidate.valid = false;
  ClearWindow(m);
  ResetMisfit(m);
  m->consecutiveOutliers = 0;
  m->consecutiveRejections = 0;
  m->highDemandTime = 0.0;
  m->highDemandCounted = false;
  m->learnedTime = 0.0;
  m->updates = m->outliers = m->heatups = m->gaps = 0;
  m->limitedUpdates = m->boundHits = m->relearns = 0;
  m->dirty = false;
  m->loaded = false;
  m->fileWall = 0;
}

namespace {

// What one call reads from its input: occupancy, the heat fraction and which measurements
// count.
struct StepReading {
  bool occupied;
  double u;  // heat fraction 0..1
  bool indoorValid, outdoorValid;
  double windNow, sunNow;  // NaN when not usable
};

// One model step's interval: its mean drive and the values that end it.
struct StepInterval {
  OptimumStart_Drive drive;
  bool outdoorKnown;  // both outdoor ends
  double windEnd, sunEnd;
};

// The call's result without a save.
int Report(OptimumStart_Model* m, uint32_t flags)
{
  m->lastFlags = flags;
  return static_cast<int>(flags);
}

StepReading ReadStep(OptimumStart_Model* m, const OptimumStart_StepInput* in, uint32_t* flags)
{
  StepReading r{};
  const bool unknown = std::isnan(in->timeToNext) || std::isnan(in->timeToEnd);
  if (unknown) {
    *flags |= OptimumStart_Step_OccupancyUnknown;
    r.occupied = true;
  } else {
    r.occupied = in->timeToNext <= 0.0 && in->timeToEnd > 0.0;
  }

  if (std::isfinite(in->demand) && in->demand >= 0.0 && in->demand <= 100.0) {
    r.u = in->demand / 100.0;
  } else {
    *flags |= OptimumStart_Step_DemandInvalid;
    if (!m->demandWarned) {
      m->demandWarned = true;
      VLOG(VLOG_LEVEL_WRN, kTag, "Heat demand %.3f is not a percentage 0..100 (clamped, NaN holds the previous)",
           in->demand);
    }
    r.u = std::isnan(in->demand) ? m->heldFraction : OptimumStart_Model_Clamp01(in->demand / 100.0);
  }

  r.indoorValid = OptimumStart_Model_TempValid(in->indoor);
  r.outdoorValid = OptimumStart_Model_TempValid(in->outdoor) &&
                   !(m->hasState && JumpTooLarge(in->outdoor, m->prevOutdoor, m->prevOutdoorTime, in->now));
  if (r.outdoorValid && !in->outdoorMeasured) *flags |= OptimumStart_Step_OutdoorNotMeasured;
  if ((m->windIndex >= 0 || m->sunIndex >= 0) && !in->weatherFresh) *flags |= OptimumStart_Step_WeatherStale;
  r.windNow = std::isfinite(in->wind) && in->wind >= 0.0 ? in->wind : NAN;
  r.sunNow = std::isfinite(in->sun) ? OptimumStart_Model_Clamp01(in->sun) : NAN;
  return r;
}

// The first valid room temperature starts the state (a loaded model's uncertainty grows
// with the time since its file).
int StartState(OptimumStart_Model* m, const OptimumStart_StepInput* in, const StepReading& r, uint32_t flags)
{
  if (!r.indoorValid) return Report(m, flags | OptimumStart_Step_RoomInvalid);
  const uint64_t now = in->now;
  Predict_EKF_ResetElement(&m->filter, 0, in->indoor, kRoomVariance);
  if (!m->loaded) {
    m->filter.x[1] = in->indoor;
  } else {
    const bool known = in->wall != 0 && m->fileWall != 0 && in->wall >= m->fileWall;
    OptimumStart_Model_InflateForTime(m, known ? static_cast<double>(in->wall - m->fileWall) : 86400.0, false);
  }
  m->hasState = true;
  m->lastStep = m->lastCall = m->lastRoomTime = m->prevOutdoorTime = now;
  m->lastRoom = in->indoor;
  m->heatIntegral = 0.0;
  m->heldFraction = r.u;
  m->prevOutdoor = r.outdoorValid ? in->outdoor : NAN;
  m->prevWind = std::isfinite(r.windNow) ? r.windNow : 0.0;
  m->prevSun = OptimumStart_Model_Clamp01(in->sun);
  m->occupiedLatch = r.occupied;
  if (r.occupied) m->occupiedUntil = now + kOccupancyTailMS;
  if (m->loaded && Predict_EKF_InBounds(&m->filter)) TakeSnapshot(m, &m->lastGood, now);
  return Report(m, flags | OptimumStart_Step_Initialised);
}

// Adds the heat since the last call; true and the step's length when a step is due.
bool StepDue(OptimumStart_Model* m, uint64_t now, const StepReading& r, double* dt)
{
  if (now <= m->lastCall) {
    m->heldFraction = r.u;
    return false;
  }
  m->heatIntegral += static_cast<double>(now - m->lastCall) / 1000.0 * m->heldFraction;
  m->lastCall = now;
  m->heldFraction = r.u;
  if (r.occupied) m->occupiedUntil = now + kOccupancyTailMS;
  m->occupiedLatch = m->occupiedLatch || r.occupied;
  *dt = static_cast<double>(now - m->lastStep) / 1000.0;
  return *dt >= kStepSeconds;
}

// The interval's drive from its two ends; either outdoor end stands in for a missing other.
StepInterval MakeInterval(const OptimumStart_Model* m, const OptimumStart_StepInput* in, const StepReading& r,
                          double dt, uint32_t* flags)
{
  double outdoorStart = m->prevOutdoor;
  double outdoorEnd = r.outdoorValid ? in->outdoor : NAN;
  if (!r.outdoorValid) *flags |= OptimumStart_Step_OutdoorMissing;
  if (std::isnan(outdoorStart)) outdoorStart = outdoorEnd;
  if (std::isnan(outdoorEnd)) outdoorEnd = outdoorStart;
  const double windEnd = std::isfinite(r.windNow) ? r.windNow : m->prevWind;
  const double sunEnd = std::isfinite(r.sunNow) ? r.sunNow : m->prevSun;
  return {{OptimumStart_Model_Clamp01(m->heatIntegral / dt), 0.5 * (outdoorStart + outdoorEnd),
           0.5 * (m->prevWind + windEnd), 0.5 * (m->prevSun + sunEnd)},
          std::isfinite(outdoorStart) && std::isfinite(outdoorEnd),
          windEnd,
          sunEnd};
}

// The interval's end becomes the next one's start.
void CloseInterval(OptimumStart_Model* m, const OptimumStart_StepInput* in, const StepReading& r,
                   const StepInterval& interval)
{
  m->lastStep = in->now;
  m->heatIntegral = 0.0;
  if (r.outdoorValid) {
    m->prevOutdoor = in->outdoor;
    m->prevOutdoorTime = in->now;
  }
  m->prevWind = interval.windEnd;
  m->prevSun = interval.sunEnd;
}

// A gap of more than an hour: predicted over when its outdoor ends are known and it is at
// most a week, the uncertainty grown, the room re-anchored.
int BridgeGap(OptimumStart_Model* m, const OptimumStart_StepInput* in, const StepReading& r,
              const StepInterval& interval, double dt, uint32_t flags)
{
  const uint64_t now = in->now;
  bool predicted = false;
  if (dt <= kLongGapSeconds && interval.outdoorKnown)
    predicted = OptimumStart_Model_Predict(m, &interval.drive, dt, 900.0) == 0;
  OptimumStart_Model_InflateForTime(m, dt, !predicted);
  if (r.indoorValid) {
    Predict_EKF_ResetElement(&m->filter, 0, in->indoor, kRoomVariance);
    m->lastRoom = in->indoor;
    m->lastRoomTime = now;
  } else {
    Cell(m, 0, 0) += 1.0;
  }
  CloseInterval(m, in, r, interval);
  ++m->gaps;
  m->consecutiveOutliers = 0;
  m->highDemandTime = 0.0;
  m->highDemandCounted = false;
  m->dirty = true;
  flags |= OptimumStart_Step_Gap;
  if (!Predict_EKF_InBounds(&m->filter)) flags |= Recover(m, now, "left the bounds in a gap");
  return Finish(m, now, flags);
}

// Parameters learn only while nobody is there and the outdoor and weather inputs are real;
// the mass temperature is frozen while occupied.
void FreezeFor(OptimumStart_Model* m, bool occupiedForLearning, bool freezeParameters)
{
  for (int i = 2; i < m->filter.n; ++i)
    m->filter.frozen[i] = freezeParameters;
  m->filter.frozen[1] = occupiedForLearning;
  m->filter.frozen[0] = 0;
}

// An outlier is not learned from; the fourth in a row re-anchors the room.
int TakeOutlier(OptimumStart_Model* m, uint64_t now, double indoor, double dt, uint32_t flags)
{
  m->highDemandTime = 0.0;
  m->highDemandCounted = false;
  ++m->outliers;
  m->consecutiveRejections = 0;
  if (++m->consecutiveOutliers < kOutliersToReanchor) {
    flags |= OptimumStart_Step_Outlier;
  } else {
    Predict_EKF_ResetElement(&m->filter, 0, indoor, kRoomVariance);
    flags |= OptimumStart_Step_Outlier | OptimumStart_Step_Reanchored;
    m->consecutiveOutliers = 0;
  }
  Window(m, now, dt, true, false);
  return Finish(m, now, flags);
}

// Learned time, and heat-ups: half an hour of high demand counted once.
void CountLearning(OptimumStart_Model* m, bool freezeParameters, double u, double dt, uint32_t* flags)
{
  if (freezeParameters) {
    m->highDemandTime = 0.0;
    m->highDemandCounted = false;
    return;
  }
  m->learnedTime += dt;
  *flags |= OptimumStart_Step_Learned;
  if (u >= 0.9) {
    m->highDemandTime += dt;
    if (m->highDemandTime >= kHeatupSeconds && !m->highDemandCounted) {
      ++m->heatups;
      m->highDemandCounted = true;
    }
  } else {
    m->highDemandTime = 0.0;
    m->highDemandCounted = false;
  }
}

// The room measurement after a prediction: an outlier, or the update and what it learned.
int LearnFromRoom(OptimumStart_Model* m, uint64_t now, double indoor, double dt, double u, bool freezeParameters,
                  uint32_t flags)
{
  const double z = indoor;
  const int innovated = Predict_EKF_Innovate(&m->filter, &z);
  if (innovated == 0 && !freezeParameters) MisfitMonitor(m, dt, &flags);
  if (innovated == 0 && Predict_EKF_IsOutlier(&m->filter, kOutlierGate)) return TakeOutlier(m, now, indoor, dt, flags);

  m->consecutiveOutliers = 0;
  const int updated = Predict_EKF_Update(&m->filter, &z);
  if (updated != 0) {
    const int r = Rejected(m, now, updated, "Update");
    return r < 0 ? r : Finish(m, now, flags | static_cast<uint32_t>(r));
  }
  ++m->updates;
  m->consecutiveRejections = 0;
  const bool boundCut = m->filter.lastLimitedCount > 0;
  if (m->filter.lastStepScale < 1.0 || boundCut) {
    ++m->limitedUpdates;
    if (boundCut) ++m->boundHits;
    flags |= OptimumStart_Step_Limited | OptimumStart_Step_Updated;
  } else {
    flags |= OptimumStart_Step_Updated;
  }
  if (!Predict_EKF_InBounds(&m->filter)) {
    flags |= Recover(m, now, "left the bounds");
    if (!m->hasState) return Finish(m, now, flags);
  }
  CountLearning(m, freezeParameters, u, dt, &flags);
  Window(m, now, dt, false, boundCut);
  return Finish(m, now, flags);
}

}  // namespace

int OptimumStart_Model_Step(OptimumStart_Model* m, const OptimumStart_StepInput* in)
{
  if (!m || !in) return -1;
  m->filter.context = m;
  if (in->wall != 0) m->lastWall = in->wall;
  const uint64_t now = in->now;
  uint32_t flags = 0;
  const StepReading reading = ReadStep(m, in, &flags);
  if (!m->firstStepSeen) {
    m->firstStepSeen = true;
    m->lastSave = now;
  }
  if (!m->hasState) return StartState(m, in, reading, flags);

  if (!Predict_EKF_InBounds(&m->filter)) {
    flags |= Recover(m, now, "state not usable");
    if (!m->hasState) return Finish(m, now, flags);
  }
  double dt = 0.0;
  if (!StepDue(m, now, reading, &dt)) return Report(m, flags | OptimumStart_Step_Accumulating);

  const bool occupiedForLearning = m->occupiedLatch || now < m->occupiedUntil;
  flags |= OptimumStart_Step_Taken;
  if (occupiedForLearning) flags |= OptimumStart_Step_Occupied;
  m->occupiedLatch = reading.occupied;
  const StepInterval interval = MakeInterval(m, in, reading, dt, &flags);
  if (dt > kGapSeconds) return BridgeGap(m, in, reading, interval, dt, flags);
  if (!reading.outdoorValid && std::isnan(m->prevOutdoor)) {
    m->lastStep = now;
    m->heatIntegral = 0.0;
    return Report(m, flags);
  }

  const bool freezeParameters =
      occupiedForLearning || (flags & (OptimumStart_Step_OutdoorMissing | OptimumStart_Step_OutdoorNotMeasured |
                                       OptimumStart_Step_WeatherStale));
  FreezeFor(m, occupiedForLearning, freezeParameters);
  const int predicted = OptimumStart_Model_Predict(m, &interval.drive, dt, kStepSeconds);
  if (predicted == 0 && occupiedForLearning) Cell(m, 0, 0) += dt * 1e-4;
  CloseInterval(m, in, reading, interval);
  if (predicted != 0) {
    const int r = Rejected(m, now, predicted, "Predict");
    return r < 0 ? r : Finish(m, now, flags | static_cast<uint32_t>(r));
  }
  m->dirty = true;
  if (!Predict_EKF_InBounds(&m->filter)) {
    flags |= Recover(m, now, "left the bounds");
    if (!m->hasState) return Finish(m, now, flags);
  }
  if (!reading.indoorValid || JumpTooLarge(in->indoor, m->lastRoom, m->lastRoomTime, now)) {
    m->consecutiveRejections = 0;
    return Finish(m, now, flags | OptimumStart_Step_RoomInvalid);
  }
  m->lastRoom = in->indoor;
  m->lastRoomTime = now;
  return LearnFromRoom(m, now, in->indoor, dt, interval.drive.u, freezeParameters, flags);
}

void OptimumStart_Model_GetState(const OptimumStart_Model* model, double* Tr, double* Tm)
{
  if (!model) return;
  if (Tr) *Tr = model->filter.x[0];
  if (Tm) *Tm = model->filter.x[1];
}

int OptimumStart_Model_IsReady(const OptimumStart_Model* model)
{
  return model && model->learnedTime >= kReadySeconds && model->heatups != 0 ? 1 : 0;
}

void OptimumStart_Model_GetParams(const OptimumStart_Model* model, OptimumStart_Params* out)
{
  if (!model || !out) return;
  OptimumStart_Rates r;
  OptimumStart_Model_RatesFromX(model, model->filter.x, &r);
  out->k1 = r.k1;
  out->k2 = r.k2;
  out->k3 = r.k3;
  out->k4 = r.k4;
  out->gh = r.gh;
  out->kw = r.kw;
  out->ks = r.ks;
  out->kb = r.kb;
  const int n = model->filter.n;
  const auto sd = [&](int i) { return i >= 0 ? std::sqrt(model->filter.P[i * n + i]) : 0.0; };
  for (int i = 0; i < 5; ++i)
    out->sd[i] = sd(2 + i);
  out->sd[5] = sd(model->windIndex);
  out->sd[6] = sd(model->sunIndex);
  out->sd[7] = sd(model->biasIndex);
}

void OptimumStart_Model_GetDiagnostics(const OptimumStart_Model* model, OptimumStart_Diagnostics* out)
{
  if (!model || !out) return;
  OptimumStart_Rates r;
  OptimumStart_Model_RatesFromX(model, model->filter.x, &r);
  const double power = model->installer.installedPower;
  out->heatCapacity = power > 0.0 ? power / r.gh : NAN;
  out->roomTimeConstant = 1.0 / (r.k1 + r.k2);
  out->massTimeConstant = 1.0 / (r.k3 + r.k4);
  out->netHeatingRate = r.gh - 10.0 * r.k2 + r.kb;
  out->steadyStateRise = (r.gh + r.kb) / (r.k1 * r.k4 / (r.k3 + r.k4) + r.k2);
  out->windEffect = r.kw * 100.0;
  out->learnedHours = model->learnedTime / 3600.0;
  out->updates = model->updates;
  out->outliers = model->outliers;
  out->heatups = model->heatups;
  out->gaps = model->gaps;
  out->limitedUpdates = model->limitedUpdates;
  out->boundHits = model->boundHits;
  out->relearns = model->relearns;
  out->restores = model->restores;
  out->coldStarts = model->coldStarts;
  out->ready = OptimumStart_Model_IsReady(model) != 0;
}

void OptimumStart_Model_MarkDirty(OptimumStart_Model* model)
{
  if (model) model->dirty = true;
}

// ---- model file ----

namespace {

std::string ScratchName(const char* path) { return std::string(path) + ".tmp"; }

// Header, filter state, extension and CRC agree with each other and with the length.
bool FileComplete(const uint8_t* bytes, size_t size)
{
  if (size < kOptimumStart_FileHeader + 4 || size > kOptimumStart_FileMax ||
      std::memcmp(bytes, kOptimumStart_FileMagic, 4) != 0)
    return false;
  uint32_t stored, E, L;
  Memory_ParseUInt32LE(bytes + size - 4, &stored);
  Memory_ParseUInt32LE(bytes + 36, &E);
  Memory_ParseUInt32LE(bytes + 40, &L);
  return crc32(0, bytes, size - 4) == stored && static_cast<uint64_t>(E) + L + 60 == size;
}

int Discard(OptimumStart_Model* m, const char* reason)
{
  VLOG(VLOG_LEVEL_WRN, kTag, "%s: discarded (%s), cold start from installer parameters", m->path, reason);
  OptimumStart_Model_ColdStart(m);
  return 0;
}

int Load(OptimumStart_Model* m)
{
  const int promoted = File_RecoverTmp(m->path, FileComplete);
  const std::string scratch = ScratchName(m->path);
  if (promoted != 1 && File_Exists(scratch.c_str()) && File_Exists(m->path)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: removing the leftover scratch file of an interrupted save", scratch.c_str());
    File_Remove(scratch.c_str());
  }
  if (!File_Exists(m->path)) return 0;
  size_t size = 0;
  auto* bytes = static_cast<uint8_t*>(File_ReadAllToHeap(m->path, kOptimumStart_FileMax, &size));
  if (!bytes) {
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: could not be read, cold start", m->path);
    return 0;
  }
  const auto done = [bytes](int result) {
    WAllocator_Free(bytes);
    return result;
  };
  if (size < kOptimumStart_FileHeader + 4 || std::memcmp(bytes, kOptimumStart_FileMagic, 4) != 0)
    return done(Discard(m, "not a model file"));
  uint32_t stored;
  Memory_ParseUInt32LE(bytes + size - 4, &stored);
  if (crc32(0, bytes, size - 4) != stored) return done(Discard(m, "bad checksum"));
  uint16_t fileVersion, modelVersion;
  Memory_ParseUInt16LE(bytes + 4, &fileVersion);
  Memory_ParseUInt16LE(bytes + 6, &modelVersion);
  if (fileVersion != kOptimumStart_FileVersion) return done(Discard(m, "file version"));
  if (modelVersion != kOptimumStart_ModelVersion) return done(Discard(m, "model version"));
  if (bytes[8] != m->terms) return done(Discard(m, "term mask"));
  if (bytes[9] != static_cast<uint8_t>(m->installer.buildingType & 0xFF)) return done(Discard(m, "building type"));
  uint32_t E, L;
  Memory_ParseUInt32LE(bytes + 36, &E);
  Memory_ParseUInt32LE(bytes + 40, &L);
  if (static_cast<uint64_t>(E) + L + 60 != size) return done(Discard(m, "size"));
  if (Predict_EKF_Deserialize(&m->filter, bytes + kOptimumStart_FileHeader, L) != static_cast<int>(L))
    return done(Discard(m, "filter state"));
  if (!Predict_EKF_InBounds(&m->filter)) return done(Discard(m, "state outside the bounds"));

  double learned;
  int64_t wall;
  Memory_ParseDouble64LE(bytes + 12, &learned);
  Memory_ParseUInt32LE(bytes + 20, &m->updates);
  Memory_ParseUInt32LE(bytes + 24, &m->outliers);
  Memory_ParseUInt32LE(bytes + 28, &m->heatups);
  Memory_ParseUInt32LE(bytes + 32, &m->gaps);
  Memory_ParseInt64LE(bytes + 44, &wall);
  m->learnedTime = std::isfinite(learned) && learned > 0.0 ? learned : 0.0;
  m->fileWall = wall;
  m->loaded = true;
  if (E != 0 && m->hooks.read && m->hooks.read(m->hooks.context, bytes + kOptimumStart_FileHeader + L, E) != 0)
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: planner data discarded, model kept", m->path);
  return done(1);
}

}  // namespace

int OptimumStart_Model_InitializeEx(OptimumStart_Model* model, const OptimumStart_Installer* installer, uint8_t terms,
                                    const char* path, const OptimumStart_ExtensionHooks* hooks)
{
  if (!model || !installer || (path && std::strlen(path) >= kOptimumStart_PathSize)) return -1;
  std::memset(model, 0, sizeof *model);
  model->installer = *installer;
  model->terms = terms & (kOptimumStart_TermWind | kOptimumStart_TermSun);
  if (hooks) model->hooks = *hooks;
  if (path) std::strcpy(model->path, path);
  OptimumStart_Model_ColdStart(model);
  if (model->path[0] == '\0') return 0;
  return Load(model);
}

int OptimumStart_Model_Initialize(OptimumStart_Model* model, const OptimumStart_Installer* installer, uint8_t terms,
                                  const char* path)
{
  return OptimumStart_Model_InitializeEx(model, installer, terms, path, nullptr);
}

int OptimumStart_Model_Save(OptimumStart_Model* m)
{
  if (!m) return -1;
  if (m->path[0] == '\0') return 0;
  if (!Predict_EKF_InBounds(&m->filter)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: state outside the bounds, not saved", m->path);
    return -4;
  }
  const int L = Predict_EKF_SerializedSize(&m->filter);
  int E = 0;
  if (m->hooks.size && m->hooks.write) {
    const int asked = m->hooks.size(m->hooks.context);
    if (asked >= 0 && kOptimumStart_FileHeader + L + asked <= kOptimumStart_FileMax - 4) E = asked;
  }
  uint8_t file[kOptimumStart_FileMax] = {};
  uint8_t* p = file;
  std::memcpy(p, kOptimumStart_FileMagic, 4);
  Memory_UInt16ToBufferLE(&kOptimumStart_FileVersion, p + 4);
  Memory_UInt16ToBufferLE(&kOptimumStart_ModelVersion, p + 6);
  p[8] = m->terms;
  p[9] = static_cast<uint8_t>(m->installer.buildingType & 0xFF);
  Memory_Double64ToBufferLE(&m->learnedTime, p + 12);
  Memory_UInt32ToBufferLE(&m->updates, p + 20);
  Memory_UInt32ToBufferLE(&m->outliers, p + 24);
  Memory_UInt32ToBufferLE(&m->heatups, p + 28);
  Memory_UInt32ToBufferLE(&m->gaps, p + 32);
  Memory_Int64ToBufferLE(&m->lastWall, p + 44);
  Predict_EKF_Serialize(&m->filter, p + kOptimumStart_FileHeader, static_cast<size_t>(L));
  if (E > 0 && m->hooks.write(m->hooks.context, p + kOptimumStart_FileHeader + L, static_cast<size_t>(E)) != 0) E = 0;
  const uint32_t extension = static_cast<uint32_t>(E);
  const uint32_t state = static_cast<uint32_t>(L);
  Memory_UInt32ToBufferLE(&extension, p + 36);
  Memory_UInt32ToBufferLE(&state, p + 40);
  const size_t body = kOptimumStart_FileHeader + L + E;
  const uint32_t crc = crc32(0, file, body);
  Memory_UInt32ToBufferLE(&crc, file + body);

  const char* slash = std::strrchr(m->path, '/');
  if (slash) {
    const std::string folder(m->path, static_cast<size_t>(slash - m->path));
    if (!folder.empty() && !Folder_Exists(folder.c_str())) Folder_CreateRecursive(folder.c_str());
  }
  const int rc = File_WriteAtomicTmp(m->path, file, static_cast<int32_t>(body + 4));
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "%s: save failed (%i)", m->path, rc);
    return -3;
  }
  m->dirty = false;
  return 0;
}

int OptimumStart_Model_SaveIfDue(OptimumStart_Model* model, uint64_t now)
{
  if (!model || model->path[0] == '\0' || !model->dirty || now - model->lastSave < kSaveIntervalMS) return 0;
  model->lastSave = now;
  return OptimumStart_Model_Save(model);
}

void OptimumStart_Model_Dispose(OptimumStart_Model* model)
{
  if (model && model->dirty) OptimumStart_Model_Save(model);
}

int OptimumStart_Model_Reset(OptimumStart_Model* model)
{
  if (!model) return -1;
  if (model->path[0] != '\0') {
    if (File_Exists(model->path)) File_Remove(model->path);
    const std::string scratch = ScratchName(model->path);
    if (File_Exists(scratch.c_str())) File_Remove(scratch.c_str());
  }
  OptimumStart_Model_ColdStart(model);
  return 0;
}

int OptimumStart_Model_PathForBlock(char* buffer, int size, const char* uuid)
{
  if (!buffer || size <= 0 || !uuid) return -1;
  const int n = std::snprintf(buffer, static_cast<size_t>(size), "POS/%s.pos", uuid);
  if (n < 0 || n >= size || n >= kOptimumStart_PathSize) {
    buffer[0] = '\0';
    return -1;
  }
  return 0;
}
