// Process entry of VornController: arguments, the log and its sinks, then the console loop
// with its keys ("q" quit, "c" clear, "s" task statistics; SIGINT and SIGTERM quit as "q"
// does), ending in an exit or a restart by re-execution with the same arguments.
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

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr const char* kTag = "main";
// A terminal's keys are looked at this often (one worker cycle).
constexpr uint64_t kTerminalCheckMS = 20;

// The arguments the program reads, each as "name" or "name=value" (see Args.h).
struct Argument {
  const char* name;
  const char* value;  // what follows the name, "" for a flag
  const char* what;
};
constexpr Argument kArguments[] = {
    {"daemon", "", "run under the supervisor instead of the console loop"},
    {VornController_MAC_INTERFACE_ARG, "=<interface>", "the interface whose MAC makes the device id"},
    {VornController_FIRMWARE_SERVER_ARG, "=<https address>", "the MCU firmware server instead of the setting"},
    {VornController_SOFTWARE_SERVER_ARG, "=<https address>", "the software download server instead of the setting"},
    {VornController_WEATHER_SERVER_ARG, "=<https address>", "the weather forecast API instead of the setting"},
    {VornController_SPOTPRICE_SERVER_ARG, "=<https address>", "the day-ahead price API instead of the setting"},
    {"rp-router", "=<host>", "the cloud router's host instead of the setting"},
    {"rp-router-port", "=<port>", "the cloud router's port instead of the setting"},
    {"rp-dev", "=<name>", "lab: make the lab device of the point exchange"},
    {"rp-connect", "=<peer>", "lab: connect the lab device's output to a peer's input"},
    {"rp-connect-pull", "=<peer>", "lab: pull a peer's output into the lab device"},
    {"rp-drive", "=<s>", "lab: change the lab output every <s> seconds"},
    {"rp-pull-drop", "=<s>", "lab: drop the pull after <s> seconds"},
    {"rp-watch", "", "lab: log every value the lab device receives"},
    {"rp-ping", "=<node>", "lab: ping a node through the exchange"},
    {"rp-resolve", "=<device>", "lab: resolve a device's node"},
    {"rp-fuzz", "=<node>", "lab: send malformed exchange messages to a node"},
    {"rp-evil-echo", "", "lab: answer with forged echoes"},
    {"help", "", "print these arguments and exit (also --help, -h)"},
    {"--version", "", "print the software version and exit"},
};

bool IsHelp(std::string_view arg) { return arg == "help" || arg == "--help" || arg == "-h"; }

void PrintArguments(FILE* out)
{
  std::fprintf(out, "usage: VornController [argument ...]\n\n");
  for (const Argument& a : kArguments) {
    const std::string shown = std::string(a.name) + a.value;
    std::fprintf(out, "  %-32s %s\n", shown.c_str(), a.what);
  }
}

// "help" and "--version" are answered, and an option the program does not know is refused,
// before anything is read or written: the exit status, or -1 to go on. A mistyped option never
// starts a controller that writes its device files.
int AnswerAndExit(int argc, char** argv)
{
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (IsHelp(arg)) {
      PrintArguments(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("VornController %d\n", VornCore_SOFTWARE_VERSION);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') continue;
    std::fprintf(stderr, "VornController: unknown option \"%s\"\n", argv[i]);
    PrintArguments(stderr);
    return 2;
  }
  return -1;
}

// One warning for each argument the program does not read (a typo changes nothing silently).
void WarnUnknownArguments(int argc)
{
  const int skip = argc > 0 ? 2 : 1;
  int index = 0;
  for (LinkedListNode* node = g_Args.entries.first; node; node = node->next, ++index) {
    if (index < skip) continue;  // "app_path" and the program path
    const auto* entry = static_cast<const ArgsEntry*>(node->item);
    const bool known = std::any_of(std::begin(kArguments), std::end(kArguments),
                                   [&](const Argument& a) { return std::strcmp(a.name, entry->name) == 0; });
    if (!known) VLOG(VLOG_LEVEL_WRN, kTag, "Unknown argument \"%s\" ignored (help lists them)", entry->name);
  }
}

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

// SIGINT and SIGTERM end the console loop as "q" does, so that the modules save what they
// hold on their way out (a value set a second before included). The handlers are installed
// before the modules start: the series registry then leaves these signals to them. A byte on
// a pipe wakes the worker's wait; a second signal ends the process as the signal would.
volatile std::sig_atomic_t s_quitSignal = 0;
int s_quitPipe[2] = {-1, -1};

void OnQuitSignal(int signo)
{
  if (s_quitSignal != 0) {
    signal(signo, SIG_DFL);
    raise(signo);  // blocked while the handler runs: delivered as it returns
    return;
  }
  const int savedErrno = errno;
  s_quitSignal = signo;
  const char wake = 1;
  if (s_quitPipe[1] >= 0 && write(s_quitPipe[1], &wake, 1) < 0) {
    // the pipe is full: the worker is woken already
  }
  errno = savedErrno;
}

void InstallQuitSignals()
{
  if (pipe2(s_quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) s_quitPipe[0] = s_quitPipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  for (const int signo : {SIGINT, SIGTERM})
    sigaction(signo, &action, nullptr);
}

void CloseQuitPipe()
{
  for (int& fd : s_quitPipe) {
    if (fd >= 0) close(fd);
    fd = -1;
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
  InstallQuitSignals();
  VornController_Init();
  if (s_quitPipe[0] >= 0) Platform_WatchDescriptor(s_quitPipe[0], 0);
  // Standard input joins the worker's wait, and the keys are checked when it is readable. A
  // terminal, left as it was between checks, shows a single key only once the check switches
  // it to single keys: it is checked once per cycle instead.
  const bool terminal = isatty(STDIN_FILENO) == 1;
  bool watched = !terminal && Platform_WatchDescriptor(STDIN_FILENO, 0) == 0;
  uint64_t nextTerminalCheck = 0;
  for (;;) {
    const uint64_t now = VornCore_Work();
    if (s_quitSignal != 0) {
      VLOG(VLOG_LEVEL_INF, kTag, "Signal %d: quitting as with \"q\"", int(s_quitSignal));
      break;
    }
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
  if (s_quitPipe[0] >= 0) Platform_UnwatchDescriptor(s_quitPipe[0]);
  CloseQuitPipe();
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
  if (const int status = AnswerAndExit(argc, argv); status >= 0) return status;
  if (Settings_OwnClock()) Platform_KeepMachineClock();
  Args_Init(argc, argv);
  LogInit();
  WarnUnknownArguments(argc);
  if (Args_Exist("daemon")) return RunDaemon(argv);
  return RunConsole(argv);
}
