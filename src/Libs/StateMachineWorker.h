// StateMachineWorker: the one cooperative scheduler of the program.
//
// Each main-loop iteration calls StateMachineWorker_Work once (a pass): it runs every
// priority task, then exactly one ordinary task in turn, then sleeps a delay that the
// throttle tunes in steps so that the ordinary list is gone through about target times a
// second. A task's callback must return quickly and never block; it may create, suspend,
// resume or delete any task, its own included. Tasks are deleted by marking: the worker
// frees a deleted task at its next turn, so a callback may delete itself.
//
// The core's idle function is StateMachineWorker_WaitForCycle: the passes of a cycle run back
// to back, then the worker sleeps in the platform's wait (Libs/Platform.h) on the
// descriptors of sockets, serial ports and the console until the cycle's deadline (its start
// plus 1/target s). A descriptor that becomes ready, or a time asked for with
// StateMachineWorker_WakeAt, runs the priority tasks at once and the wait goes on to the same
// deadline, so messages are handled as their bytes arrive while ordinary tasks keep one turn
// per cycle. While an idle function is set, a task suspended until a time it has not reached
// takes no pass of its own: the pass checks its resume times and goes on to the next task that
// is due, so a cycle in which no task is due is a single pass. A task with nothing to do until
// a time suspends itself until then (StateMachineWorker_SuspendTask); one keyed to the wall
// clock also sets that wall time (StateMachineWorker_SuspendTaskUntil first), so a clock set
// forward runs it at once and a clock set back only makes it look again early.
//
// A cycle may be slept through: once the steps the program runs between passes tell when they
// next have work (StateMachineWorker_SetStepsDue), a wait that reaches its cycle's deadline
// with no ordinary task due sleeps on until the earliest task resume time, the steps' due time
// or the sleep limit (StateMachineWorker_SetSleepLimit), at most STATEMACHINE_SKIP_MAX_MS; a
// watched descriptor that becomes ready ends that sleep at once, and a time asked for with
// StateMachineWorker_WakeAt runs the priority tasks within it. So does the time a priority task
// told on its last run (StateMachineWorker_SuspendTask on itself: its next timed work, 0 for
// none), and each passed cycle's deadline while a priority task tells nothing, so that it keeps
// its runs. A priority task still runs on every pass, told or not.
#pragma once

#include "Libs/LinkedList.h"
#include "Libs/wString.h"

#include <cstdint>

// Monotonic resume time of a task suspended until resumed.
constexpr uint64_t STATEMACHINE_SUSPENDED = UINT64_MAX;
// The delay after each pass when the throttle is switched on, and its floor, in µs.
constexpr uint32_t STATEMACHINE_START_DELAY_US = 100;
constexpr uint32_t STATEMACHINE_MIN_DELAY_US = 10;
// Seconds of one statistics window, and statistics seconds summed for the average.
constexpr uint32_t STATEMACHINE_WINDOW_SECONDS = 60;
constexpr uint32_t STATEMACHINE_AVERAGE_SECONDS = 11;
// The shell command that clears the console.
constexpr const char* STATEMACHINE_CLEAR_COMMAND = "clear";
// Runs of the priority tasks within one wait at most; a wait that reaches it ends the cycle.
constexpr uint32_t STATEMACHINE_WAIT_RUNS_MAX = 1024;
// The longest sleep past a cycle's deadline when no ordinary task is due, in ms.
constexpr uint64_t STATEMACHINE_SKIP_MAX_MS = 1000;

struct StateMachineTask;
using StateMachineTaskFn = void (*)(StateMachineTask* task, uint64_t now);
using StateMachineIdleFn = void (*)(uint64_t now);
// The earliest monotonic ms at which the steps run between passes have work (now or earlier:
// at once).
using StateMachineDueFn = uint64_t (*)(uint64_t now);

struct StateMachineTask {
  void* owner;       // the object the task works for, or nullptr
  void* owner_copy;  // equal to owner at creation; not read by the worker
  uint8_t deleted;   // 1: freed at its next turn, never called again
  StateMachineTaskFn callback;
  uint64_t resume_ms;       // 0 runnable; monotonic resume time; STATEMACHINE_SUSPENDED
  uint64_t resume_wall_ms;  // 0 none; runnable once the wall clock is later than this
  int32_t ticks;            // processor ticks used in the current statistics second
  wString name;             // name, or name "/" instance; empty for priority tasks
  int32_t id;
  float share;           // percent of all task ticks in the last statistics second
  float maximum;         // highest share in the current and the previous window
  float window_maximum;  // highest share in the current window
  float average;         // mean share of the previous window
  float window_sum;
  uint32_t window_samples;
};

