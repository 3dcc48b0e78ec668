// The log streaming session through two stacks: what "read" streams and in which order,
// the pump's pace, valid UTF-8, eviction behind a running stream, failed creations and
// sends, "clear" and "level".
#include "StreamFixture.h"

#include <sys/stat.h>

#include <map>

#include "TestSupport.h"
#include "WComLogRecord.h"

namespace {

using stack_test::Compact;

void Raw(int level, const std::string& text) { vorn_test::WriteWComRecord(level, text); }

// Text that does not compress: a message body keeps about its length.
std::string Noise(size_t n)
{
  static constexpr char k_chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text;
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    text += k_chars[(x >> 16) % (sizeof k_chars - 1)];
  }
  return text;
}

class VLogStream : public stream_test::StreamStack {
protected:
  wComSession* app_ = nullptr;
  VLog_Sink_WCom_Ring& ring_ = g_VLog_Sink_WCom_Ring;

  void SetUp() override
  {
    StreamStack::SetUp();
    ASSERT_EQ(VLog_Sink_WCom_Start(), 0);
    app_ = App("VLog");
  }
  // Keeps the stream open and runs until every line held has gone out.
  void Drain()
  {
    for (int i = 0; i < 200 && ring_.sendSeq != ring_.first + ring_.count; ++i)
      Run(50);
    Run(100);
  }
  // The pushed lines by sequence number.
  std::map<json_int_t, std::string> Lines()
  {
    std::map<json_int_t, std::string> lines;
    for (const stream_test::Push* p : Pushes("line"))
      lines[json_integer_value(json_object_get(p->body, "seq"))] = json_string_value(json_object_get(p->body, "line"));
    return lines;
  }
  static json_t* Data(const std::string& response)
  {
    json_t* all = json_loads(response.c_str(), 0, nullptr);
    json_t* data = json_incref(json_object_get(all, "data"));
    json_decref(all);
    return data;
  }
};

TEST_F(VLogStream, ReadStreamsEveryLineSinceStartInOrder)
{
  // Whatever start-up logged stays ahead of these lines.
  const json_int_t base = ring_.first + ring_.count;
  for (int i = 0; i < 20; ++i)
    Raw(i % 7, "early " + std::to_string(i));
  json_t* state = Data(Ask(app_, "read"));
  EXPECT_EQ(json_integer_value(json_object_get(state, "first")), 0);
  EXPECT_GE(json_integer_value(json_object_get(state, "count")), base + 20);
  EXPECT_TRUE(json_is_true(json_object_get(state, "streaming")));
  EXPECT_EQ(json_integer_value(json_object_get(state, "compileLevel")), 3);
  EXPECT_EQ(json_integer_value(json_object_get(state, "level")), 3);  // global level 0 reads as 3
  json_decref(state);
  Drain();

  // Consecutive sequence numbers from the oldest, each line once, with its record's level.
  std::vector<json_int_t> seqs;
  for (const stream_test::Push* p : Pushes("line")) {
    seqs.push_back(json_integer_value(json_object_get(p->body, "seq")));
    const std::string line = json_string_value(json_object_get(p->body, "line"));
    if (line.rfind("early ", 0) == 0) {
      EXPECT_EQ(json_integer_value(json_object_get(p->body, "level")), std::stoi(line.substr(6)) % 7) << line;
    }
  }
  ASSERT_GE(seqs.size(), static_cast<size_t>(base + 20));
  for (size_t i = 0; i < seqs.size(); ++i)
    EXPECT_EQ(seqs[i], static_cast<json_int_t>(i));
  auto lines = Lines();
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(lines[base + i], "early " + std::to_string(i));

  // New lines follow; a second "read" starts again from the oldest.
  VLOG(VLOG_LEVEL_ERR, "Test", "later");
  Drain();
  EXPECT_NE(Lines().rbegin()->second.find("{ERR}{Test} later"), std::string::npos);
  received_.Clear();
  Ask(app_, "load");
  Drain();
  EXPECT_EQ(Lines().begin()->first, 0);
  EXPECT_EQ(Lines()[base], "early 0");
}

TEST_F(VLogStream, EightLinesEveryFiftyMilliseconds)
{
  for (int i = 0; i < 30; ++i)
    Raw(VLOG_LEVEL_WRN, "line " + std::to_string(i));
  AskIdle(app_, "read");
  const uint64_t now = Now();
  VLog_Sink_WCom_TaskFunc(nullptr, now);
  EXPECT_EQ(Queued("line").size(), 8u);
  VLog_Sink_WCom_TaskFunc(nullptr, now + 49);
  EXPECT_EQ(Queued("line").size(), 8u);
  VLog_Sink_WCom_TaskFunc(nullptr, now + 50);
  EXPECT_EQ(Queued("line").size(), 16u);
  EXPECT_EQ(ring_.sendSeq, 16u);
}

