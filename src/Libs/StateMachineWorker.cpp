#include "Libs/StateMachineWorker.h"

#include "Libs/DateTimeMS.h"
#include "Libs/Platform.h"
#include "Libs/WAllocator.h"
#include "Libs/Watchdog.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

StateMachineWorker g_StateMachineWorker;

namespace {

StateMachineWorker& W() { return g_StateMachineWorker; }

constexpr uint32_t k_screenCapacity = 1024;

const char* Text(const wString& s) { return s.text; }

void ClearConsole()
{
  if (std::system(STATEMACHINE_CLEAR_COMMAND) != 0) {
    // no terminal to clear: nothing to do
  }
}

const char* NameOr(const StateMachineTask* task, const char* fallback)
{
  const char* name = Text(task->name);
  return name && name[0] ? name : fallback;
}

uint32_t MonotonicSeconds(uint64_t nowMS) { return static_cast<uint32_t>(nowMS / 1000); }

void FreeTask(StateMachineTask* task)
{
  wString_Dispose(&task->name);
  WAllocator_Free(task);
}

StateMachineTask* NewTask(void* owner, StateMachineTaskFn callback)
{
  auto* task = static_cast<StateMachineTask*>(WAllocator_Calloc(sizeof(StateMachineTask)));
  if (!task) return nullptr;
  task->owner = owner;
  task->owner_copy = owner;
  task->callback = callback;
  if (wString_Initialize(&task->name, 16) != 0) {
    WAllocator_Free(task);
    return nullptr;
  }
  return task;
}

// Adds the task to the list and gives it its id; frees it when the node cannot be made.
StateMachineTask* Enlist(LinkedList* list, StateMachineTask* task)
{
  if (LinkedList_AddLast(list, task) != 0) {
    FreeTask(task);
    return nullptr;
  }
  task->id = W().next_id++;
  return task;
}

void FreeList(LinkedList* list)
{
  while (auto* task = static_cast<StateMachineTask*>(LinkedList_RemoveFirst(list)))
    FreeTask(task);
  LinkedList_Dispose(list);
}

void RunPrioTasks(uint64_t now)
{
  LinkedListNode* node = W().prio_tasks.first;
  while (node) {
    LinkedListNode* following = node->next;
    auto* task = static_cast<StateMachineTask*>(node->item);
    if (task->deleted) {
      LinkedList_Remove(&W().prio_tasks, task);
      FreeTask(task);
    } else if (task->callback) {
      Watchdog_Where(NameOr(task, "prio task"));
      task->resume_ms = 0;  // told again by each run, or a run at every cycle's time
      task->callback(task, now);
    }
    node = following;
  }
}

// Whether a suspended task's time has come (which makes it runnable); true for a runnable one.
bool Due(StateMachineTask* task, uint64_t now, uint64_t wallNow)
{
  if (task->resume_ms == 0) return true;
  const bool timeReached = now >= task->resume_ms;
  const bool wallReached = task->resume_wall_ms != 0 && wallNow > task->resume_wall_ms;
  if (!timeReached && !wallReached) return false;
  task->resume_ms = 0;
  task->resume_wall_ms = 0;
  return true;
}

void RunTask(StateMachineTask* task, uint64_t now, uint64_t wallNow)
{
  if (task->deleted) {
    LinkedList_Remove(&W().tasks, task);
    FreeTask(task);
    return;
  }
  if (!Due(task, now, wallNow) || !task->callback) return;
  Watchdog_Where(NameOr(task, "task"));
  if (!W().stats_on) {
    task->callback(task, now);
    return;
  }
  const clock_t before = std::clock();
  task->callback(task, now);
  const clock_t used = std::clock() - before;
  // A clock read that goes backwards counts as nothing used.
  const int32_t ticks = used > 0 ? static_cast<int32_t>(used) : 0;
  task->ticks += ticks;
  W().ticks += ticks;
}

// The length of a cycle the wait holds to: 1000/target ms with the throttle on, else 0.
uint64_t CyclePeriod()
{
  const StateMachineWorker& w = W();
  return w.throttle_on && w.target > 0 ? 1000u / static_cast<uint32_t>(w.target) : 0;
}

void Throttle(uint64_t now, bool cycleEnded)
{
  StateMachineWorker& w = W();
  if (!cycleEnded) return;
  w.period_cycles++;
  if (now < w.next_evaluation) return;
  w.next_evaluation = now + w.period;
  const double rate = w.period_cycles / (static_cast<double>(w.period) / 1000.0);
  w.period_cycles = 0;
  const double difference = rate - w.target;
  if ((difference < 0 ? -difference : difference) <= w.tolerance) return;
  if (difference > 0)
    w.delay += w.step;
  else if (w.delay >= w.step + STATEMACHINE_MIN_DELAY_US)
    w.delay -= w.step;  // never below the floor, never wrapping
}

void UpdateTaskShare(StateMachineTask* task, float* averageBefore, float* maximumBefore)
{
  const int32_t all = W().ticks;
  task->share = task->ticks > 0 && all > 0 ? static_cast<float>(task->ticks) / static_cast<float>(all) * 100.0f : 0.0f;
  if (task->share > task->window_maximum) task->window_maximum = task->share;
  if (task->share > task->maximum) task->maximum = task->share;
  *averageBefore = task->average;
  *maximumBefore = task->maximum;
  task->window_sum += task->share;
  task->window_samples++;
  if (task->window_samples >= STATEMACHINE_WINDOW_SECONDS) {
    task->average = task->window_sum / static_cast<float>(task->window_samples);
    task->window_sum = 0;
    task->window_samples = 0;
    task->maximum = task->window_maximum;
    task->window_maximum = task->share;
  }
  task->ticks = 0;
}

void CloseStatisticsSecond(uint64_t now)
{
  StateMachineWorker& w = W();
  w.tasks_per_second = w.cycles;
  w.passes_per_second = w.passes;
  w.pass_sum += w.passes_per_second;
  w.seconds_counted++;
  if (w.seconds_counted >= STATEMACHINE_AVERAGE_SECONDS) {
    w.average = w.pass_sum / w.seconds_counted;
    if (w.average == 0) w.average = 1;
    w.seconds_counted = 0;
    w.pass_sum = 0;
  }
  w.passes = 0;
  w.cycles = 0;

  wString* s = &w.screen;
  wString_Clear(s);
  wString_sprintf(s, "Main: %u/s                   \r\n", w.passes_per_second);
  if (w.average)
    wString_sprintf(s, "Avg: %u/s                   \r\n", w.average);
  else
    wString_Put(s, "Avg: ?/s                   \r\n");
  if (w.throttle_on)
    wString_sprintf(s, "Throttling: %i (%2.3fms)\r\n", w.target, w.delay / 1000.0);
  else
    wString_Put(s, "Throttling: OFF\r\n");
  wString_sprintf(s, "---------------- Tasks (%u/s) ----------------\r\n", w.tasks_per_second);
  wString_Put(s, "ID\tACT\tAVG (60s)\tMAX (60s)\tNAME\r\n");
  float shareSum = 0, averageSum = 0, maximumSum = 0;
  for (LinkedListNode* node = w.tasks.first; node; node = node->next) {
    auto* task = static_cast<StateMachineTask*>(node->item);
    float averageBefore = 0, maximumBefore = 0;
    UpdateTaskShare(task, &averageBefore, &maximumBefore);
    wString_sprintf(s, "T%03u:\t%05.2f%%\t%05.2f%%\t\t%05.2f%%\t\t%s\r\n", static_cast<unsigned>(task->id), task->share,
                    task->average, task->maximum, NameOr(task, "NoName"));
    shareSum += task->share;
    averageSum += averageBefore;
    maximumSum += maximumBefore;
  }
  if (w.stats_shown) {
    wString_sprintf(s, "     \t%05.2f%%\t%05.2f%%\t\t%05.2f%%\r\n", shareSum, averageSum, maximumSum);
    wString_Put(s, "----------------------------------------------\r\n");
    ClearConsole();
    std::fputs(Text(*s), stdout);
    std::fflush(stdout);
  }
  w.ticks = 0;
  w.next_second = MonotonicSeconds(now) + 1;
}

// When the next cycle must begin: now while an ordinary task is due or the steps between passes
// do not tell, else the earliest resume time, the steps' due time, the sleep limit or
// STATEMACHINE_SKIP_MAX_MS after the deadline of the cycle that ended.
uint64_t NextCycleDue(uint64_t now, uint64_t deadline)
{
  StateMachineWorker& w = W();
  if (!w.steps_due || CyclePeriod() == 0) return now;
  uint64_t due = deadline + STATEMACHINE_SKIP_MAX_MS;
  if (w.sleep_limit != 0) due = std::min(due, w.sleep_limit);
  uint64_t wallNow = 0;
  for (LinkedListNode* node = w.tasks.first; node; node = node->next) {
    const auto* task = static_cast<const StateMachineTask*>(node->item);
    if (task->deleted || task->resume_ms == 0) return now;
    if (task->resume_ms != STATEMACHINE_SUSPENDED) due = std::min(due, task->resume_ms);
    if (task->resume_wall_ms != 0) {
      if (wallNow == 0) wallNow = SystemTimeMS(nullptr);
      if (wallNow > task->resume_wall_ms) return now;
      due = std::min(due, now + (task->resume_wall_ms - wallNow) + 1);
    }
  }
  due = std::min(due, w.steps_due(now));
  return due <= now ? now : due;
}

// While cycles are slept through, when the priority tasks next need a run: the earliest time one
// told, or `tick` (the next cycle's time) while one tells none.
uint64_t PrioDue(uint64_t tick)
{
  uint64_t due = UINT64_MAX;
  for (LinkedListNode* node = W().prio_tasks.first; node; node = node->next) {
    const auto* task = static_cast<const StateMachineTask*>(node->item);
    if (task->deleted) continue;
    if (task->resume_ms == 0) return tick;
    if (task->resume_ms != STATEMACHINE_SUSPENDED) due = std::min(due, task->resume_ms);
  }
  return due;
}

}  // namespace

