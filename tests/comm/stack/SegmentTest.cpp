// Segment receiver and sender fed piece by piece: statuses, caps, out-of-range chunks,
// incomplete transfers, repeated confirms and what a delivered transfer keeps, pieces of no
// transfer held, and a sender that is told more bytes than it sent.
#include "LogCapture.h"
#include "StackFixture.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComSegmentReceiver.h"
#include "Libs/wCom/wComSegmentSender.h"

namespace {

using stack_test::Parse;

class SegmentTest : public ::testing::Test {
protected:
  vorn_test::ManualClock clock_{1767225600000, 1000000};
  wComTransport t_{};
  wComDevice* device_ = nullptr;
  std::array<uint8_t, ComMessage_MAX_SIZE> storage_{};
  ComMessage out_{};
  std::vector<std::vector<uint8_t>> delivered_;

  static int Take(void* user, ComMessage* m, uint64_t)
  {
    const uint8_t* p = Buffer_GetReadPtr(&m->body);
    static_cast<SegmentTest*>(user)->delivered_.emplace_back(p, p + m->body.unread);
    return 1;
  }

  void SetUp() override
  {
    wComTransport_Initialize(&t_);
    ComValue own = Parse("UI8(1)");
    ASSERT_EQ(wComTransport_CreateDevice(&t_, &own, nullptr, &device_), 0);
    device_->upper.user = this;
    device_->upper.message_received = Take;
  }
  void TearDown() override { wComTransport_Dispose(&t_); }
  uint64_t Now() { return SystemMonotonicMS(nullptr); }

  // A piece from node 2, transfer id `id`.
  int Piece(int id, uint32_t address, uint32_t size, std::vector<uint8_t> body,
            uint32_t type = ComMessage_Type_SegmentRequest, bool aes = false)
  {
    ComMessage m;
    ComMessage_Clear(&m);
    std::vector<uint8_t> bytes = body;
    bytes.push_back(0);
    Buffer_Set(&m.body, bytes.data(), static_cast<uint32_t>(bytes.size()));
    Buffer_ForwardWrite(&m.body, static_cast<uint32_t>(body.size()));
    m.type = type;
    m.src = Parse("UI8(2)");
    m.dst = Parse("UI8(1)");
    m.id = Parse("UI16(40)");
    m.segment.id = Parse(("UI16(" + std::to_string(id) + ")").c_str());
    m.segment.address = address;
    m.segment.size = size;
    m.cryptography.AES_Encrypted = aes ? 1 : 0;
    return wComDevice_MessageReceived(device_, &m, Now());
  }
  // Request body: version, whole type, id, wait time.
  static std::vector<uint8_t> RequestBody(uint8_t type = ComMessage_Type_UnAck)
  {
    return {1, type, ComValue_Type_UI16, 0, 7, 0, 0, 0x13, 0x88};
  }
  // A whole transfer under id `id`: request, one chunk, confirm, each answered with 0.
  void Deliver(int id, const std::vector<uint8_t>& body)
  {
    const size_t before = delivered_.size();
    const auto size = static_cast<uint32_t>(body.size());
    ASSERT_EQ(Piece(id, 0, size, RequestBody()), 1);
    ASSERT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0}));
    std::vector<uint8_t> chunk{1};
    chunk.insert(chunk.end(), body.begin(), body.end());
    ASSERT_EQ(Piece(id, 1, 0, chunk), 1);
    ASSERT_EQ(NextAnswer(), (std::vector<uint8_t>{0, static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                                  static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)}));
    ASSERT_EQ(Piece(id, 1, size, {1}), 1);
    ASSERT_EQ(NextAnswer(), (std::vector<uint8_t>{0}));
    ASSERT_EQ(delivered_.size(), before + 1);
    ASSERT_EQ(delivered_.back(), body);
  }
  // The next answer's body, or nothing.
  std::vector<uint8_t> NextAnswer()
  {
    ComMessage_Clear(&out_);
    Buffer_Set(&out_.body, storage_.data(), storage_.size());
    while (wComTransport_NextMessage(&t_, &out_, Now()) == 1) {
      if (out_.type == ComMessage_Type_SegmentResponse) return {out_.body.start, out_.body.start + out_.body.written};
      ComMessage_Clear(&out_);
      Buffer_Set(&out_.body, storage_.data(), storage_.size());
    }
    return {0xEE};
  }
};

