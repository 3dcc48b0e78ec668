// The message bus: flooding between attachments, the hop limit, the queue rule, disabled
// interfaces and the sequence stamp of the "BUS" attachment; the handler's default bus, and the
// timed work its task tells the worker.
#include "LogCapture.h"
#include "SleepingWorker.h"
#include "StackFixture.h"

namespace {

using stack_test::Parse;
using stack_test::Str;

struct Sink {
  std::vector<std::string> seen;  // unread bodies delivered
  int result = 1;
  static int Deliver(void* user, ComMessage* m, uint64_t)
  {
    auto* s = static_cast<Sink*>(user);
    s->seen.emplace_back(reinterpret_cast<const char*>(Buffer_GetReadPtr(&m->body)), m->body.unread);
    Buffer_ForwardRead(&m->body, m->body.unread);  // a taker may read it all
    return s->result;
  }
};

class BusTest : public ::testing::Test {
protected:
  vorn_test::ManualClock clock_{1767225600000, 1000000};
  Bridge* bus_ = nullptr;
  BridgeInterface* x_ = nullptr;
  BridgeInterface* y_ = nullptr;
  std::array<uint8_t, 64> storage_{};
  ComMessage m_{};

  void SetUp() override
  {
    ComValue name = Str("MainBus");
    ASSERT_EQ(Bridge_InitializePtr(&name, &bus_), 0);
    ASSERT_EQ(Bridge_CreateInterface(bus_, "X", 0, &x_), 0);
    ASSERT_EQ(Bridge_CreateInterface(bus_, "Y", 0, &y_), 0);
    ComMessage_Clear(&m_);
    Buffer_Set(&m_.body, storage_.data(), storage_.size());
    m_.type = ComMessage_Type_UnAck;
    Buffer_AddString(&m_.body, "payload");
  }
  void TearDown() override { Bridge_DisposePtr(&bus_); }
  uint64_t Now() { return SystemMonotonicMS(nullptr); }
};

TEST_F(BusTest, MessageWithoutNetworkAndDestinationIsNotForwarded)
{
  EXPECT_EQ(BridgeInterface_MessageReceived(x_, &m_, Now()), 0);
  EXPECT_EQ(y_->queue.count, 0);
  m_.dst = Parse("UI8(3)");
  EXPECT_EQ(BridgeInterface_MessageReceived(x_, &m_, Now()), 1);
  EXPECT_EQ(y_->queue.count, 1);
  EXPECT_EQ(x_->queue.count, 0);  // never back to where it came from
}

TEST_F(BusTest, HopLimit)
{
  m_.network = Parse("UI8(1)");
  m_.hops = 3;
  EXPECT_EQ(BridgeInterface_MessageReceived(x_, &m_, Now()), 1);
  m_.hops = 4;
  EXPECT_EQ(BridgeInterface_MessageReceived(x_, &m_, Now()), 0);
  EXPECT_EQ(y_->queue.count, 1);
}

TEST_F(BusTest, EveryInterfaceSeesTheWholeUnreadBody)
{
  Sink first, second;
  x_->deliver = Sink::Deliver;
  x_->user = &first;
  y_->deliver = Sink::Deliver;
  y_->user = &second;
  BridgeInterface* z = nullptr;
  ASSERT_EQ(Bridge_CreateInterface(bus_, "Z", 0, &z), 0);
  m_.network = Parse("UI8(1)");
  Buffer_ForwardRead(&m_.body, 3);
  EXPECT_EQ(BridgeInterface_MessageReceived(z, &m_, Now()), 1);
  std::string expected("load", 5);
  ASSERT_EQ(first.seen.size(), 1u);
  ASSERT_EQ(second.seen.size(), 1u);
  EXPECT_EQ(first.seen[0], expected);
  EXPECT_EQ(second.seen[0], expected);
  EXPECT_EQ(Buffer_GetReadAddress(&m_.body), 3u);
}

TEST_F(BusTest, FullQueueIsEmptiedBeforeTheNextMessage)
{
  vorn_test::LogCapture log;
  m_.network = Parse("UI8(1)");
  for (int round = 1; round <= 2; ++round) {
    while (y_->queue.count < BridgeInterface_QUEUE_LIMIT)
      ASSERT_EQ(BridgeInterface_QueueMessage(y_, &m_, Now()), 1);
    EXPECT_EQ(y_->queue.count, 512);
    EXPECT_EQ(BridgeInterface_QueueMessage(y_, &m_, Now()), 1);
    EXPECT_EQ(y_->queue.count, 1);
    // The dropped messages are counted, never lost silently.
    EXPECT_EQ(y_->dropped, 512u * round);
  }
  // One paced log line for the overflows that follow each other.
  EXPECT_EQ(log.count("full: 512 messages dropped, 512 dropped so far"), 1);
  EXPECT_EQ(log.count("dropped so far"), 1);
}

TEST_F(BusTest, DisabledInterfaceNeitherQueuesNorDeliversNorHandsOut)
{
  m_.network = Parse("UI8(1)");
  ASSERT_EQ(BridgeInterface_QueueMessage(y_, &m_, Now()), 1);
  BridgeInterface_SetEnabled(y_, 0);
  EXPECT_EQ(BridgeInterface_QueueMessage(y_, &m_, Now()), 0);
  Sink sink;
  y_->deliver = Sink::Deliver;
  y_->user = &sink;
  EXPECT_EQ(BridgeInterface_QueueMessage(y_, &m_, Now()), 0);
  EXPECT_TRUE(sink.seen.empty());
  ComMessage out;
  ComMessage_Initialize(&out, ComMessage_Type_NONE, ComMessage_MAX_SIZE);
  EXPECT_EQ(BridgeInterface_NextMessage(y_, &out, Now()), 0);
  int asked = 0;
  y_->pull = [](void* user, ComMessage*, uint64_t) {
    ++*static_cast<int*>(user);
    return 0;
  };
  y_->user = &asked;
  BridgeInterface_Work(y_, Now());
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(BridgeInterface_MessageReceived(y_, &m_, Now()), 0);
  BridgeInterface_SetEnabled(y_, 1);
  EXPECT_EQ(BridgeInterface_NextMessage(y_, &out, Now()), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(out.body.start), "payload");
  ComMessage_Dispose(&out);
}

TEST_F(BusTest, MessagesLeavingTheTransportGetTheNextSequence)
{
  wComDevice* device = nullptr;
  ComValue own = Parse("UI8(1)"), network = Parse("UI8(9)");
  ASSERT_EQ(wComTransport_CreateDevice(bus_->transport, &own, &network, &device), 0);
  for (int i = 0; i < 3; ++i) {
    ComMessage* m = nullptr;
    ASSERT_EQ(wComDevice_CreateMessage(device, ComMessage_Type_UnAck, -1, &m), 0);
    m->dst = Parse("UI8(2)");
    ASSERT_EQ(wComDevice_SendMessage(device, m, 1000, 0), 0);
  }
  Bridge_Work(bus_, Now());
  ASSERT_EQ(x_->queue.count, 3);
  ComMessage out;
  ComMessage_Initialize(&out, ComMessage_Type_NONE, ComMessage_MAX_SIZE);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(BridgeInterface_NextMessage(x_, &out, Now()), 1);
    EXPECT_EQ(stack_test::Text(out.sequence), "UI64(" + std::to_string(i) + ")");
    ComMessage_Reset(&out);
  }
  ComMessage_Dispose(&out);
}

