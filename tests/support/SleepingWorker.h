// The worker as the controller runs it, on the driven clock: cycles of 20 ms, each ending in the
// worker's wait, and no steps between passes that keep a cycle from being slept through. A task
// that suspends itself then runs only at its resume time or when something resumes it, so a test
// that drives time through these passes sees a missed wake as work done late.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"

namespace vorn_test {

class SleepingWorker {
public:
  // On an initialised worker, under a manual clock.
  SleepingWorker()
  {
    StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
    StateMachineWorker_SetIdleFunc(StateMachineWorker_WaitForCycle);
    StateMachineWorker_SetStepsDue([](uint64_t) { return UINT64_MAX; });
  }
  ~SleepingWorker()
  {
    StateMachineWorker_SetStepsDue(nullptr);
    StateMachineWorker_SetIdleFunc(nullptr);
    StateMachineWorker_SetThrottle(0, 0, 0, 0, 0);
  }
  SleepingWorker(const SleepingWorker&) = delete;
  SleepingWorker& operator=(const SleepingWorker&) = delete;

  static int64_t Now() { return Platform_MonotonicMS(); }
  // Passes until the clock reaches `until`, which ends a sleep through cycles as the daemon's
  // beat does (the wait of a cycle may still end up to a cycle later); the worker needs an
  // ordinary task to wait at all.
  static void RunUntil(int64_t until)
  {
    StateMachineWorker_SetSleepLimit(static_cast<uint64_t>(until));
    while (Now() < until)
      StateMachineWorker_Work(nullptr);
    StateMachineWorker_SetSleepLimit(0);
  }
  static void RunFor(int64_t ms) { RunUntil(Now() + ms); }
};

// An ordinary task that does each event at its time (ms after `start`, in order), after the
// priority tasks' run of that pass, and sleeps until the next one: what happens while the task
// under test sleeps.
class TimedEvents {
public:
  struct Event {
    uint64_t at;
    std::function<void(uint64_t now)> action;
  };
  TimedEvents(uint64_t start, std::vector<Event> events) : start_(start), events_(std::move(events))
  {
    task_ = StateMachineWorker_CreateTask(this, Run, "events", nullptr);
  }
  ~TimedEvents() { StateMachineWorker_DeleteTask(task_); }
  TimedEvents(const TimedEvents&) = delete;
  TimedEvents& operator=(const TimedEvents&) = delete;

private:
  static void Run(StateMachineTask* task, uint64_t now)
  {
    auto* self = static_cast<TimedEvents*>(task->owner);
    for (; self->next_ < self->events_.size() && self->start_ + self->events_[self->next_].at <= now; ++self->next_)
      self->events_[self->next_].action(now);
    const bool more = self->next_ < self->events_.size();
    StateMachineWorker_SuspendTask(task, more ? self->start_ + self->events_[self->next_].at - now : 0);
  }
  uint64_t start_;
  std::vector<Event> events_;
  size_t next_ = 0;
  StateMachineTask* task_ = nullptr;
};

}  // namespace vorn_test
