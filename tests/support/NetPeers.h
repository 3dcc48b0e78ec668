// Fixtures for the network tests: free loopback ports, real peer programs (dnsmasq, chronyd,
// openssl, python3 peers) started on 127.0.0.1 and stopped by their process id, a test CA
// made with openssl, and a loop that turns the cooperative worker until a condition holds.
#pragma once

#include "ChildProcess.h"

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace net_test {

// A free port on 127.0.0.1 (type SOCK_STREAM or SOCK_DGRAM), below the system's ephemeral
// range and given to no other test process while this one runs.
uint16_t FreePort(int type);

// A socket of the type bound to 127.0.0.1 on a port the system picks (stored in *port);
// the descriptor, or -1.
int BindLoopback(int type, uint16_t* port);

// A peer program: standard input from /dev/null, its output appended to a log file; stopped
// (SIGTERM, then SIGKILL) by its pid.
class Peer {
public:
  // Starts argv[0] (a full path); false when it cannot start.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath = "/dev/null");
  void Stop() { process_.Stop(SIGTERM, 1000); }
  bool Running() { return process_.Running(); }
  int pid() const { return process_.Pid(); }

private:
  vorn_test::ChildProcess process_;
};

// True once something accepts TCP connections on 127.0.0.1:port (waits up to ms: a peer
// program may take seconds to start on a loaded machine).
bool WaitForTcp(uint16_t port, int ms = 20000);

// Turns the worker until done() holds or ms of real time passed; returns done().
bool Pump(const std::function<bool()>& done, int ms);

// Test certificates made by openssl in a folder: a CA, a server certificate for
// "localhost" from it, one from a foreign CA, one for another name.
struct TestCerts {
  std::string folder;
  std::string caCert;                       // PEM of the test CA (the bundle to trust)
  std::string goodCert, goodKey;            // CN/SAN localhost, signed by the test CA
  std::string foreignCert, foreignKey;      // localhost, signed by another CA
  std::string wrongNameCert, wrongNameKey;  // SAN other.example, signed by the test CA
};
// Makes them once per process (a few hundred ms); the folder lives until exit.
const TestCerts& Certs();

// Runs a shell command; its exit status.
int Run(const std::string& command);

}  // namespace net_test