TEST_F(BusTest, ABurstIsDrainedInOnePassInQueueOrderWhileTheReceivingQueueHasRoom)
{
  Sink sink;  // y delivers at once: it needs no room
  y_->deliver = Sink::Deliver;
  y_->user = &sink;
  x_->queueLimit = 5;
  wComDevice* device = nullptr;
  ComValue own = Parse("UI8(1)"), network = Parse("UI8(9)");
  ASSERT_EQ(wComTransport_CreateDevice(bus_->transport, &own, &network, &device), 0);
  for (int i = 0; i < 8; ++i) {
    ComMessage* m = nullptr;
    ASSERT_EQ(wComDevice_CreateMessage(device, ComMessage_Type_UnAck, -1, &m), 0);
    m->dst = Parse("UI8(2)");
    Buffer_AddString(&m->body, std::to_string(i).c_str());
    ASSERT_EQ(wComDevice_SendMessage(device, m, 1000, 0), 0);
  }
  ComMessage out;
  ComMessage_Initialize(&out, ComMessage_Type_NONE, ComMessage_MAX_SIZE);
  // Each pass moves what fits; the rest waits in the transport instead of being dropped.
  int next = 0;
  for (int expected : {5, 3, 0}) {
    Bridge_Work(bus_, Now());
    EXPECT_EQ(x_->queue.count, expected);
    for (int i = 0; i < expected; ++i, ++next) {
      ASSERT_EQ(BridgeInterface_NextMessage(x_, &out, Now()), 1);
      EXPECT_STREQ(reinterpret_cast<const char*>(Buffer_GetReadPtr(&out.body)), std::to_string(next).c_str());
      EXPECT_EQ(stack_test::Text(out.sequence), "UI64(" + std::to_string(next) + ")");
      ComMessage_Reset(&out);
    }
  }
  EXPECT_EQ(next, 8);
  EXPECT_EQ(sink.seen.size(), 8u);
  ComMessage_Dispose(&out);
}