TEST_F(VLogStream, LinesArriveAsValidUtf8)
{
  struct Case {
    std::string stored, sent;
  };
  const Case cases[] = {
      {"a\xFF"
       "b",
       "a?b"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // valid sequences pass
      {"cut \xC3", "cut ?"},
      {"cut \xE2\x82", "cut ??"},
      {"\x80 lone continuation", "? lone continuation"},
      {"overlong \xC0\xAF \xE0\x80\xAF", "overlong ?? ???"},
      {"surrogate \xED\xA0\x80", "surrogate ???"},
      {"too high \xF4\x90\x80\x80", "too high ????"},
      {"bad middle \xE2\x28\xA1", "bad middle ?(?"},
  };
  VLog_SetGlobalLevel(VLOG_LEVEL_OFF);  // only these lines in the ring
  VLog_Sink_WCom_Clear();
  for (const Case& c : cases)
    Raw(VLOG_LEVEL_INF, c.stored);
  const uint32_t first = ring_.first;
  Ask(app_, "read");
  Drain();
  auto lines = Lines();
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(lines[first + i], cases[i].sent) << i;
}

TEST_F(VLogStream, LongLinesAreCutButTheCursorMovesPastTheWholeRecord)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_OFF);
  VLog_Sink_WCom_Clear();
  Raw(VLOG_LEVEL_INF, std::string(3000, 'x'));
  Raw(VLOG_LEVEL_INF, "after");
  const uint32_t first = ring_.first;
  Ask(app_, "read");
  Drain();
  auto lines = Lines();
  EXPECT_EQ(lines[first], std::string(VLOG_LINE_SIZE - 1, 'x'));
  EXPECT_EQ(lines[first + 1], "after");
}

TEST_F(VLogStream, EvictionJumpsARunningStreamToTheOldestLine)
{
  Ask(app_, "read");
  Drain();
  VLog_SetGlobalLevel(VLOG_LEVEL_OFF);
  received_.Clear();
  const uint32_t droppedBefore = ring_.dropped;
  // Far more than the ring holds, all at once: the cursor falls behind the oldest record.
  for (int i = 0; i < 200; ++i)
    Raw(VLOG_LEVEL_INF, std::to_string(i) + " " + std::string(1000, 'y'));
  EXPECT_GT(ring_.dropped, droppedBefore);
  const uint32_t first = ring_.first;
  EXPECT_EQ(ring_.sendSeq, first);
  Drain();
  auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.begin()->first, first);
  EXPECT_EQ(lines.size(), ring_.count);
  EXPECT_EQ(lines.rbegin()->second.substr(0, 4), "199 ");
  json_t* state = Data(Ask(app_, "status"));
  EXPECT_EQ(json_integer_value(json_object_get(state, "dropped")), ring_.dropped);
  EXPECT_EQ(json_integer_value(json_object_get(state, "first")), first);
  json_decref(state);
}

TEST_F(VLogStream, AFailedCreationOnlyDelaysTheLine)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_OFF);
  Raw(VLOG_LEVEL_INF, "waiting");
  AskIdle(app_, "read");
  const uint32_t seq = ring_.sendSeq, dropped = ring_.dropped;
  const int limit = b_.transport()->queueLimit;
  b_.transport()->queueLimit = 0;
  VLog_Sink_WCom_TaskFunc(nullptr, Now());
  b_.transport()->queueLimit = limit;
  EXPECT_EQ(ring_.sendSeq, seq);
  EXPECT_EQ(ring_.dropped, dropped);
  EXPECT_TRUE(Queued("line").empty());
  Drain();
  EXPECT_EQ(Lines().rbegin()->second, "waiting");
}