TEST_F(SegmentTest, WholeTransferIsDeliveredOnlyWhenComplete)
{
  ASSERT_EQ(Piece(1, 0, 6, RequestBody()), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0}));
  ASSERT_EQ(Piece(1, 1, 0, {1, 'a', 'b', 'c'}), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0, 0, 0, 3}));
  // Confirm before the last chunk: status 3, nothing delivered.
  ASSERT_EQ(Piece(1, 1, 6, {1}), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{3}));
  EXPECT_TRUE(delivered_.empty());
  ASSERT_EQ(Piece(1, 4, 0, {1, 'd', 'e', 'f'}), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0, 0, 0, 3}));
  ASSERT_EQ(Piece(1, 1, 6, {1}), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0}));
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0], (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}));
}

TEST_F(SegmentTest, ChunkOutsideTheAnnouncedTotalIsRefused)
{
  ASSERT_EQ(Piece(1, 0, 4, RequestBody()), 1);
  NextAnswer();
  ASSERT_EQ(Piece(1, 3, 0, {1, 'x', 'y', 'z'}), 1);  // bytes 2..4 of a 4-byte body
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{3}));
  ASSERT_EQ(Piece(1, 1, 0, {1, 'a', 'b', 'c', 'd'}), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0, 0, 0, 4}));
}

struct RequestCase {
  std::vector<uint8_t> body;
  uint32_t size;
  std::vector<uint8_t> answer;
};

class SegmentRequests : public SegmentTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(SegmentRequests, RequestAnswers)
{
  ASSERT_EQ(Piece(1, 0, GetParam().size, GetParam().body), 1);
  EXPECT_EQ(NextAnswer(), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentRequests,
    ::testing::Values(RequestCase{{}, 10, {2}}, RequestCase{{2, 5}, 10, {3}}, RequestCase{{1, 14}, 10, {4}},
                      RequestCase{{1, ComMessage_Type_UnAck},
                                  wComSegmentReceiver_MAX_TOTAL + 1,
                                  {0, 1, wComSegmentSender_DeniedReason_TooLarge}},
                      RequestCase{{1, ComMessage_Type_Response, ComValue_Type_UI16, 0, 7}, 10, {6}}));

TEST_F(SegmentTest, ConcurrentReceiversAreCapped)
{
  for (int i = 0; i < wComDevice_MAX_RECEIVERS; ++i) {
    ASSERT_EQ(Piece(100 + i, 0, 10, RequestBody()), 1);
    EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0}));
  }
  ASSERT_EQ(Piece(999, 0, 10, RequestBody()), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{wComSegmentReceiver_Status_NO_MEMORY}));
  EXPECT_EQ(device_->receivers.count, wComDevice_MAX_RECEIVERS);
}

// A request for which no receiver can be made is answered at once, so that its sender asks
// again after its pause instead of waiting out its time-out.
TEST_F(SegmentTest, RequestWithoutAReceiverIsAnsweredNoMemory)
{
  // Only the receiver's record fails, whatever else has its size on this target.
  static bool failed;
  failed = false;
  g_WAllocator_FailHook = [](size_t size) {
    if (failed || size != sizeof(wComSegmentReceiver)) return false;
    failed = true;
    return true;
  };
  const int taken = Piece(1, 0, 10, RequestBody());
  g_WAllocator_FailHook = nullptr;
  EXPECT_TRUE(failed);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{wComSegmentReceiver_Status_NO_MEMORY}));
  EXPECT_EQ(device_->receivers.count, 0);
  ASSERT_EQ(Piece(1, 0, 10, RequestBody()), 1);  // asked again, it is accepted
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0}));
}

