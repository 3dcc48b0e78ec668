// The stream data link on a driven clock: over a socket pair, with scripted carriers, and
// with the network header layer above it.
#include "Libs/Platform.h"
#include "Libs/TCP/Socket.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComNetwork.h"

#include "../LinkTestSupport.h"
#include "LogCapture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace {

using link_test::Bytes;
using link_test::Frame;
using link_test::Upper;

// Log lines that start with the text.
size_t CountStarting(const vorn_test::LogCapture& log, const std::string& start)
{
  return static_cast<size_t>(std::count_if(log.all().begin(), log.all().end(),
                                           [&start](const auto& line) { return line.text.rfind(start, 0) == 0; }));
}

// One end of a socket pair as the carrier; the test holds the other end.
struct SocketCarrier {
  int fd = -1, peer = -1;
  std::deque<int> connectResults;  // empty: CARRIER_CONNECT_READY
  int connects = 0, disconnects = 0;
  std::vector<int> writeSizes;
  int writeLimit = 1 << 20;
  bool stall = false;
  int readResult = 0, writeResult = 0;  // non-zero: what Read or Write answers instead
  bool watched = false;                 // the worker's wait watches fd; reads ask it first
  int reads = 0;

  SocketCarrier()
  {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
      fd = sv[0];
      peer = sv[1];
      fcntl(fd, F_SETFL, O_NONBLOCK);
      fcntl(peer, F_SETFL, O_NONBLOCK);
    }
  }
  ~SocketCarrier()
  {
    if (watched) Platform_UnwatchDescriptor(fd);
    close(fd);
    close(peer);
  }
  static int Connect(void* u)
  {
    auto* c = static_cast<SocketCarrier*>(u);
    ++c->connects;
    if (c->connectResults.empty()) return CARRIER_CONNECT_READY;
    const int rc = c->connectResults.front();
    c->connectResults.pop_front();
    return rc;
  }
  static int Read(void* u, uint8_t* buffer, int size)
  {
    auto* c = static_cast<SocketCarrier*>(u);
    if (c->readResult != 0) return c->readResult;
    ++c->reads;
    const ssize_t n = recv(c->fd, buffer, size, 0);
    if (n > 0 || errno == EAGAIN) Platform_DescriptorUsed(c->fd, 0);
    return n < 0 ? (errno == EAGAIN ? 0 : -1) : static_cast<int>(n);
  }
  static int Pending(void* u) { return Platform_DescriptorPending(static_cast<SocketCarrier*>(u)->fd); }
  static int Write(void* u, const uint8_t* bytes, int count)
  {
    auto* c = static_cast<SocketCarrier*>(u);
    if (c->writeResult != 0) return c->writeResult;
    if (c->stall) return 0;
    const ssize_t n = send(c->fd, bytes, std::min(count, c->writeLimit), MSG_NOSIGNAL);
    if (n > 0) c->writeSizes.push_back(static_cast<int>(n));
    return n < 0 ? (errno == EAGAIN ? 0 : -1) : static_cast<int>(n);
  }
  static int Disconnect(void* u) { return ++static_cast<SocketCarrier*>(u)->disconnects, 1; }

  Carrier Ops() { return {this, Connect, Read, Write, Disconnect, nullptr, watched ? Pending : nullptr}; }
  void Watch()
  {
    watched = true;
    ASSERT_EQ(Platform_WatchDescriptor(fd, 0), 0);
  }

  void PeerSend(const Bytes& bytes)
  {
    ASSERT_EQ(send(peer, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Frames the peer end has received so far.
  std::vector<std::pair<uint8_t, Bytes>> PeerFrames()
  {
    uint8_t chunk[4096];
    ssize_t n;
    while ((n = recv(peer, chunk, sizeof(chunk), 0)) > 0)
      for (ssize_t i = 0; i < n; ++i)
        if (LinkFrame_ReadByte(&reader, &parse, chunk[i], 500) == LinkFrame_Read_FRAME)
          frames.push_back({parse.marker, Bytes(parse.data + 5, parse.data + 5 + parse.length)});
    return frames;
  }
  LinkFrame_Reader reader{};
  wComLinkBuffer parse{};
  std::vector<std::pair<uint8_t, Bytes>> frames;
};

class DataLinkFixture : public ::testing::Test {
protected:
  vorn_test::LogCapture log;
  SocketCarrier carrier;
  Upper upper;
  DataLink link{};
  uint64_t now = 1000000;

  void SetUp() override
  {
    DataLink_Initialize(&link);
    link.upper = {&upper, Upper::Next, Upper::Received};
  }
  void TearDown() override { DataLink_Dispose(&link); }
  void UseCarrier()
  {
    const Carrier ops = carrier.Ops();
    ASSERT_EQ(DataLink_Setup(&link, &ops), 0);
  }
  void Pass(uint64_t step = 10)
  {
    now += step;
    DataLink_Work(&link, now);
  }
  // Passes every 10 ms until the state is reached; the time it was reached.
  uint64_t PassUntil(int state, uint64_t limit = 20000)
  {
    for (uint64_t t = 0; t < limit && link.state != state; t += 10)
      Pass();
    EXPECT_EQ(link.state, state) << DataLink_StateToString(link.state);
    return now;
  }
};

TEST_F(DataLinkFixture, ConnectInProgressIsRetriedEveryHundredMilliseconds)
{
  carrier.connectResults = {CARRIER_CONNECT_PENDING, CARRIER_CONNECT_PENDING, CARRIER_CONNECT_PENDING,
                            CARRIER_CONNECT_READY};
  UseCarrier();
  Pass();  // Idle -> Connecting
  const uint64_t start = now;
  const uint64_t connected = PassUntil(DataLink_State_Connected);
  EXPECT_EQ(carrier.connects, 4);
  EXPECT_GE(connected - start, 300u);
  EXPECT_LE(connected - start, 320u);
  EXPECT_EQ(link.aliveUntil, connected + 6000);
}

TEST_F(DataLinkFixture, EachConnectResultHasItsNextState)
{
  struct Case {
    int result;
    int state;
  };
  for (const Case& c : {Case{CARRIER_CONNECT_READY, DataLink_State_Connected},
                        Case{CARRIER_CONNECT_DISCONNECT, DataLink_State_Disconnect},
                        Case{CARRIER_CONNECT_PENDING, DataLink_State_Connecting},
                        Case{CARRIER_CONNECT_FAILED, DataLink_State_Error}, Case{-1, DataLink_State_Error}}) {
    DataLink_Dispose(&link);
    DataLink_Initialize(&link);
    link.upper = {&upper, Upper::Next, Upper::Received};
    carrier.connectResults = {c.result};
    UseCarrier();
    Pass();  // Idle -> Connecting
    Pass();
    EXPECT_EQ(link.state, c.state) << c.result;
  }
}

TEST_F(DataLinkFixture, WithoutConnectOperationTheFirstPassStartsTheAliveDeadline)
{
  Carrier ops = carrier.Ops();
  ops.open = nullptr;
  DataLink_Setup(&link, &ops);
  EXPECT_EQ(link.state, DataLink_State_Connected);
  Pass();
  EXPECT_EQ(link.aliveUntil, now + 6000);
}

TEST_F(DataLinkFixture, SilenceDropsTheLinkAndItReconnectsAfterTheDelay)
{
  UseCarrier();
  Pass();
  const uint64_t connected = PassUntil(DataLink_State_Connected);
  EXPECT_EQ(PassUntil(DataLink_State_Timeout), connected + 6000);
  EXPECT_EQ(PassUntil(DataLink_State_Disconnect), connected + 6010);
  Pass();
  EXPECT_EQ(link.state, DataLink_State_Disconnect);  // held 100 ms
  EXPECT_EQ(PassUntil(DataLink_State_Disconnected), connected + 6110);
  EXPECT_EQ(carrier.disconnects, 1);
  EXPECT_EQ(PassUntil(DataLink_State_Idle), connected + 6120);
  EXPECT_EQ(link.aliveUntil, 0u);
  const uint64_t idle = now;
  EXPECT_EQ(PassUntil(DataLink_State_Connecting), idle + 1000);
  EXPECT_EQ(PassUntil(DataLink_State_Connected), idle + 1010);
  EXPECT_EQ(carrier.connects, 2);
}

TEST_F(DataLinkFixture, FramesKeepItAliveAndDataIsPassedUp)
{
  UseCarrier();
  Pass();
  const uint64_t connected = PassUntil(DataLink_State_Connected);
  for (int i = 0; i < 5; ++i) {
    while (now < connected + 4000 * (i + 1))
      Pass();
    carrier.PeerSend(Frame(0xAA));
  }
  Pass();
  EXPECT_EQ(link.state, DataLink_State_Connected);

  // An empty data frame renews the deadline but is not passed up.
  carrier.PeerSend(Frame(0xFF));
  Pass();
  EXPECT_EQ(link.aliveUntil, now + 6000);
  EXPECT_TRUE(upper.received.empty());

  Bytes badHeader = Frame(0xAC);
  badHeader[3] ^= 0xFF;
  Bytes badBody = Frame(0xFF, {1, 2});
  badBody.back() ^= 1;
  carrier.PeerSend(badHeader);
  carrier.PeerSend(badBody);
  carrier.PeerSend(Frame(0xFF, {3, 4, 5}));
  Pass();
  ASSERT_EQ(upper.received.size(), 1u);
  EXPECT_EQ(upper.received[0], (Bytes{3, 4, 5}));
  EXPECT_EQ(CountStarting(log, "DataLink Header CRC Failed! crc_in: 0x"), 1u);
  EXPECT_EQ(CountStarting(log, "DataLink Body CRC Failed"), 1u);
}

TEST_F(DataLinkFixture, WaitingInputIsReadInOnePassUpToEightReads)
{
  UseCarrier();
  Pass();
  PassUntil(DataLink_State_Connected);
  struct Case {
    size_t frames, body;
    std::vector<size_t> upPerPass;  // messages passed up in each pass
  };
  // A 500-byte body makes a 507-byte frame: one read each.
  for (const Case& c : {Case{4, 300, {4, 0}}, Case{10, 500, {8, 2, 0}}}) {
    upper.received.clear();
    for (size_t i = 0; i < c.frames; ++i)
      carrier.PeerSend(Frame(0xFF, Bytes(c.body, static_cast<uint8_t>(i))));
    for (size_t expected : c.upPerPass) {
      const size_t before = upper.received.size();
      Pass();
      EXPECT_EQ(upper.received.size() - before, expected) << c.frames << " frames of " << c.body;
    }
    ASSERT_EQ(upper.received.size(), c.frames);
    EXPECT_EQ(upper.received.back(), Bytes(c.body, static_cast<uint8_t>(c.frames - 1)));
  }
}

TEST_F(DataLinkFixture, AWatchedCarrierIsReadOnlyWhenTheWaitReportsItOrItsLastPassStoppedAtTheLimit)
{
  vorn_test::ManualClock clock;  // the waits stay current however slow the machine
  carrier.Watch();
  UseCarrier();
  Pass();
  PassUntil(DataLink_State_Connected);
  int before = carrier.reads;
  Pass();
  EXPECT_EQ(carrier.reads, before + 1) << "no wait has looked at the descriptor yet: passes driven by hand read";

  ASSERT_EQ(Platform_Wait(0), 0);
  before = carrier.reads;
  for (int i = 0; i < 5; ++i)
    Pass();
  EXPECT_EQ(carrier.reads, before) << "the wait found nothing: no empty reads";
  clock.advance(Platform_WAIT_CURRENT_MS + 1);
  Pass();
  EXPECT_EQ(carrier.reads, before + 1) << "no wait any more: passes driven by hand read again";
  ASSERT_EQ(Platform_Wait(0), 0);

  struct Case {
    size_t frames, body;
    std::vector<size_t> upPerPass;  // messages passed up in each pass after one wait
    std::vector<int> readsPerPass;
  };
  // A 500-byte body makes a 507-byte frame: one full read each; eight reads end a pass.
  for (const Case& c : {Case{1, 300, {1, 0, 0}, {1, 0, 0}}, Case{10, 500, {8, 2, 0}, {8, 3, 0}}}) {
    upper.received.clear();
    for (size_t i = 0; i < c.frames; ++i)
      carrier.PeerSend(Frame(0xFF, Bytes(c.body, static_cast<uint8_t>(i))));
    ASSERT_EQ(Platform_Wait(0), 1);
    for (size_t pass = 0; pass < c.upPerPass.size(); ++pass) {
      const size_t up = upper.received.size();
      const int reads = carrier.reads;
      Pass();
      EXPECT_EQ(upper.received.size() - up, c.upPerPass[pass]) << c.frames << " frames, pass " << pass;
      EXPECT_EQ(carrier.reads - reads, c.readsPerPass[pass]) << c.frames << " frames, pass " << pass;
    }
    EXPECT_EQ(upper.received.size(), c.frames);
  }
}

TEST_F(DataLinkFixture, KeepalivesEveryTwoSecondsAfterTheLastFrame)
{
  UseCarrier();
  Pass();
  PassUntil(DataLink_State_Connected);
  std::vector<uint64_t> keepalives;
  size_t seen = 0;
  const uint64_t start = now;
  while (now < start + 5000) {
    Pass();
    if (now == start + 2500) upper.outgoing.push_back({0x5A});
    const auto frames = carrier.PeerFrames();
    for (; seen < frames.size(); ++seen)
      if (frames[seen].first == 0xAA) keepalives.push_back(now);
    if (now % 1000 == 0) carrier.PeerSend(Frame(0xAA));  // keep the link alive
  }
  const auto frames = carrier.PeerFrames();
  ASSERT_GE(frames.size(), 4u);
  // Written in the pass that prepared it.
  ASSERT_EQ(keepalives.size(), 3u);
  EXPECT_EQ(keepalives[1] - keepalives[0], 2000u);
  // The data frame queued at 2500 goes out at 2510 and moves the next keepalive to 4510.
  EXPECT_EQ(keepalives[2] - (start + 2500), 2010u);
}

// A link passed only at the times DataLink_NextDue names (every pass while the carrier holds
// back bytes), and when something arrives for it, connects, keeps alive, writes, and drops on
// silence and on a stalled write at the same times as one passed every millisecond.
TEST(DataLinkDueTest, PassesAtTheDueTimesActAsPassesEveryMillisecond)
{
  enum Action { kPeerFrame, kData, kStall };
  struct Event {
    uint64_t at;
    Action action;
  };
  // Connected at about 200; silent after 5200 (timeout at 11200, back at about 12300); a write
  // that stalls from 13000 while frames keep arriving (timeout at 19000).
  const std::vector<Event> events = {{700, kPeerFrame},   {2200, kPeerFrame},  {3700, kPeerFrame}, {4321, kData},
                                     {5200, kPeerFrame},  {13000, kStall},     {13000, kData},     {14000, kPeerFrame},
                                     {15500, kPeerFrame}, {17000, kPeerFrame}, {18500, kPeerFrame}};
  constexpr uint64_t kEnd = 21000;
  struct Run {
    std::vector<std::string> log;
    int passes = 0;  // before the write stalls: from then on bytes are offered on every pass
  };
  const auto run = [&events](bool byDue) {
    vorn_test::ManualClock clock;
    Run result;
    SocketCarrier carrier;
    carrier.Watch();
    carrier.connectResults = {CARRIER_CONNECT_PENDING, CARRIER_CONNECT_PENDING};
    Upper upper;
    DataLink link{};
    DataLink_Initialize(&link);
    link.upper = {&upper, Upper::Next, Upper::Received};
    const Carrier ops = carrier.Ops();
    DataLink_Setup(&link, &ops);
    const uint64_t start = static_cast<uint64_t>(Platform_MonotonicMS());
    int state = link.state;
    size_t event = 0, frames = 0;
    for (uint64_t t = 0; t <= kEnd;) {
      for (; event < events.size() && events[event].at <= t; ++event) {
        if (events[event].action == kPeerFrame) carrier.PeerSend(Frame(0xAA));
        if (events[event].action == kData) upper.outgoing.push_back(Bytes(20, 7));
        if (events[event].action == kStall) carrier.stall = true;
      }
      Platform_Wait(0);  // what the worker's wait reports
      DataLink_Work(&link, start + t);
      if (t < 13000) ++result.passes;
      if (link.state != state)
        result.log.push_back(std::to_string(t) + " " + DataLink_StateToString(state = link.state));
      for (const auto& frames_ = carrier.PeerFrames(); frames < frames_.size(); ++frames)
        result.log.push_back(std::to_string(t) + (frames_[frames].first == 0xAA ? " keepalive" : " data"));
      uint64_t next = t + 1;
      if (byDue) {
        const uint64_t due = DataLink_NextDue(&link, start + t);
        next = std::max(next, due == UINT64_MAX ? UINT64_MAX : due - start);
        if (event < events.size()) next = std::min(next, events[event].at);
        next = std::min(next, kEnd + 1);
      }
      clock.advance(static_cast<int64_t>(next - t));
      t = next;
    }
    DataLink_Dispose(&link);
    return result;
  };
  const Run every = run(false);
  const Run due = run(true);
  EXPECT_EQ(due.log, every.log);
  // Both timeouts happened, and a data frame went out in the pass it was handed over.
  EXPECT_EQ(std::count(every.log.begin(), every.log.end(), "11200 Timeout"), 1);
  EXPECT_EQ(std::count(every.log.begin(), every.log.end(), "19000 Timeout"), 1);
  EXPECT_EQ(std::count(every.log.begin(), every.log.end(), "4321 data"), 1);
  EXPECT_LT(due.passes, 100) << "passes in between had nothing to do";
}

TEST_F(DataLinkFixture, FramesAreWrittenAsFarAsTheCarrierTakesThemInThePassThatPreparesThem)
{
  struct Case {
    const char* what;
    int writeLimit;                         // bytes the carrier takes per write
    std::vector<size_t> bodies;             // queued before the first pass
    std::vector<std::vector<int>> perPass;  // write sizes in each pass
  };
  const Case cases[] = {
      {"one frame, whole", 1 << 20, {450}, {{457}, {}}},
      {"frames follow in the same pass", 1 << 20, {450, 10, 0}, {{457, 17, 5}, {}}},
      {"a full carrier: the rest in later passes", 200, {450}, {{200}, {200}, {57}, {}}},
      {"the next frame after the rest", 300, {450, 10}, {{300}, {157, 17}, {}}},
  };
  for (const Case& c : cases) {
    DataLink_Dispose(&link);
    DataLink_Initialize(&link);
    link.upper = {&upper, Upper::Next, Upper::Received};
    UseCarrier();
    Pass();
    PassUntil(DataLink_State_Connected);
    Pass();  // the first keepalive
    carrier.PeerFrames();
    const size_t framesBefore = carrier.frames.size();
    carrier.writeLimit = c.writeLimit;
    for (size_t i = 0; i < c.bodies.size(); ++i)
      upper.outgoing.push_back(Bytes(c.bodies[i], static_cast<uint8_t>(0x30 + i)));
    for (const auto& expected : c.perPass) {
      carrier.writeSizes.clear();
      Pass();
      EXPECT_EQ(carrier.writeSizes, expected) << c.what;
    }
    const auto frames = carrier.PeerFrames();
    ASSERT_EQ(frames.size(), framesBefore + c.bodies.size()) << c.what;
    for (size_t i = 0; i < c.bodies.size(); ++i)
      EXPECT_EQ(frames[framesBefore + i].second, Bytes(c.bodies[i], static_cast<uint8_t>(0x30 + i))) << c.what;
    carrier.writeLimit = 1 << 20;
  }
}

TEST_F(DataLinkFixture, StalledWriteDropsTheLinkWithOneWarning)
{
  UseCarrier();
  Pass();
  PassUntil(DataLink_State_Connected);
  carrier.stall = true;
  upper.outgoing.push_back(Bytes(10, 1));
  const uint64_t start = now;
  for (int i = 0; i < 5; ++i) {
    // Frames keep arriving, so only the stalled write can end the link.
    carrier.PeerSend(Frame(0xAA));
    while (now < start + 1000 * (i + 1))
      Pass();
  }
  const uint64_t timeout = PassUntil(DataLink_State_Timeout);
  EXPECT_GE(timeout - start, 6000u);
  EXPECT_LE(timeout - start, 6030u);
  EXPECT_EQ(CountStarting(log, "DataLink: no write progress for "), 1u);
}

// A carrier that reports a failed read or write (a closed stream included) ends the link at
// once; it connects again after 100 + 1000 ms.
TEST_F(DataLinkFixture, AFailedReadOrWriteDropsTheLinkAtOnce)
{
  struct Case {
    const char* what;
    int readResult, writeResult;
    const char* warning;
  } cases[] = {
      {"read fails", -1, 0, "DataLink: read failed (-1), dropping the link"},
      {"write fails", 0, -1, "DataLink: write failed (-1), dropping the link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DataLink_Dispose(&link);
    DataLink_Initialize(&link);
    link.upper = {&upper, Upper::Next, Upper::Received};
    carrier.readResult = carrier.writeResult = 0;
    carrier.connects = 0;
    UseCarrier();
    Pass();
    PassUntil(DataLink_State_Connected);
    upper.outgoing.push_back(Bytes(10, 1));
    Pass();
    EXPECT_EQ(link.state, DataLink_State_Connected);  // nothing to read is no failure
    carrier.readResult = c.readResult;
    carrier.writeResult = c.writeResult;
    upper.outgoing.push_back(Bytes(10, 2));
    const uint64_t failedAt = PassUntil(DataLink_State_Error, 100);
    EXPECT_EQ(log.count(c.warning), 1);
    carrier.readResult = carrier.writeResult = 0;
    PassUntil(DataLink_State_Connecting);
    EXPECT_EQ(carrier.connects, 1);
    PassUntil(DataLink_State_Connected);
    EXPECT_EQ(carrier.connects, 2);
    EXPECT_GE(now - failedAt, DataLink_FAULT_WAIT_MS + DataLink_RECONNECT_WAIT_MS);
    EXPECT_LE(now - failedAt, DataLink_FAULT_WAIT_MS + DataLink_RECONNECT_WAIT_MS + 50);
  }
}

TEST_F(DataLinkFixture, ReconnectActsOnlyWhileConnectingOrConnected)
{
  carrier.connectResults = {CARRIER_CONNECT_PENDING};
  UseCarrier();
  Pass();
  Pass();
  EXPECT_EQ(link.state, DataLink_State_Connecting);
  DataLink_Reconnect(&link);
  EXPECT_EQ(link.state, DataLink_State_Disconnect);
  EXPECT_EQ(link.waitUntil, 0u);
  Pass();
  EXPECT_EQ(link.state, DataLink_State_Disconnected);
  DataLink_Reconnect(&link);
  EXPECT_EQ(link.state, DataLink_State_Disconnected);
  DataLink_Work(nullptr, now);  // ignored
  EXPECT_EQ(DataLink_Setup(nullptr, nullptr), -1);
  EXPECT_STREQ(DataLink_StateToString(7), "Error");
  EXPECT_STREQ(DataLink_StateToString(8), "Unknown");
}

TEST_F(DataLinkFixture, CarriesNetworkHeadersBothWays)
{
  wComNetwork network;
  wComNetwork_Initialize(&network);
  network.lower = {&link, DataLink_GetMaxSize};
  network.upper = {&upper, Upper::Next, Upper::Received};
  link.upper = {&network, wComNetwork_NextMessage, wComNetwork_MessageReceived};
  UseCarrier();
  Pass();
  PassUntil(DataLink_State_Connected);
  upper.outgoing.push_back({0xC0, 0xDE});
  for (int i = 0; i < 3; ++i)
    Pass();
  const auto frames = carrier.PeerFrames();
  ASSERT_FALSE(frames.empty());
  // The pulled message went out as UnAck with an absent sequence.
  EXPECT_EQ(frames.back().second, (Bytes{0x01, 0x02, 0x00, 0x01, 0x05, 0x00, 0x00, 0x00, 0xC0, 0xDE}));

  carrier.PeerSend(Frame(0xFF, {0x01, 0x02, 0x00, 0x00, 0x09, 0x01, 0x00, 0x00, 0xBE, 0xEF}));
  Pass();
  ASSERT_EQ(upper.received.size(), 1u);
  EXPECT_EQ(upper.received[0], (Bytes{0xBE, 0xEF}));
}

}  // namespace
