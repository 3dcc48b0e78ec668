// The serial I2C bridge on a scripted port and the driven clock: states, keepalive,
// request frames, acknowledgement routing, read replies and their time-out, restarts and
// input bytes.
#include "Libs/Veltrum/I2C_Serial.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Libs/StateMachineWorker.h"
#include "LogCapture.h"
#include "SleepingWorker.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The port: bytes the bridge will read, bytes it wrote, and how much a write may take.
struct Port {
  std::deque<uint8_t> in;
  Bytes out;
  int opens = 0, closes = 0;
  int writeLimit = 1 << 30;

  static int Open(void* h) { return ++static_cast<Port*>(h)->opens, 0; }
  static int Close(void* h) { return ++static_cast<Port*>(h)->closes, 0; }
  static int Read(void* h, uint8_t* buffer, int count)
  {
    auto* p = static_cast<Port*>(h);
    int n = 0;
    while (n < count && !p->in.empty()) {
      buffer[n++] = p->in.front();
      p->in.pop_front();
    }
    return n;
  }
  static int Write(void* h, const uint8_t* buffer, int count)
  {
    auto* p = static_cast<Port*>(h);
    const int n = std::min(count, p->writeLimit);
    p->out.insert(p->out.end(), buffer, buffer + n);
    return n;
  }
};

struct Event {
  int kind, value;
  bool operator==(const Event&) const = default;
};
struct Ack {
  uint8_t address, acknowledged;
  bool operator==(const Ack&) const = default;
};
struct ReadResult {
  uint8_t address;
  bool failed;
  Bytes data;
  bool operator==(const ReadResult&) const = default;
};

class BridgeTest : public ::testing::Test {
protected:
  vorn_test::ManualClock clock_;
  vorn_test::LogCapture log_;
  Port port_;
  I2C_Serial* bridge_ = nullptr;
  std::vector<Event> events_;
  std::vector<Ack> acks_;
  std::vector<ReadResult> reads_;
  uint64_t now_ = 1000000;

  void SetUp() override
  {
    StateMachineWorker_Initialize();
    ASSERT_EQ(I2C_Serial_Initialize(OnEvent, this, &bridge_), 0);
  }
  void TearDown() override
  {
    I2C_Serial_Dispose(bridge_);
    StateMachineWorker_Dispose();
  }
  static void OnEvent(I2C_Serial*, int kind, int value, void* user)
  {
    static_cast<BridgeTest*>(user)->events_.push_back({kind, value});
  }
  static void OnAck(void* user, uint8_t address, uint8_t acknowledged)
  {
    static_cast<BridgeTest*>(user)->acks_.push_back({address, acknowledged});
  }
  static void OnRead(void* user, uint8_t address, const uint8_t* data, int length)
  {
    static_cast<BridgeTest*>(user)->reads_.push_back({address, data == nullptr, Bytes(data, data + length)});
  }
  void PlugPort()
  {
    bridge_->port = {&port_, Port::Open, Port::Read, Port::Write, Port::Close, nullptr, nullptr, nullptr};
  }
  // Passes of the task, 10 ms apart, for ms of driven time.
  void Run(uint64_t ms)
  {
    for (uint64_t end = now_ + ms; now_ < end; now_ += 10, clock_.advance(10))
      I2C_Serial_Work(bridge_, now_);
  }
  void Feed(const Bytes& bytes) { port_.in.insert(port_.in.end(), bytes.begin(), bytes.end()); }
  // Opened, drained, announced: Running with nothing written.
  void BringUp()
  {
    PlugPort();
    Run(20);  // opened and drained
    Feed({0x2D});
    Run(300);
    ASSERT_EQ(bridge_->state, I2C_Serial_RUNNING);
    port_.out.clear();
    events_.clear();
  }
  Bytes Taken()
  {
    Bytes out = port_.out;
    port_.out.clear();
    return out;
  }
};

TEST_F(BridgeTest, StaysClosedUntilThePortIsPlugged)
{
  Run(500);
  EXPECT_EQ(bridge_->state, I2C_Serial_CLOSED);
  EXPECT_EQ(port_.opens, 0);
  PlugPort();
  I2C_Serial_Work(bridge_, now_);
  EXPECT_EQ(bridge_->state, I2C_Serial_OPENED);
  EXPECT_EQ(port_.opens, 1);
}

