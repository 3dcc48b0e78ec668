// ModbusDaemon: the stand-in for the outside Modbus daemon program, on libmodbus.
//
//   ModbusDaemon --master <device> <baud> <parity> <data bits> <stop bits> <socket>
//   ModbusDaemon --master --tcp <host> <port> <socket>
//   ModbusDaemon --slave <device> <baud> <parity> <data bits> <stop bits> <nb_bits>
//                <nb_input_bits> <nb_registers> <nb_input_registers> <socket>
//   ModbusDaemon --slave --tcp <host> <port> <the four sizes> <socket>
//
// It listens on the Unix socket given last and serves one controller connection at a time
// with the frames of the controller's ModbusDaemon link (Libs/Modbus/ModbusDaemon.h).
// Master: subscriptions are polled at their intervals and answered with value frames (bits
// as 0 or 1), failures with error frames (a timeout as the controller platform's ETIMEDOUT,
// 145), and a status frame whenever a slave id goes online or offline; writes use function
// 5 or 6 (15 and 16 for several values). Slave: a mapping of the given sizes that set
// register frames fill (table 1 coils, 2 discrete inputs, 3 holding, 4 input registers);
// every write of a remote master is reported as a remote write frame, and a status frame
// (0, 1) greets each controller connection. An RTU slave answers unit id 1, a TCP slave any.
// SIGTERM ends it and removes the socket.
#include <modbus/modbus.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../SimOptions.h"