// Senders that only renew their requests (wait 0xFFFFFFFF) hold every slot: after 2000 ms
// without a chunk the oldest gives way to a new request, whose transfer goes through.
TEST_F(SegmentTest, RequestsWithoutChunksDoNotHoldTheSlots)
{
  const std::vector<uint8_t> holding = {1, ComMessage_Type_UnAck, ComValue_Type_UI16, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF};
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < wComDevice_MAX_RECEIVERS; ++i) {
      ASSERT_EQ(Piece(100 + i, 0, 10, holding), 1);
      EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0}));
    }
    wComTransport_Work(&t_, Now());
    clock_.advance(500);
  }
  ASSERT_EQ(device_->receivers.count, wComDevice_MAX_RECEIVERS);
  // A new request while one of them still receives: that one keeps its slot.
  ASSERT_EQ(Piece(100, 1, 0, {1, 'x'}), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0, 0, 0, 1}));
  ASSERT_EQ(Piece(1, 0, 6, RequestBody()), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(device_->receivers.count, wComDevice_MAX_RECEIVERS);
  ASSERT_EQ(Piece(1, 1, 0, {1, 'a', 'b', 'c', 'd', 'e', 'f'}), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0, 0, 0, 6}));
  ASSERT_EQ(Piece(1, 1, 6, {1}), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0}));
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0], (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}));
  ASSERT_EQ(Piece(100, 2, 0, {1, 'y'}), 1);  // the receiving one was not dropped
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0, 0, 0, 1}));
  // The delivered transfer's record gives its slot to a new request; with every slot
  // receiving, a further request is refused.
  for (int i = 1; i < wComDevice_MAX_RECEIVERS; ++i) {
    ASSERT_EQ(Piece(100 + i, 1, 0, {1, 'z'}), 1);
    NextAnswer();
  }
  ASSERT_EQ(Piece(2, 0, 10, RequestBody()), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0}));
  ASSERT_EQ(Piece(2, 1, 0, {1, 'w'}), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0, 0, 0, 1}));
  ASSERT_EQ(Piece(3, 0, 10, RequestBody()), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{wComSegmentReceiver_Status_NO_MEMORY}));
}

// The wait a request asks for is clamped; the body holds what arrived, not what was
// announced; a chunk may not leave a gap behind the bytes held.
TEST_F(SegmentTest, WaitIsClampedAndTheBodyGrowsWithTheBytes)
{
  const std::vector<uint8_t> forever = {1, ComMessage_Type_UnAck, ComValue_Type_UI16, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(Piece(1, 0, wComSegmentReceiver_MAX_TOTAL, forever), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0}));
  auto* r = static_cast<wComSegmentReceiver*>(device_->receivers.first->item);
  EXPECT_EQ(r->waitTime, wComSegmentReceiver_MAX_WAIT);
  EXPECT_LT(r->message->body.capacity, 1024u);

  std::vector<uint8_t> chunk(1, 1);
  chunk.resize(481, 0x5A);
  uint32_t held = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Piece(1, held + 1, 0, chunk), 1);
    EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0, 0, 0x01, 0xE0}));
    held += 480;
    EXPECT_GE(r->message->body.capacity, held);
    EXPECT_LE(r->message->body.capacity, 2 * held);
  }
  ASSERT_EQ(Piece(1, held + 2, 0, chunk), 1);  // one byte beyond what is held
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{3}));
  ASSERT_EQ(Piece(1, held - 479, 0, chunk), 1);  // a repeated chunk is written again
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0, 0, 0x01, 0xE0}));

  // Renewed by its request only, it times out after the clamped wait.
  for (uint64_t waited = 0; waited < wComSegmentReceiver_MAX_WAIT - 1000; waited += 1000) {
    clock_.advance(1000);
    ASSERT_EQ(Piece(1, 0, wComSegmentReceiver_MAX_TOTAL, forever), 1);
    wComTransport_Work(&t_, Now());
  }
  EXPECT_EQ(device_->receivers.count, 1);
  clock_.advance(wComSegmentReceiver_MAX_WAIT);
  for (int i = 0; i < 3; ++i)
    wComTransport_Work(&t_, Now());
  EXPECT_EQ(device_->receivers.count, 0);
}

TEST_F(SegmentTest, TransferWithoutRequestFindsNoReceiver)
{
  EXPECT_EQ(Piece(5, 1, 0, {1, 'a'}), 1);  // no receiver: the piece is dropped
  EXPECT_EQ(device_->receivers.count, 0);
}

// A delivered transfer leaves a record for the wait its confirm set (the announced 5000 ms):
// a confirm sent again is answered as complete, delivers nothing more and does not keep the
// record longer. An idle receiver times out after its wait.
TEST_F(SegmentTest, RepeatedConfirmIsAnsweredUntilTheWaitSetByTheConfirm)
{
  ASSERT_NO_FATAL_FAILURE(Deliver(1, {'a'}));
  for (uint64_t waited = 0; waited < 4900; waited += 700) {
    clock_.advance(700);
    wComTransport_Work(&t_, Now());
    ASSERT_EQ(Piece(1, 1, 1, {1}), 1);
    EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0}));
  }
  EXPECT_EQ(delivered_, (std::vector<std::vector<uint8_t>>{{'a'}}));
  clock_.advance(100);
  for (int i = 0; i < 3; ++i)
    wComTransport_Work(&t_, Now());
  EXPECT_EQ(device_->receivers.count, 0);

  ASSERT_EQ(Piece(2, 0, 10, RequestBody()), 1);  // waits 5000 ms (the announced wait time)
  wComTransport_Work(&t_, Now());
  clock_.advance(4900);
  wComTransport_Work(&t_, Now());
  EXPECT_EQ(device_->receivers.count, 1);
  clock_.advance(200);
  for (int i = 0; i < 3; ++i)
    wComTransport_Work(&t_, Now());
  EXPECT_EQ(device_->receivers.count, 0);
}

