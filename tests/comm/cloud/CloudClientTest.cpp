// Cloud client: the road it builds, the central service's bodies, the heartbeat answer, the
// link check and the forced-reconnect back-off, driven by hand on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/MD5.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComTransport.h"
#include "Libs/Platform.h"
#include "TestSupport.h"
#include "BusQueue.h"
#include "../LinkTestSupport.h"

namespace {

using cloud_test::Queued;

ComValue Value(const char* text)
{
  ComValue v;
  ComValue_Clear(&v);
  EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
  return v;
}

class CloudClientTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_{1767225600000, 1000000};
  CloudClient* client_ = nullptr;

  void SetUp() override
  {
    StateMachineWorker_Initialize();
    ComValue id = Value("UUID(aaaaaaaa-0000-4000-8000-000000000001)");
    // Port 1 on loopback: nothing listens, the link just keeps trying.
    ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", 1, &id), 0);
    client_ = g_CloudClient;
  }
  void TearDown() override
  {
    CloudClient_DisposeGlobal();
    StateMachineWorker_Dispose();
  }

  void Step(uint64_t now) { CloudClient_Work(client_->task, now); }
};

TEST_F(CloudClientTest, BuildsTheRoadAndTrustsOnlyItsOwnLinkForTheClock)
{
  EXPECT_EQ(CloudClient_InitializeGlobal("127.0.0.1", 1, nullptr), 1);
  ASSERT_NE(client_->tcp, nullptr);
  ASSERT_NE(client_->link, nullptr);
  ASSERT_NE(client_->network, nullptr);
  ASSERT_NE(client_->interface, nullptr);
  EXPECT_EQ(client_->network->setSystemTime, 1);
  EXPECT_STREQ(client_->interface->name, "Cloud");
  EXPECT_EQ(client_->backoff, CloudClient_BACKOFF_START_MS);
  ASSERT_NE(client_->centralSession, nullptr);
  EXPECT_STREQ(ComValue_ToString(&client_->centralSession->session->identity), "STRING(Central)");
  EXPECT_STREQ(ComValue_ToString(&client_->centralSession->session->channel), "UI8(0)");
  EXPECT_STREQ(ComValue_ToString(&client_->centralSession->session->remote),
               "UUID(53455256-0000-0000-0000-345a606ee010)");
  // A link the client did not build keeps the flag clear.
  wComNetwork other;
  wComNetwork_Initialize(&other);
  EXPECT_EQ(other.setSystemTime, 0);
}

TEST_F(CloudClientTest, FailedBuildIsReportedAndLeavesNothing)
{
  CloudClient_DisposeGlobal();
  ComValue id = Value("UUID(aaaaaaaa-0000-4000-8000-000000000001)");
  EXPECT_EQ(CloudClient_InitializeGlobal(nullptr, 8080, &id), -1);
  EXPECT_EQ(g_CloudClient, nullptr);
  EXPECT_EQ(g_BridgeHandler, nullptr);
  EXPECT_EQ(CloudClient_Reconnect(nullptr, "x", 0), -1);
  client_ = nullptr;
}

