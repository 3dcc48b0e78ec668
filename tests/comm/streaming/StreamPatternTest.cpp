// What the log and progress sessions share, run against both through two stacks: start and
// dispose, the request checks, "read"/"load", "stop", "status", the 30 s expiry and the
// shape of a push.
#include "StreamFixture.h"

#include "OwnerRecords.h"
#include "TestSupport.h"

#include <optional>

namespace {

using stack_test::Compact;
using stream_test::Request;

// One push session as these tests drive it.
struct Session {
  const char* name;
  const char* channel;  // the app side's channel
  const char* pushMethod;
  int (*start)();
  void (*dispose)();
  wComStream* stream;
  int (*handler)(void*, ComMessage*, json_t*, json_t**, uint64_t);
  void (*produce)();  // makes something new to push
};

void PrintTo(const Session& s, std::ostream* os) { *os << s.name; }

void NewLine() { VLOG(VLOG_LEVEL_ERR, "Test", "something happened"); }
void NewJob() { Progress_Begin("Metrics", "energy"); }

const Session kSessions[] = {
    {"VLog", "VLog", "line", VLog_Sink_WCom_Start, VLog_Sink_WCom_Dispose, &g_VLog_Sink_WCom_Stream.stream,
     VLog_Sink_WCom_JSONMessageReceived, NewLine},
    {"Progress", "Progress", "update", ProgressService_Start, ProgressService_Dispose, &g_ProgressService.stream,
     ProgressService_JSONMessageReceived, NewJob},
};

class StreamPattern : public stream_test::StreamStack, public testing::WithParamInterface<Session> {
protected:
  const Session& s_ = GetParam();
  std::vector<std::string> log_;

