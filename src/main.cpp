// Process entry of VornController: arguments, the log and its sinks, then the console loop
// with its keys ("q" quit, "c" clear, "s" task statistics), ending in an exit or a restart
// by re-execution with the same arguments.
#include "Libs/Args.h"
#include "Daemon.h"
#include "VornController.h"
#include "core/VornCoreRuntime.h"
#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLog_Sink_File.h"
#include "Libs/VLog/VLog_Sink_RamRing.h"
#include "Libs/VLog/VLog_Sink_Stdout.h"
#include "core/VLog_Sink_WCom.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kTag = "main";
// A terminal's keys are looked at this often (one worker cycle).
constexpr uint64_t kTerminalCheckMS = 20;

// The daemon's callbacks take user data, which the controller does not read.
int DaemonInit(void*) { return VornController_Init(); }
void DaemonDispose(void*) { VornController_Dispose(); }

bool RestartFlag() { return g_VornCore.restart != 0; }

void LogInit()
{
  VLog_Initialize();
  VLog_Sink_Stdout_Initialize(VLOG_LEVEL_TRC);
  VLog_Sink_RamRing_Initialize(VLOG_LEVEL_TRC);
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
  // Lines are kept for remote readers from the first one on.
  VLog_Sink_WCom_Initialize(VLOG_LEVEL_TRC);
}

// Re-executes the program file named by argv[0] (relative to the unchanged working folder)
// with the process's own arguments. Returns only by exiting: status 1 when that failed.
[[noreturn]] void Restart(char** argv)
{
  VLog_FlushAll();
  std::fflush(stdout);
  if (argv && argv[0]) execv(argv[0], argv);
  VLOG(VLOG_LEVEL_ERR, kTag, "execv failed, falling back to exit");
  Args_Dispose();
  VLog_FlushAll();
  std::exit(1);
}

void ClearConsole()
{
  if (std::system(STATEMACHINE_CLEAR_COMMAND) != 0) {
    // no terminal to clear: nothing to do
  }
}

// Keys waiting on standard input, handled in order: false once "q" was read.
bool HandleKeys(bool* anyKey)
{
  while (kbhit()) {
    *anyKey = true;
    const int key = std::getchar();
    if (key == 'q') return false;
    if (key == 'c')
      ClearConsole();
    else if (key == 's')
      StateMachineWorker_ToggleStats();
  }
  return true;
}

int RunConsole(char** argv)
{
  VornController_Init();
  // Standard input joins the worker's wait, and the keys are checked when it is readable. A
  // terminal, left as it was between checks, shows a single key only once the check switches
  // it to single keys: it is checked once per cycle instead.
  const bool terminal = isatty(STDIN_FILENO) == 1;
  bool watched = !terminal && Platform_WatchDescriptor(STDIN_FILENO, 0) == 0;
  uint64_t nextTerminalCheck = 0;
  for (;;) {
    const uint64_t now = VornCore_Work();
    const bool restart = RestartFlag();
    bool check = false;
    if (terminal && now >= nextTerminalCheck) {
      check = true;
      nextTerminalCheck = now + kTerminalCheckMS;
    } else if (watched) {
      check = Platform_DescriptorReady(STDIN_FILENO) == 1;
    }
    if (check) {
      bool anyKey = false;
      if (!HandleKeys(&anyKey)) break;
      // Readable without a key is the end of the input: it is not watched any more.
      if (watched && anyKey) Platform_DescriptorUsed(STDIN_FILENO, 0);
      if (watched && !anyKey) {
        Platform_UnwatchDescriptor(STDIN_FILENO);
        watched = false;
      }
    }
    if (restart) break;
  }
  if (watched) Platform_UnwatchDescriptor(STDIN_FILENO);
  const bool restart = RestartFlag();
  VornController_Dispose();
  if (restart) Restart(argv);
  Args_Dispose();
  VLog_FlushAll();
  return 0;
}

int RunDaemon(char** argv)
{
  const Daemon daemon{
      "VornCore",   nullptr, nullptr, Settings_HeartbeatTimeoutMS(), DaemonInit, VornController_DaemonWork,
      DaemonDispose};
  const int result = Daemon_Init(&daemon);
  if (result < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Daemon_Init: Failed to initialize daemon");
    std::exit(1);
  }
  Daemon_Dispose();
  if (result == DAEMON_RESTART) Restart(argv);
  VLog_FlushAll();
  Args_Dispose();
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  if (Settings_OwnClock()) Platform_UseOwnWallClock();
  Args_Init(argc, argv);
  LogInit();
  if (Args_Exist("daemon")) return RunDaemon(argv);
  return RunConsole(argv);
}