TEST_F(VLogStream, TenFailedSendsGiveTheLineUp)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_OFF);
  Ask(app_, "read");
  Drain();
  received_.Clear();
  // Too long for one frame: it would go segmented, which a device without address cannot.
  Raw(VLOG_LEVEL_INF, Noise(900));
  Raw(VLOG_LEVEL_INF, "next");
  const uint32_t seq = ring_.sendSeq, dropped = ring_.dropped;
  const ComValue own = devB_->ownId;
  ComValue_Clear(&devB_->ownId);
  uint64_t now = Now();
  for (uint32_t i = 1; i < VLOG_WCOM_MAX_SEND_FAILURES; ++i, now += VLOG_WCOM_PUMP_PERIOD_MS) {
    VLog_Sink_WCom_TaskFunc(nullptr, now);
    EXPECT_EQ(ring_.sendSeq, seq) << i;  // one attempt per pump, then the pump stops
  }
  EXPECT_EQ(g_VLog_Sink_WCom_Stream.failures, VLOG_WCOM_MAX_SEND_FAILURES - 1);
  VLog_Sink_WCom_TaskFunc(nullptr, now);
  EXPECT_EQ(ring_.sendSeq, seq + 1);
  EXPECT_EQ(ring_.dropped, dropped + 1);
  EXPECT_EQ(g_VLog_Sink_WCom_Stream.failures, 0u);
  devB_->ownId = own;
  Drain();
  auto lines = Lines();
  EXPECT_EQ(lines.count(seq), 0u);
  EXPECT_EQ(lines[seq + 1], "next");
}

TEST_F(VLogStream, ClearForgetsTheHeldLines)
{
  VLog_SetGlobalLevel(VLOG_LEVEL_OFF);
  Raw(VLOG_LEVEL_INF, "old");
  const uint32_t next = ring_.first + ring_.count;
  json_t* state = Data(Ask(app_, "clear"));
  EXPECT_EQ(Compact(state), R"({"compileLevel":3,"count":0,"dropped":0,"first":)" + std::to_string(next) +
                                R"(,"level":6,"next":)" + std::to_string(next) + R"(,"streaming":false})");
  json_decref(state);
  Raw(VLOG_LEVEL_INF, "new");
  Ask(app_, "read");
  Drain();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.begin()->first, next);
  EXPECT_EQ(lines.begin()->second, "new");
}

TEST_F(VLogStream, StateObjectKeysInOrder)
{
  json_t* reply = nullptr;
  ComMessage m = stream_test::Request("status");
  json_t* body = json_object();
  ASSERT_EQ(VLog_Sink_WCom_JSONMessageReceived(nullptr, &m, body, &reply, Now()), 0);
  json_decref(body);
  char* text = json_dumps(reply, JSON_COMPACT);
  const std::string expect = "{\"count\":" + std::to_string(ring_.count) +
                             ",\"dropped\":0,\"first\":0,\"next\":" + std::to_string(ring_.count) +
                             ",\"streaming\":false,\"level\":3,\"compileLevel\":3}";
  EXPECT_EQ(text, expect);
  free(text);
  json_decref(reply);
}

TEST_F(VLogStream, LevelIsCheckedStoredAndReported)
{
  struct Case {
    const char* body;  // JSON
    const char* response;
    int globalAfter;
  };
  const char* invalid = R"({"code":-1,"data":"Invalid log level, or below the level this firmware was compiled with"})";
  const Case cases[] = {
      {R"({"level":"ERR"})", nullptr, 4}, {R"({"level":"DBG"})", invalid, 4},
      {R"({"level":2})", invalid, 4},     {R"({"level":6})", invalid, 4},
      {R"({"level":"err"})", invalid, 4}, {R"({"level":4.0})", invalid, 4},
      {R"({"level":true})", invalid, 4},  {R"({})", nullptr, 4},
      {R"({"level":5})", nullptr, 5},     {R"({"level":"WRN"})", nullptr, 3},
  };
  for (const Case& c : cases) {
    const std::string response = Ask(app_, "level", json_loads(c.body, 0, nullptr));
    if (c.response) {
      EXPECT_EQ(response, c.response) << c.body;
    } else {
      EXPECT_NE(response.find(R"("code":0)"), std::string::npos) << c.body << response;
      EXPECT_NE(response.find(std::string("\"level\":") + std::to_string(c.globalAfter)), std::string::npos)
          << c.body << response;
    }
    EXPECT_EQ(VLog_GetGlobalLevel(), c.globalAfter) << c.body;
  }
  json_t* stored = json_load_file("config.json", 0, nullptr);
  EXPECT_EQ(Compact(json_object_get(stored, "log")), R"({"level":"WRN"})");
  json_decref(stored);

  // A level that cannot be stored is not set either.
  ASSERT_EQ(mkdir("config.json.tmp", 0700), 0);
  EXPECT_EQ(Ask(app_, "level", json_pack("{s:s}", "level", "FTL")),
            R"({"code":-1,"data":"Could not save the log level to config.json"})");
  EXPECT_EQ(VLog_GetGlobalLevel(), VLOG_LEVEL_WRN);
}

}  // namespace