// What a delivered transfer keeps: no message, and no pass asked for before its deadline, so
// that the worker sleeps through the wait.
TEST_F(SegmentTest, DeliveredTransferHoldsNoMessageAndAsksForNoPassBeforeItsDeadline)
{
  ASSERT_NO_FATAL_FAILURE(Deliver(1, std::vector<uint8_t>(4000, 'm')));
  const uint64_t deadline = Now() + 5000;
  ASSERT_EQ(device_->receivers.count, 1);
  const auto* r = static_cast<const wComSegmentReceiver*>(device_->receivers.first->item);
  EXPECT_EQ(r->message, nullptr);
  for (uint64_t waited = 0; waited < 5000; waited += 250) {
    wComTransport_Work(&t_, Now());
    EXPECT_EQ(wComDevice_NextDue(device_, Now()), deadline) << "after " << waited << " ms";
    clock_.advance(250);
  }
  wComTransport_Work(&t_, Now());  // at the deadline the record goes, a pass a step
  EXPECT_EQ(wComDevice_NextDue(device_, Now()), Now());
  wComTransport_Work(&t_, Now());
  EXPECT_EQ(device_->receivers.count, 0);
  EXPECT_EQ(wComDevice_NextDue(device_, Now()), UINT64_MAX);
}

// A delivered message goes up once, whatever comes after it under its id: a confirm in the
// pass in which the record starts to leave, a late copy of the first request followed by the
// confirm sent again. The copy starts a new transfer (it cannot be told from a restarted
// sender's first request), but a confirm before that transfer's first chunk is the delivered
// one's, and its record is back with the deadline its confirm set.
TEST_F(SegmentTest, DeliveredTransferIsNeverDeliveredAgain)
{
  ASSERT_NO_FATAL_FAILURE(Deliver(1, {'a'}));
  const uint64_t deadline = Now() + 5000;
  clock_.advance(1000);
  ASSERT_EQ(Piece(1, 0, 1, RequestBody()), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0, 0}));
  ASSERT_EQ(Piece(1, 1, 1, {1}), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0}));
  ASSERT_EQ(device_->receivers.count, 1);
  const auto* r = static_cast<const wComSegmentReceiver*>(device_->receivers.first->item);
  EXPECT_EQ(r->message, nullptr);
  EXPECT_EQ(wComDevice_NextDue(device_, Now()), deadline);

  clock_.advance(4000);
  wComTransport_Work(&t_, Now());  // the record's last pass as Done
  EXPECT_EQ(r->state, wComSegmentReceiver_State_Remove);
  ASSERT_EQ(Piece(1, 1, 1, {1}), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0}));
  EXPECT_EQ(r->state, wComSegmentReceiver_State_Remove);
  wComTransport_Work(&t_, Now());
  EXPECT_EQ(device_->receivers.count, 0);
  EXPECT_EQ(delivered_, (std::vector<std::vector<uint8_t>>{{'a'}}));
}

// A sender that started afresh (a restarted node counts its segment ids from 1 again) sends a
// new transfer under the id of one delivered a moment ago: it goes through and is delivered.
TEST_F(SegmentTest, NewTransferUnderTheIdOfADeliveredOneIsDelivered)
{
  ASSERT_NO_FATAL_FAILURE(Deliver(1, {'a'}));
  ASSERT_NO_FATAL_FAILURE(Deliver(1, {'b', 'c'}));
  ASSERT_NO_FATAL_FAILURE(Deliver(1, {'b', 'c'}));  // the same bytes again are a new message too
  EXPECT_EQ(delivered_, (std::vector<std::vector<uint8_t>>{{'a'}, {'b', 'c'}, {'b', 'c'}}));
  ASSERT_EQ(Piece(1, 1, 2, {1}), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0}));
  EXPECT_EQ(delivered_.size(), 3u);
}