TEST_F(BridgeTest, OpenedDrainsStaleInputThenWaitsOneBytePer100MsForTheAnnouncement)
{
  PlugPort();
  I2C_Serial_Work(bridge_, now_);
  Feed(Bytes(20, 0x2D));  // stale: dropped, announcement or not
  I2C_Serial_Work(bridge_, now_);
  EXPECT_TRUE(port_.in.empty());
  EXPECT_EQ(bridge_->state, I2C_Serial_WAITING);
  EXPECT_EQ(events_, (std::vector<Event>{{I2C_Serial_EVENT_OPENED, 0}}));

  Feed({0x41, 0x2F, 0x2D});
  I2C_Serial_Work(bridge_, now_ + 99);  // hold-off
  EXPECT_EQ(port_.in.size(), 3u);
  I2C_Serial_Work(bridge_, now_ + 100);
  I2C_Serial_Work(bridge_, now_ + 150);  // held off again
  EXPECT_EQ(port_.in.size(), 2u);
  I2C_Serial_Work(bridge_, now_ + 200);
  EXPECT_EQ(bridge_->state, I2C_Serial_WAITING);
  I2C_Serial_Work(bridge_, now_ + 300);
  EXPECT_EQ(bridge_->state, I2C_Serial_RUNNING);
  EXPECT_EQ(events_.back(), (Event{I2C_Serial_EVENT_RUNNING, 0}));
  EXPECT_EQ(I2C_Serial_Ready(bridge_), 1);
}

TEST_F(BridgeTest, ClosingClosesThePortAndReportsIt)
{
  BringUp();
  bridge_->state = I2C_Serial_CLOSING;  // no operation of the program enters it
  Run(10);
  EXPECT_EQ(port_.closes, 1);
  EXPECT_EQ(bridge_->state, I2C_Serial_CLOSED);
  EXPECT_EQ(events_, (std::vector<Event>{{I2C_Serial_EVENT_CLOSED, 0}}));
  Run(10);
  EXPECT_EQ(port_.opens, 2);  // the port operations are all set: opened again
}

TEST_F(BridgeTest, KeepaliveEverySecondWhileNothingIsAwaited)
{
  BringUp();
  Run(3000);
  EXPECT_EQ(Taken(), (Bytes{0x1F, 0x1F, 0x1F}));

  const uint8_t data[] = {0x80, 0xE3};
  ASSERT_EQ(I2C_Serial_Write(bridge_, 0x78, data, 2), 0);
  Taken();
  Run(5000);  // the acknowledgement is awaited: no keepalive
  EXPECT_TRUE(Taken().empty());
  Feed({0x2F});
  Run(10);
  Run(990);
  EXPECT_EQ(Taken(), (Bytes{0x1F}));
}

TEST_F(BridgeTest, WriteFramesAndTheirRefusals)
{
  EXPECT_EQ(I2C_Serial_Write(bridge_, 0x78, nullptr, 0), -1);  // not running
  BringUp();
  EXPECT_EQ(I2C_Serial_Write(bridge_, 0x79, nullptr, 0), 0);
  EXPECT_EQ(Taken(), (Bytes{0xFF, 0x00, 0x78, 0x1F}));
  EXPECT_EQ(I2C_Serial_Ready(bridge_), 0);

  // A write while an acknowledgement is awaited goes out and becomes the pending one.
  const uint8_t data[] = {0x40, 1, 2};
  EXPECT_EQ(I2C_Serial_Write(bridge_, 0x3C, data, 3), 0);
  EXPECT_EQ(Taken(), (Bytes{0xFF, 0x03, 0x3C, 0x40, 1, 2, 0x1F}));
  EXPECT_EQ(bridge_->pendingAck.address, 0x3C);

  const Bytes big(256, 0);
  EXPECT_EQ(I2C_Serial_Write(bridge_, 0x78, big.data(), 256), -1);
  EXPECT_EQ(I2C_Serial_Write(bridge_, 0x78, big.data(), 255), 0);
  EXPECT_EQ(Taken().size(), 259u);
}