int Small(void*, ComMessage*) { return 120; }

TEST_F(BusTest, MaxSizeIsTheSmallestOfAllInterfaces)
{
  EXPECT_EQ(Bridge_GetMaxSize(bus_, &m_), 500);
  y_->maxSize = Small;
  EXPECT_EQ(Bridge_GetMaxSize(bus_, &m_), 120);
  EXPECT_EQ(wComTransport_GetMaxSize(bus_->transport, &m_), 120);
}

TEST(BridgeHandlerTest, DefaultBusAndLookup)
{
  StateMachineWorker_Initialize();
  ASSERT_EQ(BridgeHandler_Initialize(), 0);
  EXPECT_EQ(BridgeHandler_Initialize(), 1);
  ASSERT_NE(g_BridgeHandler->defaultBus, nullptr);
  ASSERT_NE(g_BridgeHandler->task, nullptr);
  // The bus runs on every pass, as a priority task.
  bool prio = false;
  for (LinkedListNode* n = g_StateMachineWorker.prio_tasks.first; n != nullptr; n = n->next)
    prio = prio || n->item == g_BridgeHandler->task;
  EXPECT_TRUE(prio);
  ComValue name = Str("MainBus"), other = Str("Other");
  Bridge* bus = nullptr;
  EXPECT_EQ(BridgeHandler_GetBus(&name, &bus), 0);
  EXPECT_EQ(bus, g_BridgeHandler->defaultBus);
  EXPECT_EQ(BridgeHandler_GetOrCreateBus(&name, &bus), 1);
  EXPECT_EQ(BridgeHandler_GetOrCreateBus(&other, &bus), 0);
  EXPECT_EQ(g_BridgeHandler->buses.count, 2);
  ASSERT_NE(bus->busInterface, nullptr);
  EXPECT_EQ(bus->busInterface->local, 1);
  EXPECT_STREQ(bus->busInterface->name, "BUS");
  EXPECT_EQ(BridgeHandler_Dispose(), 0);
  EXPECT_EQ(g_BridgeHandler, nullptr);
  StateMachineWorker_Dispose();
}

// The handler with its default bus on a driven clock; a peer attachment logs what the bus hands
// it, with the pass's time.
// The table's set-ups and the event task reach into it.
class BusTimersTest : public ::testing::Test {
public:
  struct Out {
    uint64_t at;
    uint32_t type;
    std::string method;
  };
  vorn_test::ManualClock clock_{1767225600000, 1000000};
  wComTransport* t_ = nullptr;
  BridgeInterface* peer_ = nullptr;
  static std::vector<Out> out_;
  std::vector<std::pair<wComDevice*, wComSession*>> sessions_;  // freed before the handler

