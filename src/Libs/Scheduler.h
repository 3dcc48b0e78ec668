// Scheduler: the program's one set of timers, run by the ordinary worker task "Scheduler".
//
// A module registers a callback with a period: one-shot or repeating, on the monotonic or
// the wall clock, optionally aligned to round boundaries of the period (a 60000 ms aligned
// wall-clock entry fires at the start of every minute, UTC). Each pass fires every entry
// that is due, in registration order; a repeating entry that fell behind fires once per
// pass until it has caught up. At most one finished entry is removed per pass.
//
// A callback may add entries (a one-shot may register itself again) but must not remove
// any: owners remove their entries in their own dispose steps.
#pragma once

#include <cstdint>

#include "Libs/LinkedList.h"

struct StateMachineTask;

// Entry flags.
inline constexpr uint8_t Scheduler_Flag_WallClock = 0x01;  // else the monotonic clock
inline constexpr uint8_t Scheduler_Flag_Repeat = 0x02;     // else one-shot
inline constexpr uint8_t Scheduler_Flag_Align = 0x04;      // due times on period boundaries

// Alignment windows, the first one at least the period is used; longer periods (and 0)
// cannot be aligned.
inline constexpr uint64_t Scheduler_AlignWindows[] = {1000, 60000, 3600000, 86400000, 604800000, 2592000000};

// Called with the owner's identity, the pass's monotonic and wall times, and the entry's
// new due time (0 on its last call).
using Scheduler_Callback = void (*)(void* identity, uint64_t monotonicMS, uint64_t wallMS, uint64_t nextDueMS);

struct SchedulerEntry {
  void* identity;  // the owner's object; the key for removal
  Scheduler_Callback callback;
  uint64_t period;  // ms
  uint64_t due;     // next due time on the entry's clock; 0 once a one-shot has fired
  uint8_t flags;    // Scheduler_Flag_*
};

struct Scheduler {
  StateMachineTask* task;
  LinkedList entries;  // of SchedulerEntry, in registration order
};

// Creates the scheduler and its task: 0; 1 when it exists; -1 out of memory; -2 the task
// cannot be created.
int Scheduler_Initialize();
// A new entry due one period from now on its clock (or at the next aligned time), appended
// to the list; none when memory runs out or there is no scheduler.
SchedulerEntry* Scheduler_New(void* identity, Scheduler_Callback callback, uint64_t periodMS, uint8_t flags);
// Removes and frees the first entry with that identity: 0; 1 when there is none.
int Scheduler_Remove(void* identity);
// The first entry with that identity, or none.
SchedulerEntry* Scheduler_Get(void* identity);
// The first period boundary after now, counted from the start of now's window; 0 when the
// period cannot be aligned (0, 2^32 ms or more, or above 30 days).
uint64_t Scheduler_Align(uint64_t now, uint64_t period);
// Deletes the task and frees every entry and the scheduler.
void Scheduler_Dispose();
// One pass of the task.
void Scheduler_Work(StateMachineTask* task, uint64_t now);