TEST_F(BridgeTest, AcknowledgementsGoToTheFirstSlotOfThePendingAddress)
{
  BringUp();
  ASSERT_EQ(I2C_Serial_RegisterDevice(bridge_, 0x3C, OnAck, this), 0);
  ASSERT_EQ(I2C_Serial_RegisterDevice(bridge_, 0x79, OnAck, this), 0);
  Feed({0x2F});  // nothing awaited: no callback
  Run(10);
  EXPECT_TRUE(acks_.empty());

  const struct {
    uint8_t answer;
    Ack expected;
  } cases[] = {{0x2F, {0x78, 1}}, {0x2E, {0x78, 0}}};
  for (const auto& c : cases) {
    acks_.clear();
    ASSERT_EQ(I2C_Serial_Write(bridge_, 0x78, nullptr, 0), 0);
    Feed({c.answer});
    Run(10);
    EXPECT_EQ(acks_, (std::vector<Ack>{c.expected}));
    EXPECT_EQ(I2C_Serial_Ready(bridge_), 1);
  }
}

TEST_F(BridgeTest, AShortWriteRaisesEvent3AndRecordsNothing)
{
  BringUp();
  port_.writeLimit = 2;
  EXPECT_EQ(I2C_Serial_Write(bridge_, 0x78, nullptr, 0), 0);
  EXPECT_EQ(events_, (std::vector<Event>{{I2C_Serial_EVENT_SHORT_WRITE, 0}}));
  EXPECT_EQ(bridge_->pendingAck.awaited, 0);
  EXPECT_EQ(bridge_->idle, 0);
}

TEST_F(BridgeTest, ReadRequestsNeedAHandlerAndAnIdleLine)
{
  BringUp();
  EXPECT_EQ(I2C_Serial_ReadFromReg(bridge_, 0x78, 0x10, 2), -1);
  EXPECT_TRUE(log_.has("I2C_Serial_ReadFromReg(0x78): no read handler registered; refusing read"));
  EXPECT_EQ(I2C_Serial_Read(bridge_, 0x78, 2), -1);
  EXPECT_TRUE(log_.has("I2C_Serial_Read(0x78): no read handler registered; refusing read"));
  ASSERT_EQ(I2C_Serial_SetReadHandler(bridge_, 0x79, OnRead, this), 0);
  EXPECT_EQ(I2C_Serial_Read(bridge_, 0x78, 0), -1);
  EXPECT_EQ(I2C_Serial_Read(bridge_, 0x78, 33), -1);
  EXPECT_TRUE(Taken().empty());

  EXPECT_EQ(I2C_Serial_Read(bridge_, 0x78, 2), 0);
  EXPECT_EQ(Taken(), (Bytes{0xFE, 0x79, 0x02}));
  EXPECT_EQ(I2C_Serial_Write(bridge_, 0x78, nullptr, 0), -1);  // a read is pending
  EXPECT_EQ(I2C_Serial_ReadFromReg(bridge_, 0x78, 1, 1), -1);
  Feed({0x2C, 0x02, 0xAA, 0xBB});
  Run(40);
  EXPECT_EQ(reads_, (std::vector<ReadResult>{{0x78, false, {0xAA, 0xBB}}}));

  EXPECT_EQ(I2C_Serial_ReadFromReg(bridge_, 0x79, 0x10, 32), 0);
  EXPECT_EQ(Taken(), (Bytes{0xFD, 0x78, 0x10, 0x20}));
  ASSERT_EQ(I2C_Serial_Write(bridge_, 0x78, nullptr, 0), -1);
}

TEST_F(BridgeTest, AReadWithoutReplyFailsAfter250Ms)
{
  BringUp();
  ASSERT_EQ(I2C_Serial_SetReadHandler(bridge_, 0x78, OnRead, this), 0);
  ASSERT_EQ(I2C_Serial_Read(bridge_, 0x78, 4), 0);
  Run(240);
  EXPECT_TRUE(reads_.empty());
  Run(20);
  EXPECT_EQ(reads_, (std::vector<ReadResult>{{0x78, true, {}}}));
  EXPECT_EQ(I2C_Serial_Ready(bridge_), 1);
}