TEST_F(CloudClientTest, HeartbeatsAfterOneSecondThenEveryTenAndCarryTheDigest)
{
  json_object_set_new(client_->centralData, "name", json_string("Boiler room"));
  ASSERT_EQ(CloudClient_CentralData_Updated(nullptr), 0);
  char* text = json_dumps(client_->centralData, 0);
  uint8_t digest[16];
  MD5Context context;
  MD5_Init(&context);
  MD5_Update(&context, text, std::strlen(text));
  MD5_Final(digest, &context);
  EXPECT_EQ(std::memcmp(digest, client_->centralDigest, 16), 0);

  const uint64_t t0 = 2000000;
  std::vector<uint64_t> sent;
  for (uint64_t t = t0; t <= t0 + 25000; t += 50) {
    size_t before = Queued("Heartbeat").size();
    Step(t);
    if (Queued("Heartbeat").size() > before) sent.push_back(t - t0);
  }
  EXPECT_EQ(sent, (std::vector<uint64_t>{1000, 11000, 21000}));
  ComMessage* heartbeat = Queued("Heartbeat").front();
  EXPECT_EQ(heartbeat->type, ComMessage_Type_Request);
  ASSERT_EQ(heartbeat->body.written, 17u);
  EXPECT_EQ(heartbeat->body.start[0], 1);
  EXPECT_EQ(std::memcmp(heartbeat->body.start + 1, digest, 16), 0);

  // Asked for the data: one "Data" on the next step, and heartbeats wait until it is queued.
  client_->dataRequested = 1;
  Step(t0 + 25100);
  auto data = Queued("Data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]->type, ComMessage_Type_Ack);
  std::string expected = std::string(1, '\1') + std::string(reinterpret_cast<char*>(digest), 16) + text;
  expected.push_back('\0');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data[0]->body.start), data[0]->body.written), expected);
  EXPECT_EQ(client_->dataRequested, 0);
  std::free(text);
}

TEST_F(CloudClientTest, HeartbeatAnswersAreReadWithinTheirBody)
{
  struct Case {
    std::vector<uint8_t> body;
    int event;
    uint8_t requested;
    bool recorded;
  } cases[] = {
      {{1, 9, 1}, ComMessage_Event_RESPONSE, 1, true},
      {{1, 9, 0}, ComMessage_Event_RESPONSE, 0, true},
      {{2, 9, 1}, ComMessage_Event_RESPONSE, 0, true},
      {{1, 9}, ComMessage_Event_RESPONSE, 0, true},  // short: asks for nothing
      {{}, ComMessage_Event_RESPONSE, 0, true},
      {{1, 9, 1}, ComMessage_Event_TIMEOUT, 0, false},
  };
  for (const Case& c : cases) {
    client_->dataRequested = 0;
    client_->lastHeartbeatReply = 0;
    ComMessage response;
    ComMessage_Initialize(&response, ComMessage_Type_Response, 8);
    if (!c.body.empty()) Buffer_AddBuffer(&response.body, c.body.data(), static_cast<uint32_t>(c.body.size()));
    EXPECT_EQ(VornCentralHeartbeat_Callback(client_, c.event, nullptr, &response, 5000), 0);
    EXPECT_EQ(client_->dataRequested, c.requested) << c.body.size();
    EXPECT_EQ(client_->lastHeartbeatReply, c.recorded ? 5000u : 0u);
    ComMessage_Dispose(&response);
  }
}

TEST_F(CloudClientTest, ServerSilence)
{
  struct Case {
    uint64_t linkUp, reply, now, silent;
  } cases[] = {
      {0, 0, 50000, 0},         // link down
      {1000, 0, 50000, 49000},  // no reply yet: since link-up
      {1000, 40000, 50000, 10000},
      {1000, 60000, 50000, 0},  // reference ahead
  };
  for (const Case& c : cases) {
    client_->linkUpTime = c.linkUp;
    client_->lastHeartbeatReply = c.reply;
    EXPECT_EQ(CloudClient_ServerSilentFor(client_, c.now), c.silent);
  }
}

// Runs the link check once a second; the link comes back one second after each reconnect.
std::vector<uint64_t> ReconnectTimes(CloudClient* client, uint64_t from, uint64_t until, uint8_t online)
{
  std::vector<uint64_t> times;
  client->linkUpTime = from;
  for (uint64_t t = from; t <= until; t += 1000) {
    if (client->linkUpTime == 0) client->linkUpTime = t;
    uint32_t before = client->reconnectCount;
    CloudClient_CheckLink(client, online, t);
    if (client->reconnectCount != before) times.push_back(t);
  }
  return times;
}

