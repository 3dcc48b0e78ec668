// Channel settings of any content: the first byte picks the channel type, the rest is read
// as its byte form; what reads is written again, turned into JSON and back into bytes, which
// must read. The same input parsed as JSON goes through every type's JSON reader, whose
// bytes must read as well.
#include <cstdint>
#include <cstdlib>

#include <jansson.h>

#include "Libs/Buffer.h"
#include "Libs/Hardware/PeripheralTypes.h"
#include "Libs/Hardware/SensorCurve.h"
#include "ScratchFolder.h"

namespace {

struct Ops {
  Peripheral_InitFn init;
  Peripheral_ReadFn read;
  Peripheral_WriteFn write;
  Peripheral_ToJSONFn toJson;
  Peripheral_FromJSONFn fromJson;
  Peripheral_DisposeFn dispose;
};

const Ops kTypes[] = {
    {Peripheral_DigitalInput_InitializePtr, Peripheral_DigitalInput_Function_Read,
     Peripheral_DigitalInput_Function_Write, Peripheral_DigitalInput_Function_ToJSON,
     Peripheral_DigitalInput_Function_FromJSON, Peripheral_DigitalInput_Function_Dispose},
    {Peripheral_DigitalOutput_InitializePtr, Peripheral_DigitalOutput_Function_Read,
     Peripheral_DigitalOutput_Function_Write, Peripheral_DigitalOutput_Function_ToJSON,
     Peripheral_DigitalOutput_Function_FromJSON, Peripheral_DigitalOutput_Function_Dispose},
    {Peripheral_AnalogInput_InitializePtr, Peripheral_AnalogInput_Function_Read, Peripheral_AnalogInput_Function_Write,
     Peripheral_AnalogInput_Function_ToJSON, Peripheral_AnalogInput_Function_FromJSON,
     Peripheral_AnalogInput_Function_Dispose},
    {Peripheral_AnalogOutput_InitializePtr, Peripheral_AnalogOutput_Function_Read,
     Peripheral_AnalogOutput_Function_Write, Peripheral_AnalogOutput_Function_ToJSON,
     Peripheral_AnalogOutput_Function_FromJSON, Peripheral_AnalogOutput_Function_Dispose},
    {Peripheral_RGB_InitializePtr, Peripheral_RGB_Function_Read, Peripheral_RGB_Function_Write,
     Peripheral_RGB_Function_ToJSON, Peripheral_RGB_Function_FromJSON, Peripheral_RGB_Function_Dispose},
    {Peripheral_RTC_InitializePtr, Peripheral_RTC_Function_Read, Peripheral_RTC_Function_Write,
     Peripheral_RTC_Function_ToJSON, Peripheral_RTC_Function_FromJSON, Peripheral_RTC_Function_Dispose},
};

// Bytes a JSON reader made must read back into a fresh record.
void ReadsBack(const Ops& ops, Buffer* bytes)
{
  void* record = nullptr;
  if (ops.init(nullptr, &record) != 0) return;
  if (ops.read(record, bytes) != 0) std::abort();
  ops.dispose(&record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_support::EnterScratchFolder();
  if (size == 0) return 0;
  const Ops& ops = kTypes[data[0] % 6];
  Buffer in{};
  Buffer_Allocate(&in, uint32_t(size), 1);
  Buffer_AddBuffer(&in, data + 1, uint32_t(size - 1));
  void* record = nullptr;
  if (ops.init(nullptr, &record) == 0) {
    if (ops.read(record, &in) == 0) {
      Buffer out{};
      Buffer_Allocate(&out, 64, 1);
      if (ops.write(record, &out) != 0) std::abort();
      ReadsBack(ops, &out);
      json_t* json = ops.toJson(record);
      Buffer again{};
      Buffer_Allocate(&again, 64, 1);
      if (!json || ops.fromJson(json, &again) != 0) std::abort();  // every record has a JSON form
      ReadsBack(ops, &again);
      json_decref(json);
      Buffer_Free(&again);
      Buffer_Free(&out);
    }
    ops.dispose(&record);
  }
  Buffer_Free(&in);

  json_t* parsed = json_loadb(reinterpret_cast<const char*>(data), size, JSON_DECODE_ANY, nullptr);
  if (parsed) {
    for (const Ops& each : kTypes) {
      Buffer bytes{};
      Buffer_Allocate(&bytes, 64, 1);
      if (each.fromJson(parsed, &bytes) != 0) std::abort();
      ReadsBack(each, &bytes);
      Buffer_Free(&bytes);
    }
    json_decref(parsed);
  }
  SensorCurve_Dispose();
  return 0;
}