int StateMachineWorker_Initialize()
{
  StateMachineWorker& w = W();
  LinkedList_Initialize(&w.tasks);
  LinkedList_Initialize(&w.prio_tasks);
  w.cursor = nullptr;
  w.stats_on = w.stats_shown = 0;
  w.passes = w.cycles = w.tasks_per_second = w.passes_per_second = 0;
  w.seconds_counted = w.pass_sum = w.average = 0;
  w.ticks = 0;
  w.next_second = MonotonicSeconds(SystemMonotonicMS(nullptr)) + 1;
  w.disposed = 0;
  w.next_id = 0;
  w.idle_func = nullptr;
  w.cycle_start = w.wake_at = 0;
  w.steps_due = nullptr;
  w.sleep_limit = 0;
  StateMachineWorker_SetThrottle(0, 0, 0, 0, 0);
  return wString_Initialize(&w.screen, k_screenCapacity);
}

void StateMachineWorker_SetThrottle(uint8_t on, int32_t target, int32_t tolerance, uint32_t step, uint64_t period)
{
  StateMachineWorker& w = W();
  if (!on) {
    w.throttle_on = 0;
    w.target = w.tolerance = 0;
    w.step = 0;
    w.period = w.next_evaluation = 0;
    w.period_cycles = 0;
    w.delay = 0;
    return;
  }
  w.throttle_on = 1;
  w.target = target;
  w.tolerance = tolerance;
  w.step = step;
  w.period = period;
  w.next_evaluation = SystemMonotonicMS(nullptr) + period;
  w.period_cycles = 0;
  w.delay = STATEMACHINE_START_DELAY_US;
}