TEST_F(CloudClientTest, ForcedReconnectsBackOff)
{
  auto times = ReconnectTimes(client_, 1000, 1000 + 1200000, 0);
  ASSERT_GE(times.size(), 7u);
  EXPECT_EQ(times[0], 31000u);  // up 30 s, silent 30 s, offline 30 s: at once
  std::vector<uint64_t> gaps;
  for (size_t i = 1; i < 7; ++i)
    gaps.push_back((times[i] - times[i - 1]) / 1000);
  EXPECT_EQ(gaps, (std::vector<uint64_t>{31, 60, 120, 240, 300, 300}));
  EXPECT_EQ(client_->backoff, CloudClient_BACKOFF_MAX_MS);
  EXPECT_EQ(CloudClient_Reconnect(client_, nullptr, times.back() + 1000), 1);
}

TEST_F(CloudClientTest, NoForcedReconnectWhileAuthIsOnline)
{
  EXPECT_TRUE(ReconnectTimes(client_, 1000, 1000 + 900000, 1).empty());
}

TEST_F(CloudClientTest, BackoffFallsBackAfterTwoHealthyMinutes)
{
  ASSERT_EQ(CloudClient_Reconnect(client_, "test", 100000), 0);
  ASSERT_EQ(CloudClient_Reconnect(client_, "test", 130000), 0);
  EXPECT_EQ(client_->backoff, 120000u);
  client_->linkUpTime = 131000;
  for (uint64_t now : {200000ull, 249000ull}) {  // healthy, but less than 120 s after the last
    client_->lastHeartbeatReply = now;
    CloudClient_CheckLink(client_, 1, now);
    EXPECT_EQ(client_->backoff, 120000u);
  }
  client_->lastHeartbeatReply = 250000;
  CloudClient_CheckLink(client_, 0, 250000);  // auth offline: no reset
  EXPECT_EQ(client_->backoff, 120000u);
  CloudClient_CheckLink(client_, 1, 250000);
  EXPECT_EQ(client_->backoff, CloudClient_BACKOFF_START_MS);
}

TEST_F(CloudClientTest, NetworksAndSessions)
{
  ComValue id = Value("UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd5)");
  CloudClientNetwork* network = nullptr;
  ASSERT_EQ(CloudClient_NewNetwork(nullptr, &id, &network), 0);
  CloudClientNetwork* found = nullptr;
  EXPECT_EQ(CloudClient_GetNetwork(nullptr, &id, &found), 0);
  EXPECT_EQ(found, network);
  EXPECT_STREQ(ComValue_ToString(&network->device->ownId), "UUID(aaaaaaaa-0000-4000-8000-000000000001)");
  ComValue identity = Value("STRING(Core)"), remoteName = Value("UUID(53455256-0000-0000-0000-ba997c1990e9)");
  CloudClientSession* session = nullptr;
  ASSERT_EQ(CloudClientNetwork_OpenSession(network, &identity, nullptr, &remoteName, &session), 0);
  ComMessage* m = nullptr;
  ASSERT_EQ(CloudClientSession_CreateMessage(session, ComMessage_Type_Request, "Ping", 8, &m), 0);
  EXPECT_STREQ(ComValue_ToString(&m->dst), "UUID(53455256-0000-0000-0000-ba997c1990e9)");
  EXPECT_STREQ(ComValue_ToString(&m->network), "UUID(d1a199ae-22d0-47fa-bcff-130f29a76cd5)");
  wComSession_DestroyMessage(session->session, m);
  CloudClientNetwork_CloseSession(network, session);
  EXPECT_EQ(network->sessions.count, 0);
  CloudClient_RemoveNetwork(nullptr, &network);
  EXPECT_EQ(network, nullptr);
  EXPECT_EQ(CloudClient_GetNetwork(nullptr, &id, &found), 1);

  ASSERT_EQ(CloudClientNetwork_InitializeGlobal(&id), 0);
  EXPECT_EQ(CloudClientNetwork_InitializeGlobal(&id), 1);
  CloudClientNetwork_DisposeGlobal();
  EXPECT_EQ(g_CloudNetwork, nullptr);
}

}  // namespace