namespace {

constexpr int kTimeoutCode = 145;
constexpr int kRtuSlaveId = 1;
constexpr size_t kFrameMax = 4096;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

uint64_t NowMS()
{
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Put16(std::vector<uint8_t>& out, uint16_t v)
{
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

struct Subscription {
  uint8_t slave;
  uint8_t function;
  uint16_t start;
  uint16_t count;
  uint32_t interval;
  uint64_t due;
};

struct Daemon {
  bool master = true;
  bool tcp = false;
  std::string device, host, socketPath;
  int baud = 9600, dataBits = 8, stopBits = 1, port = 502;
  char parity = 'N';
  int sizes[4] = {0, 0, 100, 0};
  modbus_t* ctx = nullptr;
  bool connected = false;
  modbus_mapping_t* mapping = nullptr;
  int listener = -1;         // the Unix socket
  int controller = -1;       // the controller's connection
  int modbusServer = -1;     // TCP slave: listening socket
  std::vector<int> masters;  // TCP slave: connected remote masters
  std::vector<uint8_t> in;
  std::vector<Subscription> subscriptions;
  std::map<int, int> online;  // slave id -> last reported state

  Daemon() = default;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  // Everything it opened, on every way out.
  ~Daemon()
  {
    if (controller >= 0) close(controller);
    if (listener >= 0) {
      close(listener);
      unlink(socketPath.c_str());
    }
    for (int fd : masters)
      close(fd);
    if (modbusServer >= 0) close(modbusServer);
    if (mapping) modbus_mapping_free(mapping);
    if (ctx) {
      modbus_close(ctx);
      modbus_free(ctx);
    }
  }
};

void Send(Daemon& d, uint8_t type, const std::vector<uint8_t>& payload)
{
  if (d.controller < 0) return;
  std::vector<uint8_t> frame{type, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  frame.insert(frame.end(), payload.begin(), payload.end());
  if (send(d.controller, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) {
    close(d.controller);
    d.controller = -1;
  }
}

void Status(Daemon& d, int slave, int state)
{
  auto it = d.online.find(slave);
  if (it != d.online.end() && it->second == state) return;
  d.online[slave] = state;
  Send(d, 6, {uint8_t(slave), uint8_t(state)});
}

void Error(Daemon& d, uint8_t slave, uint8_t function, uint16_t address, int code)
{
  std::vector<uint8_t> p{slave, function};
  Put16(p, address);
  p.insert(p.end(),
           {uint8_t(uint32_t(code) >> 24), uint8_t(uint32_t(code) >> 16), uint8_t(uint32_t(code) >> 8), uint8_t(code)});
  Send(d, 5, p);
  if (code == kTimeoutCode) Status(d, slave, 0);
}

int ErrorCode(int error) { return error == ETIMEDOUT ? kTimeoutCode : error; }

bool EnsureConnected(Daemon& d)
{
  if (d.connected) return true;
  if (modbus_connect(d.ctx) != 0) return false;
  d.connected = true;
  return true;
}

void Drop(Daemon& d)
{
  modbus_close(d.ctx);
  d.connected = false;
}

void Poll(Daemon& d, Subscription& s)
{
  if (!EnsureConnected(d)) {
    Error(d, s.slave, s.function, s.start, ErrorCode(errno));
    return;
  }
  modbus_set_slave(d.ctx, s.slave);
  std::vector<uint16_t> values(s.count);
  std::vector<uint8_t> bits(s.count);
  int rc = -1;
  switch (s.function) {
    case 1: rc = modbus_read_bits(d.ctx, s.start, s.count, bits.data()); break;
    case 2: rc = modbus_read_input_bits(d.ctx, s.start, s.count, bits.data()); break;
    case 3: rc = modbus_read_registers(d.ctx, s.start, s.count, values.data()); break;
    case 4: rc = modbus_read_input_registers(d.ctx, s.start, s.count, values.data()); break;
    default: errno = EINVAL; break;
  }
  if (rc < 0) {
    const int error = errno;
    if (error == ETIMEDOUT || error == ECONNRESET || error == EPIPE || error == EBADF) Drop(d);
    Error(d, s.slave, s.function, s.start, ErrorCode(error));
    return;
  }
  if (s.function <= 2)
    for (size_t i = 0; i < s.count; ++i)
      values[i] = bits[i];
  std::vector<uint8_t> p{s.slave, s.function};
  Put16(p, s.start);
  Put16(p, s.count);
  for (uint16_t v : values)
    Put16(p, v);
  Send(d, 4, p);
  Status(d, s.slave, 1);
}

void Write(Daemon& d, const uint8_t* p, size_t n)
{
  if (n < 6) return;
  const uint8_t slave = p[0], function = p[1];
  const uint16_t start = U16(p + 2), count = U16(p + 4);
  if (n < 6 + 2 * size_t(count) || count == 0) return;
  std::vector<uint16_t> values(count);
  for (size_t i = 0; i < count; ++i)
    values[i] = U16(p + 6 + 2 * i);
  if (!EnsureConnected(d)) {
    Error(d, slave, function, start, ErrorCode(errno));
    return;
  }
  modbus_set_slave(d.ctx, slave);
  int rc = -1;
  if (function == 5 || function == 15) {
    if (count == 1) {
      rc = modbus_write_bit(d.ctx, start, values[0] ? 1 : 0);
    } else {
      std::vector<uint8_t> bits(count);
      for (size_t i = 0; i < count; ++i)
        bits[i] = values[i] ? 1 : 0;
      rc = modbus_write_bits(d.ctx, start, count, bits.data());
    }
  } else if (function == 6 || function == 16) {
    rc = count == 1 ? modbus_write_register(d.ctx, start, values[0])
                    : modbus_write_registers(d.ctx, start, count, values.data());
  } else {
    errno = EINVAL;
  }
  if (rc < 0) {
    const int error = errno;
    if (error == ETIMEDOUT || error == ECONNRESET || error == EPIPE) Drop(d);
    Error(d, slave, function, start, ErrorCode(error));
  }
}

void SetRegister(Daemon& d, const uint8_t* p, size_t n)
{
  if (n < 5) return;
  const uint8_t table = p[0];
  const uint16_t start = U16(p + 1), count = U16(p + 3);
  if (n < 5 + 2 * size_t(count)) return;
  modbus_mapping_t* m = d.mapping;
  for (size_t i = 0; i < count; ++i) {
    const unsigned at = unsigned(start) + unsigned(i);
    const uint16_t v = U16(p + 5 + 2 * i);
    switch (table) {
      case 1:
        if (at < unsigned(m->nb_bits)) m->tab_bits[at] = v ? 1 : 0;
        break;
      case 2:
        if (at < unsigned(m->nb_input_bits)) m->tab_input_bits[at] = v ? 1 : 0;
        break;
      case 3:
        if (at < unsigned(m->nb_registers)) m->tab_registers[at] = v;
        break;
      case 4:
        if (at < unsigned(m->nb_input_registers)) m->tab_input_registers[at] = v;
        break;
      default: break;
    }
  }
}

void Frame(Daemon& d, uint8_t type, const uint8_t* p, size_t n)
{
  switch (type) {
    case 1:
      if (n >= 10 && d.master) {
        Subscription s{p[0], p[1], U16(p + 2), U16(p + 4), std::max<uint32_t>(U32(p + 6), 10), 0};
        auto same = [&](const Subscription& o) {
          return o.slave == s.slave && o.function == s.function && o.start == s.start && o.count == s.count;
        };
        auto it = std::find_if(d.subscriptions.begin(), d.subscriptions.end(), same);
        if (it != d.subscriptions.end())
          *it = s;
        else if (s.count > 0 && s.count <= 125)
          d.subscriptions.push_back(s);
      }
      break;
    case 2:
      if (n >= 6) {
        std::erase_if(d.subscriptions, [&](const Subscription& o) {
          return o.slave == p[0] && o.function == p[1] && o.start == U16(p + 2) && o.count == U16(p + 4);
        });
      }
      break;
    case 3:
      if (d.master) Write(d, p, n);
      break;
    case 7:
      if (!d.master) SetRegister(d, p, n);
      break;
    default: break;
  }
}

void ReadController(Daemon& d)
{
  uint8_t buffer[1024];
  const ssize_t n = recv(d.controller, buffer, sizeof buffer, 0);
  if (n <= 0) {
    close(d.controller);
    d.controller = -1;
    d.in.clear();
    return;
  }
  d.in.insert(d.in.end(), buffer, buffer + n);
  size_t at = 0;
  while (d.in.size() - at >= 3) {
    const size_t length = size_t(d.in[at + 1]) << 8 | d.in[at + 2];
    if (3 + length > kFrameMax) {
      close(d.controller);
      d.controller = -1;
      d.in.clear();
      return;
    }
    if (d.in.size() - at < 3 + length) break;
    Frame(d, d.in[at], d.in.data() + at + 3, length);
    at += 3 + length;
  }
  d.in.erase(d.in.begin(), d.in.begin() + long(at));
}

// A remote master's request: answered from the mapping, its writes reported.
bool ServeRequest(Daemon& d)
{
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  const int rc = modbus_receive(d.ctx, query);
  if (rc == 0) return true;  // not for us
  if (rc < 0) return false;
  const int h = modbus_get_header_length(d.ctx);
  const uint8_t function = query[h];
  const uint16_t address = U16(query + h + 1);
  uint8_t table = 0;
  uint16_t count = 0;
  uint16_t writeAddress = address;
  switch (function) {
    case 5:
      table = 1;
      count = 1;
      break;
    case 6:
      table = 3;
      count = 1;
      break;
    case 15:
      table = 1;
      count = U16(query + h + 3);
      break;
    case 16:
      table = 3;
      count = U16(query + h + 3);
      break;
    case 23:
      table = 3;
      writeAddress = U16(query + h + 5);
      count = U16(query + h + 7);
      break;
    default: break;
  }
  if (modbus_reply(d.ctx, query, rc, d.mapping) < 0) return false;
  if (table == 0 || count == 0) return true;
  const unsigned size = table == 1 ? unsigned(d.mapping->nb_bits) : unsigned(d.mapping->nb_registers);
  if (unsigned(writeAddress) + count > size) return true;  // answered with an exception
  std::vector<uint8_t> p{table};
  Put16(p, writeAddress);
  Put16(p, count);
  for (unsigned i = 0; i < count; ++i)
    Put16(p, table == 1 ? d.mapping->tab_bits[writeAddress + i] : d.mapping->tab_registers[writeAddress + i]);
  Send(d, 8, p);
  return true;
}

int OpenListener(const std::string& path)
{
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ParseArgs(Daemon& d, int argc, char** argv)
{
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return false;
  d.master = a[0] == "--master";
  if (!d.master && a[0] != "--slave") return false;
  size_t i = 1;
  d.tcp = a.size() > 1 && a[1] == "--tcp";
  const size_t need = (d.tcp ? 5 : 7) + (d.master ? 0 : 4);
  if (a.size() != need) return false;
  if (d.tcp) {
    d.host = a[2];
    d.port = std::atoi(a[3].c_str());
    i = 4;
  } else {
    d.device = a[1];
    d.baud = std::atoi(a[2].c_str());
    d.parity = a[3].empty() ? 'N' : char(std::toupper(a[3][0]));
    d.dataBits = std::atoi(a[4].c_str());
    d.stopBits = std::atoi(a[5].c_str());
    i = 6;
  }
  if (!d.master)
    for (int& size : d.sizes)
      size = std::atoi(a[i++].c_str());
  d.socketPath = a[i];
  return true;
}

}  // namespace

constexpr const char* kUsage =
    "usage: ModbusDaemon --master|--slave [--tcp host port | device baud parity data stop] [sizes] socket\n"
    "       ModbusDaemon --help | --version\n";

int main(int argc, char** argv)
{
  sim::CommandLine line;
  if (const int rc = sim::StandardOptions(argc, argv, "ModbusDaemon", kUsage, &line); rc >= 0) return rc;
  argc = line.argc;
  argv = line.argv;
  Daemon d;
  if (!ParseArgs(d, argc, argv)) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  d.ctx = d.tcp ? modbus_new_tcp(d.host.c_str(), d.port)
                : modbus_new_rtu(d.device.c_str(), d.baud, d.parity, d.dataBits, d.stopBits);
  if (!d.ctx) return 1;
  modbus_set_response_timeout(d.ctx, 0, 500000);
  if (!d.master) {
    d.mapping = modbus_mapping_new(d.sizes[0], d.sizes[1], d.sizes[2], d.sizes[3]);
    if (!d.mapping) return 1;
    if (d.tcp) {
      d.modbusServer = modbus_tcp_listen(d.ctx, 8);
      if (d.modbusServer < 0) {
        std::fprintf(stderr, "ModbusDaemon: cannot listen on %s:%d: %s\n", d.host.c_str(), d.port,
                     modbus_strerror(errno));
        return 1;
      }
    } else {
      modbus_set_slave(d.ctx, kRtuSlaveId);
      if (modbus_connect(d.ctx) != 0) return 1;
    }
  }
  d.listener = OpenListener(d.socketPath);
  if (d.listener < 0) return 1;

  while (!g_stop) {
    std::vector<pollfd> fds{{d.listener, POLLIN, 0}};
    if (d.controller >= 0) fds.push_back({d.controller, POLLIN, 0});
    const size_t modbusAt = fds.size();
    if (!d.master) {
      if (d.tcp) {
        fds.push_back({d.modbusServer, POLLIN, 0});
        for (int fd : d.masters)
          fds.push_back({fd, POLLIN, 0});
      } else {
        fds.push_back({modbus_get_socket(d.ctx), POLLIN, 0});
      }
    }
    int timeout = 1000;
    const uint64_t now = NowMS();
    if (d.controller >= 0)
      for (const Subscription& s : d.subscriptions)
        timeout = std::min<int>(timeout, s.due <= now ? 0 : int(s.due - now));
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (g_stop) break;
    if (fds[0].revents & POLLIN) {
      const int fd = accept4(d.listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        if (d.controller >= 0) close(d.controller);
        d.controller = fd;
        d.in.clear();
        d.online.clear();
        if (!d.master) Send(d, 6, {0, 1});
      }
    }
    if (d.controller >= 0 && fds.size() > 1 && fds[1].fd == d.controller && (fds[1].revents & (POLLIN | POLLHUP)))
      ReadController(d);
    if (!d.master) {
      if (d.tcp) {
        if (fds[modbusAt].revents & POLLIN) {
          const int fd = accept4(d.modbusServer, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) d.masters.push_back(fd);
        }
        for (size_t k = modbusAt + 1; k < fds.size(); ++k) {
          if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          modbus_set_socket(d.ctx, fds[k].fd);
          if (!ServeRequest(d)) {
            close(fds[k].fd);
            std::erase(d.masters, fds[k].fd);
          }
        }
      } else if (fds[modbusAt].revents & POLLIN) {
        ServeRequest(d);
      }
    } else if (d.controller >= 0) {
      const uint64_t at = NowMS();
      for (Subscription& s : d.subscriptions) {
        if (s.due > at) continue;
        s.due = at + s.interval;
        Poll(d, s);
      }
    }
  }
  return 0;
}