// A receiver between pieces has nothing to do before its deadline either: only a piece, whose
// arrival wakes the worker, moves it on.
TEST_F(SegmentTest, ReceiverWaitingForAPieceAsksForNoPassBeforeItsDeadline)
{
  ASSERT_EQ(Piece(1, 0, 4, RequestBody()), 1);
  NextAnswer();
  wComTransport_Work(&t_, Now());
  EXPECT_EQ(wComDevice_NextDue(device_, Now()), Now() + 5000);
  clock_.advance(1000);
  ASSERT_EQ(Piece(1, 1, 0, {1, 'a', 'b'}), 1);
  NextAnswer();
  wComTransport_Work(&t_, Now());
  EXPECT_EQ(wComDevice_NextDue(device_, Now()), Now() + 5000);
  clock_.advance(5000);
  EXPECT_EQ(wComDevice_NextDue(device_, Now()), Now());
  for (int i = 0; i < 3; ++i)
    wComTransport_Work(&t_, Now());
  EXPECT_EQ(device_->receivers.count, 0);
  EXPECT_TRUE(delivered_.empty());
}

// Records kept only for confirms sent again give their slots to new requests: with every slot
// taken by delivered transfers, a new transfer still goes through.
TEST_F(SegmentTest, DeliveredTransfersGiveTheirSlotsToNewRequests)
{
  for (int i = 0; i < wComDevice_MAX_RECEIVERS; ++i)
    ASSERT_NO_FATAL_FAILURE(Deliver(100 + i, {static_cast<uint8_t>(i)}));
  ASSERT_EQ(device_->receivers.count, wComDevice_MAX_RECEIVERS);
  ASSERT_NO_FATAL_FAILURE(Deliver(999, {'z'}));
  EXPECT_EQ(delivered_.size(), static_cast<size_t>(wComDevice_MAX_RECEIVERS + 1));
  EXPECT_EQ(device_->receivers.count, wComDevice_MAX_RECEIVERS);
  // The oldest record gave way: its confirm sent again finds no transfer and gets no answer;
  // the others are answered.
  ASSERT_EQ(Piece(100, 1, 1, {1}), 1);
  EXPECT_EQ(NextAnswer(), std::vector<uint8_t>{0xEE});
  ASSERT_EQ(Piece(101, 1, 1, {1}), 1);
  EXPECT_EQ(NextAnswer(), (std::vector<uint8_t>{0}));
  EXPECT_EQ(delivered_.size(), static_cast<size_t>(wComDevice_MAX_RECEIVERS + 1));
}

// Pieces of no transfer this device holds, plain or under the AES flag of an encrypted whole
// message: a chunk without a request, a confirm of an unknown transfer, a confirm sent again
// after the delivered transfer left. They are dropped: no answer, and neither a session nor
// the device's own taker gets one for a message.
struct StrayCase {
  uint32_t address;
  uint32_t size;
  bool aes;
  bool afterDelivery;
};

void PrintTo(const StrayCase& c, std::ostream* os)
{
  *os << "address " << c.address << ", size " << c.size << (c.aes ? ", AES" : ", plain")
      << (c.afterDelivery ? ", after a delivery" : "");
}

class StrayPieces : public SegmentTest, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(StrayPieces, AreTakenByNoSession)
{
  const StrayCase& c = GetParam();
  if (c.afterDelivery) {
    ASSERT_EQ(Piece(1, 0, 1, RequestBody()), 1);
    ASSERT_EQ(Piece(1, 1, 0, {1, 'a'}), 1);
    ASSERT_EQ(Piece(1, 1, 1, {1}), 1);
    clock_.advance(5000);
    for (int i = 0; i < 3; ++i)
      wComTransport_Work(&t_, Now());
    ASSERT_EQ(device_->receivers.count, 0);
    while (NextAnswer() != std::vector<uint8_t>{0xEE}) {}
    delivered_.clear();
  }
  struct Handled {
    int count = 0;
    static int Take(void* user, ComMessage*, uint64_t)
    {
      ++static_cast<Handled*>(user)->count;
      return 1;
    }
  } handled;
  wComSession* session = nullptr;
  ASSERT_EQ(wComDevice_CreateSession(device_, nullptr, nullptr, nullptr, nullptr, &session), 0);
  session->binaryHandler = Handled::Take;
  session->user = &handled;
  const uint8_t key[wComSession_KEY_LENGTH] = {7};
  ASSERT_EQ(wComSession_SetEncryptionKey(session, key), 0);
  vorn_test::LogCapture log;

