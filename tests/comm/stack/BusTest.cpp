// The message bus: flooding between attachments, the hop limit, the queue rule, disabled
// interfaces and the sequence stamp of the "BUS" attachment; the handler's default bus.
#include "LogCapture.h"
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
}

}  // namespace
