// The stand-in router and key server that one test starts, in the test's temporary folder:
// the master key pair from the key tool, the router on a free loopback port and the key
// server behind it. Under the folder: "server" (the key server's device root, with its key
// store), "records" (what it records) and "master.der" (the master private key).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../../sim/SharedClock.h"
#include "ChildProcess.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "NetPeers.h"
#include "TestSupport.h"

namespace cloud_test {

struct CloudStandIns {
  explicit CloudStandIns(const std::string& base)
      : serverRoot(base + "/server"),
        records(base + "/records"),
        masterDer(base + "/master.der"),
        masterPublic(serverRoot + ComPublicKey_DefaultMasterKeyPath)
  {}

  // Makes the master key pair; every device root given trusts its public record.
  bool MakeMaster(const std::vector<std::string>& trustingRoots)
  {
    std::filesystem::create_directories(serverRoot + "/etc/vorn/certs");
    std::filesystem::create_directories(records);
    vorn_test::ChildProcess keytool;
    if (!keytool.Start({vorn_test::BinaryPath("sim/vorn-keytool"), "master", masterDer, masterPublic}) ||
        keytool.Wait() != 0)
      return false;
    const std::string master = vorn_test::ReadFile(masterPublic);
    for (const std::string& root : trustingRoots)
      vorn_test::WriteFile(root + ComPublicKey_DefaultMasterKeyPath, master);
    return !master.empty();
  }

  // The router; `flags` go before its port ("--clock", "--answer").
  bool StartRouter(const std::vector<std::string>& flags = {}, const vorn_test::ChildProcess::Options& options = {})
  {
    std::vector<std::string> argv = {vorn_test::BinaryPath("sim/cloud-router")};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(std::to_string(port));
    return router.Start(argv, options) && router.WaitFor("listening", 20000);
  }

  // A simulated clock standing at that wall time, in a file under the folder: the environment
  // entry that makes a stand-in follow it ("" when the file could not be made).
  std::string StandingClock(int64_t wallMS) const
  {
    const std::string path = serverRoot + "/../clock";
    sim::SharedClock* clock = sim::MapSharedClock(path, true);
    if (clock == nullptr) return "";
    clock->wall = wallMS;
    clock->monotonic = 1000000;
    munmap(clock, sizeof *clock);
    return std::string(sim::kSharedClockVariable) + "=" + path;
  }

  // The key server; `plaintext` makes it answer in plaintext, as the maker's server does.
  bool StartServer(bool plaintext = false, const vorn_test::ChildProcess::Options& options = {})
  {
    std::vector<std::string> argv = {vorn_test::BinaryPath("sim/key-server"), std::to_string(port), serverRoot,
                                     masterDer, records};
    if (plaintext) argv.emplace_back("--plaintext");
    return server.Start(argv, options) && server.WaitFor("ready", 20000);
  }

  // The router's clock message with the machine's time on every connection it has when it
  // reads the command: the controllers take their wall clocks as set (a controller started
  // by a test moves only its own wall clock). True once the router confirmed it.
  bool SendClock()
  {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    router.Poll();
    const size_t from = router.Output().size();
    router.Send("utc " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
    return router.WaitFor("ok utc", 10000, nullptr, from);
  }

  const std::string serverRoot, records, masterDer, masterPublic;
  const uint16_t port = net_test::FreePort(SOCK_STREAM);
  vorn_test::ChildProcess router, server;
};

// This process as the device of that id on the stand-ins: the worker and the scheduler, the
// cloud client to the router on the port and the auth client with the device's key pair
// (already in the device root's key store). DisconnectDevice takes it all down again.
inline bool ConnectDevice(const char* id, uint16_t port)
{
  StateMachineWorker_Initialize();
  Scheduler_Initialize();
  ComValue value;
  ComValue_Clear(&value);
  ComValue_Parse((std::string("UUID(") + id + ")").c_str(), &value);
  return CloudClient_InitializeGlobal("127.0.0.1", port, &value) == 0 && Auth_Client_InitializeGlobal() == 0 &&
         Auth_Client_AddKey(id, 1, nullptr) == 0;
}

inline void DisconnectDevice()
{
  Auth_Client_DisposeGlobal();
  CloudClient_DisposeGlobal();
  Scheduler_Dispose();
  StateMachineWorker_Dispose();
}

}  // namespace cloud_test
