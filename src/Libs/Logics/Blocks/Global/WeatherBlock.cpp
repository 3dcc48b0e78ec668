#include "Libs/Logics/Blocks/Global/WeatherBlock.h"

#include <array>
#include <cstddef>

#include "Libs/DateTimeMS.h"
#include "Libs/Logics/Blocks/BlockSupport.h"
#include "Libs/Weather/Weather.h"

namespace {

constexpr const char* kOutput = "Output";
constexpr const char* kTime = "Time";
constexpr const char* kInterval = "Interval";
constexpr const char* kProbability = "Probability";
constexpr const char* kValid = "Valid";
constexpr const char* kError = "Error";

constexpr std::array kWeatherOutputs{Logics_Port{LogicBlock_DEC, kOutput, offsetof(Logics_Weather, output)},
                                     Logics_Port{LogicBlock_DEC, kTime, offsetof(Logics_Weather, time)},
                                     Logics_Port{LogicBlock_DEC, kInterval, offsetof(Logics_Weather, interval)},
                                     Logics_Port{LogicBlock_DEC, kProbability, offsetof(Logics_Weather, probability)},
                                     Logics_Port{LogicBlock_BOOL, kValid, offsetof(Logics_Weather, valid)},
                                     Logics_Port{LogicBlock_BOOL, kError, offsetof(Logics_Weather, error)}};
constexpr std::array kWeatherInputs{
    Logics_Port{LogicBlock_DEC, "Time", offsetof(Logics_Weather, timeInput)},
    Logics_Port{LogicBlock_DEC, "TimeDisplacement", offsetof(Logics_Weather, displacementInput)}};

void StoreNumber(Logics_Weather* self, const char* key, double value)
{
  LogicBlock_SetStorage_WLDEC(self->block, key, value, 0);
}

void StoreFlag(Logics_Weather* self, const char* key, uint8_t* output, uint8_t value)
{
  if (*output == value) return;
  *output = value;
  LogicBlock_SetStorageValue(self->block, key, json_boolean(value), 0);
}

void LoadNumber(LogicBlock* block, const char* key, double* output)
{
  json_t* value = nullptr;
  if (LogicBlock_GetStorageValue(block, key, &value) == 0 && json_is_number(value)) *output = json_number_value(value);
}

void LoadFlag(LogicBlock* block, const char* key, uint8_t* output)
{
  json_t* value = nullptr;
  if (LogicBlock_GetStorageValue(block, key, &value) == 0 && json_is_boolean(value))
    *output = json_is_true(value) ? 1 : 0;
}

void WeatherWork(void* instance, double, int32_t)
{
  auto* self = static_cast<Logics_Weather*>(instance);
  uint8_t valid = 0, error = 1;
  if (g_Weather) {
    const double displacement = Logics_Dec(self->displacementInput, self->displacement);
    uint64_t t = 0;
    if (self->timeInput || displacement != 0.0) {
      const double base = Logics_Dec(self->timeInput, static_cast<double>(SystemTime()));
      const double s = base + displacement;
      // Negative and unrepresentable times count as now.
      if (s > 0.0 && s < 1.8e19) t = static_cast<uint64_t>(s);
    }
    float value = 0.0f;
    const int result = Weather_GetValueAt(self->type, self->mode, t, &value);
    if (result >= 0) {
      self->output = value;
      StoreNumber(self, kOutput, self->output);
      valid = result == Weather_FRESH ? 1 : 0;
    }
    float probability = 0.0f;
    if (Weather_GetProbabilityAt(self->mode, 0, t, &probability) >= 0) {
      self->probability = probability;
      StoreNumber(self, kProbability, self->probability);
    }
    if (const uint64_t time = Weather_GetTime(); time != 0) {
      self->time = static_cast<double>(time);
      StoreNumber(self, kTime, self->time);
    }
    self->interval = static_cast<double>(Weather_GetInterval());
    StoreNumber(self, kInterval, self->interval);
    // A cache that has had no data and no failure yet keeps the stored error.
    error = Weather_GetTime() != 0 || Weather_HasError() ? static_cast<uint8_t>(Weather_HasError()) : self->error;
  }
  StoreFlag(self, kValid, &self->valid, valid);
  StoreFlag(self, kError, &self->error, error);
}

void WeatherDispose(void* instance)
{
  auto* self = static_cast<Logics_Weather*>(instance);
  Weather_DisposeGlobal(self);
  delete self;
}

}  // namespace

int Logics_Weather_Initialize(LogicBlock* block, void** instance)
{
  auto* self = Logics_NewInstance<Logics_Weather>(block, Logics_GetOutputPtr<kWeatherOutputs>,
                                                  Logics_GetInputPtr<kWeatherInputs>, WeatherWork, WeatherDispose);
  if (!self) return -1;
  self->type = Logics_UIntSetting(block, "Type", 0);
  self->mode = Logics_UIntSetting(block, "Mode", 0);
  self->displacement = Logics_DecSetting(block, "TimeDisplacement", 0.0);
  self->interval = static_cast<double>(Weather_DEFAULT_INTERVAL);
  if (Weather_InitializeGlobal(self) != 0) {
    delete self;
    return -1;
  }
  LoadNumber(block, kOutput, &self->output);
  LoadNumber(block, kTime, &self->time);
  LoadNumber(block, kInterval, &self->interval);
  LoadNumber(block, kProbability, &self->probability);
  LoadFlag(block, kValid, &self->valid);
  LoadFlag(block, kError, &self->error);
  *instance = self;
  return 0;
}
