#include "Libs/VLog/VLog_Sink_Stdout.h"

#include <cstdio>
#include <cstring>
#include <string_view>

VLog_Sink g_VLog_Sink_Stdout = {"stdout", VLOG_LEVEL_TRC, VLog_Sink_Stdout_Write, VLog_Sink_Stdout_Flush, nullptr};

namespace {
char s_line[VLOG_LINE_SIZE];
}

void VLog_Sink_Stdout_Initialize(int minLevel)
{
  g_VLog_Sink_Stdout.min_level = minLevel;
  VLog_AddSink(&g_VLog_Sink_Stdout);
}

void VLog_Sink_Stdout_Write(VLog_Sink*, const VLogRecord* record)
{
  if (!record) return;
  std::string_view line;
  if (!record->tag && record->text) {
    line = record->text;
  } else {
    const size_t length = VLog_FormatLine(record, s_line, sizeof s_line);
    line = std::string_view(s_line, length);
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  if (!line.ends_with("\r\n")) std::fputs("\r\n", stdout);
}

void VLog_Sink_Stdout_Flush(VLog_Sink*) { std::fflush(stdout); }
