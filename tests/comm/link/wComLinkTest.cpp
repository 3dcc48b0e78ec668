// The framed link over an in-memory carrier, on a driven clock.
#include "Libs/wCom/wComLink.h"

#include "Libs/Platform.h"
#include "TestSupport.h"

#include "../LinkTestSupport.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using link_test::Bytes;
using link_test::Frame;
using link_test::Upper;

struct Sent {
  uint64_t at;
  uint8_t marker;
  Bytes body;
};

// A carrier in memory: scripted open results, bytes to deliver, frames written.
struct FakeCarrier {
  std::deque<int> openResults;  // empty: 0
  int opens = 0, closes = 0;
  Bytes inbox;
  Bytes written;
  uint64_t now = 0;
  std::vector<Sent> frames;
  LinkFrame_Reader reader{};
  wComLinkBuffer parse{};
  int writeLimit = 1 << 20;

  static int Open(void* u)
  {
    auto* c = static_cast<FakeCarrier*>(u);
    ++c->opens;
    if (c->openResults.empty()) return 0;
    const int rc = c->openResults.front();
    c->openResults.pop_front();
    return rc;
  }
  static int Close(void* u) { return ++static_cast<FakeCarrier*>(u)->closes, 1; }
  static int Read(void* u, uint8_t* buffer, int size)
  {
    auto* c = static_cast<FakeCarrier*>(u);
    const int n = std::min<int>(size, static_cast<int>(c->inbox.size()));
    std::copy(c->inbox.begin(), c->inbox.begin() + n, buffer);
    c->inbox.erase(c->inbox.begin(), c->inbox.begin() + n);
    return n;
  }
  static int Write(void* u, const uint8_t* bytes, int count)
  {
    auto* c = static_cast<FakeCarrier*>(u);
    const int n = std::min(count, c->writeLimit);
    for (int i = 0; i < n; ++i) {
      c->written.push_back(bytes[i]);
      if (LinkFrame_ReadByte(&c->reader, &c->parse, bytes[i], 500) == LinkFrame_Read_FRAME)
        c->frames.push_back({c->now, c->parse.marker, Bytes(c->parse.data + 5, c->parse.data + 5 + c->parse.length)});
    }
    return n;
  }

  std::vector<uint8_t> Markers() const
  {
    std::vector<uint8_t> m;
    for (const auto& f : frames)
      m.push_back(f.marker);
    return m;
  }
};

struct Events {
  std::vector<std::pair<int, uint64_t>> list;
  static void On(void* u, int lost, uint64_t now) { static_cast<Events*>(u)->list.push_back({lost, now}); }
};

class LinkFixture : public ::testing::Test {
protected:
  vorn_test::ManualClock clock;
  FakeCarrier carrier;
  Upper upper;
  Events events;
  wComLink link{};
  uint64_t now = static_cast<uint64_t>(Platform_MonotonicMS());

  void SetUpLink(bool withOpen)
  {
    const Carrier ops{&carrier,
                      withOpen ? FakeCarrier::Open : nullptr,
                      FakeCarrier::Read,
                      FakeCarrier::Write,
                      FakeCarrier::Close,
                      nullptr,
                      nullptr};
    wComLink_Initialize(&link, &ops);
    link.upper = {&upper, Upper::Next, Upper::Received};
    link.event = Events::On;
    link.eventUser = &events;
  }
  void Pass()
  {
    carrier.now = now;
    wComLink_Work(&link, now);
  }
  // Runs passes every step ms for the given time.
  void Run(uint64_t ms, uint64_t step = 10)
  {
    for (uint64_t t = 0; t < ms; t += step) {
      Pass();
      now += step;
    }
  }
};

TEST_F(LinkFixture, OpensAfterOpenInProgressAndRaisesOpenedOnce)
{
  carrier.openResults = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0};
  SetUpLink(true);
  for (int pass = 1; pass <= 10; ++pass) {
    Pass();
    EXPECT_FALSE(link.open) << pass;
  }
  Pass();
  EXPECT_TRUE(link.open);
  EXPECT_EQ(carrier.opens, 11);
  ASSERT_EQ(events.list.size(), 1u);
  EXPECT_EQ(events.list[0].first, 0);
}