TEST_F(BridgeTest, ABadReplyLengthFailsTheReadAndTheRestIsOrdinaryBytes)
{
  BringUp();
  ASSERT_EQ(I2C_Serial_SetReadHandler(bridge_, 0x78, OnRead, this), 0);
  for (const uint8_t length : {uint8_t{0}, uint8_t{3}, uint8_t{33}}) {
    reads_.clear();
    events_.clear();
    ASSERT_EQ(I2C_Serial_Read(bridge_, 0x78, 2), 0);
    Feed({0x2C, length, 0x0E});
    Run(30);
    EXPECT_EQ(reads_, (std::vector<ReadResult>{{0x78, true, {}}})) << int(length);
    EXPECT_EQ(events_, (std::vector<Event>{{I2C_Serial_EVENT_INPUT, 7}})) << int(length);
  }
}

TEST_F(BridgeTest, ARestartTellsEveryDeviceItsWriteFailedAndWaitsForTheNextAnnouncement)
{
  BringUp();
  ASSERT_EQ(I2C_Serial_RegisterDevice(bridge_, 0x78, OnAck, this), 0);
  ASSERT_EQ(I2C_Serial_RegisterDevice(bridge_, 0x3C, OnAck, this), 0);
  ASSERT_EQ(I2C_Serial_SetReadHandler(bridge_, 0x50, OnRead, this), 0);
  ASSERT_EQ(I2C_Serial_Read(bridge_, 0x50, 1), 0);
  Feed({0x2D});
  Run(10);
  EXPECT_EQ(acks_, (std::vector<Ack>{{0x78, 0}, {0x3C, 0}}));
  EXPECT_EQ(reads_, (std::vector<ReadResult>{{0x50, true, {}}}));
  EXPECT_EQ(bridge_->state, I2C_Serial_WAITING);
  EXPECT_EQ(I2C_Serial_Write(bridge_, 0x78, nullptr, 0), -1);
  Feed({0x2D});
  Run(200);
  EXPECT_EQ(bridge_->state, I2C_Serial_RUNNING);
  EXPECT_EQ(I2C_Serial_Write(bridge_, 0x78, nullptr, 0), 0);
}

TEST_F(BridgeTest, InputBytesRaiseEvent4WithTheirValues)
{
  BringUp();
  const struct {
    uint8_t byte;
    int value;
  } table[] = {{0x0A, 0}, {0x0B, 1}, {0x0C, 2}, {0x0D, 3}, {0x0E, 7}, {0x0F, 8}, {0xAD, 4}, {0xBD, 5}, {0xCD, 6}};
  std::vector<Event> expected;
  for (const auto& row : table) {
    Feed({row.byte, 0x55});  // each followed by an ignored byte
    expected.push_back({I2C_Serial_EVENT_INPUT, row.value});
  }
  Run(10 * 2 * std::size(table));
  EXPECT_EQ(events_, expected);
  EXPECT_EQ(I2C_Serial_InputValue(0x10), -1);
}

TEST_F(BridgeTest, EightSlotsSharedByAcknowledgeAndReadHandlers)
{
  for (uint8_t i = 0; i < 8; ++i)
    ASSERT_EQ(I2C_Serial_RegisterDevice(bridge_, static_cast<uint8_t>(0x10 + 2 * i), OnAck, this), 0);
  EXPECT_EQ(I2C_Serial_SetReadHandler(bridge_, 0x11, OnRead, this), 0);  // the slot of 0x10
  EXPECT_EQ(bridge_->devices[0].read, OnRead);
  EXPECT_EQ(bridge_->devices[0].ack, OnAck);
  EXPECT_EQ(I2C_Serial_RegisterDevice(bridge_, 0x78, OnAck, this), -1);
  EXPECT_TRUE(log_.has("I2C_Serial registry full (8 slots); device 0x78 NOT registered"));
  EXPECT_EQ(I2C_Serial_SetReadHandler(bridge_, 0x78, OnRead, this), -1);
  EXPECT_TRUE(log_.has("I2C_Serial registry full (8 slots); read handler for 0x78 NOT set"));
  I2C_Serial_UnregisterDevice(bridge_, 0x13);
  EXPECT_EQ(I2C_Serial_SetReadHandler(bridge_, 0x78, OnRead, this), 0);
  EXPECT_EQ(bridge_->devices[1].address, 0x78);
  EXPECT_EQ(bridge_->devices[1].ack, nullptr);
}