  void SetUp() override
  {
    StreamStack::SetUp();
    ASSERT_EQ(s_.start(), 0);
  }
  bool Streaming() const { return s_.stream->streaming != 0; }
  size_t Pushed() { return Pushes(s_.pushMethod).size(); }
  int Call(ComMessage m, json_t** reply)
  {
    json_t* body = json_object();
    *reply = nullptr;
    const int result = s_.handler(nullptr, &m, body, reply, Now());
    json_decref(body);
    return result;
  }
};

TEST_P(StreamPattern, StartSpawnsOneSessionAndTask)
{
  EXPECT_EQ(s_.start(), 1);
  EXPECT_EQ(core_->spawned.count, 1);
  ASSERT_NE(s_.stream->session.session, nullptr);
  EXPECT_EQ(stack_test::Text(s_.stream->session.session->channel), std::string("STRING(") + s_.channel + ")");
  EXPECT_NE(s_.stream->task, nullptr);
  s_.dispose();
  EXPECT_EQ(core_->spawned.count, 0);
  EXPECT_EQ(s_.stream->session.session, nullptr);
  EXPECT_EQ(s_.stream->task, nullptr);
}

TEST_P(StreamPattern, StartWithoutCoreSessionFailsAndLogs)
{
  s_.dispose();
  g_VornCore.coreSession = nullptr;
  const uint32_t before = VLog_Sink_WCom_Count();
  EXPECT_EQ(s_.start(), -1);
  EXPECT_EQ(s_.stream->session.session, nullptr);
  EXPECT_EQ(s_.stream->task, nullptr);
  EXPECT_EQ(VLog_Sink_WCom_Count(), before + 1);  // the spawn failure, at ERR
  g_VornCore.coreSession = &coreRecord_;
}

TEST_P(StreamPattern, RequestChecksInOrder)
{
  struct Case {
    const char* what;
    ComMessage message;
    bool owned;  // by somebody else: the gate refuses
    int result;
  };
  ComMessage noMethod = Request("read");
  ComValue_Clear(&noMethod.method);
  ComMessage rsa = Request("status", false);
  rsa.cryptography.RSA_Decrypted = 1;
  const Case cases[] = {
      {"plain", Request("read", false), false, -1},
      {"plain, refused too", Request("read", false), true, -1},
      {"not a request", Request("read", true, ComMessage_Type_UnAck), true, 0},
      {"method not a string", noMethod, true, -1},
      {"gate refuses", Request("read"), true, -403},
      {"RSA-decrypted is enough", rsa, false, 0},
  };
  for (const Case& c : cases) {
    std::optional<vorn_test::OwnershipRecord> record;
    if (c.owned) record.emplace().OwnedByAStranger();
    json_t* reply = nullptr;
    EXPECT_EQ(Call(c.message, &reply), c.result) << c.what;
    if (c.result != 0) {
      EXPECT_EQ(reply, nullptr) << c.what;
    }
    json_decref(reply);
    EXPECT_FALSE(Streaming()) << c.what;
  }
  json_t* reply = nullptr;
  EXPECT_EQ(Call(Request("nonsense"), &reply), -1);
  EXPECT_EQ(Compact(reply), R"("Unknown method")");
  json_decref(reply);
}

TEST_P(StreamPattern, PlainAndRefusedRequestsThroughTheStack)
{
  wComSession* plain = App(s_.channel, false);
  EXPECT_EQ(Ask(plain, "read"), R"({"code":-1})");
  wComSession* app = App(s_.channel);
  {
    vorn_test::OwnershipRecord record;
    record.OwnedByAStranger();
    EXPECT_EQ(Ask(app, "read"), R"({"code":-403})");
    EXPECT_FALSE(Streaming());
    s_.produce();
    Run(1000);
    EXPECT_EQ(Pushed(), 0u);
  }
  EXPECT_EQ(Ask(app, "bogus"), R"({"code":-1,"data":"Unknown method"})");
}

TEST_P(StreamPattern, ReadStreamsUntilStop)
{
  for (const char* start : {"read", "load"}) {
    received_.Clear();
    wComSession* app = App(s_.channel);
    s_.produce();
    const std::string reply = Ask(app, start);
    EXPECT_NE(reply.find(R"("code":0)"), std::string::npos) << reply;
    EXPECT_NE(reply.find(R"("streaming":true)"), std::string::npos) << reply;
    Run(300);
    ASSERT_GE(Pushed(), 1u) << start;
    for (const stream_test::Push* p : Pushes(s_.pushMethod))
      EXPECT_EQ(p->type, ComMessage_Type_UnAck);

    const std::string stopped = Ask(app, "stop");
    EXPECT_NE(stopped.find(R"("streaming":false)"), std::string::npos) << stopped;
    Run(200);  // anything already under way arrives
    const size_t pushed = Pushed();
    s_.produce();
    Run(6000, 50);
    EXPECT_EQ(Pushed(), pushed) << start;
  }
}

TEST_P(StreamPattern, StatusReportsAndKeepsTheStreamAlive)
{
  wComSession* app = App(s_.channel);
  const std::string off = Ask(app, "status");
  EXPECT_NE(off.find(R"("code":0)"), std::string::npos) << off;
  EXPECT_NE(off.find(R"("streaming":false)"), std::string::npos) << off;
  EXPECT_FALSE(Streaming());
  Ask(app, "read");
  // "status" every 10 s holds the stream open well past 30 s.
  for (int i = 0; i < 5; ++i) {
    Run(10000, 100);
    const std::string on = Ask(app, "status");
    EXPECT_NE(on.find(R"("streaming":true)"), std::string::npos) << i << on;
  }
  received_.Clear();
  s_.produce();
  Run(1000, 50);
  EXPECT_GE(Pushed(), 1u);
}

TEST_P(StreamPattern, ThirtySecondsWithoutRequestEndTheStream)
{
  wComSession* app = App(s_.channel);
  Ask(app, "read");
  const uint64_t heard = s_.stream->lastHeard;
  // A refused request does not count as contact.
  Run(20000, 100);
  {
    vorn_test::OwnershipRecord record;
    record.OwnedByAStranger();
    EXPECT_EQ(Ask(app, "status"), R"({"code":-403})");
    EXPECT_EQ(s_.stream->lastHeard, heard);
  }
  // The stream runs until 30 s after the last accepted request, then stops by itself.
  while (Now() <= heard + wComStream_IDLE_MS - 200)
    Run(100, 100);
  EXPECT_TRUE(Streaming());
  Run(500, 100);
  EXPECT_FALSE(Streaming());
  received_.Clear();
  s_.produce();
  Run(6000, 100);
  EXPECT_EQ(Pushed(), 0u);
  // A new "read" starts it again.
  Ask(app, "read");
  Run(500);
  EXPECT_GE(Pushed(), 1u);
}

TEST_P(StreamPattern, PushesAreUnAckWithOneSecondAndNoRepetition)
{
  wComSession* app = App(s_.channel);
  VLog_Sink_WCom_Clear();  // one thing to push, nothing else
  s_.produce();
  VLog_SetGlobalLevel(VLOG_LEVEL_OFF);
  AskIdle(app, "read");
  // The task queues the push; the stacks do not take it yet, so it can be looked at.
  for (int i = 0; i < 20 && Queued(s_.pushMethod).empty(); ++i)
    StateMachineWorker_Work(nullptr);
  const std::vector<ComMessage*> queued = Queued(s_.pushMethod);
  ASSERT_FALSE(queued.empty());
  const ComMessage* m = queued.front();
  EXPECT_EQ(m->type, ComMessage_Type_UnAck);
  EXPECT_EQ(m->timeout, wComStream_PUSH_TIMEOUT_MS);
  EXPECT_EQ(m->timeout, 1000u);
  EXPECT_EQ(m->retries, 0);  // one retry: no repetition
  EXPECT_EQ(m->resendAt, 0u);
  EXPECT_EQ(stack_test::Text(m->dst), std::string("UUID(") + kClient + ")");
  EXPECT_EQ(stack_test::Text(m->channel), std::string("STRING(") + s_.channel + ")");

  // A push lost on the way is not sent again: with a retry it would follow a second later.
  const std::string marker = std::string("\x0c") + s_.pushMethod + std::string(1, '\0');
  int pushFrames = 0;
  filter_ = [&](std::vector<uint8_t>& frame, bool aToB) {
    if (aToB || std::string(frame.begin(), frame.end()).find(marker) == std::string::npos) return true;
    return ++pushFrames > 1;  // the first is lost
  };
  Run(3000);
  filter_ = nullptr;
  EXPECT_EQ(pushFrames, 1);
  EXPECT_EQ(Pushed(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sessions, StreamPattern, testing::ValuesIn(kSessions),
                         [](const testing::TestParamInfo<Session>& info) { return std::string(info.param.name); });

}  // namespace
