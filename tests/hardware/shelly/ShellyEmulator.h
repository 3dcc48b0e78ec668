// The Shelly emulator (shelly_emulator.py) as a child process, on port 80 of a loopback
// address of its own, and the turns that drive the Shelly service against it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "ChildProcess.h"
#include "Libs/Platform.h"
#include "Libs/Shelly/ShellyService.h"
#include "Libs/StateMachineWorker.h"
#include "TestSupport.h"

namespace shelly_test {

// A loopback address of its own for each emulator: tests run in parallel all use port 80.
inline std::string Address(int n)
{
  static const unsigned seed = std::random_device{}();
  return "127." + std::to_string(20 + (getpid() + seed) % 200) + "." + std::to_string((seed >> 8) % 250 + 1) + "." +
         std::to_string(n);
}

// Turns the worker and the service's work on the driven clock until done or ms of real time
// passed. The clock moves by up to step a turn but never ahead of real time: the requests'
// time-outs (2000 ms, probes 600 ms) give the emulator as long as a device gets, also on a
// loaded machine.
inline bool Run(vorn_test::ManualClock& clock, const std::function<bool()>& done, int64_t step, int ms)
{
  uint64_t last = vorn_test::RealMS();
  return vorn_test::WaitUntil(done, ms, [&] {
    const uint64_t real = vorn_test::RealMS();
    clock.advance(std::min(step, int64_t(real - last)));
    last = real;
    StateMachineWorker_Work(nullptr);
    ShellyService_Work(g_ShellyService, uint64_t(Platform_MonotonicMS()));
  });
}

class Emulator {
public:
  bool Start(const std::string& address, const char* kind, const char* mac, const char* auth = "none",
             const char* user = "", const char* password = "")
  {
    address_ = address;
    if (!process_.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/hardware/shelly/shelly_emulator.py",
                         address, "80", kind, mac, auth, user, password}))
      return false;
    return process_.WaitFor("ready", 20000);
  }
  void Command(const std::string& line)
  {
    const size_t from = process_.Output().size();
    process_.Send(line);
    process_.WaitFor("ok " + line, 10000, nullptr, from);
  }
  size_t Count(const std::string& line) { return process_.Count(line + "\n"); }
  const std::string& Output()
  {
    process_.Poll();
    return process_.Output();
  }
  const std::string& address() const { return address_; }

private:
  vorn_test::ChildProcess process_;
  std::string address_;
};

}  // namespace shelly_test
