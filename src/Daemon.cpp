#include "Daemon.h"

#include "Libs/CivilTime.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

struct DaemonState {
  Daemon record;
  uint8_t worker_stop;
  uint8_t worker_running;
  uint8_t supervisor;
  uint8_t stop_requested;
  uint8_t restart_requested;
  uint64_t heartbeat_deadline;
  bool init_ran;  // this process ran the init callback
};

DaemonState s_daemon{};

// Set only by the handler, cleared by the loop that reads them.
volatile sig_atomic_t s_heartbeat_seen = 0;
volatile sig_atomic_t s_restart = 0;
volatile sig_atomic_t s_stop_supervisor = 0;
volatile sig_atomic_t s_stop_worker = 0;

void OnSignal(int signo)
{
  if (signo == SIGUSR1)
    s_heartbeat_seen = 1;
  else if (signo == SIGRTMIN)
    s_restart = 1;
  else if (signo == SIGRTMIN + 1)
    s_stop_supervisor = 1;
  else if (signo == SIGRTMIN + 2)
    s_stop_worker = 1;
}

void Install(int signo, void (*handler)(int))
{
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signo, &action, nullptr);
}

void IgnoreCommon()
{
  for (int signo : {SIGALRM, SIGTSTP, SIGTTOU, SIGTTIN, SIGHUP, SIGTERM, SIGPIPE, SIGUSR2})
    Install(signo, SIG_IGN);
}

void InstallSupervisorSignals()
{
  IgnoreCommon();
  for (int signo : {SIGUSR1, SIGRTMIN, SIGRTMIN + 1, SIGRTMIN + 2})
    Install(signo, OnSignal);
}

void InstallWorkerSignals()
{
  IgnoreCommon();
  for (int signo : {SIGUSR1, SIGRTMIN, SIGRTMIN + 1})
    Install(signo, SIG_IGN);
  Install(SIGRTMIN + 2, OnSignal);
}

void Reopen(int fd, int flags)
{
  const int null = open("/dev/null", flags);
  if (null < 0) return;
  if (null != fd) {
    dup2(null, fd);
    close(null);
  }
}

uint64_t Now() { return static_cast<uint64_t>(Platform_MonotonicMS()); }

[[noreturn]] void RunWorker()
{
  DaemonState& d = s_daemon;
  const char* name = Daemon_Name();
  d.supervisor = 0;
  // Taken before the init, which can take long: the parent at fork time is our supervisor.
  const pid_t supervisor = getppid();
  Daemon_SetProcessName("");
  Daemon_Log("%s(%d): Started. ppid %d", name, getpid(), getppid());
  Reopen(STDOUT_FILENO, O_WRONLY | O_APPEND);
  Reopen(STDERR_FILENO, O_WRONLY | O_APPEND);
  Reopen(STDIN_FILENO, O_RDONLY);
  InstallWorkerSignals();

  if (d.record.init) {
    d.init_ran = true;
    const int result = d.record.init(d.record.user_data);
    if (result < 0) {
      Daemon_Log("%s(%d): onInit failed (%d) — aborting daemon startup", name, getpid(), result);
      d.worker_stop = 1;
    }
  }
  d.worker_running = 1;
  uint64_t next_heartbeat = 0;

  for (;;) {
    if (d.worker_stop) break;
    if (s_stop_worker) {
      s_stop_worker = 0;
      d.worker_stop = 1;
      Daemon_Log("%s(%d): Stop signal received", name, getpid());
      break;
    }
    const uint64_t now = Now();
    if (now >= next_heartbeat) {
      next_heartbeat = now + DAEMON_HEARTBEAT_PERIOD_MS;
      // An orphaned worker stops: its supervisor's pid may belong to another process by now.
      if (getppid() != supervisor) {
        Daemon_Log("%s(%d): Supervisor %d gone, stopping", name, getpid(), supervisor);
        d.worker_stop = 1;
        break;
      }
      kill(supervisor, SIGUSR1);
    }
    // A worker sleeping through idle cycles wakes for the next beat.
    StateMachineWorker_SetSleepLimit(next_heartbeat);
    if (d.record.work) {
      const int result = d.record.work(d.record.user_data);
      if (result == DAEMON_WORK_STOP) {
        Daemon_Log("%s(%d): Work requested stop", name, getpid());
        d.worker_stop = 1;
      } else if (result == DAEMON_WORK_RESTART) {
        Daemon_Log("%s(%d): Work requested restart", name, getpid());
        if (getppid() == supervisor) kill(supervisor, SIGRTMIN);
        sleep(1);
        d.worker_stop = 1;
      }
    }
  }

  d.worker_running = 0;
  Daemon_Dispose();
  Daemon_Log("%s(%d): Exiting", name, getpid());
  std::exit(0);
}

// Forks a worker; the child never returns. The pid, or 0 when the fork failed.
pid_t ForkWorker()
{
  DaemonState& d = s_daemon;
  d.heartbeat_deadline = Now() + d.record.heartbeat_timeout;
  const pid_t pid = fork();
  if (pid < 0) {
    Daemon_Log("%sHealth(%d): Failed to fork a new daemon!", Daemon_Name(), getpid());
    return 0;
  }
  if (pid == 0) RunWorker();
  d.worker_running = 1;
  d.supervisor = 1;
  Daemon_Log("%sHealth(%d): Started a new child process %d", Daemon_Name(), getpid(), pid);
  return pid;
}