TEST_F(BridgeTest, AReplyWithoutHandlerIsLoggedAndDropped)
{
  BringUp();
  ASSERT_EQ(I2C_Serial_SetReadHandler(bridge_, 0x78, OnRead, this), 0);
  ASSERT_EQ(I2C_Serial_Read(bridge_, 0x78, 1), 0);
  I2C_Serial_UnregisterDevice(bridge_, 0x78);
  Feed({0x2C, 0x01, 0x42});
  Run(30);
  EXPECT_TRUE(log_.has("I2C_Serial read reply for 0x78 dropped: no registered read handler"));
  EXPECT_EQ(I2C_Serial_Ready(bridge_), 1);
}

}  // namespace

namespace {

// The bridge run by the worker that sleeps through idle cycles, on a port that tells when input
// waits, as a watched descriptor does: bytes arrive at scripted times and end the worker's wait
// then. Every write and every read is recorded with its time.
class SleepingBridgeTest : public BridgeTest {
protected:
  static inline SleepingBridgeTest* s_self = nullptr;
  std::map<int64_t, Bytes> arrivals_;  // monotonic ms -> bytes
  std::vector<int64_t> writesAt_;
  std::vector<int64_t> readAt_;  // when a read handler was called
  int portReads_ = 0, emptyReads_ = 0;

