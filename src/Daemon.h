// Daemon: the controller as a background service of two processes.
//
// The supervisor ("<name>Health") detaches from the terminal and forks the worker ("<name>"),
// which runs the init, work and dispose callbacks. The worker sends SIGUSR1 to the
// supervisor every DAEMON_HEARTBEAT_PERIOD_MS; when the beats stay away for the heartbeat
// timeout the supervisor kills the worker and forks a new one.
//
// Signals:                  supervisor                          worker
//   SIGUSR1                 heartbeat (deadline = now+timeout)  ignored
//   SIGRTMIN                restart request (result 1)          ignored
//   SIGRTMIN+1              stop request (result 2)             ignored
//   SIGRTMIN+2              kill the worker and fork a new one  dispose and exit
//   SIGALRM SIGTSTP SIGTTOU SIGTTIN SIGHUP SIGTERM SIGPIPE SIGUSR2: ignored by both.
#pragma once

#include <cstdint>

// Heartbeat timeout used when the record gives 0.
constexpr uint64_t DAEMON_HEARTBEAT_TIMEOUT_MS = 20000;
// The worker beats this often.
constexpr uint64_t DAEMON_HEARTBEAT_PERIOD_MS = 1000;
// Polls (one per second) for a worker asked to stop before it is killed.
constexpr int DAEMON_STOP_POLLS = 5;
// Longest formatted message and line of the daemon's own log.
constexpr int DAEMON_LOG_MESSAGE_MAX = 4000;
constexpr int DAEMON_LOG_LINE_MAX = 4096;
// Longest process name the system keeps.
constexpr int DAEMON_PROCESS_NAME_MAX = 15;

// Work callback results.
enum {
  DAEMON_WORK_CONTINUE = 0,
  DAEMON_WORK_STOP = 1,     // the worker exits; the supervisor replaces it after the timeout
  DAEMON_WORK_RESTART = 2,  // the supervisor ends with result 1
};

// Daemon_Init results (in the supervisor; the worker never returns).
enum {
  DAEMON_FAILED = -1,  // the first fork or setsid failed
  DAEMON_RESTART = 1,  // the supervisor ended for a restart
  DAEMON_STOP = 2,     // the supervisor ended for a stop
};

struct Daemon {
  const char* name;                  // base of the process names; "Daemon" when nullptr
  void* user_data;                   // handed to the callbacks
  const char* log_path;              // the daemon's own lines go here; nullptr: nowhere
  uint64_t heartbeat_timeout;        // ms; 0 means DAEMON_HEARTBEAT_TIMEOUT_MS
  int (*init)(void* user_data);      // once per worker; below 0 aborts that worker's start
  int (*work)(void* user_data);      // over and over in the worker (DAEMON_WORK_*)
  void (*dispose)(void* user_data);  // in the worker before it exits
};

// Starts the daemon. The calling process exits with status 0 once the supervisor is forked;
// the supervisor returns DAEMON_RESTART or DAEMON_STOP when it ends, or DAEMON_FAILED when
// setsid fails (DAEMON_FAILED also in the caller when the first fork fails).
int Daemon_Init(const Daemon* daemon);
// Runs the dispose callback in a process that ran the init callback; nothing in the supervisor.
void Daemon_Dispose();
// The record's name, or "Daemon".
const char* Daemon_Name();
// Names the calling process name + suffix, cut to DAEMON_PROCESS_NAME_MAX characters.
void Daemon_SetProcessName(const char* suffix);
// Appends "<UTC time> - <message>\r\n" to the log path when one is set.
void Daemon_Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