// Ends the worker: asked to stop when a stop or restart is pending, else killed at once.
void EndWorker(pid_t pid)
{
  DaemonState& d = s_daemon;
  if (d.stop_requested || d.restart_requested) {
    Daemon_Log("%sHealth(%d): shutting down pid %i", Daemon_Name(), getpid(), pid);
    kill(pid, SIGRTMIN + 2);
    for (int poll = 0; poll < DAEMON_STOP_POLLS; ++poll) {
      sleep(1);
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    }
    Daemon_Log("%sHealth(%d): child %d did not exit gracefully, sending SIGKILL", Daemon_Name(), getpid(), pid);
  } else {
    Daemon_Log("%sHealth(%d): killing pid %i", Daemon_Name(), getpid(), pid);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The end of the supervisor when a restart or stop is pending, else 0.
int EndResult()
{
  DaemonState& d = s_daemon;
  if (d.restart_requested) {
    d.restart_requested = 0;
    Daemon_Log("%sHealth(%d): Restarting health process", Daemon_Name(), getpid());
    return DAEMON_RESTART;
  }
  if (d.stop_requested) {
    Daemon_Log("%sHealth(%d): Kill/shutdown detected! Exiting application", Daemon_Name(), getpid());
    return DAEMON_STOP;
  }
  return 0;
}

int Supervise()
{
  DaemonState& d = s_daemon;
  pid_t worker = 0;
  for (;; sleep(1)) {
    const uint64_t now = Now();
    if (s_heartbeat_seen) {
      s_heartbeat_seen = 0;
      d.heartbeat_deadline = Now() + d.record.heartbeat_timeout;
    }
    if (s_stop_supervisor) {
      s_stop_supervisor = 0;
      d.stop_requested = 1;
      Daemon_Log("Stop health requested");
    }
    if (s_stop_worker) {
      s_stop_worker = 0;
      d.worker_running = 0;
      Daemon_Log("Stop thread requested");
    }
    if (s_restart) {
      s_restart = 0;
      d.restart_requested = 1;
      Daemon_Log("Restart health requested");
    }

    const bool timed_out = now >= d.heartbeat_deadline;
    if (d.restart_requested || d.stop_requested) {
      if (worker <= 0) return EndResult();
      if (timed_out) Daemon_Log("%sHealth(%d): Child signal timeout!", Daemon_Name(), getpid());
    } else if (!timed_out && d.worker_running) {
      continue;
    } else if (worker <= 0) {
      worker = ForkWorker();
      continue;
    } else if (timed_out) {
      Daemon_Log("%sHealth(%d): Child signal timeout!", Daemon_Name(), getpid());
    }

    EndWorker(worker);
    worker = 0;
    if (const int result = EndResult()) return result;
    worker = ForkWorker();
  }
}

}  // namespace

int Daemon_Init(const Daemon* daemon)
{
  DaemonState& d = s_daemon;
  d = DaemonState{};
  d.record = *daemon;
  if (d.record.heartbeat_timeout == 0) d.record.heartbeat_timeout = DAEMON_HEARTBEAT_TIMEOUT_MS;

  InstallSupervisorSignals();
  s_heartbeat_seen = 0;
  s_restart = 0;
  s_stop_supervisor = 0;
  s_stop_worker = 0;
  const char* name = Daemon_Name();
  Daemon_Log("Starting %s in daemon mode...", name);

  const pid_t pid = fork();
  if (pid < 0) {
    Daemon_Log("%s starter process: Failed to fork!", name);
    return DAEMON_FAILED;
  }
  if (pid > 0) {
    Daemon_Log("%s starter process: A child pid is forked, shutting down", name);
    std::exit(0);
  }

  if (setsid() < 0) {
    Daemon_Log("%sHealth(%d): setsid() failed!", name, getpid());
    return DAEMON_FAILED;
  }
  Reopen(STDIN_FILENO, O_RDONLY);
  Reopen(STDOUT_FILENO, O_WRONLY | O_APPEND);
  Reopen(STDERR_FILENO, O_WRONLY | O_APPEND);
  Daemon_SetProcessName("Health");
  Daemon_Log("%sHealth(%d): Started", name, getpid());
  return Supervise();
}

void Daemon_Dispose()
{
  DaemonState& d = s_daemon;
  if (!d.init_ran || d.supervisor) return;
  d.init_ran = false;
  if (d.record.dispose) d.record.dispose(d.record.user_data);
}

const char* Daemon_Name() { return s_daemon.record.name ? s_daemon.record.name : "Daemon"; }

void Daemon_SetProcessName(const char* suffix)
{
  std::string name = std::string(Daemon_Name()) + (suffix ? suffix : "");
  name.resize(std::min<size_t>(name.size(), DAEMON_PROCESS_NAME_MAX));
  prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

void Daemon_Log(const char* format, ...)
{
  const char* path = s_daemon.record.log_path;
  if (!path) return;
  char message[DAEMON_LOG_MESSAGE_MAX];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);

  struct tm utc {};
  CivilTime_Utc(Platform_WallClockMS() / 1000, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  char line[DAEMON_LOG_LINE_MAX];
  const int length = std::snprintf(line, sizeof line, "%s - %s\r\n", stamp, message);
  if (length <= 0) return;
  if (FILE* file = std::fopen(Platform_Path(path).c_str(), "a")) {
    std::fwrite(line, 1, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1), file);
    std::fclose(file);
  }
}
