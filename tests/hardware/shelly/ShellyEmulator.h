// The Shelly emulator (shelly_emulator.py) as a child process, on port 80 of a loopback
// address of its own.
#pragma once

#include <unistd.h>

#include <random>
#include <string>

#include "ChildProcess.h"

namespace shelly_test {

// A loopback address of its own for each emulator: tests run in parallel all use port 80.
inline std::string Address(int n)
{
  static const unsigned seed = std::random_device{}();
  return "127." + std::to_string(20 + (getpid() + seed) % 200) + "." + std::to_string((seed >> 8) % 250 + 1) + "." +
         std::to_string(n);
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