  EXPECT_EQ(Piece(1, c.address, c.size, {1}, ComMessage_Type_SegmentRequest, c.aes), 1);
  EXPECT_EQ(handled.count, 0);
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(log.count("wComSession_DecryptMessage"), 0);
  EXPECT_EQ(NextAnswer(), std::vector<uint8_t>{0xEE});
  EXPECT_EQ(device_->receivers.count, 0);
  wComDevice_DestroySession(device_, session);
}

INSTANTIATE_TEST_SUITE_P(Cases, StrayPieces,
                         ::testing::Values(StrayCase{2, 0, false, false}, StrayCase{2, 0, true, false},
                                           StrayCase{1, 6, false, false}, StrayCase{1, 6, true, false},
                                           StrayCase{1, 1, true, true}));

// The sender side: answers are fed through the transport as the remote would send them.
class SenderTest : public SegmentTest {
protected:
  ComMessage* message_ = nullptr;
  stack_test::Recorder recorder_;

  void Start(size_t length, uint32_t type = ComMessage_Type_Ack)
  {
    ASSERT_EQ(wComDevice_CreateMessage(device_, type, -1, &message_), 0);
    message_->dst = Parse("UI8(2)");
    std::vector<uint8_t> body(length, 0x42);
    Buffer_AddBuffer(&message_->body, body.data(), static_cast<uint32_t>(length));
    ComMessage_SetCallback(message_, stack_test::Recorder::Callback, &recorder_);
    ASSERT_EQ(wComDevice_SendMessage(device_, message_, 2000, 0), 0);
    ASSERT_EQ(device_->senders.count, 1);
  }
  // Runs the transport (at most `works` times, 10 ms apart) and takes the next piece sent.
  bool NextPiece(ComMessage* piece, std::array<uint8_t, ComMessage_MAX_SIZE>& store, int works = 20)
  {
    for (int i = 0; i < works; ++i) {
      wComTransport_Work(&t_, Now());
      ComMessage_Clear(piece);
      Buffer_Set(&piece->body, store.data(), store.size());
      if (wComTransport_NextMessage(&t_, piece, Now()) == 1 && piece->type == ComMessage_Type_SegmentRequest)
        return true;
      clock_.advance(10);
    }
    return false;
  }
  // Answers the request piece and every chunk; `piece` ends as the confirm piece.
  void AnswerUpToConfirm(ComMessage* piece, std::array<uint8_t, ComMessage_MAX_SIZE>& store)
  {
    ASSERT_TRUE(NextPiece(piece, store, 1)) << "the request";
    Answer(*piece, {0, 0});
    for (uint32_t sent = 0; sent < message_->body.written;) {
      ASSERT_TRUE(NextPiece(piece, store, 1)) << "the chunk after " << sent << " bytes";
      const uint32_t chunk = piece->body.written - 1;
      sent += chunk;
      Answer(*piece, {0, 0, 0, static_cast<uint8_t>(chunk >> 8), static_cast<uint8_t>(chunk)});
    }
    ASSERT_TRUE(NextPiece(piece, store, 1)) << "the confirm";
  }
  void Answer(const ComMessage& piece, std::vector<uint8_t> body)
  {
    ComMessage a;
    ComMessage_Clear(&a);
    body.push_back(0);
    Buffer_Set(&a.body, body.data(), static_cast<uint32_t>(body.size()));
    Buffer_ForwardWrite(&a.body, static_cast<uint32_t>(body.size() - 1));
    a.type = ComMessage_Type_SegmentResponse;
    a.id = piece.id;
    a.src = piece.dst;
    a.dst = piece.src;
    a.segment = piece.segment;
    EXPECT_EQ(wComTransport_MessageReceived(&t_, &a, Now()), 1);
  }
};

// Each piece goes in the first work after what it follows (the message, or the answer to the
// piece before it), and the last answer ends the transfer in the work after it.
TEST_F(SenderTest, EachPieceGoesInTheFirstWorkAfterTheAnswerBeforeIt)
{
  Start(600);
  std::array<uint8_t, ComMessage_MAX_SIZE> store{};
  ComMessage piece;
  ASSERT_TRUE(NextPiece(&piece, store, 1)) << "the request";
  EXPECT_EQ(piece.segment.address, 0u);
  Answer(piece, {0, 0});
  for (uint32_t sent = 0; sent < 600;) {
    ASSERT_TRUE(NextPiece(&piece, store, 1)) << "the chunk after " << sent << " bytes";
    const uint32_t chunk = piece.body.written - 1;
    sent += chunk;
    Answer(piece, {0, 0, 0, static_cast<uint8_t>(chunk >> 8), static_cast<uint8_t>(chunk)});
  }
  ASSERT_TRUE(NextPiece(&piece, store, 1)) << "the confirm";
  EXPECT_EQ(piece.segment.size, 600u);
  Answer(piece, {0});
  wComTransport_Work(&t_, Now());
  EXPECT_EQ(recorder_.Count(ComMessage_Event_CONFIRMED), 1);
  EXPECT_EQ(recorder_.Count(ComMessage_Event_ERROR), 0);
}

