// direct-cloud-client: a stand-in that opens the cloud client itself, not through
// sim::ConnectRouter, built as every program in sim/ is (vorn_stand_in). The clock tests show
// that a clock message reaching it moves only its own wall clock.
//
//   direct-cloud-client <router port> <device uuid>
//
// Connects to the router on 127.0.0.1 and runs its worker until SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Libs/Communication/ComValue.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemClock.h"
#include "Libs/wCom/Client/CloudClient.h"

namespace {

volatile std::sig_atomic_t s_stop = 0;

}  // namespace

int main(int argc, char** argv)
{
  const int port = argc == 3 ? std::atoi(argv[1]) : 0;
  if (port < 1 || port > 65535) {
    std::fprintf(stderr, "usage: direct-cloud-client <router port> <device uuid>\n");
    return 2;
  }
  std::signal(SIGTERM, [](int) { s_stop = 1; });
  StateMachineWorker_Initialize();
  ComValue id;
  ComValue_Clear(&id);
  if (ComValue_Parse(("UUID(" + std::string(argv[2]) + ")").c_str(), &id) <= 0 ||
      CloudClient_InitializeGlobal("127.0.0.1", static_cast<uint16_t>(port), &id) != 0) {
    std::fprintf(stderr, "direct-cloud-client: cannot set up the cloud client\n");
    return 1;
  }
  while (!s_stop) {
    uint64_t now = SystemMonotonicMS(nullptr);
    StateMachineWorker_Work(&now);
    Platform_Wait(10);
  }
  CloudClient_DisposeGlobal();
  StateMachineWorker_Dispose();
  return 0;
}
