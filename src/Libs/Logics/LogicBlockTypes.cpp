#include "Libs/Logics/LogicBlockTypes.h"

#include <algorithm>
#include <array>

#include "Libs/Logics/Blocks/Global/AlarmBlocks.h"
#include "Libs/Logics/Blocks/Global/Arithmetic.h"
#include "Libs/Logics/Blocks/Global/ChannelBlocks.h"
#include "Libs/Logics/Blocks/Global/Dimmer.h"
#include "Libs/Logics/Blocks/Global/Gates.h"
#include "Libs/Logics/Blocks/Global/InlinePage.h"
#include "Libs/Logics/Blocks/Global/LinkBlocks.h"
#include "Libs/Logics/Blocks/Global/OperatorBlocks.h"
#include "Libs/Logics/Blocks/Global/PointBlocks.h"
#include "Libs/Logics/Blocks/Global/Regulators.h"
#include "Libs/Logics/Blocks/Global/Sequencers.h"
#include "Libs/Logics/Blocks/Global/SignalBlocks.h"
#include "Libs/Logics/Blocks/Global/SpotpriceBlocks.h"
#include "Libs/Logics/Blocks/Global/TextBlocks.h"
#include "Libs/Logics/Blocks/Global/WeatherBlock.h"
#include "Libs/Logics/Blocks/Scheduling/AdvancedSchedule.h"
#include "Libs/Logics/Blocks/Scheduling/BNSSchedule.h"
#include "Libs/Logics/Blocks/Scheduling/PredictiveOptimumStart.h"
#include "Libs/Logics/Blocks/Timing/Actuators.h"
#include "Libs/Logics/Blocks/Timing/Clocks.h"
#include "Libs/Logics/Blocks/Timing/Solar.h"
#include "Libs/Logics/Blocks/Timing/TQBBokning.h"
#include "Libs/Logics/Blocks/Timing/Timers.h"

