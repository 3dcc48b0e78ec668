// The framed link on a serial port, against a peer of its own (link_peer.py) on the other
// end of a pseudo-terminal. The link runs on a driven clock; the peer in real time.
#include "Libs/Platform.h"
#include "Libs/Serial.h"
#include "Libs/wCom/wComLink.h"
#include "LinkPeer.h"
#include "TestSupport.h"

#include "../LinkTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using link_test::Bytes;
using link_test::Frame;
using link_test::Upper;

// The port's own carrier, its opens counted.
struct Port {
  Serial serial{};
  Carrier line{};
  int opens = 0;
  Carrier Counted()
  {
    line = Serial_Carrier(&serial);
    Carrier counted = line;
    counted.user = this;
    counted.open = Open;
    counted.read = [](void* u, uint8_t* b, int n) {
      auto* p = static_cast<Port*>(u);
      return p->line.read(p->line.user, b, n);
    };
    counted.write = [](void* u, const uint8_t* b, int n) {
      auto* p = static_cast<Port*>(u);
      return p->line.write(p->line.user, b, n);
    };
    counted.close = [](void* u) {
      auto* p = static_cast<Port*>(u);
      return p->line.close(p->line.user);
    };
    return counted;
  }
  static int Open(void* u)
  {
    auto* p = static_cast<Port*>(u);
    ++p->opens;
    return p->line.open(p->line.user);
  }
};

class PtyLink : public ::testing::Test {
protected:
  vorn_test::TempRoot root;
  vorn_test::ManualClock clock;
  vorn_test::LinkPeer peer;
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
    const Carrier carrier = port.Counted();
    wComLink_Initialize(&link, &carrier);
    link.upper = {&upper, Upper::Next, Upper::Received};
    now = static_cast<uint64_t>(Platform_MonotonicMS());
  }
  void TearDown() override { Serial_Dispose(&port.serial); }

  void Pass(uint64_t step = 0)
  {
    now += step;
    wComLink_Work(&link, now);
  }
  // Passes every 10 ms of driven time, each once the port has bytes to read (the peer has
  // 5 s of real time in all), until the link has read `frames` more good frames.
  void PassUntilFrames(uint32_t frames, int maxPasses = 50)
  {
    const uint32_t target = link.goodFrames + frames;
    const uint64_t until = vorn_test::RealMS() + 5000;
    for (int i = 0; i < maxPasses && link.goodFrames < target; ++i) {
      const uint64_t realNow = vorn_test::RealMS();
      if (port.serial.fd >= 0 && realNow < until)
        vorn_test::WaitReadable(port.serial.fd, 1, static_cast<int>(until - realNow));
      Pass(10);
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

  // Data both ways; the peer reads the keepalives before it.
  upper.outgoing.push_back({0xDE, 0xAD, 0xBE, 0xEF});
  Pass(10);
  std::vector<std::string> frames;
  EXPECT_TRUE(peer.Until("frame ff deadbeef", &frames));
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "frame aa "), 4) << ::testing::PrintToString(frames);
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
  peer.Forget();
  peer.Command("data 0909");
  PassUntilFrames(1);
  ASSERT_FALSE(upper.received.empty());
  EXPECT_EQ(upper.received.back(), (Bytes{9, 9}));
}

}  // namespace
