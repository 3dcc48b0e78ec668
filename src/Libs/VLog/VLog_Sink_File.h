// The file sink "file": lines buffered in front of "V_cur.log" in the working folder, with
// one rotated "V_prev.log".
//
// Lines below ERR are written in batches (a full buffer, or 30 s after the first pending
// line); ERR and above are written and synced at once. A file that cannot be opened keeps
// the lines buffered; what is lost is counted and announced by one marker line at the next
// successful flush.
#pragma once

#include "Libs/VLog/VLog.h"

#include <cstdint>

constexpr const char* VLOG_FILE_CURRENT = "V_cur.log";
constexpr const char* VLOG_FILE_PREVIOUS = "V_prev.log";
constexpr size_t VLOG_FILE_BUFFER_SIZE = 8192;
constexpr uint64_t VLOG_FILE_FLUSH_MS = 30000;
// Rotation once the file is larger than this.
constexpr uint64_t VLOG_FILE_ROTATE_SIZE = 1048575;
// While rotation fails, the file may grow up to this size before it is emptied.
constexpr uint64_t VLOG_FILE_HARD_LIMIT = 2097152;
constexpr size_t VLOG_FILE_PATH_MAX = 1023;

extern VLog_Sink g_VLog_Sink_File;

// Sets the minimum level, resets the sink (closing an open file) and adds it to the log.
void VLog_Sink_File_Initialize(int minLevel);
void VLog_Sink_File_Write(VLog_Sink* sink, const VLogRecord* record);
// Writes what is buffered; the file is opened on the first flush and rotated when large.
void VLog_Sink_File_Flush(VLog_Sink* sink);
// The timed flush, once per main-loop iteration with the monotonic time.
void VLog_Sink_File_Work(uint64_t nowMS);
// When VLog_Sink_File_Work next has something to flush (UINT64_MAX: nothing buffered).
uint64_t VLog_Sink_File_NextDue(uint64_t nowMS);
// Bytes of log lines lost so far.
uint32_t VLog_Sink_File_DroppedCount();
