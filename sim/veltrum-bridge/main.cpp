// veltrum-bridge: the I/O board's serial I2C bridge with the SH1106 display behind it, on a
// pseudo-terminal pair, for tests of the display road.
//
// At start it prints "pty <slave path>"; its start message (0x2D) is sent by "hello", once the
// controller has opened and drained the line (a real bridge's boot message would be drained
// with the stale input). It decodes write frames (0xFF, length, address, data, 0x1F) and answers
// each with 0x2F, or 0x2E for another address or a scripted drop; a write to the panel
// (address 0x78) drives the model of its RAM: control byte 0x80 (one command follows) or
// 0x00 (commands follow), 0x40 (data follows), page (0xB0..0xB7) and column (0x00..0x1F)
// addressing over 132 columns, display on and off. Keepalives (0x1F) and read requests are
// counted and left unanswered.
//
// Commands on standard input, one per line:
//   hello          announce (0x2D), as after a restart
//   input N        the input byte of value N (0 to 8)
//   bytes HH ...   raw bytes to the controller
//   drop N         answer the next N write frames with 0x2E and leave the RAM alone
//   dump PATH      take in everything the controller wrote so far, then write the RAM
//                  (8 pages of 132 bytes) to PATH; prints "dumped PATH"
//   stats          prints "stats frames=F acks=A nacks=N keepalives=K reads=R display=D bytes=B"
//   quit
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "../SimOptions.h"

namespace {

constexpr int kPages = 8;
constexpr int kColumns = 132;
constexpr uint8_t kPanel = 0x78;

// The SH1106's RAM and the state its commands set.
struct Panel {
  std::array<std::array<uint8_t, kColumns>, kPages> ram{};
  int page = 0;
  int column = 0;
  bool on = false;
  int arguments = 0;  // argument bytes still owed to the last command

  static int ArgumentsOf(uint8_t command)
  {
    switch (command) {
      case 0x81:  // contrast
      case 0xA8:  // multiplex ratio
      case 0xD3:  // display offset
      case 0xD5:  // clock
      case 0xD9:  // pre-charge
      case 0xDA:  // COM pins
      case 0xDB:  // COM deselect level
      case 0x8D:  // charge pump
      case 0x20:  // addressing mode
      case 0xAD:  // DC-DC
        return 1;
      default: return 0;
    }
  }
  void Command(uint8_t c)
  {
    if (arguments > 0) {
      --arguments;
      return;
    }
    if (c <= 0x0F)
      column = (column & 0xF0) | c;
    else if (c <= 0x1F)
      column = (column & 0x0F) | ((c & 0x0F) << 4);
    else if (c >= 0xB0 && c <= 0xB7)
      page = c - 0xB0;
    else if (c == 0xAE)
      on = false;
    else if (c == 0xAF)
      on = true;
    else
      arguments = ArgumentsOf(c);
  }
  void Data(uint8_t d)
  {
    if (column < kColumns) ram[page][column] = d;
    ++column;
  }
  // The bytes after the address of one write frame.
  void Write(const std::vector<uint8_t>& bytes)
  {
    for (size_t i = 0; i < bytes.size();) {
      const uint8_t control = bytes[i++];
      const bool data = control & 0x40;
      if (control & 0x80) {  // one byte follows
        if (i < bytes.size()) data ? Data(bytes[i++]) : Command(bytes[i++]);
        continue;
      }
      for (; i < bytes.size(); ++i)
        data ? Data(bytes[i]) : Command(bytes[i]);
    }
  }
};

struct Bridge {
  int master = -1;
  int slave = -1;
  Panel panel;
  int drops = 0;
  long frames = 0, acks = 0, nacks = 0, keepalives = 0, reads = 0, bytes = 0;

  // Frame decoder.
  enum { kIdle, kLength, kAddress, kData, kEnd, kSkip } state = kIdle;
  int length = 0, skip = 0;
  uint8_t address = 0;
  std::vector<uint8_t> data;

