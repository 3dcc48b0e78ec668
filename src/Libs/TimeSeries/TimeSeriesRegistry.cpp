#include "Libs/TimeSeries/TimeSeriesRegistry.h"

#include "Libs/TimeSeries/TimeSeries.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kTag = "TimeSeriesRegistry";
constexpr std::array kFlushSignals{SIGINT, SIGTERM, SIGHUP};

TimeSeriesRegistry* s_registry = nullptr;

// The descriptors of the open series, as descriptor + 1 (0: free slot). The main loop
// writes them; the signal handler only reads them.
std::array<std::atomic<int>, TimeSeriesRegistry_SIGNAL_SLOTS> s_signalDescriptors{};

void OnFlushSignal(int signal)
{
  const int savedErrno = errno;
  for (const std::atomic<int>& slot : s_signalDescriptors) {
    const int held = slot.load(std::memory_order_relaxed);
    if (held > 0) fsync(held - 1);
  }
  // End as the process would have without this handler: the signal is blocked while the
  // handler runs, so the raised one takes the default action as soon as it returns.
  struct sigaction restore {};
  restore.sa_handler = SIG_DFL;
  sigemptyset(&restore.sa_mask);
  sigaction(signal, &restore, nullptr);
  errno = savedErrno;
  raise(signal);
}

// Installs the handler for each signal whose disposition is still the default; one that is
// ignored or handled elsewhere (the daemon's worker ignores SIGTERM) is left alone.
void InstallFlushHandlers()
{
  for (const int signal : kFlushSignals) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction handler {};
    handler.sa_handler = OnFlushSignal;
    sigemptyset(&handler.sa_mask);
    sigaction(signal, &handler, nullptr);
  }
}

void TrackDescriptor(const TimeSeries* series)
{
  if (!series->file.file) return;
  const int held = fileno(series->file.file) + 1;
  for (std::atomic<int>& slot : s_signalDescriptors) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, held)) return;
  }
}

void ForgetDescriptor(const TimeSeries* series)
{
  if (!series->file.file) return;
  const int held = fileno(series->file.file) + 1;
  for (std::atomic<int>& slot : s_signalDescriptors) {
    int expected = held;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

TimeSeriesRegistryEntry* FindEntry(const char* uuidText)
{
  uuid id{};
  if (!s_registry || !uuidText || uuid_Parse(&id, uuidText) != 0) return nullptr;
  for (LinkedListNode* node = s_registry->entries.first; node; node = node->next) {
    auto* entry = static_cast<TimeSeriesRegistryEntry*>(node->item);
    if (std::strcmp(entry->id.text, id.text) == 0) return entry;
  }
  return nullptr;
}

void CloseEntry(TimeSeriesRegistryEntry* entry)
{
  ForgetDescriptor(entry->series);
  TimeSeries_DisposePtr(&entry->series);
  LinkedList_Remove(&s_registry->entries, entry);
  WAllocator_Free(entry);
}

}  // namespace

int TimeSeriesRegistry_Initialize()
{
  if (s_registry) return 1;
  auto* registry = static_cast<TimeSeriesRegistry*>(WAllocator_Calloc(sizeof(TimeSeriesRegistry)));
  if (!registry) return -1;
  LinkedList_Initialize(&registry->entries);
  s_registry = registry;
  InstallFlushHandlers();
  return 0;
}

void TimeSeriesRegistry_Dispose()
{
  if (!s_registry) return;
  while (auto* entry = static_cast<TimeSeriesRegistryEntry*>(LinkedList_GetFirst(&s_registry->entries))) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Dangling entry for %s at shutdown (writer=%i, readers=%i)", entry->id.text,
         entry->writer, entry->readers);
    CloseEntry(entry);
  }
  LinkedList_Dispose(&s_registry->entries);
  WAllocator_Free(s_registry);
  s_registry = nullptr;
}

int TimeSeriesRegistry_Acquire(const char* uuidText, int mode, TimeSeries** series)
{
  if (!uuidText || !series) return TimeSeriesRegistry_NULL_ARGUMENT;
  *series = nullptr;
  if (!s_registry && TimeSeriesRegistry_Initialize() < 0) return TimeSeriesRegistry_OPEN_FAILED;
  const bool writer = mode == TimeSeriesRegistry_WRITER;
  if (TimeSeriesRegistryEntry* entry = FindEntry(uuidText)) {
    if (writer) {
      if (entry->writer) return TimeSeriesRegistry_WRITER_TAKEN;
      entry->writer = 1;
    } else {
      ++entry->readers;
    }
    *series = entry->series;
    return TimeSeriesRegistry_ACQUIRED;
  }

  TimeSeries* opened = nullptr;
  const int result = TimeSeries_InitializePtr(uuidText, &opened);
  if (result < 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "TimeSeriesRegistry: Failed to open TimeSeries %s: %i", uuidText, result);
    return TimeSeriesRegistry_OPEN_FAILED;
  }
  auto* entry = static_cast<TimeSeriesRegistryEntry*>(WAllocator_Calloc(sizeof(TimeSeriesRegistryEntry)));
  if (!entry || LinkedList_AddLast(&s_registry->entries, entry) != 0) {
    WAllocator_Free(entry);
    TimeSeries_DisposePtr(&opened);
    return TimeSeriesRegistry_OPEN_FAILED;
  }
  entry->series = opened;
  entry->id = opened->id;
  entry->readers = writer ? 0 : 1;
  entry->writer = writer ? 1 : 0;
  TrackDescriptor(opened);
  *series = opened;
  return result;
}

int TimeSeriesRegistry_Release(const char* uuidText, int mode)
{
  if (!uuidText) return TimeSeriesRegistry_UNKNOWN;
  TimeSeriesRegistryEntry* entry = FindEntry(uuidText);
  if (!entry) {
    VLOG(VLOG_LEVEL_WRN, kTag, "TimeSeriesRegistry: Release for unknown UUID %s", uuidText);
    return TimeSeriesRegistry_UNKNOWN;
  }
  if (mode == TimeSeriesRegistry_WRITER) {
    if (!entry->writer) return TimeSeriesRegistry_NO_WRITER;
    entry->writer = 0;
  } else {
    if (entry->readers <= 0) return TimeSeriesRegistry_NO_READERS;
    --entry->readers;
  }
  if (!entry->writer && entry->readers == 0) CloseEntry(entry);
  return TimeSeriesRegistry_RELEASED;
}

int TimeSeriesRegistry_HasWriter(const char* uuidText)
{
  const TimeSeriesRegistryEntry* entry = FindEntry(uuidText);
  return entry && entry->writer ? 1 : 0;
}

int TimeSeriesRegistry_Find(const char* uuidText, TimeSeries** series)
{
  TimeSeriesRegistryEntry* entry = FindEntry(uuidText);
  if (!entry) return 1;
  if (series) *series = entry->series;
  return 0;
}