// The link check run only at the times CloudClient_LinkDue names (and at the events that wake
// the worker: the link coming back, the auth client going online, a heartbeat reply) acts at
// the same times as one run every millisecond.
TEST_F(CloudClientTest, ChecksAtTheirDueTimesActAsChecksEveryMillisecond)
{
  constexpr uint64_t kStart = 1000, kEnd = 900000, kOnlineAt = 400000, kReplyPeriod = 10000;
  struct Run {
    std::vector<uint64_t> reconnects;
    uint64_t backoff;
    int checks;
  };
  const auto run = [this](bool byDue) {
    Run result{{}, 0, 0};
    client_->linkUpTime = kStart;
    client_->lastHeartbeatReply = client_->authOfflineSince = 0;
    client_->lastReconnect = client_->nextReconnect = 0;
    client_->backoff = CloudClient_BACKOFF_START_MS;
    uint64_t linkBackAt = 0;
    for (uint64_t t = kStart; t <= kEnd;) {
      if (client_->linkUpTime == 0 && t >= linkBackAt) client_->linkUpTime = t;
      const uint8_t online = t >= kOnlineAt ? 1 : 0;
      if (t >= kOnlineAt && (t - kOnlineAt) % kReplyPeriod == 0) client_->lastHeartbeatReply = t;
      const uint32_t before = client_->reconnectCount;
      CloudClient_CheckLink(client_, online, t);
      ++result.checks;
      if (client_->reconnectCount != before) {
        result.reconnects.push_back(t);
        linkBackAt = t + 1000;
      }
      if (!byDue) {
        ++t;
        continue;
      }
      uint64_t next = std::max(CloudClient_LinkDue(client_, online, t), t + 1);
      for (const uint64_t event : {linkBackAt, kOnlineAt, kOnlineAt + (t / kReplyPeriod + 1) * kReplyPeriod})
        if (event > t) next = std::min(next, event);
      t = next;
    }
    result.backoff = client_->backoff;
    return result;
  };
  const Run every = run(false);
  const Run due = run(true);
  ASSERT_GE(every.reconnects.size(), 3u);
  EXPECT_EQ(due.reconnects, every.reconnects);
  EXPECT_EQ(due.backoff, every.backoff);
  EXPECT_EQ(due.backoff, CloudClient_BACKOFF_START_MS) << "reset after two healthy minutes";
  EXPECT_LT(due.checks, 200) << "the checks in between had nothing to do";
}

namespace {

// One end of a socket pair as the cloud link's carrier, always open; the test holds the other
// end and records the frames it receives.
struct PairCarrier {
  int fd = -1, peer = -1;
  bool watched = false;
  bool stall = false;
  int closes = 0;
  DataLink* link = nullptr;
  LinkFrame_Reader reader{};
  wComLinkBuffer parse{};

  PairCarrier()
  {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) == 0) {
      fd = sv[0];
      peer = sv[1];
    }
  }
  ~PairCarrier()
  {
    if (link != nullptr) link->carrier = Carrier{};  // the client outlives the carrier
    if (watched) Platform_UnwatchDescriptor(fd);
    close(fd);
    close(peer);
  }
  static int Read(void* u, uint8_t* buffer, int size)
  {
    auto* c = static_cast<PairCarrier*>(u);
    const ssize_t n = recv(c->fd, buffer, static_cast<size_t>(size), 0);
    if (n > 0 || errno == EAGAIN) Platform_DescriptorUsed(c->fd, 0);
    return n < 0 ? (errno == EAGAIN ? 0 : -1) : static_cast<int>(n);
  }
  static int Write(void* u, const uint8_t* bytes, int count)
  {
    auto* c = static_cast<PairCarrier*>(u);
    if (c->stall) return 0;
    const ssize_t n = send(c->fd, bytes, static_cast<size_t>(count), MSG_NOSIGNAL);
    return n < 0 ? (errno == EAGAIN ? 0 : -1) : static_cast<int>(n);
  }
  static int Close(void* u) { return ++static_cast<PairCarrier*>(u)->closes, 1; }
  static int Pending(void* u) { return Platform_DescriptorPending(static_cast<PairCarrier*>(u)->fd); }

  void Attach(DataLink* to, bool watch)
  {
    link = to;
    watched = watch;
    if (watch) {
      ASSERT_EQ(Platform_WatchDescriptor(fd, 0), 0);
    }
    const Carrier ops{this, nullptr, Read, Write, Close, nullptr, watch ? Pending : nullptr};
    ASSERT_EQ(DataLink_Setup(link, &ops), 0);
  }
  // The markers of the frames that arrived since the last call.
  std::vector<uint8_t> Frames()
  {
    std::vector<uint8_t> markers;
    uint8_t chunk[4096];
    ssize_t n;
    while ((n = recv(peer, chunk, sizeof(chunk), 0)) > 0)
      for (ssize_t i = 0; i < n; ++i)
        if (LinkFrame_ReadByte(&reader, &parse, chunk[i], 500) == LinkFrame_Read_FRAME) markers.push_back(parse.marker);
    return markers;
  }
  void PeerKeepalive()
  {
    const link_test::Bytes frame = link_test::Frame(LinkFrame_MARKER_KEEPALIVE);
    ASSERT_EQ(send(peer, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  }
};

}  // namespace

