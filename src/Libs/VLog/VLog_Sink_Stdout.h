// The console sink "stdout": every record as one line on standard output, ended by "\r\n".
#pragma once

#include "Libs/VLog/VLog.h"

extern VLog_Sink g_VLog_Sink_Stdout;

// Sets the minimum level and adds the sink to the log.
void VLog_Sink_Stdout_Initialize(int minLevel);
// A raw record's text as it stands, any other record formatted; "\r\n" is added unless the
// line ends with it already.
void VLog_Sink_Stdout_Write(VLog_Sink* sink, const VLogRecord* record);
// Pushes the lines standard output still buffers to its file (VLog_FlushAll): the program's
// end flushes the log before the checks that run at exit, which may end the process without
// the stream's own flush.
void VLog_Sink_Stdout_Flush(VLog_Sink* sink);
