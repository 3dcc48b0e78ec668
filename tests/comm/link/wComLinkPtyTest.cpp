// The framed link on a serial port, against a peer of its own (link_peer.py) on the other
// end of a pseudo-terminal. The link runs on a driven clock; the peer in real time.
#include "Libs/Platform.h"
#include "Libs/Serial.h"
#include "Libs/wCom/wComLink.h"
#include "TestSupport.h"

#include "../LinkTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using link_test::Bytes;
using link_test::Frame;
using link_test::Upper;

// The peer script, spoken to through its stdin and stdout.
class Peer {
public:
  Peer()
  {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      const std::string script = std::string(VORN_SOURCE_DIR) + "/tests/comm/link/link_peer.py";
      execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
  }
  ~Peer()
  {
    if (toPeer_ >= 0) close(toPeer_);
    if (fromPeer_ >= 0) close(fromPeer_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Command(const std::string& line)
  {
    const std::string text = line + "\n";
    ASSERT_EQ(write(toPeer_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_TRUE(WaitFor("ok")) << line;
  }
  // Waits (real time) for a line; lines read on the way are kept.
  bool WaitFor(const std::string& wanted, int timeoutMs = 5000)
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it)
        if (*it == wanted) {
          lines_.erase(it);
          return true;
        }
      if (std::chrono::steady_clock::now() >= until) return false;
      ReadLines(20);
    }
  }
  // Collects what the peer reported within the time given.
  std::vector<std::string> Drain(int ms)
  {
    ReadLines(ms);
    std::vector<std::string> out(lines_.begin(), lines_.end());
    lines_.clear();
    return out;
  }
  std::string Ready()
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      ReadLines(50);
      for (auto it = lines_.begin(); it != lines_.end(); ++it)
        if (it->rfind("ready ", 0) == 0) {
          std::string path = it->substr(6);
          lines_.erase(it);
          return path;
        }
    }
    return "";
  }

private:
  void ReadLines(int ms)
  {
    pollfd p{fromPeer_, POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (poll(&p, 1, left > 0 ? left : 0) <= 0) break;
      char chunk[4096];
      const ssize_t n = read(fromPeer_, chunk, sizeof(chunk));
      if (n <= 0) break;
      partial_.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    } while (std::chrono::steady_clock::now() < until);
  }

  pid_t pid_ = -1;
  int toPeer_ = -1, fromPeer_ = -1;
  std::string partial_;
  std::deque<std::string> lines_;
};

// The serial port as the link's carrier, counting opens.
struct Port {
  Serial serial{};
  int opens = 0;
  static int Open(void* u)
  {
    auto* p = static_cast<Port*>(u);
    ++p->opens;
    return Serial_Open(&p->serial);
  }
  static int Read(void* u, uint8_t* b, int n) { return Serial_Read(&static_cast<Port*>(u)->serial, b, n); }
  static int Write(void* u, const uint8_t* b, int n) { return Serial_Write(&static_cast<Port*>(u)->serial, b, n); }
  static int Close(void* u) { return Serial_Close(&static_cast<Port*>(u)->serial); }
};

class PtyLink : public ::testing::Test {
protected:
  vorn_test::TempRoot root;
  vorn_test::ManualClock clock;
  Peer peer;
  Port port;
  Upper upper;
  wComLink link{};
  uint64_t now = 0;

  void SetUp() override
  {
    const std::string slave = peer.Ready();
    ASSERT_FALSE(slave.empty());
    // The device path of the I/O board's port leads to the pseudo-terminal.
    std::filesystem::create_directories(root.device("/dev"));
    std::filesystem::create_symlink(slave, root.device("/dev/ttyUSB4"));
    ASSERT_EQ(Serial_Initialize(&port.serial, "/dev/ttyUSB4", 115200, 'n', 8, 1), 0);
    wComLink_Initialize(&link, &port, Port::Open, Port::Read, Port::Write, Port::Close);
    link.upper = {&upper, Upper::Next, Upper::Received};
    now = static_cast<uint64_t>(Platform_MonotonicMS());
  }
  void TearDown() override { Serial_Dispose(&port.serial); }

  void Pass(uint64_t step = 0)
  {
    now += step;
    wComLink_Work(&link, now);
  }
  // Passes every 10 ms of driven time until the link has read `frames` more good frames.
  void PassUntilFrames(uint32_t frames, int maxPasses = 50)
  {
    const uint32_t target = link.goodFrames + frames;
    for (int i = 0; i < maxPasses && link.goodFrames < target; ++i) {
      Pass(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

TEST_F(PtyLink, ExchangesFramesWithAPeerOnTheOtherEnd)
{
  Pass();
  ASSERT_TRUE(link.open);
  EXPECT_EQ(port.opens, 1);

  // Keepalives every second of driven time while nothing else is sent.
  for (int i = 0; i < 31; ++i)
    Pass(i ? 100 : 0);
  const auto frames = peer.Drain(300);
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "frame aa "), 4) << ::testing::PrintToString(frames);

  // Data both ways.
  upper.outgoing.push_back({0xDE, 0xAD, 0xBE, 0xEF});
  Pass(10);
  EXPECT_TRUE(peer.WaitFor("frame ff deadbeef"));
  peer.Command("data 0102");
  PassUntilFrames(1);
  ASSERT_EQ(upper.received.size(), 1u);
  EXPECT_EQ(upper.received[0], (Bytes{1, 2}));

  // Garbage and broken frames are skipped; the frame after them arrives.
  peer.Command("garbage 00133742ff");
  peer.Command("badcrc 0506");
  peer.Command("badheader");
  peer.Command("data 0708");
  PassUntilFrames(1);
  ASSERT_EQ(upper.received.size(), 2u);
  EXPECT_EQ(upper.received[1], (Bytes{7, 8}));
  EXPECT_EQ(link.badFrames, 2u);
}

TEST_F(PtyLink, AnswersPollsAndWaitsForAnswersOnceThePeerPolls)
{
  Pass();
  ASSERT_TRUE(peer.WaitFor("frame aa "));
  peer.Command("autoanswer on");
  peer.Command("poll");
  PassUntilFrames(1);
  EXPECT_TRUE(link.polled);
  Pass(10);  // the owed answer goes out before anything else
  EXPECT_TRUE(peer.WaitFor("frame ac "));

  upper.outgoing.push_back({0x11});
  Pass(10);  // own poll first
  EXPECT_TRUE(peer.WaitFor("frame ab "));
  PassUntilFrames(1);  // the peer's answer
  Pass(10);
  EXPECT_TRUE(peer.WaitFor("frame ff 11"));
}

TEST_F(PtyLink, ReopensThePortAfterSixSecondsOfSilence)
{
  Pass();
  ASSERT_TRUE(link.open);
  peer.Command("keepalive");
  PassUntilFrames(1);
  const uint64_t lastFrame = now;
  while (now + 100 < lastFrame + 6000)
    Pass(100);
  EXPECT_EQ(port.opens, 1);
  while (now < lastFrame + 6000)
    Pass(10);
  EXPECT_EQ(port.opens, 2);
  EXPECT_TRUE(link.open);
  EXPECT_GE(port.serial.fd, 0);

  // The reopened port carries frames again.
  peer.Drain(100);
  peer.Command("data 0909");
  PassUntilFrames(1);
  ASSERT_FALSE(upper.received.empty());
  EXPECT_EQ(upper.received.back(), (Bytes{9, 9}));
}

}  // namespace