namespace {

// Code, block name, tick divisor, initialisation (none: not built yet), worked between ticks
// (1, else left out). In code order.
constexpr std::array<LogicBlockType, LogicBlockTypes_COUNT> kTypes{{
    {0, "InlinePage", 0, Logics_InlinePage_Initialize, 1},
    {2, "BooleanInput", 0, Logics_BooleanInput_Initialize},
    {3, "BooleanOutput", 0, Logics_BooleanOutput_Initialize},
    {4, "DecimalInput", 0, Logics_DecimalInput_Initialize},
    {5, "DecimalOutput", 0, Logics_DecimalOutput_Initialize},
    {6, "StringInput", 0, Logics_StringInput_Initialize},
    {7, "StringOutput", 0, Logics_StringOutput_Initialize},
    {101, "DigitalInput", 0, Logics_DigitalInput_Initialize, 1},
    {102, "AnalogInput", 0, Logics_AnalogInput_Initialize},
    {103, "DigitalOutput", 0, Logics_DigitalOutput_Initialize},
    {104, "AnalogOutput", 0, Logics_AnalogOutput_Initialize},
    {105, "RGB", 0, Logics_RGB_Initialize},
    {106, "InternalDigtalOutput", 0, Logics_InternalDigtalOutput_Initialize},
    {201, "AND", 0, Logics_AND_Initialize},
    {202, "OR", 0, Logics_OR_Initialize},
    {203, "XOR", 0, Logics_XOR_Initialize},
    {204, "NOT", 0, Logics_NOT_Initialize},
    {301, "ToggleSwitch", 0, Logics_ToggleSwitch_Initialize},
    {302, "DecimalSelector", 0, Logics_DecimalSelector_Initialize},
    {303, "StringSelector", 0, Logics_StringSelector_Initialize},
    {304, "Inverter", 0, Logics_Inverter_Initialize},
    {305, "BinaryAlarm", 0, Logics_BinaryAlarm_Initialize},
    {306, "BinarySequencer", 0, Logics_BinarySequencer_Initialize, 1},
    {307, "Dimmer", 0, Logics_Dimmer_Initialize, 1},
    {308, "OnOff", 0, Logics_OnOff_Initialize},
    {309, "16Bitstate", 0, Logics_16Bitstate_Initialize},
    {310, "Sequencer", 0, Logics_Sequencer_Initialize, 1},
    {311, "Hand0Auto", 0, Logics_Hand0Auto_Initialize},
    {501, "SecondsToString", 1, Logics_SecondsToString_Initialize},
    {502, "Alarm", 0, Logics_Alarm_Initialize},
    {503, "Converter", 0, Logics_Converter_Initialize},
    {504, "TimeToString", 1, Logics_TimeToString_Initialize},
    {505, "Memory", 0, Logics_Memory_Initialize},
    {506, "StringConcat", 1, Logics_StringConcat_Initialize},
    {601, "Timer", 0, Logics_Timer_Initialize, 1},
    {602, "Pulser", 0, Logics_Pulser_Initialize, 1},
    {603, "SystemTime", 0, Logics_SystemTime_Initialize},
    {604, "SystemMonotonic", 0, Logics_SystemMonotonic_Initialize},
    {606, "PWM", 0, Logics_PWM_Initialize, 1},
    {607, "IncreaseDecrease", 0, Logics_IncreaseDecrease_Initialize, 1},
    {608, "TQBBokning", 1, Logics_TQBBokning_Initialize},
    {609, "Solar", 1, Logics_Solar_Initialize},
    {610, "MultiStage", 0, Logics_MultiStage_Initialize},
    {611, "TimeCounter", 0, Logics_TimeCounter_Initialize},
    {612, "TimeSinceBoot", 0, Logics_TimeSinceBoot_Initialize},
    {613, "TimeSinceStart", 0, Logics_TimeSinceStart_Initialize},
    {614, "MinOnMinOff", 0, Logics_MinOnMinOff_Initialize},
    {616, "PredictiveOptimumStart", 1, Logics_PredictiveOptimumStart_Initialize},
    {701, "Math", 0, Logics_Math_Initialize},
    {702, "If", 0, Logics_If_Initialize},
    {703, "Span", 0, Logics_Span_Initialize},
    {704, "Min", 0, Logics_Min_Initialize},
    {705, "Max", 0, Logics_Max_Initialize},
    {706, "PulseCounter", 0, Logics_PulseCounter_Initialize},
    {707, "Dewpoint", 0, Logics_Dewpoint_Initialize},
    {708, "Constant", 0, Logics_Constant_Initialize},
    {709, "Damper", 0, Logics_Damper_Initialize},
    {710, "AnalogScaler", 0, Logics_AnalogScaler_Initialize},
    {711, "Average", 0, Logics_Average_Initialize},
    {712, "InstantaneousCounter", 0, Logics_InstantaneousCounter_Initialize},
    {713, "SineWave", 0, Logics_SineWave_Initialize, 1},
    {714, "AnalogFilter", 0, Logics_AnalogFilter_Initialize},
    {801, "AdvancedSchedule", 1, Logics_AdvancedSchedule_Initialize},
    {802, "BNSSchedule", 1, Logics_BNSSchedule_Initialize},
    {1001, "Thermostat", 0, Logics_Thermostat_Initialize},
    {1003, "PIDRegulator", 0, Logics_PIDRegulator_Initialize},
    {1101, "SerialCarrier", 0, Logics_SerialCarrier_Initialize, 1},
    {1102, "TCPCarrier", 0, Logics_TCPCarrier_Initialize, 1},
    {1112, "wComDataLink", 0, Logics_wComDataLink_Initialize, 1},
    {1114, "UDPDataLink", 0, Logics_UDPDataLink_Initialize, 1},
    {1121, "wComNetwork", 0, Logics_wComNetwork_Initialize, 1},
    {1303, "AnalogAlarm", 0, Logics_AnalogAlarm_Initialize},
    {1304, "MoldRisk", 0, Logics_MoldRisk_Initialize},
    {1401, "Spotprice", 1, Logics_Spotprice_Initialize},
    {1402, "SpotpriceDisplacement", 1, Logics_SpotpriceDisplacement_Initialize},
    {1403, "SpotpriceSelector", 1, Logics_SpotpriceSelector_Initialize},
    {1601, "Weather", 1, Logics_Weather_Initialize},
}};

static_assert(std::ranges::is_sorted(kTypes, {}, &LogicBlockType::code), "kTypes is searched in code order");

}  // namespace

std::span<const LogicBlockType> LogicBlockTypes_All() { return kTypes; }

const LogicBlockType* LogicBlockTypes_Find(uint32_t code)
{
  const auto* found = std::ranges::lower_bound(kTypes, code, {}, &LogicBlockType::code);
  return found != kTypes.end() && found->code == code ? found : nullptr;
}