// A message sent while the transfer before it ends (the answer to the last confirm piece and
// the next request arrive together, as on a busy link) sends its request piece in the same
// work that finishes the first transfer, not in a later one.
TEST_F(SenderTest, TransferBehindOneThatEndsStartsInTheSameWork)
{
  Start(600);
  std::array<uint8_t, ComMessage_MAX_SIZE> store{};
  ComMessage piece;
  ASSERT_NO_FATAL_FAILURE(AnswerUpToConfirm(&piece, store));
  Answer(piece, {0});
  ComMessage* next = nullptr;
  ASSERT_EQ(wComDevice_CreateMessage(device_, ComMessage_Type_Ack, -1, &next), 0);
  next->dst = Parse("UI8(2)");
  std::vector<uint8_t> body(600, 0x24);
  Buffer_AddBuffer(&next->body, body.data(), static_cast<uint32_t>(body.size()));
  ASSERT_EQ(wComDevice_SendMessage(device_, next, 2000, 0), 0);
  ASSERT_EQ(device_->senders.count, 2);

  ASSERT_TRUE(NextPiece(&piece, store, 1)) << "the next transfer's request";
  EXPECT_EQ(recorder_.Count(ComMessage_Event_CONFIRMED), 1);
  EXPECT_EQ(device_->senders.count, 1);
  EXPECT_EQ(piece.segment.address, 0u);
  EXPECT_EQ(piece.segment.size, 600u);
  const auto* second = static_cast<wComSegmentSender*>(device_->senders.first->item);
  EXPECT_EQ(ComValue_Compare(&piece.segment.id, &second->segmentId), 0);
}

// A message that goes segmented asks the worker for a pass at once, as any message sent does:
// sent from an ordinary task, its first piece would otherwise wait for the end of the cycle.
TEST_F(SenderTest, SegmentedMessageRunsThePriorityTasksBeforeTheWorkerSleeps)
{
  g_StateMachineWorker.wake_at = 0;
  clock_.advance(5);
  Start(600);
  EXPECT_EQ(g_StateMachineWorker.wake_at, Now());
  g_StateMachineWorker.wake_at = 0;
}

// The remote may answer the whole message before the answer to the confirm piece reaches the
// sender. Once the sender gives the message back it is finished, not left waiting for its
// time-out; without an answer it waits as before.
struct EarlyAnswerCase {
  const char* name;
  uint32_t type;
  uint32_t answer;  // NONE: nothing arrives
  bool finished;
};

class SenderEarlyAnswer : public SenderTest, public ::testing::WithParamInterface<EarlyAnswerCase> {};

