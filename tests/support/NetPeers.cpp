#include "NetPeers.h"

#include "Libs/StateMachineWorker.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace net_test {

int BindLoopback(int type, uint16_t* port)
{
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

uint16_t FreePort(int type)
{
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
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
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