  static int Deliver(void*, ComMessage* m, uint64_t now)
  {
    out_.push_back({now, m->type, m->method.type == ComValue_Type_NONE ? "" : stack_test::Text(m->method)});
    return 1;
  }
  void SetUp() override
  {
    out_.clear();
    StateMachineWorker_Initialize();
    ASSERT_EQ(BridgeHandler_Initialize(), 0);
    t_ = g_BridgeHandler->defaultBus->transport;
    ASSERT_EQ(Bridge_CreateInterface(g_BridgeHandler->defaultBus, "Peer", 0, &peer_), 0);
    peer_->deliver = Deliver;
  }
  void TearDown() override
  {
    for (auto& [device, session] : sessions_)
      wComDevice_DestroySession(device, session);
    sessions_.clear();
    BridgeHandler_Dispose();
    StateMachineWorker_Dispose();
  }
  static uint64_t Now() { return SystemMonotonicMS(nullptr); }
  // One run of the handler's task as the worker makes it; what it told (0 untold).
  static uint64_t Run()
  {
    StateMachineTask* task = g_BridgeHandler->task;
    task->resume_ms = 0;
    task->callback(task, Now());
    return task->resume_ms;
  }
  ComMessage* Send(uint32_t type, uint64_t timeout, int retries)
  {
    ComMessage* m = nullptr;
    EXPECT_EQ(wComTransport_CreateMessage(t_, type, -1, &m), 0);
    m->proto = ComMessage_ProtoType_WCOM;
    m->src = Parse("UI8(1)");
    m->dst = Parse("UI8(9)");
    EXPECT_EQ(wComTransport_SendMessage(t_, m, timeout, retries), 0);
    return m;
  }
  wComDevice* DeviceWithSession()
  {
    ComValue own = Parse("UI8(1)"), network = Parse("UI8(7)"), function = Str("Probe");
    wComDevice* device = nullptr;
    EXPECT_EQ(wComTransport_CreateDevice(t_, &own, &network, &device), 0);
    wComSession* session = nullptr;
    EXPECT_EQ(wComDevice_CreateSession(device, nullptr, &function, nullptr, nullptr, &session), 0);
    sessions_.push_back({device, session});
    return device;
  }
};
std::vector<BusTimersTest::Out> BusTimersTest::out_;