// The carrier's tick ends every pass, on the carrier's user: while opening, while open and
// once both buffers are off.
TEST_F(LinkFixture, CarrierTickEndsEveryPass)
{
  static std::vector<std::pair<void*, uint64_t>> s_ticks;
  s_ticks.clear();
  carrier.openResults = {CARRIER_CONNECT_PENDING, CARRIER_CONNECT_READY};
  const Carrier ops{&carrier,
                    FakeCarrier::Open,
                    FakeCarrier::Read,
                    FakeCarrier::Write,
                    FakeCarrier::Close,
                    [](void* u, uint64_t at) {
                      s_ticks.push_back({u, at});
                    },
                    nullptr};
  wComLink_Initialize(&link, &ops);
  Pass();
  EXPECT_FALSE(link.open);
  now += 10;
  Pass();
  EXPECT_TRUE(link.open);
  link.rx.enabled = link.tx.enabled = 0;
  now += 10;
  Pass();
  EXPECT_FALSE(link.open);
  const std::vector<std::pair<void*, uint64_t>> expected{{&carrier, now - 20}, {&carrier, now - 10}, {&carrier, now}};
  EXPECT_EQ(s_ticks, expected);
}

TEST_F(LinkFixture, FailedOpenIsRetriedAfterSixSeconds)
{
  carrier.openResults = {-1, 0};
  SetUpLink(true);
  Pass();
  EXPECT_FALSE(link.open);
  Run(5990);
  EXPECT_EQ(carrier.opens, 1);
  Run(20);
  EXPECT_EQ(carrier.opens, 2);
  EXPECT_TRUE(link.open);
}

