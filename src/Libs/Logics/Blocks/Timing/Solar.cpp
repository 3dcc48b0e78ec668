#include "Libs/Logics/Blocks/Timing/Solar.h"

#include <array>
#include <cmath>
#include <cstddef>

#include "Libs/Clock.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Logics/Blocks/BlockSupport.h"
#include "Libs/SunTime.h"

namespace {

constexpr double kDay = 86400.0;
// The times the sun functions are given: from 0001-01-01 up to the end of 9999.
constexpr double kFirstTime = -62135596800.0;
constexpr double kEndTime = 253402300800.0;
constexpr int kRise = 1, kSet = 0;

constexpr std::array kSolarOutputs{
    Logics_Port{LogicBlock_DEC, "SystemTime", offsetof(Logics_Solar, systemTime)},
    Logics_Port{LogicBlock_DEC, "TodaysSunset", offsetof(Logics_Solar, todaysSunset)},
    Logics_Port{LogicBlock_DEC, "NextSunset", offsetof(Logics_Solar, nextSunset)},
    Logics_Port{LogicBlock_DEC, "TimeToNextSunset", offsetof(Logics_Solar, timeToNextSunset)},
    Logics_Port{LogicBlock_DEC, "TodaysSunrise", offsetof(Logics_Solar, todaysSunrise)},
    Logics_Port{LogicBlock_DEC, "NextSunrise", offsetof(Logics_Solar, nextSunrise)},
    Logics_Port{LogicBlock_DEC, "TimeToNextSunrise", offsetof(Logics_Solar, timeToNextSunrise)},
    Logics_Port{LogicBlock_BOOL, "IsNight", offsetof(Logics_Solar, isNight)},
    Logics_Port{LogicBlock_BOOL, "IsDay", offsetof(Logics_Solar, isDay)}};
constexpr std::array kSolarInputs{
    Logics_Port{LogicBlock_DEC, "Time", offsetof(Logics_Solar, timeInput)},
    Logics_Port{LogicBlock_DEC, "Latitude", offsetof(Logics_Solar, latitudeInput)},
    Logics_Port{LogicBlock_DEC, "Longitude", offsetof(Logics_Solar, longitudeInput)},
    Logics_Port{LogicBlock_DEC, "IsNightOffset", offsetof(Logics_Solar, nightOffsetInput)},
    Logics_Port{LogicBlock_DEC, "IsDayOffset", offsetof(Logics_Solar, dayOffsetInput)}};

bool Evaluable(double time) { return time >= kFirstTime && time < kEndTime; }

struct Today {
  int64_t day, tomorrow;  // day numbers
  double midnight;
};

// One event: today's, the next not before clock, and the seconds to it; -1 all day long
// without the event; the next ones kept when tomorrow has none.
void Event(Logics_Solar* self, const Today& today, double clock, int rise, double* todays, double* next, double* timeTo)
{
  int h = 0, m = 0, s = 0;
  if (SunDays_sunTime(&self->sun, today.day, rise, &h, &m, &s) != 0) {
    *todays = *next = *timeTo = -1.0;
    return;
  }
  *todays = today.midnight + 3600.0 * h + 60.0 * m + s;
  if (*todays >= clock) {
    *next = *todays;
  } else {
    if (SunDays_sunTime(&self->sun, today.tomorrow, rise, &h, &m, &s) != 0) return;
    *next = static_cast<double>(RealConvert_ToInt64(today.midnight + kDay)) + 3600.0 * h + 60.0 * m + s;
  }
  *timeTo = *next - clock;
}

void SolarWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_Solar*>(instance);
  const double clock = static_cast<double>(SystemTime());
  self->systemTime = clock;
  const double t = Logics_Dec(self->timeInput, clock);
  self->latitude = Logics_Dec(self->latitudeInput, self->latitude);
  self->longitude = Logics_Dec(self->longitudeInput, self->longitude);
  self->nightOffset = Logics_Dec(self->nightOffsetInput, self->nightOffset);
  self->dayOffset = Logics_Dec(self->dayOffsetInput, self->dayOffset);
  // Only finite places and times the calendar covers are evaluated; otherwise the outputs
  // keep their values.
  if (!std::isfinite(self->latitude) || !std::isfinite(self->longitude) || !Evaluable(t) ||
      !Evaluable(t + self->nightOffset) || !Evaluable(t + self->dayOffset))
    return;
  // The sun's answers of a date are kept: a tick asks for the same few dates again.
  SunDays_Place(&self->sun, self->latitude, self->longitude);

  self->isNight = SunDays_isNightPeriod(&self->sun, t + self->nightOffset) ? 1 : 0;
  self->isDay = SunDays_isNightPeriod(&self->sun, t + self->dayOffset) ? 0 : 1;

  Today today{};
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  Clock_PrintDate(t, &year, &month, &day, &hour, &minute, &second);
  today.day = Clock_DayNumber(t);
  today.midnight = t - hour * 3600.0 - minute * 60.0 - second;
  today.tomorrow = Clock_DayNumber(today.midnight + kDay);
  Event(self, today, clock, kSet, &self->todaysSunset, &self->nextSunset, &self->timeToNextSunset);
  Event(self, today, clock, kRise, &self->todaysSunrise, &self->nextSunrise, &self->timeToNextSunrise);
}

}  // namespace

int Logics_Solar_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Solar>(block, Logics_GetOutputPtr<kSolarOutputs>,
                                                Logics_GetInputPtr<kSolarInputs>, SolarWork);
  if (!self) return -1;
  self->latitude = Logics_DecSetting(block, "Latitude", 0.0);
  self->longitude = Logics_DecSetting(block, "Longitude", 0.0);
  self->nightOffset = Logics_DecSetting(block, "IsNightOffset", 0.0);
  self->dayOffset = Logics_DecSetting(block, "IsDayOffset", 0.0);
  *instance = self;
  return 0;
}
