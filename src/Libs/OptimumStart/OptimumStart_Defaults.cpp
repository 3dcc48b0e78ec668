#include "Libs/OptimumStart/OptimumStart_Defaults.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Libs/Weather/Weather.h"

namespace {

constexpr OptimumStart_Building kBuildings[kOptimumStart_BuildingTypes] = {
    {"Stone", 6.88, 0.0894, 0.122, 0.168, 0.0816, 0.301, 0.5},
    {"Brick", 10.0, 0.0435, 0.152, 0.298, 0.0852, 0.14, 1.07},
    {"Wood", 19.2, 0.46, 0.495, 1.65, 0.0791, 0.301, 0.5},
    {"Modern", 19.2, 0.46, 0.495, 1.65, 0.0791, 0.301, 0.5},
};

constexpr double kDegree = std::numbers::pi / 180.0;

double Wrap(double value, double period)
{
  const double r = std::fmod(value, period);
  return r < 0.0 ? r + period : r;
}

double Clamp01(double v) { return std::isnan(v) || v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

}  // namespace

const OptimumStart_Building* OptimumStart_Defaults_Building(int32_t type)
{
  return type >= 0 && type < kOptimumStart_BuildingTypes ? &kBuildings[type] : nullptr;
}

int OptimumStart_Defaults_Rates(const OptimumStart_Installer* installer, OptimumStart_Rates* rates)
{
  if (!rates) return -1;
  int result = 0;
  double H = installer ? installer->heatupRate : NAN;
  if (!std::isfinite(H) || H <= 0.0) {
    H = 1.0;
    result = -1;
  }
  const OptimumStart_Building* b = installer ? OptimumStart_Defaults_Building(installer->buildingType) : nullptr;
  if (!b) {
    b = &kBuildings[0];
    result = -1;
  }
  const double T10 = std::clamp(10.0 / H, 0.25, 240.0);
  const double tau = std::max(0.25 * T10, b->p1);
  rates->k2 = b->p2 / tau;
  rates->k1 = 1.0 / tau - rates->k2;
  rates->k3 = (1.0 - b->p2) / b->p1 * b->p3;
  rates->k4 = b->p4 * rates->k3;
  rates->gh = 10.0 / OptimumStart_Defaults_StepResponse(rates, T10);
  rates->kw = b->p5;
  rates->ks = b->p6;
  rates->kb = 0.0;
  return result;
}

double OptimumStart_Defaults_StepResponse(const OptimumStart_Rates* r, double hours)
{
  const auto slope = [r](double Tr, double Tm, double* dTr, double* dTm) {
    *dTr = r->k1 * (Tm - Tr) - r->k2 * Tr + 1.0;
    *dTm = r->k3 * (Tr - Tm) - r->k4 * Tm;
  };
  const int steps = std::max(1, static_cast<int>(std::ceil(60.0 * hours)));
  const double h = hours / steps;
  double Tr = 0.0;
  double Tm = 0.0;
  for (int i = 0; i < steps; ++i) {
    double a1, b1, a2, b2, a3, b3, a4, b4;
    slope(Tr, Tm, &a1, &b1);
    slope(Tr + 0.5 * h * a1, Tm + 0.5 * h * b1, &a2, &b2);
    slope(Tr + 0.5 * h * a2, Tm + 0.5 * h * b2, &a3, &b3);
    slope(Tr + h * a3, Tm + h * b3, &a4, &b4);
    Tr += h / 6.0 * (a1 + 2.0 * a2 + 2.0 * a3 + a4);
    Tm += h / 6.0 * (b1 + 2.0 * b2 + 2.0 * b3 + b4);
  }
  return Tr;
}

double OptimumStart_Defaults_RateFromReference(double reference, double value)
{
  if (!std::isfinite(reference) || !std::isfinite(value) || reference <= 0.0 || value <= 0.0) return NAN;
  return value / reference;
}

double OptimumStart_SunElevation(double latitude, double longitude, double time)
{
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return NAN;
  const double n = time / 86400.0 - 10957.5;
  const double g = Wrap(357.529 + 0.98560028 * n, 360.0) * kDegree;
  const double q = Wrap(280.459 + 0.98564736 * n, 360.0);
  const double lambda = (q + 1.915 * std::sin(g) + 0.020 * std::sin(2.0 * g)) * kDegree;
  const double epsilon = (23.439 - 0.00000036 * n) * kDegree;
  const double alpha = std::atan2(std::cos(epsilon) * std::sin(lambda), std::cos(lambda));
  const double delta = std::asin(std::sin(epsilon) * std::sin(lambda));
  const double sidereal = Wrap(18.697374558 + 24.06570982441908 * n, 24.0);
  const double hourAngle = (sidereal * 15.0 + longitude) * kDegree - alpha;
  const double lat = latitude * kDegree;
  const double s =
      std::clamp(std::cos(lat) * std::cos(delta) * std::cos(hourAngle) + std::sin(lat) * std::sin(delta), -1.0, 1.0);
  return std::asin(s) / kDegree;
}

double OptimumStart_SolarProxy(double cloudFraction, double elevation)
{
  if (!std::isfinite(elevation) || !(elevation > 0.0)) return 0.0;
  const double N = Clamp01(cloudFraction);
  return Clamp01((1.0 - 0.75 * std::pow(N, 3.4)) * std::sin(elevation * kDegree));
}

// The shared forecast cache; tests put fakes in its place.
OptimumStart_WeatherCache g_OptimumStart_WeatherCache{Weather_InitializeGlobal, Weather_DisposeGlobal,
                                                      Weather_GetValueAt, Weather_GetValue, Weather_IsFresh};

int OptimumStart_WeatherForecast(void* location, uint64_t time, double* out)
{
  const OptimumStart_WeatherCache& cache = g_OptimumStart_WeatherCache;
  if (!out || !cache.valueAt) return -1;
  float value = 0.0f;
  const int result = cache.valueAt(kOptimumStart_WeatherTemperature, 0, time, &value);
  if (result < 0) return result;
  out[0] = value;
  out[1] = cache.valueAt(kOptimumStart_WeatherWind, 0, time, &value) >= 0 ? value : NAN;
  out[2] = NAN;
  if (location && cache.valueAt(kOptimumStart_WeatherCloud, 0, time, &value) >= 0) {
    const auto* place = static_cast<const OptimumStart_Location*>(location);
    out[2] = OptimumStart_SolarProxy(
        value / 100.0, OptimumStart_SunElevation(place->latitude, place->longitude, static_cast<double>(time)));
  }
  return result;
}