  void SetUp() override
  {
    BridgeTest::SetUp();
    s_self = this;
    // The worker waits only with an ordinary task; this one has nothing to do.
    StateMachineWorker_SuspendTask(StateMachineWorker_CreateTask(
                                       nullptr, [](StateMachineTask*, uint64_t) {}, "idle", nullptr),
                                   0);
    Platform_SetWait([](int64_t ms) {
      SleepingBridgeTest& t = *s_self;
      const int64_t now = vorn_test::SleepingWorker::Now();
      if (!t.arrivals_.empty() && t.arrivals_.begin()->first <= now + ms) {
        const auto [at, bytes] = *t.arrivals_.begin();
        t.arrivals_.erase(t.arrivals_.begin());
        Platform_AdvanceManualClock(std::max<int64_t>(at - now, 0));
        t.Feed(bytes);
        return 1;
      }
      Platform_AdvanceManualClock(ms);
      return 0;
    });
  }
  void TearDown() override
  {
    Platform_SetWait(nullptr);
    BridgeTest::TearDown();
  }
  static void TimedRead(void*, uint8_t, const uint8_t*, int)
  {
    s_self->readAt_.push_back(vorn_test::SleepingWorker::Now());
  }
  static int Pending(void* h) { return static_cast<Port*>(h)->in.empty() ? 0 : 1; }
  static int CountedRead(void* h, uint8_t* buffer, int count)
  {
    const int n = Port::Read(h, buffer, count);
    s_self->portReads_++;
    if (n == 0) s_self->emptyReads_++;
    return n;
  }
  static int TimedWrite(void* h, const uint8_t* buffer, int count)
  {
    s_self->writesAt_.push_back(vorn_test::SleepingWorker::Now());
    return Port::Write(h, buffer, count);
  }
  void PlugWatchedPort()
  {
    bridge_->port = {&port_, Port::Open, CountedRead, TimedWrite, Port::Close, nullptr, nullptr, Pending};
  }
  // Running, with the worker's clock at the returned time and nothing recorded.
  int64_t BringUpSleeping(vorn_test::SleepingWorker& worker)
  {
    PlugWatchedPort();
    const int64_t start = worker.Now();
    arrivals_[start + 500] = {0x2D};
    worker.RunUntil(start + 600);
    EXPECT_EQ(bridge_->state, I2C_Serial_RUNNING);
    events_.clear();
    writesAt_.clear();
    port_.out.clear();
    portReads_ = emptyReads_ = 0;
    return worker.Now();
  }
};

// While nothing arrives the bridge reads nothing and runs only for its keepalive, which keeps
// its period; a byte that arrives is read at its arrival, or at the end of a hold-off. A time
// the task tells comes at the latest at the start of the cycle after it, as a run every pass
// did.
TEST_F(SleepingBridgeTest, TheTaskSleepsUntilItsKeepaliveAndReadsWhatArrivesAtOnce)
{
  vorn_test::SleepingWorker worker;
  PlugWatchedPort();
  const int64_t start = worker.Now();
  worker.RunUntil(start + 400);
  EXPECT_EQ(bridge_->state, I2C_Serial_WAITING);
  EXPECT_EQ(emptyReads_, 1) << "the drain at opening only: no read every 100 ms";
  EXPECT_EQ(bridge_->task->resume_ms, STATEMACHINE_SUSPENDED);
  arrivals_[start + 450] = {0x2D};
  worker.RunUntil(start + 450 + int64_t(I2C_Serial_HOLDOFF_MS));
  EXPECT_EQ(bridge_->state, I2C_Serial_RUNNING) << "read within a hold-off of its arrival";

  // The keepalive keeps the period it took at the first run.
  arrivals_[start + 1700] = {0x0C};  // the push button
  worker.RunUntil(start + 3500);
  ASSERT_EQ(writesAt_.size(), 3u);
  for (int64_t k = 1; k <= 3; ++k) {
    EXPECT_GE(writesAt_[k - 1] - start, k * 1000);
    EXPECT_LE(writesAt_[k - 1] - start, k * 1000 + 20);
  }
  EXPECT_EQ(Taken(), (Bytes{0x1F, 0x1F, 0x1F}));
  EXPECT_EQ(events_, (std::vector<Event>{
                         {I2C_Serial_EVENT_OPENED, 0}, {I2C_Serial_EVENT_RUNNING, 0}, {I2C_Serial_EVENT_INPUT, 2}}));
  EXPECT_EQ(emptyReads_, 1);
  EXPECT_EQ(bridge_->task->resume_ms, uint64_t(start + 4000));
}

// A request from an ordinary task, after the bridge's run of that pass: its reply's time-out
// and the keepalive after it keep their times although the worker sleeps right after.
TEST_F(SleepingBridgeTest, ARequestFromAnOrdinaryTaskKeepsItsTimesWhileTheWorkerSleeps)
{
  vorn_test::SleepingWorker worker;
  BringUpSleeping(worker);
  ASSERT_EQ(I2C_Serial_SetReadHandler(bridge_, 0x50, TimedRead, this), 0);
  ASSERT_EQ(I2C_Serial_RegisterDevice(bridge_, 0x78, OnAck, this), 0);
  static std::function<void()> s_request;
  StateMachineTask* client = StateMachineWorker_CreateTask(
      nullptr,
      [](StateMachineTask* self, uint64_t) {
        s_request();
        StateMachineWorker_SuspendTask(self, 0);
      },
      "client", nullptr);
  // Just after a keepalive, whose next one is a second away.
  const int64_t asked = int64_t(bridge_->keepaliveDeadline) + 10;
  int64_t written = 0;
  s_request = [&] {
    EXPECT_EQ(worker.Now(), asked);
    ASSERT_EQ(I2C_Serial_ReadFromReg(bridge_, 0x50, 0x10, 2), 0);
  };
  StateMachineWorker_SuspendTask(client, uint64_t(asked - worker.Now()));
  worker.RunUntil(asked + 900);
  ASSERT_EQ(readAt_.size(), 1u);
  EXPECT_GE(readAt_[0] - asked, int64_t(I2C_Serial_READ_TIMEOUT_MS));
  EXPECT_LE(readAt_[0] - asked, int64_t(I2C_Serial_READ_TIMEOUT_MS) + 20) << "failed on time, not at the keepalive";

  // A write, acknowledged 40 ms later: the keepalives follow a second after the write.
  written = int64_t(bridge_->keepaliveDeadline) + 10;
  s_request = [&] {
    const uint8_t data[] = {0x80, 0xE3};
    ASSERT_EQ(I2C_Serial_Write(bridge_, 0x78, data, 2), 0);
    arrivals_[written + 40] = {0x2F};
    writesAt_.clear();
  };
  StateMachineWorker_SuspendTask(client, uint64_t(written - worker.Now()));
  worker.RunUntil(written + 2100);
  EXPECT_EQ(acks_, (std::vector<Ack>{{0x78, 1}}));
  ASSERT_EQ(writesAt_.size(), 2u);
  for (int64_t k = 1; k <= 2; ++k) {
    EXPECT_GE(writesAt_[k - 1] - written, k * 1000);
    EXPECT_LE(writesAt_[k - 1] - written, k * 1000 + 20);
  }
  EXPECT_EQ(emptyReads_, 0);
}

}  // namespace
