#include "Libs/Scheduler.h"

#include <algorithm>

#include "Libs/DateTimeMS.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char* kTag = "Scheduler";
constexpr uint64_t kAlignLimit = uint64_t(1) << 32;

Scheduler* s_scheduler = nullptr;

uint64_t clockOf(uint8_t flags, uint64_t monotonicMS, uint64_t wallMS)
{
  return (flags & Scheduler_Flag_WallClock) ? wallMS : monotonicMS;
}

// The task sleeps until the earliest due entry (until a new entry without any). An entry on the
// wall clock also sets the task's wall resume time, so a clock set forward fires it at once
// and one set back makes the task look again at the old interval and sleep on.
void SuspendUntilDue(StateMachineTask* task, uint64_t now, uint64_t wall)
{
  uint64_t wait = UINT64_MAX;
  uint64_t wallDue = 0;
  for (LinkedListNode* node = s_scheduler->entries.first; node; node = node->next) {
    const auto* entry = static_cast<const SchedulerEntry*>(node->item);
    const uint64_t time = clockOf(entry->flags, now, wall);
    if (time >= entry->due) return;  // still behind: the next pass fires it again
    wait = std::min(wait, entry->due - time);
    if ((entry->flags & Scheduler_Flag_WallClock) && (wallDue == 0 || entry->due < wallDue)) wallDue = entry->due;
  }
  if (wallDue != 0) StateMachineWorker_SuspendTaskUntil(task, wallDue - 1);
  StateMachineWorker_SuspendTask(task, wait == UINT64_MAX ? 0 : wait);
}

}  // namespace

int Scheduler_Initialize()
{
  if (s_scheduler) return 1;
  auto* scheduler = static_cast<Scheduler*>(WAllocator_Calloc(sizeof(Scheduler)));
  if (!scheduler) return -1;
  LinkedList_Initialize(&scheduler->entries);
  scheduler->task = StateMachineWorker_CreateTask(scheduler, Scheduler_Work, kTag, nullptr);
  if (!scheduler->task) {
    WAllocator_Free(scheduler);
    return -2;
  }
  s_scheduler = scheduler;
  return 0;
}

uint64_t Scheduler_Align(uint64_t now, uint64_t period)
{
  // A period of 0 has no boundaries to align to.
  if (period == 0 || period >= kAlignLimit) return 0;
  for (uint64_t window : Scheduler_AlignWindows) {
    if (window < period) continue;
    const uint64_t r = now % window;
    const uint64_t boundary = std::min((r / period + 1) * period, window);
    return now - r + boundary;
  }
  return 0;
}

SchedulerEntry* Scheduler_New(void* identity, Scheduler_Callback callback, uint64_t periodMS, uint8_t flags)
{
  if (!s_scheduler) return nullptr;
  auto* entry = static_cast<SchedulerEntry*>(WAllocator_Alloc(sizeof(SchedulerEntry)));
  if (!entry) return nullptr;
  const uint64_t now = clockOf(flags, SystemMonotonicMS(nullptr), SystemTimeMS(nullptr));
  const uint64_t due = (flags & Scheduler_Flag_Align) ? Scheduler_Align(now, periodMS) : now + periodMS;
  *entry = SchedulerEntry{identity, callback, periodMS, due, flags};
  if (LinkedList_AddLast(&s_scheduler->entries, entry) != 0) {
    WAllocator_Free(entry);
    return nullptr;
  }
  StateMachineWorker_ResumeTask(s_scheduler->task);
  return entry;
}

SchedulerEntry* Scheduler_Get(void* identity)
{
  if (!s_scheduler) return nullptr;
  for (LinkedListNode* node = s_scheduler->entries.first; node; node = node->next) {
    auto* entry = static_cast<SchedulerEntry*>(node->item);
    if (entry->identity == identity) return entry;
  }
  return nullptr;
}

int Scheduler_Remove(void* identity)
{
  SchedulerEntry* entry = Scheduler_Get(identity);
  if (!entry) return 1;
  LinkedList_Remove(&s_scheduler->entries, entry);
  WAllocator_Free(entry);
  return 0;
}

void Scheduler_Dispose()
{
  if (!s_scheduler) return;
  StateMachineWorker_DeleteTask(s_scheduler->task);
  while (void* entry = LinkedList_RemoveFirst(&s_scheduler->entries))
    WAllocator_Free(entry);
  LinkedList_Dispose(&s_scheduler->entries);
  WAllocator_Free(s_scheduler);
  s_scheduler = nullptr;
}

void Scheduler_Work(StateMachineTask* task, uint64_t now)
{
  if (!s_scheduler || task->owner != s_scheduler) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Scheduler_Work: Invalid StateMachineTask context!");
    return;
  }
  const uint64_t wall = SystemTimeMS(nullptr);
  for (LinkedListNode* node = s_scheduler->entries.first; node; node = node->next) {
    auto* entry = static_cast<SchedulerEntry*>(node->item);
    const uint64_t time = clockOf(entry->flags, now, wall);
    if (time < entry->due) continue;
    if (!(entry->flags & Scheduler_Flag_Repeat))
      entry->due = 0;
    else if (entry->flags & Scheduler_Flag_Align)
      entry->due = Scheduler_Align(time, entry->period);
    else
      entry->due += entry->period;
    entry->callback(entry->identity, now, wall, entry->due);
    if (entry->due == 0) {
      // Finished: removed now, and the entries behind it wait for the next pass.
      LinkedList_Remove(&s_scheduler->entries, entry);
      WAllocator_Free(entry);
      return;
    }
  }
  SuspendUntilDue(task, now, wall);
}