struct StateMachineWorker {
  LinkedList tasks;        // ordinary tasks, in creation order
  LinkedList prio_tasks;   // priority tasks, in creation order
  LinkedListNode* cursor;  // ordinary task that runs next; nullptr: start at the first
  uint8_t stats_on;
  uint8_t stats_shown;
  uint32_t passes;            // in the current statistics second
  uint32_t cycles;            // in the current statistics second
  uint32_t tasks_per_second;  // cycles of the last complete second
  uint32_t passes_per_second;
  uint32_t seconds_counted;
  uint32_t pass_sum;
  uint32_t average;      // passes per second over the last 11 seconds; 0 until known
  int32_t ticks;         // processor ticks of all ordinary tasks in the current second
  uint32_t next_second;  // monotonic whole second at which the statistics second ends
  wString screen;
  uint8_t disposed;
  int32_t next_id;
  StateMachineIdleFn idle_func;
  uint8_t throttle_on;
  int32_t target;   // wanted cycles per second
  uint64_t period;  // ms between evaluations
  int32_t tolerance;
  uint32_t step;             // µs
  uint64_t next_evaluation;  // monotonic ms
  uint32_t period_cycles;
  uint32_t delay;               // µs slept after each pass
  uint64_t cycle_start;         // monotonic ms of the pass that began the current cycle
  uint64_t wake_at;             // earliest time a wait must end to run the priority tasks; 0 none
  StateMachineDueFn steps_due;  // none: every cycle keeps its deadline
  uint64_t sleep_limit;         // latest monotonic ms a skipping wait may reach; 0 none
};

extern StateMachineWorker g_StateMachineWorker;

// Empties both lists and clears every flag, counter, the throttle and the statistics;
// 0, or the screen text's set-up result.
int StateMachineWorker_Initialize();
// Off clears the whole throttle (passes then sleep 0). On stores the values, starts the delay
// at 100 µs and evaluates first one period from now.
void StateMachineWorker_SetThrottle(uint8_t on, int32_t target, int32_t tolerance, uint32_t step, uint64_t period);
// When set, called at the end of each cycle in place of the sleep.
void StateMachineWorker_SetIdleFunc(StateMachineIdleFn idle);
// The idle function of the core: waits until the cycle's deadline (its start plus 1000/target
// ms with the throttle on, at once with it off) and runs the priority tasks whenever a watched
// descriptor becomes ready or a time asked for with StateMachineWorker_WakeAt comes first.
void StateMachineWorker_WaitForCycle(uint64_t now);
// Lets waits sleep through cycles in which no ordinary task is due, until fn's time at the
// latest; nullptr: every cycle ends at its deadline.
void StateMachineWorker_SetStepsDue(StateMachineDueFn fn);
// A wait that sleeps through cycles ends no later than `when` (monotonic ms; 0 none).
void StateMachineWorker_SetSleepLimit(uint64_t when);
// The next wait ends no later than `when` (monotonic ms) and runs the priority tasks then; a
// time already reached lets them run again before the wait sleeps (work is waiting for them).
void StateMachineWorker_WakeAt(uint64_t when);
// The statistics screen on the console, redrawn every second.
void StateMachineWorker_EnableStats();
void StateMachineWorker_DisableStats();
void StateMachineWorker_ToggleStats();
// One pass with *now (nullptr: the monotonic clock); returns the time used, 0 once disposed.
uint64_t StateMachineWorker_Work(const uint64_t* now);
// A new ordinary task (name, or name "/" instance), or nullptr when memory runs out.
StateMachineTask* StateMachineWorker_CreateTask(void* owner, StateMachineTaskFn callback, const char* name,
                                                const char* instance);
// A new priority task, run on every pass, or nullptr when memory runs out.
StateMachineTask* StateMachineWorker_CreatePrio(void* owner, StateMachineTaskFn callback);
// ms > 0: suspended until the monotonic clock reaches now + ms; 0: until resumed. Called by a
// priority task on itself, it tells when it next has timed work (0: none); each run clears it.
void StateMachineWorker_SuspendTask(StateMachineTask* task, uint64_t ms);
// Suspends the task until the monotonic time `due` (UINT64_MAX: until resumed); a time already
// reached leaves it as it is: an ordinary task runnable, a priority task untold (its run at
// every cycle's time). A priority task tells its next timed work with it.
void StateMachineWorker_TellNextWork(StateMachineTask* task, uint64_t due);
// Suspended until the wall clock (UTC ms) is later than wallMS (0: until resumed).
void StateMachineWorker_SuspendTaskUntil(StateMachineTask* task, uint64_t wallMS);
// A suspended task runs at its next turn.
void StateMachineWorker_ResumeTask(StateMachineTask* task);
// Marks the task deleted; its owner must not use it afterwards.
void StateMachineWorker_DeleteTask(StateMachineTask* task);
void StateMachineWorker_Abort(StateMachineTask* task);
// Frees every task, disposes the screen; later passes do nothing and return 0.
void StateMachineWorker_Dispose();