// The time each run tells the worker is the earliest of the link's and the step's timers; a
// state the link leaves on its next pass tells nothing, so the task keeps its run at every
// cycle's time.
TEST_F(CloudClientTest, EachRunTellsTheEarliestOfItsTimers)
{
  PairCarrier carrier;
  carrier.Attach(client_->link, true);
  constexpr uint64_t kUntold = 0;
  const uint64_t t0 = static_cast<uint64_t>(Platform_MonotonicMS());
  struct Case {
    const char* what;
    uint64_t at;  // ms after t0
    void (*before)(CloudClient*, PairCarrier*);
    uint64_t told;  // ms after t0, kUntold, or UINT64_MAX (none is never expected here)
  };
  // The bus does not run here: what the step sends stays in the transport's queue.
  const Case cases[] = {
      {"first run: keepalive out, the first heartbeat scheduled", 0, nullptr, 1000},
      {"nothing due in between: the same time again", 300, nullptr, 1000},
      {"the heartbeat's step; then the next keepalive", 1000, nullptr, 2000},
      {"asked for the data: the next step", 1050, [](CloudClient* c, PairCarrier*) { c->dataRequested = 1; }, 1100},
      {"the data's step", 1100, nullptr, 2000},
      {"keepalives every 2 s after the last frame", 2000, nullptr, 4000},
      {"the silence limit when it comes first", 4000, nullptr, 6000},
      {"a frame from the router moves the silence limit", 4500,
       [](CloudClient*, PairCarrier* p) { p->PeerKeepalive(); }, 6000},
      {"bytes the carrier did not take: every pass", 7000,
       [](CloudClient* c, PairCarrier* p) {
         p->stall = true;
         ComMessage m;
         ComMessage_Initialize(&m, ComMessage_Type_Ack, 16);
         m.dst = Value("UUID(53455256-0000-0000-0000-ba997c1990e9)");
         Buffer_AddUInt8(&m.body, 1);
         BridgeInterface_QueueMessage(c->interface, &m, 0);
         ComMessage_Dispose(&m);
       },
       kUntold},
      {"... still, after a frame from the router", 8000, [](CloudClient*, PairCarrier* p) { p->PeerKeepalive(); },
       kUntold},
      {"the stall ends the link: a state to leave on the next pass", 13000, nullptr, kUntold},
      {"the wait after a fault", 13020, [](CloudClient*, PairCarrier* p) { p->stall = false; }, 13120},
      {"closed: the next pass", 13120, nullptr, kUntold},
      {"the wait before the next connect", 13140, nullptr, 14140},
      {"connected: the next pass starts the silence limit", 14140, nullptr, kUntold},
      {"keepalive out again", 14160, nullptr, 16160},
  };
  for (const Case& c : cases) {
    clock_.advance(static_cast<int64_t>(t0 + c.at) - Platform_MonotonicMS());
    if (c.before) c.before(client_, &carrier);
    client_->task->resume_ms = 0;  // as the worker clears it before each run
    Step(t0 + c.at);
    carrier.Frames();
    EXPECT_EQ(client_->task->resume_ms, c.told == kUntold ? 0 : t0 + c.told) << c.what;
  }
}