TEST_F(LinkFixture, KeepaliveAboutEverySecondWithoutTraffic)
{
  SetUpLink(false);
  const uint64_t start = now;
  Run(4500);
  ASSERT_EQ(carrier.Markers(), (std::vector<uint8_t>{0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
  for (size_t i = 0; i < carrier.frames.size(); ++i)
    EXPECT_EQ(carrier.frames[i].at, start + 1000 * i);
}

TEST_F(LinkFixture, SilentPeerMakesTheLinkReopenEverySixSeconds)
{
  SetUpLink(true);
  Run(18005);
  EXPECT_EQ(carrier.opens, 4);
  EXPECT_EQ(carrier.closes, 3);
  std::vector<int> kinds;
  for (auto& e : events.list)
    kinds.push_back(e.first);
  EXPECT_EQ(kinds, (std::vector<int>{0, 1, 0, 1, 0, 1, 0}));

  // Good frames keep it open.
  const int opens = carrier.opens;
  for (int i = 0; i < 10; ++i) {
    carrier.inbox = Frame(0xAA);
    Run(3000);
  }
  EXPECT_EQ(carrier.opens, opens);
  EXPECT_EQ(link.goodFrames, 10u);
}

TEST_F(LinkFixture, DataGoesBothWaysWithoutPolling)
{
  SetUpLink(false);
  upper.outgoing = {{1, 2, 3}, {4}};
  carrier.inbox = Frame(0xFF, {7, 7});
  Run(50);
  ASSERT_EQ(upper.received.size(), 1u);
  EXPECT_EQ(upper.received[0], (Bytes{7, 7}));
  EXPECT_EQ(upper.states[0], ComMessage_State_RECEIVED);
  // Keepalive first (window reached at set-up), then both data frames.
  EXPECT_EQ(carrier.Markers(), (std::vector<uint8_t>{0xAA, 0xFF, 0xFF}));
  EXPECT_EQ(carrier.frames[1].body, (Bytes{1, 2, 3}));
  EXPECT_EQ(carrier.frames[2].body, (Bytes{4}));
}

TEST_F(LinkFixture, PeerPollIsAnsweredFirstAndOwnDataWaitsForAnAnswer)
{
  SetUpLink(false);
  Pass();  // the set-up keepalive
  carrier.frames.clear();
  upper.outgoing = {{0x42}};
  carrier.inbox = Frame(0xAB);
  now += 10;
  Pass();
  ASSERT_EQ(carrier.Markers(), (std::vector<uint8_t>{0xAC}));
  now += 10;
  Pass();  // own poll before any data
  ASSERT_EQ(carrier.Markers(), (std::vector<uint8_t>{0xAC, 0xAB}));
  Run(100);
  EXPECT_EQ(carrier.frames.size(), 2u) << "no data before the answer";
  carrier.inbox = Frame(0xAC);
  Pass();  // the answer is read and the data frame goes in the same pass
  ASSERT_EQ(carrier.Markers(), (std::vector<uint8_t>{0xAC, 0xAB, 0xFF}));
  EXPECT_EQ(carrier.frames[2].body, (Bytes{0x42}));
  // Polled links send no keepalives.
  Run(3000);
  for (size_t i = 3; i < carrier.frames.size(); ++i)
    EXPECT_NE(carrier.frames[i].marker, 0xAA);
}

TEST_F(LinkFixture, QuietLinkReadsButSendsNothing)
{
  SetUpLink(false);
  carrier.writeLimit = 2;  // leave a frame half written
  upper.outgoing = {{1, 2, 3}};
  Pass();
  link.quiet = 1;
  carrier.inbox = Frame(0xAB);
  const size_t before = carrier.written.size();
  Run(3000);
  EXPECT_EQ(carrier.written.size(), before);
  EXPECT_FALSE(link.tx.prepared);
  EXPECT_EQ(link.goodFrames, 1u);
}

TEST_F(LinkFixture, BadFramesAreCountedAndDisabledBuffersCloseTheLink)
{
  SetUpLink(true);
  Bytes bad = Frame(0xFF, {1});
  bad.back() ^= 1;
  carrier.inbox = bad;
  Run(20);
  EXPECT_EQ(link.badFrames, 1u);
  EXPECT_EQ(link.goodFrames, 0u);
  link.rx.enabled = 0;
  link.tx.enabled = 0;
  Pass();
  EXPECT_FALSE(link.open);
  EXPECT_EQ(carrier.closes, 1);
  EXPECT_EQ(events.list.back().first, 1);
}

// A scenario run twice: every millisecond, and only at the times the link tells (the next
// millisecond when it tells "now") or when something arrives for it. Each run must write the
// same frames at the same times, raise the same events and deliver the same messages; the
// told run needs a small part of the passes.
struct Step {
  uint64_t at;  // ms after the start
  Bytes input;  // bytes that arrive on the carrier
  Bytes send;   // a message the layer above has from now on; empty: none
  int quiet;    // 0 or 1 sets the owner's quiet flag; -1 leaves it
};

struct Scenario {
  const char* name;
  bool withOpen;
  std::deque<int> openResults;
  int writeLimit;
  uint64_t length;
  int maxPasses;  // of the told run
  std::vector<Step> steps;
};

struct LinkRun {
  FakeCarrier carrier;
  Upper upper;
  Events events;
  wComLink link{};
  int passes = 0;

  explicit LinkRun(const Scenario& s)
  {
    carrier.openResults = s.openResults;
    carrier.writeLimit = s.writeLimit;
    const Carrier ops{&carrier,
                      s.withOpen ? FakeCarrier::Open : nullptr,
                      FakeCarrier::Read,
                      FakeCarrier::Write,
                      FakeCarrier::Close,
                      nullptr,
                      nullptr};
    wComLink_Initialize(&link, &ops);
    link.upper = {&upper, Upper::Next, Upper::Received};
    link.event = Events::On;
    link.eventUser = &events;
  }
  void Apply(const Step& step)
  {
    carrier.inbox.insert(carrier.inbox.end(), step.input.begin(), step.input.end());
    if (!step.send.empty()) upper.outgoing.push_back(step.send);
    if (step.quiet >= 0) link.quiet = uint8_t(step.quiet);
  }
  void Pass(uint64_t at)
  {
    carrier.now = at;
    wComLink_Work(&link, at);
    ++passes;
  }
};

const Scenario kScenarios[] = {
    {"keepalives without traffic", false, {}, 1 << 20, 4500, 10, {}},
    {"a failed open, then a silent peer", true, {-1}, 1 << 20, 19000, 40, {}},
    {"data both ways",
     false,
     {},
     1 << 20,
     4000,
     30,
     {{200, {}, {1, 2, 3}, -1}, {900, Frame(0xFF, {7}), {}, -1}, {1700, {}, {4}, -1}, {1700, {}, {5}, -1}}},
    {"a polling peer",
     false,
     {},
     1 << 20,
     6000,
     40,
     {{100, Frame(0xAB), {}, -1},
      {150, {}, {0x42}, -1},
      {400, Frame(0xAC), {}, -1},
      {600, Frame(0xAC), {}, -1},   // answers the poll after the data: the handshake ends at 1600
      {900, Frame(0xAB), {}, -1},   // answered at once: the window ends at 1900
      {2700, Frame(0xAB), {}, -1},  // while its own poll waits: that handshake ends first
      {4000, Frame(0xAC), {0x44}, -1}}},
    {"quiet, then heard again",
     true,
     {},
     1 << 20,
     16000,
     40,
     {{1000, {}, {}, 1}, {2000, Frame(0xAA), {9}, -1}, {4500, Frame(0xFF, {8}), {}, -1}, {9000, {}, {}, 0}}},
    {"frames written a few bytes at a time",
     false,
     {},
     3,
     1500,
     400,
     {{100, {}, Bytes(20, 0x5A), -1},
      {103, Frame(0xAB), {}, -1},    // a poll owed behind the frame
      {105, {}, {0x61, 0x62}, -1},   // waits for the peer's answer
      {110, Frame(0xAC), {}, -1}}},  // read while the answer is still being written
};

TEST_F(LinkFixture, RunAtTheTimesItTellsTheLinkDoesWhatItDoesRunEveryMillisecond)
{
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    const uint64_t start = now;
    const uint64_t end = start + s.length;
    LinkRun every(s), told(s);
    size_t next = 0;
    for (uint64_t at = start; at <= end; ++at) {
      for (; next < s.steps.size() && start + s.steps[next].at <= at; ++next)
        every.Apply(s.steps[next]);
      every.Pass(at);
    }
    next = 0;
    for (uint64_t at = start; at <= end;) {
      for (; next < s.steps.size() && start + s.steps[next].at <= at; ++next)
        told.Apply(s.steps[next]);
      told.Pass(at);
      uint64_t due = wComLink_NextDue(&told.link, at, told.upper.outgoing.empty() ? UINT64_MAX : at);
      ASSERT_GE(due, at);
      if (due == at) ++due;
      if (next < s.steps.size()) due = std::min(due, start + s.steps[next].at);
      at = due;
    }
    ASSERT_EQ(told.carrier.frames.size(), every.carrier.frames.size());
    for (size_t i = 0; i < every.carrier.frames.size(); ++i) {
      const Sent& a = every.carrier.frames[i];
      const Sent& b = told.carrier.frames[i];
      EXPECT_EQ(b.at - start, a.at - start) << "frame " << i;
      EXPECT_EQ(b.marker, a.marker) << "frame " << i;
      EXPECT_EQ(b.body, a.body) << "frame " << i;
    }
    EXPECT_EQ(told.events.list, every.events.list);
    EXPECT_EQ(told.upper.received, every.upper.received);
    EXPECT_EQ(told.carrier.opens, every.carrier.opens);
    EXPECT_EQ(told.upper.outgoing.size(), every.upper.outgoing.size());
    EXPECT_LE(told.passes, s.maxPasses);
    EXPECT_GT(every.carrier.frames.size(), 2u);
  }
}

// Nothing is timed for a link with both sides off once it is closed; a carrier with a tick
// runs on every pass.
TEST_F(LinkFixture, NextDueOfALinkSwitchedOffOrWithATick)
{
  SetUpLink(false);
  link.rx.enabled = link.tx.enabled = 0;
  EXPECT_EQ(wComLink_NextDue(&link, now, UINT64_MAX), now) << "still open: the next pass closes it";
  Pass();
  EXPECT_EQ(wComLink_NextDue(&link, now, now), UINT64_MAX);
  link.carrier.tick = [](void*, uint64_t) {};
  EXPECT_EQ(wComLink_NextDue(&link, now, UINT64_MAX), now);
}

TEST_F(LinkFixture, MaxSizeAsksTheLowerSlot)
{
  SetUpLink(false);
  EXPECT_EQ(wComLink_GetMaxSize(&link, nullptr), 500);
  link.lower = {nullptr, [](void*, ComMessage*) { return 120; }};
  EXPECT_EQ(wComLink_GetMaxSize(&link, nullptr), 120);
}

}  // namespace
