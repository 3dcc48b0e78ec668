// Helpers the benchmark programs share: a peer command's output, OpenSSL's own figures, a
// scratch working folder, and a pseudo-terminal with a byte-counting serial port on it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Libs/Serial.h"
#include "Libs/wCom/wComLink.h"

namespace bench {

// Reports as the console does and keeps each run's processor cost, by benchmark name up to
// any '/': operations per processor second and processor milliseconds per operation.
class CpuReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> perSecond;
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override
  {
    for (const Run& run : runs)
      if (run.iterations > 0 && run.cpu_accumulated_time > 0) {
        const std::string name = run.benchmark_name().substr(0, run.benchmark_name().find('/'));
        perSecond[name] = static_cast<double>(run.iterations) / run.cpu_accumulated_time;
        ms[name] = run.cpu_accumulated_time * 1e3 / static_cast<double>(run.iterations);
      }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Everything the shell command writes to standard output ("" when it cannot start).
inline std::string CommandOutput(const std::string& command)
{
  std::string text;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return text;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0;)
    text.append(chunk, n);
  return text;
}

// sign/s and verify/s of `openssl speed rsa2048`'s "rsa 2048 bits ... sign verify sign/s
// verify/s" line: false when it gives none.
inline bool OpensslRsa2048Speed(double* sign, double* verify)
{
  const std::string text = CommandOutput("openssl speed -seconds 3 rsa2048 2>/dev/null");
  const size_t at = text.rfind("rsa 2048 bits");
  if (at == std::string::npos) return false;
  double signTime, verifyTime;
  return std::sscanf(text.c_str() + at, "rsa 2048 bits %lfs %lfs %lf %lf", &signTime, &verifyTime, sign, verify) == 4;
}

// verify/s of `openssl speed rsa2048`, 0 when it gives none.
inline double OpensslRsa2048VerifyPerSecond()
{
  double sign = 0, verify = 0;
  return OpensslRsa2048Speed(&sign, &verify) ? verify : 0;
}

// A scratch working folder ("<base>/<prefix>.XXXXXX", the temporary folder without a base)
// for one benchmark: made and entered at construction, left and removed at destruction.
struct Scratch {
  std::string path;
  std::string previous = std::filesystem::current_path().string();
  explicit Scratch(const char* prefix, const char* base = nullptr)
  {
    const std::filesystem::path folder = base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    std::string pattern = (folder / (std::string(prefix) + ".XXXXXX")).string();
    if (!mkdtemp(pattern.data()) || chdir(pattern.c_str()) != 0) std::abort();
    path = pattern;
  }
  ~Scratch()
  {
    if (chdir(previous.c_str()) != 0) std::abort();
    std::filesystem::remove_all(path);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// A pseudo-terminal for a stand-in board: the master side non-blocking for the board, the
// slave side (slavePath) raw and held open for as long as the object lives, so that the
// line stays up while the controller's port opens and closes it.
struct Pty {
  int master = -1;
  int hold = -1;
  std::string slavePath;
  Pty()
  {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
    slavePath = ptsname(master);
    hold = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    termios raw{};
    tcgetattr(hold, &raw);
    cfmakeraw(&raw);
    tcsetattr(hold, TCSANOW, &raw);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty()
  {
    ::close(hold);
    ::close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
};

// The controller's serial port for a link, counting the bytes that go in and out.
struct CountingPort {
  Serial serial{};
  Carrier line{};  // the port's own carrier
  uint64_t out = 0, in = 0;
  // Sets the port up on the serial line at path (115200 8N1) as the link's port.
  void Attach(wComLink* link, const std::string& path)
  {
    Serial_Initialize(&serial, path.c_str(), 115200, 'n', 8, 1);
    line = Serial_Carrier(&serial);
    const Carrier counted{this, Open, Read, Write, Close, nullptr, nullptr};
    wComLink_Initialize(link, &counted);
  }
  static int Open(void* u)
  {
    auto* p = static_cast<CountingPort*>(u);
    return p->line.open(p->line.user);
  }
  static int Read(void* u, uint8_t* b, int n)
  {
    auto* p = static_cast<CountingPort*>(u);
    const int r = p->line.read(p->line.user, b, n);
    if (r > 0) p->in += uint64_t(r);
    return r;
  }
  static int Write(void* u, const uint8_t* b, int n)
  {
    auto* p = static_cast<CountingPort*>(u);
    const int w = p->line.write(p->line.user, b, n);
    if (w > 0) p->out += uint64_t(w);
    return w;
  }
  static int Close(void* u)
  {
    auto* p = static_cast<CountingPort*>(u);
    return p->line.close(p->line.user);
  }
};

}  // namespace bench
