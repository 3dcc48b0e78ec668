#include "Libs/VLog/VLog_Sink_File.h"

#include "Libs/DateTimeMS.h"
#include "Libs/Folder.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

VLog_Sink g_VLog_Sink_File = {"file", VLOG_LEVEL_INF, VLog_Sink_File_Write, VLog_Sink_File_Flush, nullptr};

namespace {

struct FileSink {
  char currentPath[VLOG_FILE_PATH_MAX + 1] = {};
  char previousPath[VLOG_FILE_PATH_MAX + 1] = {};
  FILE* file = nullptr;
  uint64_t size = 0;
  std::array<char, VLOG_FILE_BUFFER_SIZE> buffer{};
  size_t buffered = 0;
  uint64_t pendingSince = 0;
  uint32_t lost = 0;
  uint32_t lostReported = 0;
  bool busy = false;
};

FileSink s_sink;
char s_line[VLOG_LINE_SIZE];

// Relative paths stay relative to the working folder, which the program never changes.
void ResolvePath(const char* name, char* out)
{
  std::snprintf(out, VLOG_FILE_PATH_MAX + 1, "%s", Folder_GetFullPath(name));
}

void CloseFile()
{
  if (s_sink.file) std::fclose(s_sink.file);
  s_sink.file = nullptr;
}

FILE* OpenAppend()
{
  // Close-on-exec: a restart re-executes the program, which opens the file anew.
  FILE* file = std::fopen(s_sink.currentPath, "abe");
  if (file && std::fseek(file, 0, SEEK_END) == 0) {
    const long end = std::ftell(file);
    s_sink.size = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  return file;
}

void Rotate()
{
  CloseFile();
  if (std::rename(s_sink.currentPath, s_sink.previousPath) != 0) {
    std::remove(s_sink.previousPath);
    if (std::rename(s_sink.currentPath, s_sink.previousPath) != 0) {
      // Keep appending for a while; the next flush tries again.
      if (s_sink.size < VLOG_FILE_HARD_LIMIT) return;
      if (FILE* emptied = std::fopen(s_sink.currentPath, "wb")) {
        std::fclose(emptied);
        s_sink.lost += static_cast<uint32_t>(s_sink.size);
      }
    }
  }
  s_sink.size = 0;
}

void Flush()
{
  if (s_sink.buffered == 0) return;
  if (!s_sink.file) {
    s_sink.file = OpenAppend();
    if (!s_sink.file) return;
    if (s_sink.size > VLOG_FILE_ROTATE_SIZE) {
      Rotate();
      s_sink.file = OpenAppend();
      if (!s_sink.file) return;
    }
  }

  size_t markerLength = 0;
  bool ok = true;
  if (s_sink.lost > s_sink.lostReported) {
    char marker[96];
    const int n = std::snprintf(marker, sizeof marker, "--- VLog: ~%u bytes of buffered log lines lost here ---\n",
                                s_sink.lost - s_sink.lostReported);
    markerLength = static_cast<size_t>(n);
    ok = std::fwrite(marker, 1, markerLength, s_sink.file) == markerLength;
    s_sink.lostReported = s_sink.lost;
  }
  ok = ok && std::fwrite(s_sink.buffer.data(), 1, s_sink.buffered, s_sink.file) == s_sink.buffered;
  ok = std::fflush(s_sink.file) == 0 && ok;
  if (!ok) {
    s_sink.lost += static_cast<uint32_t>(s_sink.buffered);
    CloseFile();
  } else {
    s_sink.size += markerLength + s_sink.buffered;
  }
  s_sink.buffered = 0;
  s_sink.pendingSince = 0;
  if (ok && s_sink.size > VLOG_FILE_ROTATE_SIZE) Rotate();
}

// Marks the sink busy for a scope; a log call made meanwhile from inside the sink is dropped.
class BusyScope {
public:
  BusyScope() : wasBusy_(s_sink.busy) { s_sink.busy = true; }
  ~BusyScope() { s_sink.busy = wasBusy_; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

private:
  bool wasBusy_;
};

}  // namespace

void VLog_Sink_File_Initialize(int minLevel)
{
  CloseFile();
  s_sink = FileSink{};
  ResolvePath(VLOG_FILE_CURRENT, s_sink.currentPath);
  ResolvePath(VLOG_FILE_PREVIOUS, s_sink.previousPath);
  g_VLog_Sink_File.min_level = minLevel;
  VLog_AddSink(&g_VLog_Sink_File);
}

void VLog_Sink_File_Write(VLog_Sink*, const VLogRecord* record)
{
  if (!record || s_sink.busy) return;
  BusyScope busy;

  std::string_view line;
  if (!record->tag && record->text) {
    line = std::string_view(record->text, record->length ? record->length : std::strlen(record->text));
  } else {
    line = std::string_view(s_line, VLog_FormatLine(record, s_line, sizeof s_line));
  }
  if (line.empty()) return;
  line = line.substr(0, VLOG_FILE_BUFFER_SIZE - 1);
  const size_t needed = line.size() + (line.ends_with('\n') ? 0 : 1);

  if (s_sink.buffered + needed > VLOG_FILE_BUFFER_SIZE) {
    Flush();
    if (s_sink.buffered + needed > VLOG_FILE_BUFFER_SIZE) {
      s_sink.lost += static_cast<uint32_t>(s_sink.buffered);
      s_sink.buffered = 0;
      s_sink.pendingSince = 0;
    }
  }
  std::memcpy(s_sink.buffer.data() + s_sink.buffered, line.data(), line.size());
  s_sink.buffered += line.size();
  if (!line.ends_with('\n')) s_sink.buffer[s_sink.buffered++] = '\n';

  if (s_sink.pendingSince == 0 && s_sink.buffered > 0)
    s_sink.pendingSince = record->monotonic_ms ? record->monotonic_ms : SystemMonotonicMS(nullptr);

  if (record->level >= VLOG_LEVEL_ERR) {
    Flush();
    if (s_sink.file) fsync(fileno(s_sink.file));
  } else if (record->monotonic_ms >= s_sink.pendingSince + VLOG_FILE_FLUSH_MS) {
    Flush();
  }
}

void VLog_Sink_File_Flush(VLog_Sink*)
{
  if (s_sink.busy) return;
  BusyScope busy;
  Flush();
}

void VLog_Sink_File_Work(uint64_t nowMS)
{
  if (s_sink.buffered == 0 || s_sink.busy || nowMS < s_sink.pendingSince + VLOG_FILE_FLUSH_MS) return;
  BusyScope busy;
  Flush();
  if (s_sink.buffered > 0) s_sink.pendingSince = nowMS;
}

uint64_t VLog_Sink_File_NextDue(uint64_t nowMS)
{
  if (s_sink.buffered == 0) return UINT64_MAX;
  return s_sink.busy ? nowMS : s_sink.pendingSince + VLOG_FILE_FLUSH_MS;
}

uint32_t VLog_Sink_File_DroppedCount() { return s_sink.lost; }
