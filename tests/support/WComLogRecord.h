// Writes one record straight into the streaming log sink, bypassing the level filter.
#pragma once

#include <cstdint>
#include <string>

#include "Libs/VLog/VLog.h"
#include "core/VLog_Sink_WCom.h"

namespace vorn_test {

inline void WriteWComRecord(int level, const std::string& text)
{
  VLogRecord r{};
  r.level = level;
  r.text = text.c_str();
  r.length = static_cast<uint16_t>(text.size());
  VLog_Sink_WCom_Write(&g_VLog_Sink_WCom, &r);
}

}  // namespace vorn_test