TEST_P(SenderEarlyAnswer, MessageAnsweredDuringTheTransferIsFinishedWhenGivenBack)
{
  const EarlyAnswerCase& c = GetParam();
  Start(600, c.type);
  std::array<uint8_t, ComMessage_MAX_SIZE> store{};
  ComMessage piece;
  ASSERT_NO_FATAL_FAILURE(AnswerUpToConfirm(&piece, store));
  if (c.answer != ComMessage_Type_NONE) {
    ComMessage a;
    ComMessage_Clear(&a);
    a.type = c.answer;
    a.id = message_->id;
    a.src = message_->dst;
    a.dst = message_->src;
    ASSERT_EQ(wComTransport_MessageReceived(&t_, &a, Now()), 1);
  }
  Answer(piece, {0});
  for (int i = 0; i < 5; ++i) {
    wComTransport_Work(&t_, Now());
    clock_.advance(10);
  }
  EXPECT_EQ(recorder_.Count(ComMessage_Event_REMOVED), c.finished ? 1 : 0);
  EXPECT_EQ(recorder_.Count(ComMessage_Event_TIMEOUT), 0);
  if (!c.finished) {
    EXPECT_EQ(message_->state, ComMessage_State_WAITING);
    clock_.advance(2000);
    wComTransport_Work(&t_, Now());
    EXPECT_EQ(recorder_.Count(ComMessage_Event_TIMEOUT), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SenderEarlyAnswer,
    ::testing::Values(EarlyAnswerCase{"RequestAnswered", ComMessage_Type_Request, ComMessage_Type_Response, true},
                      EarlyAnswerCase{"AckConfirmed", ComMessage_Type_Ack, ComMessage_Type_ConfirmAck, true},
                      EarlyAnswerCase{"RequestUnanswered", ComMessage_Type_Request, ComMessage_Type_NONE, false}),
    [](const ::testing::TestParamInfo<EarlyAnswerCase>& i) { return std::string(i.param.name); });

TEST_F(SenderTest, AcknowledgedCountLargerThanTheChunkIsAnError)
{
  Start(800);
  std::array<uint8_t, ComMessage_MAX_SIZE> store{};
  ComMessage piece;
  ASSERT_TRUE(NextPiece(&piece, store));
  EXPECT_EQ(piece.segment.address, 0u);
  EXPECT_EQ(piece.segment.size, 800u);
  Answer(piece, {0, 0});
  ASSERT_TRUE(NextPiece(&piece, store));
  uint32_t chunk = piece.body.written - 1;
  EXPECT_EQ(piece.segment.address, 1u);
  Answer(piece, {0, 0, 0, static_cast<uint8_t>((chunk + 1) >> 8), static_cast<uint8_t>(chunk + 1)});
  for (int i = 0; i < 30; ++i) {
    wComTransport_Work(&t_, Now());
    clock_.advance(10);
  }
  EXPECT_EQ(recorder_.Count(ComMessage_Event_ERROR), 1);
  EXPECT_EQ(Buffer_GetReadAddress(&message_->body), 0u);  // nothing skipped
}

TEST_F(SenderTest, ZeroBytesWrittenEndsWithError)
{
  Start(800);
  std::array<uint8_t, ComMessage_MAX_SIZE> store{};
  ComMessage piece;
  ASSERT_TRUE(NextPiece(&piece, store));
  Answer(piece, {0, 0});
  ASSERT_TRUE(NextPiece(&piece, store));
  Answer(piece, {0, 0, 0, 0, 0});
  for (int i = 0; i < 30; ++i) {
    wComTransport_Work(&t_, Now());
    clock_.advance(10);
  }
  EXPECT_EQ(recorder_.Count(ComMessage_Event_ERROR), 1);
}

TEST_F(SenderTest, DenialRaisesErrorAndTheRequestIsRepeated)
{
  Start(800);
  std::array<uint8_t, ComMessage_MAX_SIZE> store{};
  ComMessage piece;
  ASSERT_TRUE(NextPiece(&piece, store));
  Answer(piece, {0, 1, wComSegmentSender_DeniedReason_TooLarge});
  EXPECT_EQ(recorder_.Count(ComMessage_Event_ERROR), 1);
  clock_.advance(1000);
  ASSERT_TRUE(NextPiece(&piece, store));
  EXPECT_EQ(piece.segment.address, 0u);  // a new request, same transfer
}

TEST_F(SenderTest, NonZeroConfirmStartsOverFromTheFirstByte)
{
  Start(600);
  std::array<uint8_t, ComMessage_MAX_SIZE> store{};
  ComMessage piece;
  ASSERT_TRUE(NextPiece(&piece, store));
  std::string segmentId = stack_test::Text(piece.segment.id);
  Answer(piece, {0, 0});
  uint32_t sent = 0;
  while (sent < 600) {
    ASSERT_TRUE(NextPiece(&piece, store));
    uint32_t chunk = piece.body.written - 1;
    sent += chunk;
    Answer(piece, {0, static_cast<uint8_t>(chunk >> 24), static_cast<uint8_t>(chunk >> 16),
                   static_cast<uint8_t>(chunk >> 8), static_cast<uint8_t>(chunk)});
  }
  ASSERT_TRUE(NextPiece(&piece, store));
  EXPECT_EQ(piece.segment.address, 1u);
  EXPECT_EQ(piece.segment.size, 600u);
  Answer(piece, {3});
  clock_.advance(100);
  ASSERT_TRUE(NextPiece(&piece, store));
  EXPECT_EQ(piece.segment.address, 0u);
  EXPECT_EQ(stack_test::Text(piece.segment.id), segmentId);
  EXPECT_EQ(Buffer_GetReadAddress(&message_->body), 0u);
}

}  // namespace
