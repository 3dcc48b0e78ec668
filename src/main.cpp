// Process entry of VornController: arguments, the log and its sinks, then the console loop
// with its keys ("q" quit, "c" clear, "s" task statistics), ending in an exit or a restart
// by re-execution with the same arguments.
#include "Args.h"
#include "Daemon.h"
#include "VornController.h"
#include "core/VornCore.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLog_Sink_File.h"
#include "Libs/VLog/VLog_Sink_RamRing.h"
#include "Libs/VLog/VLog_Sink_Stdout.h"
#include "Libs/VLog/VLog_Sink_WCom.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kTag = "main";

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

int RunConsole(char** argv)
{
  VornController_Init();
  for (;;) {
    VornCore_Work();
    const bool restart = RestartFlag();
    if (kbhit()) {
      const int key = std::getchar();
      if (key == 'q') break;
      if (key == 'c')
        ClearConsole();
      else if (key == 's')
        StateMachineWorker_ToggleStats();
    }
    if (restart) break;
  }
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
  Args_Init(argc, argv);
  LogInit();
  if (Args_Exist("daemon")) return RunDaemon(argv);
  return RunConsole(argv);
}