void StateMachineWorker_SetIdleFunc(StateMachineIdleFn idle) { W().idle_func = idle; }

void StateMachineWorker_SetStepsDue(StateMachineDueFn fn) { W().steps_due = fn; }

void StateMachineWorker_SetSleepLimit(uint64_t when) { W().sleep_limit = when; }

void StateMachineWorker_WaitForCycle(uint64_t now)
{
  StateMachineWorker& w = W();
  const uint64_t period = CyclePeriod();
  const uint64_t deadline = w.cycle_start + period;
  // Sleeping through cycles, the priority tasks run at the times they told, and those that tell
  // none at each cycle's time.
  uint64_t tick = deadline;
  for (uint32_t runs = 0; runs < STATEMACHINE_WAIT_RUNS_MAX && !w.disposed; ++runs) {
    const bool skipping = now >= deadline;
    const uint64_t end = skipping ? NextCycleDue(now, deadline) : deadline;
    if (now >= end) return;
    const uint64_t prioDue = skipping ? PrioDue(tick) : UINT64_MAX;
    uint64_t until = w.wake_at != 0 ? std::min(w.wake_at, end) : end;
    until = std::min(until, prioDue);
    int ready = 0;
    if (now < until) {
      ready = Platform_Wait(static_cast<int64_t>(until - now));
      now = SystemMonotonicMS(nullptr);
    }
    const bool asked = w.wake_at != 0 && now >= w.wake_at;
    const bool ticked = now >= prioDue;
    // Past the deadline, what arrived (or a signal) is handled by a new cycle, so that the steps
    // between passes and the tasks it resumes see it at once; at the sleep's end the same.
    if (now >= deadline && (ready != 0 || (skipping && now >= end))) return;
    if (!asked && !ticked) {
      if (ready <= 0) continue;  // woken for nothing, or the deadline came: decided above
    } else if (!skipping && now >= deadline) {
      return;
    }
    if (asked) w.wake_at = 0;
    while (skipping && tick <= now)
      tick += period;
    RunPrioTasks(now);
  }
}

void StateMachineWorker_WakeAt(uint64_t when)
{
  StateMachineWorker& w = W();
  if (when == 0) when = 1;
  if (w.wake_at == 0 || when < w.wake_at) w.wake_at = when;
}