// Cycles slept through on a driven clock, the bus's own task running only when woken: the
// link's and the step's timers all fire at their times, and each event that brings the link
// work is handled at the moment it happens, not at the link's next timer.
TEST_F(CloudClientTest, WhileCyclesAreSleptThroughNoTimerIsMissedAndEveryEventIsHandledAtOnce)
{
  static PairCarrier* s_carrier;
  static CloudClientSession* s_session;
  static CloudClientSession* s_opened;
  static StateMachineTaskFn s_bus;
  static std::vector<std::pair<uint64_t, uint8_t>> s_frames;  // offset from start, marker
  static std::vector<std::pair<uint64_t, uint64_t>> s_alive;  // offset, new silence limit offset
  static std::vector<uint64_t> s_closes, s_up;
  static int s_runs;
  static uint64_t s_start;
  PairCarrier carrier;
  carrier.Attach(client_->link, true);
  s_carrier = &carrier;
  s_frames.clear();
  s_alive.clear();
  s_closes.clear();
  s_up.clear();
  s_runs = 0;
  s_opened = nullptr;
  s_start = static_cast<uint64_t>(Platform_MonotonicMS());

  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  StateMachineWorker_SetIdleFunc(StateMachineWorker_WaitForCycle);
  StateMachineWorker_SetStepsDue([](uint64_t) -> uint64_t { return UINT64_MAX; });
  // The bus's task stands for one without timed work: it runs only when something wakes it. The
  // sessions' own keepalives are its timed work, so they are parked.
  s_bus = g_BridgeHandler->task->callback;
  g_BridgeHandler->task->callback = [](StateMachineTask* task, uint64_t now) {
    s_bus(task, now);
    StateMachineWorker_SuspendTask(task, 0);
  };
  client_->centralSession->session->nextKeepalive = UINT64_MAX;
  ComValue identity = Value("STRING(Probe)"), remote = Value("UUID(53455256-0000-0000-0000-ba997c1990e9)");
  ASSERT_EQ(CloudClientNetwork_OpenSession(client_->centralNetwork, &identity, nullptr, &remote, &s_session), 0);
  s_session->session->nextKeepalive = UINT64_MAX;
  client_->task->callback = [](StateMachineTask* task, uint64_t now) {
    const auto* client = static_cast<CloudClient*>(task->owner);
    const uint64_t alive = client->link->aliveUntil;
    const int closes = s_carrier->closes;
    const uint64_t up = client->linkUpTime;
    CloudClient_Work(task, now);
    if (up == 0 && client->linkUpTime != 0) s_up.push_back(now - s_start);
    ++s_runs;
    for (const uint8_t marker : s_carrier->Frames())
      s_frames.push_back({now - s_start, marker});
    if (client->link->aliveUntil != alive && client->link->aliveUntil != 0)
      s_alive.push_back({now - s_start, client->link->aliveUntil - s_start});
    if (s_carrier->closes != closes) s_closes.push_back(now - s_start);
  };

  enum Action { kPeerFrame, kSend, kQueued, kOpen, kPark, kReconnect };
  struct Event {
    uint64_t at;
    Action action;
  };
  static std::vector<Event> s_events;
  s_events = {{4300, kSend}, {7710, kQueued}, {9130, kOpen}, {9300, kPark}, {23000, kReconnect}};
  for (uint64_t at = 1507; at < 23000; at += 1500)
    s_events.push_back({at, kPeerFrame});
  std::sort(s_events.begin(), s_events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  static size_t s_next;
  s_next = 0;
  // An ordinary task does each event at its time, after the priority tasks' run of that pass.
  StateMachineWorker_CreateTask(
      nullptr,
      [](StateMachineTask* self, uint64_t now) {
        for (; s_next < s_events.size() && s_start + s_events[s_next].at <= now; ++s_next) {
          switch (s_events[s_next].action) {
            case kPeerFrame: s_carrier->PeerKeepalive(); break;
            case kSend: {
              ComMessage* m = nullptr;
              ASSERT_EQ(CloudClientSession_CreateMessage(s_session, ComMessage_Type_Request, "Ping", 8, &m), 0);
              ASSERT_EQ(CloudClientSession_SendMessage(s_session, m, 5000, 1, nullptr, nullptr), 0);
              break;
            }
            case kQueued: {
              ComMessage m;
              ComMessage_Initialize(&m, ComMessage_Type_Ack, 16);
              m.dst = Value("UUID(53455256-0000-0000-0000-ba997c1990e9)");
              Buffer_AddUInt8(&m.body, 1);
              BridgeInterface_QueueMessage(g_CloudClient->interface, &m, now);
              ComMessage_Dispose(&m);
              break;
            }
            case kOpen: {
              ComValue id = Value("STRING(Opened)"), to = Value("UUID(53455256-0000-0000-0000-ba997c1990e9)");
              ASSERT_EQ(CloudClientNetwork_OpenSession(g_CloudClient->centralNetwork, &id, nullptr, &to, &s_opened), 0);
              break;
            }
            case kPark: s_opened->session->nextKeepalive = UINT64_MAX; break;
            case kReconnect: CloudClient_Reconnect(g_CloudClient, "test", now); break;
          }
        }
        StateMachineWorker_SuspendTask(self, s_next < s_events.size() ? s_start + s_events[s_next].at - now : 0);
      },
      "events", nullptr);

  while (static_cast<uint64_t>(Platform_MonotonicMS()) < s_start + 25000)
    StateMachineWorker_Work(nullptr);

  // Data: the heartbeats at 1 s and then every 10 s, and each event's message at its time; a new
  // session's first keepalive at its device's next boundary of the 100 ms session grid, which
  // goes on from the sessions' first work at 0 (9130 comes between 9100 and 9200).
  std::vector<uint64_t> data, keepalives;
  for (const auto& [at, marker] : s_frames)
    (marker == LinkFrame_MARKER_DATA ? data : keepalives).push_back(at);
  EXPECT_EQ(data, (std::vector<uint64_t>{1000, 4300, 7710, 9200, 11000, 21000}));
  // Keepalives 2 s after the link's last frame, across the reconnect too.
  ASSERT_GE(keepalives.size(), 8u);
  for (size_t i = 1; i < s_frames.size(); ++i) {
    if (s_frames[i].second == LinkFrame_MARKER_KEEPALIVE) {
      EXPECT_EQ(s_frames[i].first - s_frames[i - 1].first, 2000u) << "keepalive at " << s_frames[i].first;
    }
  }
  // The link is up again 1000 ms after the reconnect, the states between a cycle apart.
  ASSERT_EQ(s_up.size(), 2u);
  EXPECT_EQ(s_up[0], 0u);
  EXPECT_GE(s_up[1], 24000u);
  EXPECT_LE(s_up[1], 24060u);
  // Each frame from the router is read when it arrives.
  using Moves = std::vector<std::pair<uint64_t, uint64_t>>;
  Moves expectedAlive{{0, 6000}}, aliveBefore;
  for (uint64_t at = 1507; at < 23000; at += 1500)
    expectedAlive.push_back({at, at + 6000});
  for (const auto& move : s_alive)
    if (move.first < 23000) aliveBefore.push_back(move);
  EXPECT_EQ(aliveBefore, expectedAlive);
  EXPECT_EQ(s_closes, std::vector<uint64_t>{23000}) << "the reconnect takes the link down at once";
  EXPECT_LT(s_runs, 150) << "the link's task ran about every cycle: 1250 cycles in 25 s";
  StateMachineWorker_SetStepsDue(nullptr);
}