  void Send(const std::vector<uint8_t>& out)
  {
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(master, out.data() + done, out.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{master, POLLOUT, 0};
        ::poll(&p, 1, 100);
      } else {
        return;
      }
    }
  }
  void EndFrame()
  {
    ++frames;
    if (drops > 0 || address != kPanel) {
      if (drops > 0) --drops;
      ++nacks;
      Send({0x2E});
      return;
    }
    panel.Write(data);
    ++acks;
    Send({0x2F});
  }
  void Take(uint8_t b)
  {
    ++bytes;
    switch (state) {
      case kIdle:
        if (b == 0xFF)
          state = kLength;
        else if (b == 0x1F)
          ++keepalives;
        else if (b == 0xFD || b == 0xFE) {
          ++reads;
          skip = b == 0xFD ? 3 : 2;
          state = kSkip;
        }
        return;
      case kLength:
        length = b;
        state = kAddress;
        return;
      case kAddress:
        address = b;
        data.clear();
        state = length ? kData : kEnd;
        return;
      case kData:
        data.push_back(b);
        if (static_cast<int>(data.size()) == length) state = kEnd;
        return;
      case kEnd:
        state = kIdle;
        if (b == 0x1F) EndFrame();  // a frame without its end byte is dropped
        return;
      case kSkip:
        if (--skip == 0) state = kIdle;
        return;
    }
  }
  // Takes in everything the controller wrote so far.
  void Drain()
  {
    std::array<uint8_t, 512> in;
    for (;;) {
      const ssize_t n = ::read(master, in.data(), in.size());
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i)
        Take(in[static_cast<size_t>(i)]);
    }
  }
};

constexpr std::array<uint8_t, 9> kInputBytes{0x0A, 0x0B, 0x0C, 0x0D, 0xAD, 0xBD, 0xCD, 0x0E, 0x0F};

bool Command(Bridge& bridge, const std::string& line)
{
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "hello") {
    bridge.Send({0x2D});
  } else if (verb == "input") {
    int value = -1;
    in >> value;
    if (value >= 0 && value <= 8) bridge.Send({kInputBytes[static_cast<size_t>(value)]});
  } else if (verb == "bytes") {
    std::vector<uint8_t> out;
    std::string hex;
    while (in >> hex)
      out.push_back(static_cast<uint8_t>(std::strtoul(hex.c_str(), nullptr, 16)));
    bridge.Send(out);
  } else if (verb == "drop") {
    in >> bridge.drops;
  } else if (verb == "dump") {
    std::string path;
    in >> path;
    bridge.Drain();
    std::ofstream out(path, std::ios::binary);
    for (const auto& page : bridge.panel.ram)
      out.write(reinterpret_cast<const char*>(page.data()), static_cast<std::streamsize>(page.size()));
    out.close();
    std::printf("dumped %s\n", path.c_str());
  } else if (verb == "stats") {
    bridge.Drain();
    std::printf("stats frames=%ld acks=%ld nacks=%ld keepalives=%ld reads=%ld display=%d bytes=%ld\n", bridge.frames,
                bridge.acks, bridge.nacks, bridge.keepalives, bridge.reads, bridge.panel.on ? 1 : 0, bridge.bytes);
  } else if (verb == "quit") {
    return false;
  }
  std::fflush(stdout);
  return true;
}

}  // namespace

constexpr const char* kUsage =
    "usage: veltrum-bridge\n"
    "  The serial I2C bridge with its display on a pseudo-terminal: prints \"pty <path>\", then takes\n"
    "  commands on standard input: hello, input N, bytes HH ..., drop N, dump PATH, stats, quit.\n"
    "       veltrum-bridge --help | --version\n";

int main(int argc, char** argv)
{
  sim::CommandLine line;
  if (const int rc = sim::StandardOptions(argc, argv, "veltrum-bridge", kUsage, &line); rc >= 0) return rc;
  if (line.argc > 1) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  Bridge bridge;
  termios raw{};
  cfmakeraw(&raw);
  char name[128];
  // The sim keeps its own slave descriptor open, so the master never hangs up between the
  // controller's opens.
  if (openpty(&bridge.master, &bridge.slave, name, &raw, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  fcntl(bridge.master, F_SETFL, fcntl(bridge.master, F_GETFL) | O_NONBLOCK);
  std::printf("pty %s\n", name);
  std::fflush(stdout);

  std::string pending;
  for (;;) {
    std::array<pollfd, 2> fds{{{STDIN_FILENO, POLLIN, 0}, {bridge.master, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return 1;
    if (fds[1].revents & POLLIN) bridge.Drain();
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      std::array<char, 1024> in;
      const ssize_t n = ::read(STDIN_FILENO, in.data(), in.size());
      if (n <= 0) return 0;
      pending.append(in.data(), static_cast<size_t>(n));
      for (size_t at; (at = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, at);
        pending.erase(0, at + 1);
        if (!Command(bridge, line)) return 0;
      }
    }
  }
}