void StateMachineWorker_EnableStats()
{
  ClearConsole();
  W().stats_on = W().stats_shown = 1;
}

void StateMachineWorker_DisableStats()
{
  W().stats_on = W().stats_shown = 0;
  ClearConsole();
}

void StateMachineWorker_ToggleStats()
{
  if (W().stats_on)
    StateMachineWorker_DisableStats();
  else
    StateMachineWorker_EnableStats();
}

uint64_t StateMachineWorker_Work(const uint64_t* nowIn)
{
  StateMachineWorker& w = W();
  if (w.disposed) return 0;
  const uint64_t now = nowIn ? *nowIn : SystemMonotonicMS(nullptr);
  const uint64_t wallNow = SystemTimeMS(nullptr);

  RunPrioTasks(now);

  if (!w.cursor) {
    w.cursor = w.tasks.first;
    // Cycles keep their rate: one that begins after the last one's deadline (the wait ends a
    // little late) counts from that deadline, unless it is late by a whole period.
    const uint64_t period = CyclePeriod();
    const uint64_t due = w.cycle_start + period;
    w.cycle_start = period != 0 && w.cycle_start != 0 && now >= due && now - due < period ? due : now;
  }
  if (!w.cursor) return now;
  auto* task = static_cast<StateMachineTask*>(w.cursor->item);
  w.cursor = w.cursor->next;
  // Waiting between cycles, the turns of tasks not yet due cost a time check, not a pass: the
  // pass goes on to the next task that is due, and a cycle with none due takes one pass.
  if (w.idle_func) {
    while (w.cursor && !task->deleted && !Due(task, now, wallNow)) {
      task = static_cast<StateMachineTask*>(w.cursor->item);
      w.cursor = w.cursor->next;
    }
  }
  RunTask(task, now, wallNow);
  const bool cycleEnded = w.cursor == nullptr;

  if (w.throttle_on) {
    Throttle(now, cycleEnded);
    if (!w.idle_func) usleep(w.delay);
  } else if (!w.idle_func) {
    usleep(0);
  }
  if (w.idle_func && cycleEnded) w.idle_func(now);

  if (w.stats_on) {
    w.passes++;
    if (cycleEnded) {
      w.cycles++;
      if (MonotonicSeconds(now) >= w.next_second) CloseStatisticsSecond(now);
    }
  }
  return now;
}

StateMachineTask* StateMachineWorker_CreateTask(void* owner, StateMachineTaskFn callback, const char* name,
                                                const char* instance)
{
  StateMachineTask* task = NewTask(owner, callback);
  if (!task) return nullptr;
  int result = wString_Set(&task->name, name ? name : "");
  if (result == 0 && instance && instance[0]) {
    result = wString_Put(&task->name, "/");
    if (result == 0) result = wString_Put(&task->name, instance);
  }
  if (result != 0) {
    FreeTask(task);
    return nullptr;
  }
  return Enlist(&W().tasks, task);
}

StateMachineTask* StateMachineWorker_CreatePrio(void* owner, StateMachineTaskFn callback)
{
  StateMachineTask* task = NewTask(owner, callback);
  return task ? Enlist(&W().prio_tasks, task) : nullptr;
}

void StateMachineWorker_SuspendTask(StateMachineTask* task, uint64_t ms)
{
  if (!task) return;
  task->resume_ms = ms > 0 ? SystemMonotonicMS(nullptr) + ms : STATEMACHINE_SUSPENDED;
}

void StateMachineWorker_TellNextWork(StateMachineTask* task, uint64_t due)
{
  const uint64_t clock = SystemMonotonicMS(nullptr);
  if (due == UINT64_MAX)
    StateMachineWorker_SuspendTask(task, 0);
  else if (due > clock)
    StateMachineWorker_SuspendTask(task, due - clock);
}

void StateMachineWorker_SuspendTaskUntil(StateMachineTask* task, uint64_t wallMS)
{
  if (!task) return;
  task->resume_wall_ms = wallMS;
  task->resume_ms = STATEMACHINE_SUSPENDED;
}

void StateMachineWorker_ResumeTask(StateMachineTask* task)
{
  if (task && task->resume_ms != 0) {
    task->resume_ms = 0;
    task->resume_wall_ms = 0;
  }
}

void StateMachineWorker_DeleteTask(StateMachineTask* task)
{
  if (task) task->deleted = 1;
}

void StateMachineWorker_Abort(StateMachineTask* task) { StateMachineWorker_DeleteTask(task); }

void StateMachineWorker_Dispose()
{
  StateMachineWorker& w = W();
  FreeList(&w.tasks);
  FreeList(&w.prio_tasks);
  w.cursor = nullptr;
  wString_Dispose(&w.screen);
  w.disposed = 1;
}
