#include "NetPeers.h"

#include "Libs/StateMachineWorker.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace net_test {

namespace {

sockaddr_in Loopback(uint16_t port)
{
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Whether a socket of the type can be bound to 127.0.0.1:port now.
bool Bindable(int type, uint16_t port)
{
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in address = Loopback(port);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return bound;
}

// The first port of the system's ephemeral range (the ports it picks for a bind to port 0
// and for outgoing connections).
uint16_t EphemeralStart()
{
  unsigned low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u", &low) != 1) low = 32768;
    std::fclose(f);
  }
  return static_cast<uint16_t>(std::min(low, 65535u));
}

}  // namespace

int BindLoopback(int type, uint16_t* port)
{
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A port the system hands out may be handed out again, or taken by an outgoing connection,
// between this call and the peer's bind, and parallel tests start many peers. So the ports
// come from below the ephemeral range, and each is held for the life of the test process by
// a lock on a file named after it in a folder that every test process shares.
uint16_t FreePort(int type)
{
  constexpr unsigned kFirst = 20000;
  const unsigned end = EphemeralStart();
  const std::filesystem::path locks = std::filesystem::temp_directory_path() / "vorn-test-ports";
  std::error_code error;
  std::filesystem::create_directories(locks, error);
  if (end > kFirst) {
    const unsigned span = end - kFirst;
    const unsigned start = static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(vorn_test::RealMS());
    for (unsigned i = 0; i < span; ++i) {
      const auto port = static_cast<uint16_t>(kFirst + (start + i) % span);
      const int lock = open((locks / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (lock < 0) break;
      if (flock(lock, LOCK_EX | LOCK_NB) == 0 && Bindable(type, port)) return port;  // the lock stays held
      close(lock);
    }
  }
  uint16_t port = 0;
  int fd = BindLoopback(type, &port);
  if (fd >= 0) close(fd);
  return port;
}

bool Peer::Start(const std::vector<std::string>& argv, const std::string& logPath)
{
  vorn_test::ChildProcess::Options options;
  options.in = vorn_test::ChildProcess::kNull;
  options.outFile = logPath;
  options.err = vorn_test::ChildProcess::kOut;
  return process_.Start(argv, options);
}

bool WaitForTcp(uint16_t port, int ms)
{
  return vorn_test::WaitUntil(
      [port] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(port);
        const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        return ok;
      },
      ms);
}

bool Pump(const std::function<bool()>& done, int ms)
{
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    StateMachineWorker_Work(nullptr);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

int Run(const std::string& command)
{
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static TestCerts MakeCerts()
{
  TestCerts c;
  char folder[] = "/tmp/vorn-certs-XXXXXX";
  c.folder = mkdtemp(folder);
  std::string f = c.folder;
  c.caCert = f + "/ca.crt";
  c.goodCert = f + "/good.crt";
  c.goodKey = f + "/good.key";
  c.foreignCert = f + "/foreign.crt";
  c.foreignKey = f + "/foreign.key";
  c.wrongNameCert = f + "/wrong.crt";
  c.wrongNameKey = f + "/wrong.key";
  std::string q = " >/dev/null 2>&1";
  auto ca = [&](const std::string& name) {
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name +
        " -keyout " + f + "/" + name + ".key -out " + f + "/" + name + ".crt" + q);
  };
  auto leaf = [&](const std::string& name, const std::string& issuer, const std::string& host) {
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + host + " -keyout " + f +
        "/" + name + ".key -out " + f + "/" + name + ".csr" + q);
    Run("printf 'subjectAltName=DNS:" + host + "\\nbasicConstraints=CA:FALSE\\n' > " + f + "/" + name + ".ext");
    Run("openssl x509 -req -in " + f + "/" + name + ".csr -CA " + f + "/" + issuer + ".crt -CAkey " + f + "/" + issuer +
        ".key -CAcreateserial -days 2 -extfile " + f + "/" + name + ".ext -out " + f + "/" + name + ".crt" + q);
  };
  ca("ca");
  ca("otherca");
  leaf("good", "ca", "localhost");
  leaf("foreign", "otherca", "localhost");
  leaf("wrong", "ca", "other.example");
  return c;
}

const TestCerts& Certs()
{
  static TestCerts certs = MakeCerts();
  return certs;
}

}  // namespace net_test
