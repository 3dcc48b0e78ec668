// cloud-echo: a node on our stack that answers requests through the stand-in cloud router,
// the responder of the router benchmark.
//
//   cloud-echo <router port> <device uuid> <network uuid> [tasks]
//
// Connects to the router on 127.0.0.1:<router port> with the cloud client under <device
// uuid>, opens the cloud network <network uuid> and on it the session "STRING(Echo)",
// channel "UI8(0)", which answers every JSON request with {"code":0,"data":<its body>}.
// Without [tasks] the worker runs without its throttle, so passes follow each other at once.
// With it the process stands for a controller with that many ordinary tasks: idle tasks make
// up the count and the worker runs as the core runs it, throttled to 50 cycles a second with
// the core's wait between cycles. Prints "ready" once the link is up, and
// "rss <VmRSS kB> <VmHWM kB>" after each "rss" line on standard input.
// Ends on "quit", at the end of standard input, or on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "../SimOptions.h"
#include "../SimSupport.h"

namespace {

volatile sig_atomic_t s_stop = 0;
constexpr int kCyclesPerSecond = 50;

int Echo(void*, ComMessage*, json_t* body, json_t** reply, uint64_t)
{
  *reply = json_incref(body);
  return 0;
}

// The kB figure of one "Name:   123 kB" line of /proc/self/status, or 0.
long StatusKb(const char* name)
{
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t length = std::strlen(name);
  while (std::getline(status, line))
    if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
      return std::atol(line.c_str() + length + 1);
  return 0;
}

void ReadCommands(std::string& input)
{
  char chunk[256];
  ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
  if (n == 0) s_stop = 1;
  if (n <= 0) return;
  input.append(chunk, static_cast<size_t>(n));
  size_t end;
  while ((end = input.find('\n')) != std::string::npos) {
    std::string line = input.substr(0, end);
    input.erase(0, end + 1);
    if (line == "rss") {
      long rss = StatusKb("VmRSS");
      long peak = StatusKb("VmHWM");
      std::printf("rss %ld %ld\n", rss, peak);
    } else if (line == "quit")
      s_stop = 1;
  }
}

// The core's throttle and wait; idle tasks join this program's own ordinary tasks up to `tasks`.
void Pace(int tasks)
{
  if (tasks < 1) return;
  while (g_StateMachineWorker.tasks.count < tasks)
    if (StateMachineWorker_CreateTask(
            nullptr, [](StateMachineTask*, uint64_t) {}, "Idle", nullptr) == nullptr)
      break;
  StateMachineWorker_SetThrottle(1, kCyclesPerSecond, 5, 10, 1000);
  StateMachineWorker_SetIdleFunc(StateMachineWorker_WaitForCycle);
}

}  // namespace

constexpr const char* kUsage =
    "usage: cloud-echo <router port> <device uuid> <network uuid> [tasks]\n       cloud-echo --help | --version\n";

int main(int argc, char** argv)
{
  sim::CommandLine line;
  if (const int rc = sim::StandardOptions(argc, argv, "cloud-echo", kUsage, &line); rc >= 0) return rc;
  argc = line.argc;
  argv = line.argv;
  if (argc < 4) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  const uint16_t port = sim::Port(argv[1]);
  if (port == 0) {
    std::fprintf(stderr, "cloud-echo: bad port %s\n", argv[1]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, [](int) { s_stop = 1; });
  fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);

  StateMachineWorker_Initialize();
  const ComValue identity = sim::Value("STRING(Echo)"), channel = sim::Value("UI8(0)");
  CloudClientSession* session = nullptr;
  if (!sim::ConnectRouter("127.0.0.1", port, argv[2]) ||
      (session = sim::OpenSession(argv[3], identity, &channel, nullptr)) == nullptr) {
    std::fprintf(stderr, "cloud-echo: cannot set up the cloud client\n");
    return 1;
  }
  CloudClientSession_OnMessage(session, nullptr, Echo);
  if (argc > 4) Pace(std::atoi(argv[4]));

  std::string input;
  bool ready = false;
  uint64_t nextCommands = 0;
  while (!s_stop) {
    uint64_t now = SystemMonotonicMS(nullptr);
    StateMachineWorker_Work(&now);
    if (!ready && g_CloudClient->linkUpTime != 0) {
      ready = true;
      std::printf("ready\n");
    }
    // Standard input is looked at every 10 ms, not on every pass.
    if (now >= nextCommands) {
      nextCommands = now + 10;
      ReadCommands(input);
    }
  }
  CloudClient_DisposeGlobal();
  StateMachineWorker_Dispose();
  return 0;
}
