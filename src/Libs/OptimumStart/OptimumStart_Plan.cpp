#include "Libs/OptimumStart/OptimumStart_Plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Libs/Memory.h"

namespace {

constexpr double kSimStep = 900.0;     // s
constexpr double kFarAhead = 18000.0;  // s: no plan while the earliest start is further
constexpr uint64_t kRefreshMS = 900000;
constexpr uint64_t kBookingMatchMS = 1800000;
constexpr double kBiasWeightCap = 25200.0;    // s
constexpr double kBiasWeightUsable = 3600.0;  // s
constexpr double kOffsetDecay = 10800.0;      // s
constexpr double kMaxMargin = 10800.0;        // s
constexpr float kRingLow = -1.0f;             // the heat-up errors a ring holds, as recorded
constexpr float kRingHigh = 3.0f;
constexpr uint8_t kExtMagic[4] = {'P', 'O', 'S', 'P'};
constexpr uint8_t kExtVersion = 1;

double Clamp01(double v) { return std::isnan(v) || v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

int HourOfDay(uint64_t t) { return static_cast<int>((t / 3600) % 24); }

// Linear interpolation in a table row at wall-clock time t; NaN without a table.
double TableAt(const OptimumStart_Plan* p, const float* row, double t)
{
  if (p->tableStart == 0 || p->tableCount <= 0) return NAN;
  double h = (t - static_cast<double>(p->tableStart)) / 3600.0;
  if (h < 0.0) h = 0.0;
  if (h < p->tableCount - 1) {
    const int i = static_cast<int>(std::floor(h));
    const double f = h - i;
    return row[i] + (row[i + 1] - row[i]) * f;
  }
  return row[p->tableCount - 1];
}

double BiasAt(const OptimumStart_Plan* p, uint64_t t)
{
  const int hour = HourOfDay(t);
  return p->learned.weight[hour] >= kBiasWeightUsable ? p->learned.bias[hour] : 0.0;
}

int Advance(const OptimumStart_SimContext* c, double t, double dt, double u, double* Tr, double* Tm)
{
  double w[3];
  OptimumStart_Plan_WeatherAt(c->plan, c->t0, t + dt / 2.0, w);
  return OptimumStart_Plan_Step(&c->state->rates, Tr, Tm, u, w[0], w[1], w[2], dt);
}

bool StateUsable(const OptimumStart_SimState* s) { return std::isfinite(s->Tr) && std::isfinite(s->Tm); }

void SanitizeConfig(OptimumStart_PlanConfig* c)
{
  if (std::isnan(c->readyBefore) || c->readyBefore < 0.0) c->readyBefore = 3600.0;
  c->confidence = std::isnan(c->confidence) ? 0.9 : std::clamp(c->confidence, 0.5, 0.99);
  if (std::isnan(c->minSwitchTime) || c->minSwitchTime < 0.0) c->minSwitchTime = 900.0;
  c->longestPreheat = std::isnan(c->longestPreheat) ? 48.0 : std::clamp(c->longestPreheat, 1.0, 72.0);
  if (std::isnan(c->earlyStopDrop) || c->earlyStopDrop < 0.0) c->earlyStopDrop = 0.0;
  c->maxPauses = std::clamp(c->maxPauses, 0, 255);
  c->terms &= kOptimumStart_TermWind | kOptimumStart_TermSun;
}

}  // namespace

// ---- simulation and search ----

int OptimumStart_Plan_Step(const OptimumStart_Rates* r, double* Tr, double* Tm, double u, double To, double v, double S,
                           double dt)
{
  if (!r || !Tr || !Tm || !std::isfinite(*Tr) || !std::isfinite(*Tm) || !std::isfinite(To) || !(dt >= 0.0)) return -1;
  const double wind = std::isfinite(v) && v > 0.0 ? v : 0.0;
  const double k2 = r->k2 * std::max(1.0 + r->kw * wind, 0.1);
  const double B = r->k1 + k2;
  const double D = r->k3 + r->k4;
  const double E = r->gh * u + k2 * To + r->ks * S + r->kb;
  const double G = r->k4 * To;
  const double delta = B * D - r->k1 * r->k3;
  if (!(delta > 0.0)) return -1;
  if (dt == 0.0) return 0;
  const double rInf = (D * E + r->k1 * G) / delta;
  const double mInf = (r->k3 * E + B * G) / delta;
  const double er = *Tr - rInf;
  const double em = *Tm - mInf;
  const double L = dt / 3600.0;
  // exp(A L) of A = [[-B, k1], [k3, -D]] from its eigenvalues.
  double e00, e01, e10, e11;
  const double root = std::sqrt((D - B) * (D - B) + 4.0 * r->k1 * r->k3);
  if (root <= 1e-9 * std::fabs(B + D)) {
    const double lambda = -(B + D) / 2.0;
    const double x = std::exp(lambda * L);
    e00 = x * (1.0 + (-B - lambda) * L);
    e01 = x * r->k1 * L;
    e10 = x * r->k3 * L;
    e11 = x * (1.0 + (-D - lambda) * L);
  } else {
    const double l1 = (-(B + D) + root) / 2.0;
    const double l2 = (-(B + D) - root) / 2.0;
    const double x1 = std::exp(l1 * L);
    const double x2 = std::exp(l2 * L);
    // (x1 (A - l2 I) - x2 (A - l1 I)) / (l1 - l2)
    e00 = (x1 * (-B - l2) - x2 * (-B - l1)) / root;
    e01 = (x1 - x2) * r->k1 / root;
    e10 = (x1 - x2) * r->k3 / root;
    e11 = (x1 * (-D - l2) - x2 * (-D - l1)) / root;
  }
  const double nr = rInf + e00 * er + e01 * em;
  const double nm = mInf + e10 * er + e11 * em;
  if (!std::isfinite(nr) || !std::isfinite(nm)) return -1;
  *Tr = nr;
  *Tm = nm;
  return 0;
}

void OptimumStart_Plan_WeatherAt(const OptimumStart_Plan* p, uint64_t t0, double offset, double* out)
{
  const double t = static_cast<double>(t0) + offset;
  double outdoor = NAN, wind = NAN, sun = NAN;
  if (t0 != 0 && p->tableStart != 0) {
    outdoor = TableAt(p, p->tableOutdoor, t);
    const uint64_t whole = t > 0.0 ? static_cast<uint64_t>(t) : 0;
    outdoor += BiasAt(p, whole);
    if (p->offsetTime != 0 && t >= static_cast<double>(p->offsetTime))
      outdoor += p->offsetValue * std::exp(-(t - static_cast<double>(p->offsetTime)) / kOffsetDecay);
    wind = TableAt(p, p->tableWind, t);
    sun = TableAt(p, p->tableSun, t);
  }
  if (!std::isfinite(outdoor)) outdoor = std::isnan(p->currentOutdoor) ? 0.0 : p->currentOutdoor;
  if (!(std::isfinite(wind) && wind >= 0.0)) wind = p->currentWind;
  if (!std::isfinite(sun)) sun = p->currentSun;
  out[0] = outdoor;
  out[1] = p->config.terms & kOptimumStart_TermWind ? wind : 0.0;
  out[2] = p->config.terms & kOptimumStart_TermSun ? sun : 0.0;
}

double OptimumStart_Plan_Simulate(const OptimumStart_SimContext* c, double S, double H, double F, double T, double P,
                                  double* reach, double* probe)
{
  double Tr = c->state->Tr;
  double Tm = c->state->Tm;
  double reached = NAN;
  double probed = NAN;
  if (S < 0.0) S = 0.0;
  if (S == 0.0 && Tr >= T) reached = 0.0;
  if (P <= 0.0) probed = Tr;
  double t = 0.0;
  while (t < H) {
    double end = std::min(t + kSimStep, H);
    if (t < S && end > S) end = S;
    if (P > t && P < end) end = P;
    const double dt = end - t;
    const bool heating = t >= S;
    const double before = Tr;
    if (Advance(c, t, dt, heating ? 1.0 : 0.0, &Tr, &Tm) != 0) {
      Tr = NAN;
      break;
    }
    if (!heating && std::isfinite(F) && Tr < F) Tr = F;
    if (heating && std::isnan(reached) && Tr >= T) {
      const double f = Tr > before ? std::clamp((T - before) / (Tr - before), 0.0, 1.0) : 1.0;
      reached = t + dt * f;
    }
    if (end == P) probed = Tr;
    t = end;
  }
  if (reach) *reach = reached;
  if (probe) *probe = probed;
  return Tr;
}

int OptimumStart_Plan_LatestStart(const OptimumStart_Plan* plan, const OptimumStart_SimState* state, uint64_t t0,
                                  const OptimumStart_PlanRequest* q, OptimumStart_PlanResult* res)
{
  if (!plan || !state || !q || !res || !StateUsable(state) || !std::isfinite(q->deadline) ||
      !std::isfinite(q->target) || !(q->longestPreheat > 0.0))
    return -1;
  const OptimumStart_SimContext c{plan, state, t0};
  const double T = q->target;
  const double F = q->floor;
  const double d = std::max(q->deadline, 0.0);
  const double e = std::max(d - q->longestPreheat, 0.0);
  double I = std::ceil(d / kSimStep);
  double J = std::min(std::ceil(e / kSimStep - 1e-9), I);
  const auto startAt = [d](double index) { return std::min(index * kSimStep, d); };

  double z;
  double TJ = OptimumStart_Plan_Simulate(&c, startAt(J), d, F, T, -1.0, nullptr, nullptr);
  if (std::isnan(TJ)) return -1;
  if (TJ < T) {
    z = -1.0;
  } else {
    double TI = OptimumStart_Plan_Simulate(&c, d, d, F, T, -1.0, nullptr, nullptr);
    if (std::isnan(TI)) return -1;
    if (TI >= T) {
      z = d;
    } else {
      while (I - J > 1.0) {
        const double mid = std::floor((I + J) / 2.0);
        const double end = OptimumStart_Plan_Simulate(&c, startAt(mid), d, F, T, -1.0, nullptr, nullptr);
        if (std::isnan(end)) return -1;
        if (end >= T) {
          J = mid;
          TJ = end;
        } else {
          I = mid;
          TI = end;
        }
      }
      const double sJ = startAt(J);
      const double sI = startAt(I);
      const double f = std::isnan(TI) || !(TI < TJ) ? 0.0 : std::clamp((TJ - T) / (TJ - TI), 0.0, 1.0);
      z = sJ + (sI - sJ) * f;
    }
  }

  const double H = std::max(q->bookingStart, d) + 86400.0;
  double m;
  if (std::isnan(q->margin) && z >= 0.0) {
    double reach;
    OptimumStart_Plan_Simulate(&c, z, H, F, T, -1.0, &reach, nullptr);
    m = OptimumStart_Plan_Margin(plan, state->ready, reach - z);
  } else if (std::isnan(q->margin)) {
    m = 0.0;
  } else {
    m = std::max(q->margin, 0.0);
  }

  double s;
  if (z < 0.0) {
    s = e;
  } else {
    const double v = z - m;
    s = v < e ? e : (v >= 0.0 ? v : 0.0);
  }
  double reach, probe;
  OptimumStart_Plan_Simulate(&c, s, H, F, T, q->bookingStart, &reach, &probe);

  res->latestStart = z;
  if (z < 0.0) {
    const double lateness = std::isnan(reach) ? 86400.0 : reach - d;
    res->latestStart = e - lateness;
  }
  res->plannedStart = s;
  res->reach = reach;
  res->duration = std::isnan(reach) ? NAN : reach - s;
  res->horizon = H;
  res->tempAtBooking = std::isnan(reach) || reach > q->bookingStart ? probe : T;
  res->late = std::isnan(reach) ? true : (z < 0.0 ? reach > d + kSimStep : false);
  return 0;
}

double OptimumStart_Plan_Margin(const OptimumStart_Plan* plan, bool ready, double base)
{
  if (!plan->config.learnedMargin) return 0.0;
  if (!ready) return 3600.0;
  const int n = plan->learned.ringCount;
  if (n < 5 || !std::isfinite(base)) return 1800.0;
  float sorted[kOptimumStart_RingSize];
  std::copy(plan->learned.ring, plan->learned.ring + n, sorted);
  std::sort(sorted, sorted + n);
  const double position = (n - 1) * plan->config.confidence;
  const int low = static_cast<int>(std::floor(position));
  const int high = std::min(low + 1, n - 1);
  const double quantile = sorted[low] + (sorted[high] - sorted[low]) * (position - low);
  return std::clamp(quantile * std::max(base, 0.0), 0.0, kMaxMargin);
}

void OptimumStart_Plan_RecordHeatup(OptimumStart_Plan* plan, double predicted, double actual)
{
  if (!std::isfinite(predicted) || !std::isfinite(actual) || predicted < 1800.0 || actual < 0.0) return;
  OptimumStart_PlanLearned& l = plan->learned;
  l.ring[l.ringHead] =
      static_cast<float>(std::clamp((actual - predicted) / predicted, double{kRingLow}, double{kRingHigh}));
  l.ringHead = static_cast<uint8_t>((l.ringHead + 1) % kOptimumStart_RingSize);
  if (l.ringCount < kOptimumStart_RingSize) ++l.ringCount;
}

int OptimumStart_Plan_CoastFrom(const OptimumStart_Plan* plan, const OptimumStart_SimState* state, uint64_t t0,
                                double F, double Fe, double duration, double* Tr, double* Tm)
{
  if (!plan || !state || !Tr || !Tm || !StateUsable(state) || !(duration >= 0.0)) return -1;
  const OptimumStart_SimContext c{plan, state, t0};
  double r = state->Tr;
  double m = state->Tm;
  const bool floored = std::isfinite(F) && Fe > 0.0;
  double t = 0.0;
  while (t < duration) {
    double end = std::min(t + kSimStep, duration);
    if (t < Fe && end > Fe) end = Fe;
    if (Advance(&c, t, end - t, 0.0, &r, &m) != 0) return -1;
    if (floored && end <= Fe && r < F) r = F;
    t = end;
  }
  *Tr = r;
  *Tm = m;
  return 0;
}

double OptimumStart_Plan_Coast(const OptimumStart_Plan* plan, const OptimumStart_SimState* state, uint64_t t0,
                               double duration)
{
  double Tr, Tm;
  return OptimumStart_Plan_CoastFrom(plan, state, t0, NAN, 0.0, duration, &Tr, &Tm) == 0 ? Tr : NAN;
}

double OptimumStart_Plan_StopTime(const OptimumStart_Plan* plan, const OptimumStart_SimState* state, uint64_t t0,
                                  double F, double D, double Tmin)
{
  if (!std::isfinite(Tmin) || !(D > 0.0)) return -1.0;
  const double free = OptimumStart_Plan_Coast(plan, state, t0, D);
  if (std::isnan(free)) return -1.0;
  if (free >= Tmin) return 0.0;
  double low = 0.0;
  double high = D;
  for (int round = 0; round < 24 && high - low > 30.0; ++round) {
    const double mid = (low + high) / 2.0;
    double Tr, Tm;
    if (OptimumStart_Plan_CoastFrom(plan, state, t0, F, mid, D, &Tr, &Tm) != 0) return -1.0;
    if (Tr >= Tmin)
      high = mid;
    else
      low = mid;
  }
  return D - high < 30.0 ? -1.0 : high;
}

void OptimumStart_Plan_RefreshForecast(OptimumStart_Plan* p, uint64_t t0, double outdoor, bool measured,
                                       const OptimumStart_SimState* state, uint64_t now)
{
  p->currentOutdoor = measured && std::isfinite(outdoor) ? outdoor : (state ? state->prevOutdoor : NAN);
  p->currentWind = state && std::isfinite(state->prevWind) && state->prevWind >= 0.0 ? state->prevWind : 0.0;
  p->currentSun = 0.0;
  p->tableStart = 0;
  p->tableCount = 0;

  if (p->config.useForecast && p->config.forecast && t0 != 0) {
    const uint64_t start = t0 - t0 % 3600;
    int count = 0;
    for (int i = 0; i < kOptimumStart_ForecastHours; ++i) {
      double w[3] = {NAN, NAN, NAN};
      if (p->config.forecast(p->config.forecastContext, start + static_cast<uint64_t>(i) * 3600, w) < 0 ||
          !std::isfinite(w[0]))
        break;
      p->tableOutdoor[i] = static_cast<float>(w[0]);
      p->tableWind[i] = static_cast<float>(std::isfinite(w[1]) && w[1] >= 0.0 ? w[1] : p->currentWind);
      p->tableSun[i] = static_cast<float>(Clamp01(w[2]));
      count = i + 1;
    }
    if (count > 0) {
      p->tableStart = start;
      p->tableCount = count;
    }
  }

  p->offsetValue = 0.0;
  p->offsetTime = 0;
  if (measured && std::isfinite(outdoor) && t0 != 0 && p->tableStart != 0) {
    const double offset = outdoor - (TableAt(p, p->tableOutdoor, static_cast<double>(t0)) + BiasAt(p, t0));
    if (std::fabs(offset) <= 10.0) {
      p->offsetValue = offset;
      p->offsetTime = t0;
    }
  }
  p->noWeather = p->tableStart == 0 && std::isnan(p->currentOutdoor);
  p->refreshed = true;
  p->refreshTime = now;
}

void OptimumStart_Plan_UpdateBias(OptimumStart_Plan* p, uint64_t now, uint64_t t0, double outdoor, bool measured)
{
  if (!measured || !std::isfinite(outdoor) || t0 == 0) return;
  double dt = 60.0;
  if (p->biasSampled) {
    if (now < p->biasSampleTime) return;
    dt = static_cast<double>(now - p->biasSampleTime) / 1000.0;
    if (dt < 60.0) return;
    dt = std::min(dt, 900.0);
  }
  if (p->tableStart == 0 || t0 > p->tableStart + static_cast<uint64_t>(p->tableCount) * 3600) return;
  p->biasSampled = true;
  p->biasSampleTime = now;
  const double error = outdoor - TableAt(p, p->tableOutdoor, static_cast<double>(t0));
  if (!(std::fabs(error) <= 10.0)) return;
  const int hour = HourOfDay(t0);
  const double w = p->learned.weight[hour] + dt;
  const double alpha = dt / std::min(w, kBiasWeightCap);
  p->learned.bias[hour] = static_cast<float>(p->learned.bias[hour] + (error - p->learned.bias[hour]) * alpha);
  p->learned.weight[hour] = static_cast<float>(std::min(w, kBiasWeightCap));
}

// ---- set-up and learned data ----

void OptimumStart_Plan_DefaultConfig(OptimumStart_PlanConfig* c)
{
  if (!c) return;
  *c = OptimumStart_PlanConfig{3600.0, true, 0.9, 900.0, 48.0, 0.0, 0, true, 0, nullptr, nullptr};
}

int OptimumStart_Plan_Initialize(OptimumStart_Plan* plan, const OptimumStart_PlanConfig* config)
{
  if (!plan) return -1;
  std::memset(plan, 0, sizeof *plan);
  if (config)
    plan->config = *config;
  else
    OptimumStart_Plan_DefaultConfig(&plan->config);
  SanitizeConfig(&plan->config);
  plan->replanInterval = 60.0;
  plan->currentOutdoor = NAN;
  plan->requiredTime = NAN;
  plan->stopTime = -1.0;
  plan->bookingStart = NAN;
  plan->plan.duration = NAN;
  plan->plan.reach = NAN;
  plan->plan.tempAtBooking = NAN;
  return 0;
}

void OptimumStart_Plan_ResetLearned(OptimumStart_Plan* plan)
{
  if (plan) plan->learned = OptimumStart_PlanLearned{};
}

int OptimumStart_Plan_ExtSize(void*) { return static_cast<int>(kOptimumStart_ExtensionSize); }

int OptimumStart_Plan_ExtWrite(void* context, uint8_t* b, size_t length)
{
  if (!context || !b || length != kOptimumStart_ExtensionSize) return -1;
  const OptimumStart_PlanLearned& l = static_cast<OptimumStart_Plan*>(context)->learned;
  std::memset(b, 0, length);
  std::memcpy(b, kExtMagic, 4);
  b[4] = kExtVersion;
  for (int i = 0; i < 24; ++i) {
    Memory_Float32ToBufferLE(&l.bias[i], b + 8 + 4 * i);
    Memory_Float32ToBufferLE(&l.weight[i], b + 104 + 4 * i);
  }
  for (int i = 0; i < kOptimumStart_RingSize; ++i)
    Memory_Float32ToBufferLE(&l.ring[i], b + 200 + 4 * i);
  b[280] = l.ringCount;
  b[281] = l.ringHead;
  Memory_UInt32ToBufferLE(&l.pausesTaken, b + 284);
  return 0;
}

int OptimumStart_Plan_ExtRead(void* context, const uint8_t* b, size_t length)
{
  if (!context || !b || length != kOptimumStart_ExtensionSize || std::memcmp(b, kExtMagic, 4) != 0 ||
      b[4] != kExtVersion || b[5] != 0 || b[280] > kOptimumStart_RingSize || b[281] >= kOptimumStart_RingSize)
    return -1;
  OptimumStart_PlanLearned l{};
  for (int i = 0; i < 24; ++i) {
    Memory_ParseRealFloat32LE(b + 8 + 4 * i, &l.bias[i]);
    Memory_ParseRealFloat32LE(b + 104 + 4 * i, &l.weight[i]);
    // Beyond what the planner records, a finite value is as damaged as a NaN: an extreme ring
    // made the learned margin NaN and started heat at once.
    if (!std::isfinite(l.bias[i]) || std::fabs(l.bias[i]) > 10.0f || !std::isfinite(l.weight[i]) ||
        l.weight[i] < 0.0f || l.weight[i] > static_cast<float>(kBiasWeightCap))
      return -1;
  }
  for (int i = 0; i < kOptimumStart_RingSize; ++i) {
    Memory_ParseRealFloat32LE(b + 200 + 4 * i, &l.ring[i]);
    if (!(l.ring[i] >= kRingLow && l.ring[i] <= kRingHigh)) return -1;
  }
  l.ringCount = b[280];
  l.ringHead = b[281];
  Memory_ParseUInt32LE(b + 284, &l.pausesTaken);
  static_cast<OptimumStart_Plan*>(context)->learned = l;
  return 0;
}

void OptimumStart_Plan_Extension(OptimumStart_Plan* plan, OptimumStart_ExtensionHooks* hooks)
{
  if (hooks) *hooks = {plan, OptimumStart_Plan_ExtSize, OptimumStart_Plan_ExtWrite, OptimumStart_Plan_ExtRead};
}

void OptimumStart_Plan_StateFromModel(const OptimumStart_Model* model, OptimumStart_SimState* s)
{
  s->ready = OptimumStart_Model_IsReady(model) != 0;
  if (s->ready) {
    OptimumStart_Params p;
    OptimumStart_Model_GetParams(model, &p);
    s->rates = {p.k1, p.k2, p.k3, p.k4, p.gh, p.kw, p.ks, p.kb};
  } else {
    OptimumStart_Defaults_Rates(&model->installer, &s->rates);
  }
  OptimumStart_Model_GetState(model, &s->Tr, &s->Tm);
  s->prevOutdoor = model->prevOutdoor;
  s->prevWind = model->prevWind;
  s->prevSun = model->prevSun;
}

// ---- the decision step ----

namespace {

struct Tick {
  OptimumStart_Plan* p;
  uint64_t now;
  bool ModeMayChange() const
  {
    return p->lastModeChange == 0 || static_cast<double>(now - p->lastModeChange) >= p->config.minSwitchTime * 1000.0;
  }
  bool OutputMayChange() const
  {
    return p->outputChangedTime == 0 ||
           static_cast<double>(now - p->outputChangedTime) >= p->config.minSwitchTime * 1000.0;
  }
  void SetMode(int32_t mode) const
  {
    if (p->mode == mode) return;
    p->mode = mode;
    p->modeChanged = true;
    p->lastModeChange = now ? now : 1;
    ++p->modeChanges;
  }
  void SetOutputs(bool optimize, bool earlyStop) const
  {
    if (optimize != p->optimize || earlyStop != p->earlyStop) {
      p->outputChanged = true;
      p->outputChangedTime = now ? now : 1;
    }
    p->optimize = optimize;
    p->earlyStop = earlyStop;
  }
};

// Stores a fresh plan: its slack and the next replan interval.
void StorePlan(OptimumStart_Plan* p, const OptimumStart_PlanResult& r, uint64_t now)
{
  p->plan = r;
  p->planValid = true;
  p->planTime = now;
  const double slack = r.latestStart - r.plannedStart;
  p->slack = r.late || !(slack > 0.0) ? 0.0 : slack;
  p->replanInterval = std::clamp(r.plannedStart / 8.0, 60.0, 900.0);
}

void FinishOutputs(OptimumStart_Plan* p, OptimumStart_PlanOutput* out)
{
  out->mode = p->mode;
  out->preheating = p->mode == 1;
  out->earlyStopMode = p->mode == 2;
  out->committed = p->committed;
  out->pauses = p->pauses;
  out->modeChanges = p->modeChanges;
  out->earlyStopEnd = p->earlyStopEnd;
  out->noWeather = p->noWeather;
  out->optimize = p->optimize;
  out->earlyStop = p->earlyStop;
  if (p->mode == 1)
    out->demand = 100.0;
  else if (p->mode == 2)
    out->demand = 0.0;
}

// One decision step's inputs as its steps share them.
struct Decision {
  OptimumStart_Plan* p;
  Tick tick;
  const OptimumStart_SimState* state;
  const OptimumStart_PlanInput* in;
  uint64_t now;
  uint64_t t0;       // wall-clock s, 0 unknown
  double tn, te;     // s to the next booking and to its end; 0 and NaN when unknown
  bool unknown;      // occupancy unknown: counts as occupied
  bool occupied;     // tn <= 0 < te, or unknown
  bool ahead;        // a booking within the planning limit
  double T;          // C, the target: the booked setpoint less 0.2
  double F;          // C, the floor held while waiting: the current setpoint, NaN none
  double d;          // s, the deadline: the booking less the ready-before time
  double Pmax;       // s, the longest preheat
  double sincePlan;  // s since the stored plan, 1e18 without one
};

// Output defaults: the demand clamped, every figure unknown.
void StartOutputs(const OptimumStart_SimState* state, const OptimumStart_PlanInput* in, OptimumStart_PlanOutput* out)
{
  *out = OptimumStart_PlanOutput{};
  out->demand = std::isnan(in->demand) ? 0.0 : std::clamp(in->demand, 0.0, 100.0);
  out->modelReady = state->ready;
  out->timeToStart = NAN;
  out->predictedDuration = NAN;
  out->tempAtBooking = NAN;
  out->slack = NAN;
  out->massTemp = NAN;
  out->massTimeConstant = NAN;
  out->netHeatingRate = NAN;
  out->timeToStop = -1.0;
  out->requiredTime = NAN;
}

// Unusable inputs: no plan and no preheat, the outputs off.
void Abandon(OptimumStart_Plan* p, const Tick& tick, bool ok, OptimumStart_PlanOutput* out)
{
  tick.SetMode(0);
  p->planValid = false;
  p->recordHeatup = false;
  p->committed = false;
  p->earlyStopActive = false;
  p->wasOccupied = false;
  p->stopTimeValid = false;
  p->requiredTime = NAN;
  tick.SetOutputs(false, false);
  out->inputsMissing = !ok;
  out->willReach = true;
  FinishOutputs(p, out);
}

// The forecast's bias learns from a measured outdoor value; the table is refreshed every
// quarter of an hour.
void KeepWeather(const Decision& c)
{
  OptimumStart_Plan* p = c.p;
  if (c.in->outdoorMeasured) OptimumStart_Plan_UpdateBias(p, c.now, c.t0, c.in->outdoor, true);
  if (!p->refreshed || c.now < p->refreshTime || c.now - p->refreshTime >= kRefreshMS)
    OptimumStart_Plan_RefreshForecast(p, c.t0, c.in->outdoor, c.in->outdoorMeasured, c.state, c.now);
}

// Occupancy from the booking times, and the figures the plans are made for.
void ReadBooking(Decision& c, OptimumStart_PlanOutput* out)
{
  const OptimumStart_PlanInput* in = c.in;
  c.tn = in->timeToNext;
  c.te = in->timeToEnd;
  c.unknown = std::isnan(c.tn) || std::isnan(c.te);
  if (c.unknown) {
    c.tn = 0.0;
    c.te = NAN;
    c.occupied = true;
  } else {
    c.occupied = c.tn <= 0.0 && c.te > 0.0;
  }
  c.ahead = !c.unknown && c.tn > 0.0 && c.tn < kOptimumStart_BookingAheadLimit;
  out->occupied = c.occupied;
  out->occupancyUnknown = c.unknown;
  out->bookingAhead = c.ahead;

  c.T = in->bookedSetpoint - 0.2;
  c.F = std::isfinite(in->currentSetpoint) ? in->currentSetpoint : NAN;
  c.d = c.tn - c.p->config.readyBefore;
  c.Pmax = c.p->config.longestPreheat * 3600.0;
}

// A booking ahead whose start moved by more than half an hour is another booking: its
// per-booking flags start again. Without a booking nothing stays committed.
void TrackBooking(const Decision& c)
{
  OptimumStart_Plan* p = c.p;
  if (c.ahead) {
    const double start = static_cast<double>(c.now) + c.tn * 1000.0;
    if (std::isnan(p->bookingStart) || std::fabs(start - p->bookingStart) > kBookingMatchMS) {
      p->bookingStart = start;
      p->planValid = false;
      p->earlyStopEnd = 0.0;
      p->earlyStopTaken = false;
      p->pausesUsed = 0;
      p->reached = false;
      p->earlyStopActive = false;
      if (p->mode != 1) p->committed = false;
    }
  } else if (!c.occupied) {
    p->committed = false;
  }
}

// Preheating ends at the target, or when the booking is no longer ahead (a heat-up that
// ran late is still recorded). While it runs it replans every minute and pauses when
// starting half an hour later would still leave the slack it started with.
void WorkPreheat(Decision& c)
{
  OptimumStart_Plan* p = c.p;
  const Tick& tick = c.tick;
  const double elapsed = static_cast<double>(c.now - p->preheatStart) / 1000.0;
  if (c.in->indoor >= c.T) {
    if (tick.ModeMayChange()) {
      if (p->recordHeatup) OptimumStart_Plan_RecordHeatup(p, p->predictedDuration, elapsed);
      p->reached = true;
      tick.SetMode(0);
    }
  } else if (!c.ahead) {
    if (tick.ModeMayChange()) {
      if (p->recordHeatup && c.occupied && elapsed > p->predictedDuration)
        OptimumStart_Plan_RecordHeatup(p, p->predictedDuration, elapsed);
      tick.SetMode(0);
    }
  } else if (c.sincePlan >= 60.0) {
    const OptimumStart_PlanRequest replan{c.d, c.tn, c.T, NAN, c.Pmax, 0.0};
    OptimumStart_PlanResult r;
    if (OptimumStart_Plan_LatestStart(p, c.state, c.t0, &replan, &r) == 0) {
      p->plan = r;
      p->planValid = true;
      p->planTime = c.now;
      c.sincePlan = 0.0;
      const OptimumStart_SimContext sim{p, c.state, c.t0};
      double reach;
      OptimumStart_Plan_Simulate(&sim, 1800.0, r.horizon, NAN, c.T, -1.0, &reach, nullptr);
      if (reach <= c.d - p->savedSlack && tick.ModeMayChange() && p->pausesUsed < p->config.maxPauses) {
        ++p->pausesUsed;
        ++p->pauses;
        ++p->learned.pausesTaken;
        p->recordHeatup = false;
        p->committed = false;
        p->planValid = false;
        tick.SetMode(0);
      }
    }
  }
}

// An early stop ends when the room cools too far during the booking, or with the booking.
void WorkEarlyStop(const Decision& c)
{
  OptimumStart_Plan* p = c.p;
  if (c.occupied) {
    if (c.in->indoor < c.in->bookedSetpoint - p->config.earlyStopDrop - 0.3 && c.tick.ModeMayChange()) {
      c.tick.SetMode(0);
      p->earlyStopActive = false;
      p->stopTimeValid = false;
    }
  } else if (c.tick.ModeMayChange()) {
    c.tick.SetMode(0);
  }
}

// Preheat begins: committed to the booking, with the plan's duration and slack kept.
void StartPreheat(const Decision& c, double remaining)
{
  OptimumStart_Plan* p = c.p;
  c.tick.SetMode(1);
  p->committed = true;
  p->savedSlack = p->slack;
  p->predictedDuration = p->plan.duration;
  p->preheatStart = c.now;
  double required = p->plan.duration;
  if (std::isnan(required)) {
    required = p->plan.horizon - p->plan.plannedStart;
    if (!(required > 0.0)) required = NAN;
  }
  p->requiredTime = required;
  p->recordHeatup = !p->plan.late && c.sincePlan < 90.0 && remaining <= 0.0;
}

// Waiting for a booking: no plan while even the longest preheat starts far ahead; else the
// plan is made (again when due) and the preheat starts at its planned start.
void PlanAhead(Decision& c, OptimumStart_PlanOutput* out)
{
  OptimumStart_Plan* p = c.p;
  const OptimumStart_PlanConfig& cfg = p->config;
  if (c.d - c.Pmax > kFarAhead) {
    p->planValid = false;
    out->timeToStart = c.d - c.Pmax;
    return;
  }
  const bool due = !p->planValid || c.sincePlan >= p->replanInterval ||
                   (p->plan.plannedStart - c.sincePlan <= 0.0 && c.sincePlan >= 60.0);
  if (due) {
    const OptimumStart_PlanRequest request{c.d, c.tn, c.T, c.F, c.Pmax, NAN};
    OptimumStart_PlanResult r;
    if (OptimumStart_Plan_LatestStart(p, c.state, c.t0, &request, &r) == 0) {
      StorePlan(p, r, c.now);
      c.sincePlan = 0.0;
    } else {
      p->planValid = false;
    }
  }
  if (!p->planValid) return;
  const double remaining = p->plan.plannedStart - c.sincePlan;
  const bool startNow = remaining <= 0.0 || (p->optimize && remaining <= cfg.minSwitchTime);
  const bool outputsMay = p->optimize || c.tick.OutputMayChange();
  if (startNow && !p->reached) {
    if (c.state->Tr < c.T && c.in->indoor < c.T && c.tick.ModeMayChange() && outputsMay)
      StartPreheat(c, remaining);
    else if (c.in->indoor >= c.T && outputsMay)
      p->committed = true;
  }
  if (p->reached) p->committed = true;
}

// Nothing booked and nobody there: the booking's figures are dropped.
void ForgetBooking(OptimumStart_Plan* p)
{
  p->lateness = 0.0;
  p->requiredTime = NAN;
  p->earlyStopActive = false;
  p->stopTimeValid = false;
}

// Whether heat is needed within the switch time for the booking that follows this one; a
// following booking further away than the planner looks ahead cannot need it (its search
// would run for minutes).
bool FollowingNeedsHeat(const Decision& c)
{
  OptimumStart_Plan* p = c.p;
  const double tf = c.in->timeToFollowing;
  if (!(std::isfinite(tf) && tf > c.te && tf - c.te < kOptimumStart_BookingAheadLimit)) return false;
  OptimumStart_SimState after = *c.state;
  if (OptimumStart_Plan_CoastFrom(p, c.state, c.t0, NAN, 0.0, c.te, &after.Tr, &after.Tm) != 0) return false;
  const OptimumStart_PlanRequest following{tf - c.te - p->config.readyBefore, tf - c.te, c.T, c.F, c.Pmax, NAN};
  OptimumStart_PlanResult r;
  const uint64_t later = c.t0 != 0 ? c.t0 + static_cast<uint64_t>(c.te) : 0;
  return OptimumStart_Plan_LatestStart(p, &after, later, &following, &r) == 0 &&
         r.plannedStart <= p->config.minSwitchTime;
}

// During a booking, once a minute: an early stop (once per booking) when the room coasts
// to its end above the booked setpoint less the allowed drop.
void ConsiderEarlyStop(const Decision& c)
{
  OptimumStart_Plan* p = c.p;
  const OptimumStart_PlanConfig& cfg = p->config;
  if (c.unknown || !(cfg.earlyStopDrop > 0.0) || p->earlyStopTaken || !(c.te <= 86400.0) ||
      !(p->lastEvaluation == 0 || c.now - p->lastEvaluation >= 60000))
    return;
  p->lastEvaluation = c.now ? c.now : 1;
  const double Tmin = c.in->bookedSetpoint - cfg.earlyStopDrop;
  if (FollowingNeedsHeat(c)) return;
  p->stopTime = OptimumStart_Plan_StopTime(p, c.state, c.t0, c.in->bookedSetpoint, c.te, Tmin);
  p->stopTimeValid = true;
  p->stopTimeTime = c.now;
  const double coasted = OptimumStart_Plan_Coast(p, c.state, c.t0, c.te);
  if (coasted >= Tmin && c.in->indoor >= Tmin && c.tick.ModeMayChange() && c.tick.OutputMayChange()) {
    c.tick.SetMode(2);
    p->earlyStopTaken = true;
    p->earlyStopActive = true;
    p->earlyStopEnd = c.te;
  }
}

// The stored plan's figures (while preheating, those of its start) and the lateness.
void ShowPlan(const Decision& c, OptimumStart_PlanOutput* out)
{
  OptimumStart_Plan* p = c.p;
  if (p->planValid) {
    const OptimumStart_PlanResult& r = p->plan;
    out->timeToStart = std::max(r.plannedStart - c.sincePlan, 0.0);
    out->predictedDuration = r.duration;
    out->late = r.late;
    out->tempAtBooking = r.tempAtBooking;
    out->slack = p->slack;
    const double late = r.reach - (c.d + c.sincePlan);
    p->lateness = !r.late ? 0.0 : (std::isnan(r.reach) ? 1440.0 : (late > 0.0 ? late / 60.0 : 0.0));
    if (!p->committed && p->mode != 1) p->requiredTime = r.duration;
  }
  if (p->mode == 1) {
    out->timeToStart = 0.0;
    out->predictedDuration = p->predictedDuration;
    out->slack = p->savedSlack;
  }
  out->lateness = p->lateness;
}

// The booking's outputs: what was reached when it began, Optimize and EarlyStop, whether it
// will be reached, the time it needs and the time to an early stop.
void ShowBooking(const Decision& c, bool ok, OptimumStart_PlanOutput* out)
{
  OptimumStart_Plan* p = c.p;
  if (c.occupied && !p->wasOccupied) {
    p->reachedAtStart = c.in->indoor >= c.in->bookedSetpoint - 1.0;
    p->latenessAtStart = p->reachedAtStart ? 0.0 : p->lateness;
  }
  p->wasOccupied = c.occupied;

  c.tick.SetOutputs(p->committed ? ok : c.occupied, p->earlyStopActive && c.occupied);
  if (c.occupied)
    out->willReach = p->reachedAtStart;
  else if (c.ahead && p->planValid)
    out->willReach = !p->plan.late;
  else
    out->willReach = true;
  out->latenessDuringBooking = p->reachedAtStart ? 0.0 : p->latenessAtStart;
  out->requiredTime = c.occupied || c.ahead ? p->requiredTime : NAN;
  if (c.occupied && !c.unknown && p->config.earlyStopDrop > 0.0) {
    if (p->earlyStopActive)
      out->timeToStop = 0.0;
    else if (p->stopTimeValid && p->stopTime >= 0.0 && !p->earlyStopTaken)
      out->timeToStop = std::max(p->stopTime - static_cast<double>(c.now - p->stopTimeTime) / 1000.0, 0.0);
  }
}

}  // namespace

int OptimumStart_Plan_WorkState(OptimumStart_Plan* p, const OptimumStart_SimState* state,
                                const OptimumStart_PlanInput* in, OptimumStart_PlanOutput* out)
{
  if (!p || !state || !in || !out) return -1;
  const Tick tick{p, in->now};
  StartOutputs(state, in, out);
  const bool ok = std::isfinite(in->indoor) && std::isfinite(in->bookedSetpoint) && StateUsable(state);
  if (!in->valid || !ok) {
    Abandon(p, tick, ok, out);
    return 0;
  }

  Decision c{};
  c.p = p;
  c.tick = tick;
  c.state = state;
  c.in = in;
  c.now = in->now;
  c.t0 = in->wall > 0 ? static_cast<uint64_t>(in->wall) : 0;
  KeepWeather(c);
  ReadBooking(c, out);
  TrackBooking(c);
  c.sincePlan = p->planValid ? static_cast<double>(c.now - p->planTime) / 1000.0 : 1e18;

  if (p->mode == 1)
    WorkPreheat(c);
  else if (p->mode == 2)
    WorkEarlyStop(c);
  if ((p->mode == 0 || (p->mode == 2 && !c.occupied)) && c.ahead)
    PlanAhead(c, out);
  else if (p->mode == 0 && !c.ahead && !c.occupied)
    ForgetBooking(p);
  else if (p->mode == 0 && !c.ahead)
    ConsiderEarlyStop(c);

  ShowPlan(c, out);
  ShowBooking(c, ok, out);
  FinishOutputs(p, out);
  return 0;
}

int OptimumStart_Plan_Work(OptimumStart_Plan* plan, const OptimumStart_Model* model,
                           const OptimumStart_PlanInput* input, OptimumStart_PlanOutput* output)
{
  if (!plan || !model || !input || !output) return -1;
  OptimumStart_SimState state;
  OptimumStart_Plan_StateFromModel(model, &state);
  if (!model->hasState) state.Tr = state.Tm = input->indoor;
  OptimumStart_Plan_WorkState(plan, &state, input, output);
  OptimumStart_Diagnostics diagnostics;
  OptimumStart_Model_GetDiagnostics(model, &diagnostics);
  output->massTemp = state.Tm;
  output->massTimeConstant = diagnostics.massTimeConstant;
  output->netHeatingRate = diagnostics.netHeatingRate;
  return 0;
}