TEST_F(BusTimersTest, EachRunTellsTheEarliestOfItsTimers)
{
  constexpr uint64_t kUntold = 0;
  constexpr uint64_t kNone = STATEMACHINE_SUSPENDED;
  struct Case {
    const char* what;
    void (*setUp)(BusTimersTest*);
    uint64_t told;  // ms after the run, kUntold or kNone
  };
  const Case cases[] = {
      {"nothing queued, no device", [](BusTimersTest*) {}, kNone},
      {"a request with four repetitions: its first resend",
       [](BusTimersTest* f) { f->Send(ComMessage_Type_Request, 1000, 4); }, 250},
      {"a request without repetitions: its time-out",
       [](BusTimersTest* f) { f->Send(ComMessage_Type_Request, 600, 0); }, 600},
      {"the earliest of both",
       [](BusTimersTest* f) {
         f->Send(ComMessage_Type_Request, 1000, 4);
         f->Send(ComMessage_Type_Request, 150, 0);
       },
       150},
      {"a created message not sent yet: nothing timed",
       [](BusTimersTest* f) {
         ComMessage* m = nullptr;
         wComTransport_CreateMessage(f->t_, ComMessage_Type_Request, -1, &m);
       },
       kNone},
      {"a device without sessions: nothing timed",
       [](BusTimersTest* f) {
         ComValue own = Parse("UI8(1)");
         wComTransport_CreateDevice(f->t_, &own, nullptr, nullptr);
       },
       kNone},
      {"a device with a session, its keepalive handed down: its next keepalive",
       [](BusTimersTest* f) {
         f->DeviceWithSession();
         Run();  // the keepalive goes and waits for its removal
       },
       wComSession_KEEPALIVE_START},
      {"a message handed down and done: its removal in the next pass",
       [](BusTimersTest* f) { f->Send(ComMessage_Type_UnAck, 1000, 0); }, kUntold},
      {"a segmented transfer: every pass",
       [](BusTimersTest* f) {
         wComDevice* device = f->DeviceWithSession();
         Run();
         Run();
         ComMessage* m = nullptr;
         ASSERT_EQ(wComDevice_CreateMessage(device, ComMessage_Type_Request, 800, &m), 0);
         m->dst = Parse("UI8(9)");
         std::string body(700, 'x');
         Buffer_AddBuffer(&m->body, reinterpret_cast<const uint8_t*>(body.data()), body.size());
         ASSERT_EQ(wComDevice_SendMessage(device, m, 5000, 0), 0);
         ASSERT_EQ(device->senders.count, 1);
       },
       kUntold},
      {"a message the bus has no room to take (a link that is down): only its first resend",
       [](BusTimersTest* f) {
         f->peer_->deliver = nullptr;
         f->peer_->queueLimit = 0;
         f->Send(ComMessage_Type_Request, 1000, 4);
       },
       250},
      {"a producer above the transport: every pass",
       [](BusTimersTest* f) { f->t_->upper.next_message = [](void*, ComMessage*, uint64_t) { return 0; }; }, kUntold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    c.setUp(this);
    const uint64_t told = Run();
    EXPECT_EQ(told, c.told == kUntold || c.told == kNone ? c.told : Now() + c.told);
    EXPECT_EQ(told == kNone     ? UINT64_MAX
              : told == kUntold ? Now()
                                : told,
              std::max(BridgeHandler_NextDue(Now()), Now()));
  }
}

TEST_F(BusTimersTest, AFullAttachmentHoldsTheBusUntilItsQueueHasRoomWhichWakesIt)
{
  // The peer's link is down: its queue is full and the bus must not look again on every pass.
  peer_->deliver = nullptr;
  peer_->queueLimit = 1;
  Send(ComMessage_Type_UnAck, 5000, 0);
  Run();
  ASSERT_EQ(peer_->queue.count, 1);
  Send(ComMessage_Type_Request, 4000, 0);
  EXPECT_EQ(Run(), Now() + 4000);
  EXPECT_EQ(peer_->queue.count, 1);

  // The link takes one: the bus runs in the next wait and hands the held request on.
  g_StateMachineWorker.wake_at = 0;
  ComMessage out;
  ComMessage_Initialize(&out, ComMessage_Type_NONE, ComMessage_MAX_SIZE);
  ASSERT_EQ(BridgeInterface_NextMessage(peer_, &out, Now()), 1);
  EXPECT_EQ(g_StateMachineWorker.wake_at, Now());
  EXPECT_EQ(out.type, uint32_t(ComMessage_Type_UnAck));
  Run();
  ASSERT_EQ(peer_->queue.count, 1);
  ComMessage_Reset(&out);
  ASSERT_EQ(BridgeInterface_NextMessage(peer_, &out, Now()), 1);
  EXPECT_EQ(out.type, uint32_t(ComMessage_Type_Request));
  Send(ComMessage_Type_UnAck, 5000, 0);
  Run();

  // Cleared when full (a link reset): the same wake.
  g_StateMachineWorker.wake_at = 0;
  BridgeInterface_ClearQueue(peer_);
  EXPECT_EQ(g_StateMachineWorker.wake_at, Now());
  ComMessage_Dispose(&out);
}

// The bus tells its sessions' earliest work on the device's 100 ms grid, which goes on from the
// session's first work at the start: each timer of a session's work is counted, with nothing
// else timed (the keepalive parked unless a case sets it).
TEST_F(BusTimersTest, EachRunTellsTheSessionsEarliestWorkOnTheirGrid)
{
  constexpr uint64_t kNone = STATEMACHINE_SUSPENDED;
  struct Case {
    const char* what;
    void (*setUp)(wComSession* session, uint64_t now);
    uint64_t told;  // ms after the run, or kNone
  };
  // A child session of the parent on its device, with its own keepalive parked.
  static const auto child = [](wComSession* parent) {
    ComValue channel = Parse("UI8(5)");
    wComSession* c = nullptr;
    EXPECT_EQ(wComSession_Spawn(parent, nullptr, nullptr, &channel, nullptr, &c), 0);
    c->nextKeepalive = UINT64_MAX;
    return c;
  };
  static const ComValue kPeer = Parse("UUID(7d1c0000-0000-0000-0000-000000000001)");
  static const ComValue kKeyServer = Parse("UUID(53455256-0000-0000-0000-ba997c1990e9)");
  const Case cases[] = {
      {"nothing timed", [](wComSession*, uint64_t) {}, kNone},
      {"the keepalive at its time on the grid", [](wComSession* s, uint64_t now) { s->nextKeepalive = now + 700; },
       700},
      {"a keepalive between two boundaries: the next one",
       [](wComSession* s, uint64_t now) { s->nextKeepalive = now + 1230; }, 1300},
      {"a keepalive at once: the next boundary", [](wComSession* s, uint64_t) { s->nextKeepalive = 0; }, 100},
      {"disposal pending: the next boundary", [](wComSession* s, uint64_t) { s->disposePending = 1; }, 100},
      {"a served encrypted child expiring before the keepalive",
       [](wComSession* s, uint64_t now) {
         s->nextKeepalive = now + 5000;
         wComSession* c = child(s);
         c->expiry = now + 350;
         LinkedList_AddLast(&s->encryptedChildren, c);
       },
       400},
      {"the own encrypted child's expiry",
       [](wComSession* s, uint64_t now) {
         s->encryptedChild = child(s);
         s->encryptedChild->expiry = now + 2600;
         s->encryptionState = wComSession_Crypt_HAS_CHILD;
       },
       2600},
      {"encryption wanted: its next attempt",
       [](wComSession* s, uint64_t now) {
         s->remote = kPeer;
         s->encryptionState = wComSession_Crypt_WANTED;
         s->nextEncryptAttempt = now + 4100;
       },
       4100},
      {"encryption wanted, the remote's key awaited: looked at on every boundary",
       [](wComSession* s, uint64_t now) {
         s->remote = kPeer;
         s->encryptionState = wComSession_Crypt_WANTED;
         s->nextEncryptAttempt = now + 4100;
         s->keyAwaited = 1;
       },
       100},
      {"encryption wanted for a remote that is no UUID: nothing timed",
       [](wComSession* s, uint64_t now) {
         s->encryptionState = wComSession_Crypt_WANTED;
         s->nextEncryptAttempt = now + 4100;
       },
       kNone},
      {"refused once by a peer: the quick retry",
       [](wComSession* s, uint64_t now) {
         s->remote = kPeer;
         s->refusals = 1;
         s->nextEncryptAttempt = now + 1000;
       },
       1000},
      {"refused once by the key server: no quick retry",
       [](wComSession* s, uint64_t now) {
         s->remote = kKeyServer;
         s->refusals = 1;
         s->nextEncryptAttempt = now + 1000;
       },
       kNone},
      {"the earliest of them",
       [](wComSession* s, uint64_t now) {
         s->nextKeepalive = now + 900;
         s->remote = kPeer;
         s->encryptionState = wComSession_Crypt_WANTED;
         s->nextEncryptAttempt = now + 610;
       },
       700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    DeviceWithSession();
    wComSession* session = sessions_.back().second;
    Run();  // the first work: the keepalive goes, the grid starts here
    session->nextKeepalive = UINT64_MAX;
    Run();  // the keepalive leaves the queue
    c.setUp(session, Now());
    const uint64_t told = Run();
    EXPECT_EQ(told, c.told == kNone ? kNone : Now() + c.told);
  }
}

// Cycles slept through: what an ordinary task changes in a session while the bus sleeps until a
// later keepalive (a new remote, a new session, an encryption key) brings the keepalive it asks
// for at the next boundary of the session grid, never at the bus's next told time.
TEST_F(BusTimersTest, WhileCyclesAreSleptThroughSessionChangesWakeTheBusForTheirKeepalive)
{
  wComDevice* device = DeviceWithSession();
  wComSession* first = sessions_.back().second;
  first->created = Now() - 20000;  // past the first phase: keepalives 10 s apart
  wComSession* second = nullptr;
  vorn_test::SleepingWorker worker;
  const uint64_t start = Now();
  vorn_test::TimedEvents events(
      start, {{1234,
               [&](uint64_t) {
                 ComValue remote = Parse("UI8(9)");
                 EXPECT_EQ(wComSession_SetRemoteID(first, &remote), 0);
               }},
              {2345,
               [&](uint64_t) {
                 ComValue function = Str("Second");
                 EXPECT_EQ(wComDevice_CreateSession(device, nullptr, &function, nullptr, nullptr, &second), 0);
               }},
              {3456, [&](uint64_t) {
                 const uint8_t key[wComSession_KEY_LENGTH] = {1, 2, 3};
                 EXPECT_EQ(wComSession_SetEncryptionKey(first, key), 0);
               }}});

  vorn_test::SleepingWorker::RunUntil(static_cast<int64_t>(start + 5000));

  std::vector<uint64_t> keepalives;
  for (const Out& o : out_)
    if (o.method == "STRING(CF)") keepalives.push_back(o.at - start);
  // The first session's at 0, at its new remote (1300) and with its key (3500); the second's
  // first at 2400, then each second.
  EXPECT_EQ(keepalives, (std::vector<uint64_t>{0, 1300, 2400, 3400, 3500, 4400}));
  if (second != nullptr) wComDevice_DestroySession(device, second);
}

// Cycles slept through, the bus's task running only at what it told or when woken: resends, a
// time-out and the sessions' 100 ms work happen at their times, and what an ordinary task sends,
// destroys or renames is handled in that same pass, not at the bus's next timer.
TEST_F(BusTimersTest, WhileCyclesAreSleptThroughTimersKeepTheirTimesAndNewWorkWakesTheBus)
{
  using Events = std::vector<std::pair<uint64_t, int>>;  // ms after the start, event
  static BusTimersTest* s_self;
  static uint64_t s_start;
  static int s_runs;
  static StateMachineTaskFn s_bus;
  static Events s_request, s_destroyed;
  static ComMessage* s_long;
  static wComDevice* s_device;
  s_self = this;
  s_runs = 0;
  s_request.clear();
  s_destroyed.clear();
  s_device = DeviceWithSession();
  vorn_test::SleepingWorker worker;
  s_start = Now();
  s_bus = g_BridgeHandler->task->callback;
  g_BridgeHandler->task->callback = [](StateMachineTask* task, uint64_t now) {
    ++s_runs;
    s_bus(task, now);
  };
  const auto send = [](uint64_t timeout, int retries, Events* log) {
    ComMessage* m = s_self->Send(ComMessage_Type_Request, timeout, retries);
    ComMessage_SetCallback(
        m,
        [](void* user, int event, ComMessage*, ComMessage*, uint64_t now) {
          static_cast<Events*>(user)->push_back({now - s_start, event});
          return static_cast<int>(ComMessage_EventResult_PASS);
        },
        log);
    return m;
  };
  static decltype(+send) s_send;
  s_send = send;

  vorn_test::TimedEvents events(s_start, {{1230, [](uint64_t) { s_send(1000, 4, &s_request); }},
                                          {2345,
                                           [](uint64_t) {
                                             ComValue network = Parse("UI8(8)");
                                             wComDevice_SetNetworkID(s_device, &network);
                                           }},
                                          {3010, [](uint64_t) { s_long = s_send(5000, 0, &s_destroyed); }},
                                          {3700, [](uint64_t) { wComTransport_DestroyMessage(s_self->t_, s_long); }}});

  vorn_test::SleepingWorker::RunUntil(static_cast<int64_t>(s_start + 5000));

  std::vector<uint64_t> keepalives, requests;
  for (const Out& o : out_)
    (o.method == "STRING(CF)" ? keepalives : requests).push_back(o.at - s_start);
  // Keepalives each second on the sessions' 100 ms grid; the rename brings one at once.
  EXPECT_EQ(keepalives, (std::vector<uint64_t>{0, 1000, 2000, 2345, 3345, 4345}));
  // The request and its three resends a quarter of its time-out apart, then the long one.
  EXPECT_EQ(requests, (std::vector<uint64_t>{1230, 1480, 1730, 1980, 3010}));
  ASSERT_GE(s_request.size(), 5u);
  EXPECT_EQ(s_request[4], (std::pair<uint64_t, int>{2230, ComMessage_Event_TIMEOUT}));
  EXPECT_EQ(s_destroyed, (Events{{3010, ComMessage_Event_SENT}, {3700, ComMessage_Event_REMOVED}}))
      << "a destroyed message's REMOVED comes in the pass it was destroyed in";
  EXPECT_LT(s_runs, 120) << "the bus ran about every cycle: 250 cycles in 5 s";
}

}  // namespace
