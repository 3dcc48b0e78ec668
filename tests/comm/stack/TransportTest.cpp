// The transport on its own: queue limits, ids, repetitions, time-outs, answer matching and
// automatic confirmations, driven by hand on the manual clock.
#include <array>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "StackFixture.h"

namespace {

using stack_test::Parse;
using stack_test::Recorder;

// Public: the tables' set-ups reach into it.
class TransportTest : public ::testing::Test {
public:
  vorn_test::ManualClock clock_{1767225600000, 1000000};
  wComTransport t_{};
  std::array<uint8_t, ComMessage_MAX_SIZE> storage_{};
  ComMessage out_{};

  void SetUp() override { wComTransport_Initialize(&t_); }
  void TearDown() override { wComTransport_Dispose(&t_); }
  uint64_t Now() { return SystemMonotonicMS(nullptr); }

  // Pulls one message as the lower layer would; 1 when one came.
  int Pull()
  {
    ComMessage_Clear(&out_);
    Buffer_Set(&out_.body, storage_.data(), storage_.size());
    return wComTransport_NextMessage(&t_, &out_, Now());
  }
  ComMessage* Create(uint32_t type, const char* src, const char* dst)
  {
    ComMessage* m = nullptr;
    EXPECT_EQ(wComTransport_CreateMessage(&t_, type, -1, &m), 0);
    m->proto = ComMessage_ProtoType_WCOM;
    if (src != nullptr) m->src = Parse(src);
    if (dst != nullptr) m->dst = Parse(dst);
    return m;
  }
  void Advance(int64_t ms) { clock_.advance(ms); }
};

TEST_F(TransportTest, OrdinaryTypesLeaveThirtyTwoSlotsForServiceMessages)
{
  vorn_test::LogCapture log;
  ComMessage* m = nullptr;
  for (int i = 0; i < 224; ++i)
    ASSERT_EQ(wComTransport_CreateMessage(&t_, ComMessage_Type_Request, 0, &m), 0);
  EXPECT_EQ(wComTransport_CreateMessage(&t_, ComMessage_Type_Request, 0, &m), 1);
  EXPECT_EQ(wComTransport_CreateMessage(&t_, ComMessage_Type_Response, 0, &m), 1);
  for (int i = 224; i < 256; ++i)
    ASSERT_EQ(wComTransport_CreateMessage(&t_, ComMessage_Type_ServiceRequest, 0, &m), 0);
  EXPECT_EQ(wComTransport_CreateMessage(&t_, ComMessage_Type_ServiceRequest, 0, &m), 1);
  EXPECT_EQ(t_.queue.count, 256);
  // Every refusal is counted; the log gets one paced line, not one per refusal.
  EXPECT_EQ(t_.refused, 3u);
  EXPECT_EQ(log.count("Queue full (224 messages): type"), 1);
}

TEST_F(TransportTest, IdsCountUpAndWrap)
{
  ComMessage* m = nullptr;
  ASSERT_EQ(wComTransport_CreateMessage(&t_, ComMessage_Type_UnAck, 0, &m), 0);
  EXPECT_EQ(stack_test::Text(m->id), "UI16(0)");
  ASSERT_EQ(wComTransport_CreateMessage(&t_, ComMessage_Type_UnAck, 0, &m), 0);
  EXPECT_EQ(stack_test::Text(m->id), "UI16(1)");
  t_.messageId = 65535;
  ASSERT_EQ(wComTransport_CreateMessage(&t_, ComMessage_Type_UnAck, 0, &m), 0);
  EXPECT_EQ(stack_test::Text(m->id), "UI16(65535)");
  ASSERT_EQ(wComTransport_CreateMessage(&t_, ComMessage_Type_UnAck, 0, &m), 0);
  EXPECT_EQ(stack_test::Text(m->id), "UI16(0)");
  ComValue segment;
  wComTransport_GetNextSegmentID(&t_, &segment);
  EXPECT_EQ(stack_test::Text(segment), "UI16(1)");
  wComTransport_GetNextSegmentID(&t_, &segment);
  EXPECT_EQ(stack_test::Text(segment), "UI16(2)");
}

TEST_F(TransportTest, SendNormalisesTimeoutAndRetriesAndTakesOnlyNewMessages)
{
  ComMessage* m = Create(ComMessage_Type_UnAck, nullptr, nullptr);
  ASSERT_EQ(wComTransport_SendMessage(&t_, m, 50, 1), 0);
  EXPECT_EQ(m->timeout, 100u);
  EXPECT_EQ(m->retries, 0);
  EXPECT_EQ(m->resendAt, 0u);
  EXPECT_EQ(m->state, ComMessage_State_ENQUEUED);
  EXPECT_EQ(wComTransport_SendMessage(&t_, m, 1000, 0), 1);
}

struct RepeatCase {
  uint32_t type;
  uint64_t timeout;
  int retries;
  int sends;       // hand-overs in all
  int finalEvent;  // TIMEOUT or DONE
};

class TransportRepeat : public TransportTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(TransportRepeat, RepeatsEvenlyAndEndsAtTheTimeout)
{
  const RepeatCase& c = GetParam();
  Recorder r;
  ComMessage* m = Create(c.type, "UI8(1)", "UI8(2)");
  ComMessage_SetCallback(m, Recorder::Callback, &r);
  ASSERT_EQ(wComTransport_SendMessage(&t_, m, c.timeout, c.retries), 0);
  std::vector<uint64_t> sentAt;
  uint64_t start = Now();
  for (uint64_t t = 0; t <= c.timeout + 100; t += 10) {
    while (Pull() == 1)
      sentAt.push_back(Now() - start);
    wComTransport_Work(&t_, Now());
    Advance(10);
  }
  ASSERT_EQ(static_cast<int>(sentAt.size()), c.sends);
  for (int i = 0; i < c.sends; ++i)
    EXPECT_NEAR(static_cast<double>(sentAt[i]), i * double(c.timeout) / (c.retries ? c.retries : 1), 20.0);
  std::vector<int> expected{ComMessage_Event_SENT};
  for (int i = 1; i < c.sends; ++i)
    expected.push_back(ComMessage_Event_RESENT);
  expected.push_back(c.finalEvent);
  expected.push_back(ComMessage_Event_REMOVED);
  EXPECT_EQ(r.Events(), expected);
  EXPECT_EQ(t_.queue.count, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransportRepeat,
                         ::testing::Values(RepeatCase{ComMessage_Type_ServiceRequest, 8000, 4, 4,
                                                      ComMessage_Event_TIMEOUT},
                                           RepeatCase{ComMessage_Type_UnAck, 3000, 3, 3, ComMessage_Event_DONE},
                                           RepeatCase{ComMessage_Type_Request, 1000, 0, 1, ComMessage_Event_TIMEOUT}));

TEST_F(TransportTest, OneWayMessageWithoutRetriesIsSentAndRemoved)
{
  Recorder r;
  ComMessage* m = Create(ComMessage_Type_UnAck, "UI8(1)", nullptr);
  ComMessage_SetCallback(m, Recorder::Callback, &r);
  wComTransport_SendMessage(&t_, m, 1000, 0);
  EXPECT_EQ(Pull(), 1);
  wComTransport_Work(&t_, Now());
  EXPECT_EQ(r.Events(), (std::vector<int>{ComMessage_Event_SENT, ComMessage_Event_REMOVED}));
}

TEST_F(TransportTest, AnAnswerNothingConfirmsLeavesTheQueueOnceHandedDown)
{
  struct Case {
    uint32_t type;
    uint32_t proto;
    int retries;
    uint32_t stateAfter;
  };
  const Case cases[] = {
      {ComMessage_Type_Response, ComMessage_ProtoType_NONE, 0, ComMessage_State_REMOVE},
      {ComMessage_Type_ServiceResponse, ComMessage_ProtoType_NONE, 0, ComMessage_State_REMOVE},
      {ComMessage_Type_SegmentResponse, ComMessage_ProtoType_NONE, 0, ComMessage_State_REMOVE},
      // The mark asks the other side to confirm; repetitions need the message kept.
      {ComMessage_Type_Response, ComMessage_ProtoType_WCOM, 0, ComMessage_State_WAITING},
      {ComMessage_Type_Response, ComMessage_ProtoType_NONE, 3, ComMessage_State_WAITING},
      {ComMessage_Type_Request, ComMessage_ProtoType_NONE, 0, ComMessage_State_WAITING},
  };
  for (const Case& c : cases) {
    Recorder r;
    ComMessage* m = Create(c.type, "UI8(1)", "UI8(2)");
    m->proto = c.proto;
    ComMessage_SetCallback(m, Recorder::Callback, &r);
    wComTransport_SendMessage(&t_, m, 2000, c.retries);
    ASSERT_EQ(Pull(), 1);
    EXPECT_EQ(m->state, c.stateAfter) << ComMessage_Type_PRI[c.type] << " proto " << c.proto;
    const bool leaves = c.stateAfter == ComMessage_State_REMOVE;
    wComTransport_Work(&t_, Now());
    EXPECT_EQ(r.Events(), leaves ? (std::vector<int>{ComMessage_Event_SENT, ComMessage_Event_REMOVED})
                                 : std::vector<int>{ComMessage_Event_SENT})
        << ComMessage_Type_PRI[c.type];
    EXPECT_EQ(t_.queue.count, leaves ? 0 : 1);
    if (!leaves) {
      wComTransport_DestroyMessage(&t_, m);
      wComTransport_Work(&t_, Now());
    }
  }
}

TEST_F(TransportTest, WhatIsSentOrReceivedRunsThePriorityTasksBeforeTheWorkerSleeps)
{
  g_StateMachineWorker.wake_at = 0;
  ComMessage* m = Create(ComMessage_Type_UnAck, "UI8(1)", nullptr);
  Advance(5);
  wComTransport_SendMessage(&t_, m, 1000, 0);
  EXPECT_EQ(g_StateMachineWorker.wake_at, Now()) << "sent";
  g_StateMachineWorker.wake_at = 0;
  ComMessage received;
  ComMessage_Clear(&received);
  received.type = ComMessage_Type_UnAck;
  Advance(5);
  wComTransport_MessageReceived(&t_, &received, Now());
  EXPECT_EQ(g_StateMachineWorker.wake_at, Now()) << "received";
  g_StateMachineWorker.wake_at = 0;
}

// A response for the request: ids equal, addresses swapped.
ComMessage Answer(uint32_t type, const ComMessage* request, uint32_t proto)
{
  ComMessage a;
  ComMessage_Clear(&a);
  a.type = type;
  a.proto = proto;
  a.id = request->id;
  a.src = request->dst;
  a.dst = request->src;
  return a;
}

// The queue's due time comes from the work pass's walk; every change after the walk (a send, a
// hand-down, a destroy, an answer, the segment layer's give-back) is in the next due at once.
TEST_F(TransportTest, EveryChangeAfterTheWorkPassIsInItsNextDue)
{
  struct Case {
    const char* what;
    void (*change)(TransportTest* f, ComMessage* ack, ComMessage* request);
    int64_t due;  // ms after now
  };
  const Case cases[] = {
      {"nothing changed: the ack's first resend", [](TransportTest*, ComMessage*, ComMessage*) {}, 250},
      {"a message sent: at once, to be handed down",
       [](TransportTest* f, ComMessage*, ComMessage*) {
         wComTransport_SendMessage(&f->t_, f->Create(ComMessage_Type_Request, "UI8(1)", "UI8(9)"), 600, 3);
       },
       0},
      {"a repeated message sent and handed down: its first resend",
       [](TransportTest* f, ComMessage*, ComMessage*) {
         wComTransport_SendMessage(&f->t_, f->Create(ComMessage_Type_Request, "UI8(1)", "UI8(9)"), 600, 3);
         while (f->Pull() == 1) {}
       },
       200},
      {"a one-way message handed down: its removal at once",
       [](TransportTest* f, ComMessage*, ComMessage*) {
         wComTransport_SendMessage(&f->t_, f->Create(ComMessage_Type_UnAck, "UI8(1)", "UI8(9)"), 600, 0);
         while (f->Pull() == 1) {}
       },
       0},
      {"destroyed: its removal at once",
       [](TransportTest* f, ComMessage* ack, ComMessage*) { wComTransport_DestroyMessage(&f->t_, ack); }, 0},
      {"confirmed: its removal at once",
       [](TransportTest* f, ComMessage* ack, ComMessage*) {
         ComMessage confirm = Answer(ComMessage_Type_ConfirmAck, ack, ComMessage_ProtoType_NONE);
         ASSERT_EQ(wComTransport_MessageReceived(&f->t_, &confirm, f->Now()), 1);
       },
       0},
      {"answered: its removal at once",
       [](TransportTest* f, ComMessage*, ComMessage* request) {
         ComMessage response = Answer(ComMessage_Type_Response, request, ComMessage_ProtoType_NONE);
         ASSERT_EQ(wComTransport_MessageReceived(&f->t_, &response, f->Now()), 1);
       },
       0},
      {"given back by the segment layer: looked at at once",
       [](TransportTest* f, ComMessage*, ComMessage* request) { wComTransport_GiveBack(&f->t_, request, true); }, 0},
      {"dropped by the segment layer: its removal at once",
       [](TransportTest* f, ComMessage*, ComMessage* request) { wComTransport_Drop(&f->t_, request); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ComMessage* ack = Create(ComMessage_Type_Ack, "UI8(1)", "UI8(9)");
    ComMessage* request = Create(ComMessage_Type_Request, "UI8(1)", "UI8(9)");
    wComTransport_SendMessage(&t_, ack, 1000, 4);
    wComTransport_SendMessage(&t_, request, 2000, 4);
    while (Pull() == 1) {}
    if (std::string(c.what).find("segment") != std::string::npos) request->state = ComMessage_State_SEGMENTED;
    wComTransport_Work(&t_, Now());
    c.change(this, ack, request);
    EXPECT_EQ(wComTransport_NextDue(&t_, Now()), Now() + c.due);
  }
}

struct MatchCase {
  int callbackResult;
  bool withDst;
  uint32_t stateAfter;
};

class TransportMatch : public TransportTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(TransportMatch, CallbackResultDecidesTheRequestsFate)
{
  const MatchCase& c = GetParam();
  Recorder r;
  r.result = c.callbackResult;
  ComMessage* m = Create(ComMessage_Type_Request, "UI8(1)", c.withDst ? "UI8(2)" : nullptr);
  ComMessage_SetCallback(m, Recorder::Callback, &r);
  wComTransport_SendMessage(&t_, m, 5000, 4);
  ASSERT_EQ(Pull(), 1);
  ComMessage answer = Answer(ComMessage_Type_Response, m, ComMessage_ProtoType_NONE);
  answer.src = Parse("UI8(2)");
  EXPECT_EQ(wComTransport_MessageReceived(&t_, &answer, Now()), 1);
  EXPECT_EQ(m->state, c.stateAfter);
  if (c.callbackResult == ComMessage_EventResult_WAIT) {
    EXPECT_EQ(m->resendAt, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TransportMatch,
                         ::testing::Values(MatchCase{ComMessage_EventResult_PASS, true, ComMessage_State_REMOVE},
                                           MatchCase{ComMessage_EventResult_LEAVE, true, ComMessage_State_WAITING},
                                           MatchCase{ComMessage_EventResult_WAIT, true, ComMessage_State_WAITING},
                                           MatchCase{ComMessage_EventResult_PASS, false, ComMessage_State_WAITING},
                                           MatchCase{ComMessage_EventResult_FINISH, false, ComMessage_State_REMOVE}));

TEST_F(TransportTest, WcomResponseIsConfirmedWithSwappedAddressesOtherProtoIsNot)
{
  ComMessage* m = Create(ComMessage_Type_Request, "UI8(1)", "UI8(2)");
  wComTransport_SendMessage(&t_, m, 5000, 0);
  ASSERT_EQ(Pull(), 1);
  ComMessage answer = Answer(ComMessage_Type_Response, m, ComMessage_ProtoType_WCOM);
  std::string id = stack_test::Text(m->id);
  ASSERT_EQ(wComTransport_MessageReceived(&t_, &answer, Now()), 1);
  wComTransport_Work(&t_, Now());  // the answered request leaves
  ASSERT_EQ(Pull(), 1);
  EXPECT_EQ(out_.type, ComMessage_Type_ConfirmResponse);
  EXPECT_EQ(stack_test::Text(out_.id), id);
  EXPECT_EQ(stack_test::Text(out_.dst), "UI8(2)");
  EXPECT_EQ(stack_test::Text(out_.src), "UI8(1)");

  ComMessage* n = Create(ComMessage_Type_Request, "UI8(1)", "UI8(2)");
  wComTransport_SendMessage(&t_, n, 5000, 0);
  ASSERT_EQ(Pull(), 1);
  ComMessage plain = Answer(ComMessage_Type_Response, n, ComMessage_ProtoType_NONE);
  ASSERT_EQ(wComTransport_MessageReceived(&t_, &plain, Now()), 1);
  EXPECT_EQ(Pull(), 0);
}

// Every waiting type with its answer: a response created for it (or -2 when it has no
// response type), and a WCOM response confirmed with its segment block.
struct AnswerCase {
  uint32_t request;
  int createResult;
  uint32_t response;
  uint32_t confirmation;
};

class TransportAnswers : public TransportTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(TransportAnswers, ResponseTypeAndItsConfirmation)
{
  const AnswerCase& c = GetParam();
  ComMessage request;
  ComMessage_Clear(&request);
  request.type = c.request;
  request.id = Parse("UI16(7)");
  request.src = Parse("UI8(2)");
  request.dst = Parse("UI8(1)");
  request.segment.id = Parse("UI16(3)");
  request.segment.address = 5;
  ComMessage* response = nullptr;
  ASSERT_EQ(wComTransport_CreateReponseMessage(&t_, 0, &request, &response), c.createResult);
  if (c.createResult != 0) {
    EXPECT_EQ(t_.queue.count, 0);
    return;
  }
  EXPECT_EQ(response->type, c.response);
  EXPECT_EQ(stack_test::Text(response->id), "UI16(7)");
  EXPECT_EQ(stack_test::Text(response->dst), "UI8(2)");
  EXPECT_EQ(stack_test::Text(response->src), "UI8(1)");
  EXPECT_EQ(stack_test::Text(response->segment.id), "UI16(3)");
  EXPECT_EQ(response->segment.address, 5u);

  // The other side: its own request waits, our response arrives and is confirmed.
  ComMessage* waiting = Create(c.request, "UI8(2)", "UI8(1)");
  waiting->segment.id = Parse("UI16(3)");
  wComTransport_SendMessage(&t_, waiting, 5000, 0);
  ComMessage answer = Answer(c.response, waiting, ComMessage_ProtoType_WCOM);
  answer.segment = waiting->segment;
  wComTransport_DestroyMessage(&t_, response);
  wComTransport_Work(&t_, Now());
  ASSERT_EQ(Pull(), 1);  // the waiting request itself
  std::string id = stack_test::Text(waiting->id);
  ASSERT_EQ(wComTransport_MessageReceived(&t_, &answer, Now()), 1);
  wComTransport_Work(&t_, Now());  // the answered request leaves
  ASSERT_EQ(Pull(), 1);
  EXPECT_EQ(out_.type, c.confirmation);
  EXPECT_EQ(stack_test::Text(out_.id), id);
  EXPECT_EQ(stack_test::Text(out_.segment.id), "UI16(3)");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportAnswers,
    ::testing::Values(AnswerCase{ComMessage_Type_Request, 0, ComMessage_Type_Response, ComMessage_Type_ConfirmResponse},
                      AnswerCase{ComMessage_Type_ServiceRequest, 0, ComMessage_Type_ServiceResponse,
                                 ComMessage_Type_ConfirmServiceResponse},
                      AnswerCase{ComMessage_Type_SegmentRequest, 0, ComMessage_Type_SegmentResponse,
                                 ComMessage_Type_ConfirmSegmentResponse},
                      AnswerCase{ComMessage_Type_Ack, -2, 0, 0}, AnswerCase{ComMessage_Type_Response, -2, 0, 0},
                      AnswerCase{ComMessage_Type_ServiceResponse, -2, 0, 0},
                      AnswerCase{ComMessage_Type_UnAck, -2, 0, 0}));

TEST_F(TransportTest, AnswerForRemovedRequestIsDroppedWithoutEvent)
{
  Recorder r;
  ComMessage* m = Create(ComMessage_Type_ServiceRequest, "UI8(1)", "UI8(2)");
  ComMessage_SetCallback(m, Recorder::Callback, &r);
  wComTransport_SendMessage(&t_, m, 5000, 0);
  ASSERT_EQ(Pull(), 1);
  wComTransport_DestroyMessage(&t_, m);
  ComMessage answer = Answer(ComMessage_Type_ServiceResponse, m, ComMessage_ProtoType_WCOM);
  EXPECT_EQ(wComTransport_MessageReceived(&t_, &answer, Now()), 0);
  EXPECT_EQ(r.Count(ComMessage_Event_RESPONSE), 0);
  ComMessage stray = answer;
  stray.id = Parse("UI16(999)");
  EXPECT_EQ(wComTransport_MessageReceived(&t_, &stray, Now()), 0);
}

TEST_F(TransportTest, ConfirmationRemovesTheWaitingMessage)
{
  Recorder r;
  ComMessage* m = Create(ComMessage_Type_Ack, "UI8(1)", "UI8(2)");
  ComMessage_SetCallback(m, Recorder::Callback, &r);
  wComTransport_SendMessage(&t_, m, 5000, 0);
  ASSERT_EQ(Pull(), 1);
  EXPECT_EQ(m->state, ComMessage_State_WAITING);
  ComMessage confirm = Answer(ComMessage_Type_ConfirmAck, m, ComMessage_ProtoType_WCOM);
  EXPECT_EQ(wComTransport_MessageReceived(&t_, &confirm, Now()), 1);
  wComTransport_Work(&t_, Now());
  EXPECT_EQ(r.Events(),
            (std::vector<int>{ComMessage_Event_SENT, ComMessage_Event_CONFIRMED, ComMessage_Event_REMOVED}));
}

TEST_F(TransportTest, AckNobodyTakesGetsNoConfirmAndMinusThree)
{
  ComMessage ack;
  ComMessage_Clear(&ack);
  ack.type = ComMessage_Type_Ack;
  ack.src = Parse("UI8(9)");
  ack.id = Parse("UI16(4)");
  EXPECT_EQ(wComTransport_MessageReceived(&t_, &ack, Now()), -3);
  EXPECT_EQ(t_.queue.count, 0);
}

int TakeAll(void*, ComMessage*, uint64_t) { return 1; }

TEST_F(TransportTest, AckTakenByTheOwnerIsConfirmedExactlyOnce)
{
  t_.upper.message_received = TakeAll;
  ComMessage ack;
  ComMessage_Clear(&ack);
  ack.type = ComMessage_Type_Ack;
  ack.src = Parse("UI8(9)");
  ack.dst = Parse("UI8(1)");
  ack.id = Parse("UI16(4)");
  EXPECT_EQ(wComTransport_MessageReceived(&t_, &ack, Now()), 1);
  ASSERT_EQ(Pull(), 1);
  EXPECT_EQ(out_.type, ComMessage_Type_ConfirmAck);
  EXPECT_EQ(stack_test::Text(out_.dst), "UI8(9)");
  EXPECT_EQ(stack_test::Text(out_.src), "UI8(1)");
  EXPECT_EQ(Pull(), 0);
}

TEST_F(TransportTest, DeviceNeverReceivesWhatItSent)
{
  ComValue own = Parse("UI8(5)");
  wComDevice* device = nullptr;
  ASSERT_EQ(wComTransport_CreateDevice(&t_, &own, nullptr, &device), 0);
  int taken = 0;
  device->upper.user = &taken;
  device->upper.message_received = [](void* user, ComMessage*, uint64_t) {
    ++*static_cast<int*>(user);
    return 1;
  };
  ComMessage m;
  ComMessage_Clear(&m);
  m.type = ComMessage_Type_UnAck;
  m.src = own;
  EXPECT_EQ(wComTransport_MessageReceived(&t_, &m, Now()), -3);
  m.src = Parse("UI8(6)");
  EXPECT_EQ(wComTransport_MessageReceived(&t_, &m, Now()), 1);
  m.dst = Parse("UI8(7)");
  EXPECT_EQ(wComTransport_MessageReceived(&t_, &m, Now()), -3);
  EXPECT_EQ(taken, 1);
  wComTransport_RemoveDevice(&t_, &device);
  EXPECT_EQ(device, nullptr);
  wComTransport_Work(&t_, Now());
  EXPECT_EQ(t_.devices.count, 0);
}

// A device's pass works each of its sessions once: a session marked for disposal leaves the
// list in its turn, the others still get theirs (a few sessions, and more than the pass keeps
// on the stack).
TEST_F(TransportTest, DeviceWorksEverySessionOnceAndDropsThoseMarkedForDisposal)
{
  for (int count : {4, 40}) {
    SCOPED_TRACE(count);
    const std::string ownText = "UI8(" + std::to_string(count) + ")";
    ComValue own = Parse(ownText.c_str());
    wComDevice* device = nullptr;
    ASSERT_EQ(wComTransport_CreateDevice(&t_, &own, nullptr, &device), 0);
    ComValue function = stack_test::Str("Test");
    std::vector<wComSession*> kept;
    for (int i = 0; i < count; ++i) {
      ComValue channel = Parse(("UI8(" + std::to_string(i) + ")").c_str());
      wComSession* s = nullptr;
      ASSERT_EQ(wComDevice_CreateSession(device, nullptr, &function, &channel, nullptr, &s), 0);
      if (i % 3 == 1)
        s->disposePending = 1;
      else
        kept.push_back(s);
    }
    wComTransport_Work(&t_, Now());
    EXPECT_EQ(device->sessions.count, static_cast<int>(kept.size()));
    // Each one left sent its first keepalive: the next is due a second later.
    for (wComSession* s : kept)
      EXPECT_EQ(s->nextKeepalive, Now() + wComSession_KEEPALIVE_START);
    int keepalives = 0;
    for (LinkedListNode* n = t_.queue.first; n != nullptr; n = n->next) {
      const auto* m = static_cast<const ComMessage*>(n->item);
      keepalives += stack_test::Text(m->method) == "STRING(CF)" && stack_test::Text(m->src) == ownText;
    }
    EXPECT_EQ(keepalives, static_cast<int>(kept.size()));
    for (wComSession* s : kept)
      wComDevice_DestroySession(device, s);
    wComTransport_RemoveDevice(&t_, &device);
    wComTransport_Work(&t_, Now());
  }
}

}  // namespace
