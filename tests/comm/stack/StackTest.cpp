// Two whole stacks joined by their network header layers: requests and responses,
// acknowledgements, repetitions, time-outs and segmented bodies, end to end.
#include "StackFixture.h"

namespace {

using stack_test::Parse;
using stack_test::Recorder;
using stack_test::Str;

constexpr const char* kNetwork = "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)";
constexpr const char* kIdA = "UUID(aaaaaaaa-0000-4000-8000-000000000001)";
constexpr const char* kIdB = "UUID(bbbbbbbb-0000-4000-8000-000000000002)";

// A JSON handler that answers with a fixed code and, when set, a reply.
struct Handler {
  int code = 0;
  std::string reply;  // JSON text, empty: no reply
  std::vector<std::string> bodies;
  std::vector<uint8_t> aesDecrypted;
  static int Json(void* user, ComMessage* m, json_t* body, json_t** reply, uint64_t)
  {
    auto* h = static_cast<Handler*>(user);
    char* text = json_dumps(body, JSON_COMPACT | JSON_SORT_KEYS);
    h->bodies.emplace_back(text);
    free(text);
    h->aesDecrypted.push_back(m->cryptography.AES_Decrypted);
    if (!h->reply.empty()) *reply = json_loads(h->reply.c_str(), JSON_DECODE_ANY, nullptr);
    return h->code;
  }
};

struct Binary {
  std::vector<std::vector<uint8_t>> bodies;
  int result = 1;
  static int Handle(void* user, ComMessage* m, uint64_t)
  {
    auto* b = static_cast<Binary*>(user);
    const uint8_t* p = Buffer_GetReadPtr(&m->body);
    b->bodies.emplace_back(p, p + m->body.unread);
    return b->result;
  }
};

class StackTest : public stack_test::StackPair {
protected:
  wComDevice* devA_ = nullptr;
  wComDevice* devB_ = nullptr;
  wComSession* client_ = nullptr;  // on A, talking to B
  wComSession* server_ = nullptr;  // on B, open to anyone
  Handler handler_;
  Binary binary_;

  void SetUp() override
  {
    StackPair::SetUp();
    ComValue network = Parse(kNetwork), idA = Parse(kIdA), idB = Parse(kIdB);
    ASSERT_EQ(wComTransport_CreateDevice(a_.transport(), &idA, &network, &devA_), 0);
    ASSERT_EQ(wComTransport_CreateDevice(b_.transport(), &idB, &network, &devB_), 0);
    ComValue function = Str("Test"), channel = Parse("UI8(0)");
    ASSERT_EQ(wComDevice_CreateSession(devA_, nullptr, &function, &channel, &idB, &client_), 0);
    ASSERT_EQ(wComDevice_CreateSession(devB_, nullptr, &function, &channel, nullptr, &server_), 0);
    server_->user = &handler_;
    server_->jsonHandler = Handler::Json;
  }

  // Sends a JSON request from the client; the recorder sees its events.
  void Request(const char* json, Recorder& r, uint64_t timeout = 4000, int retries = 1)
  {
    json_t* value = json_loads(json, 0, nullptr);
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateJSONMessage(client_, nullptr, ComMessage_Type_Request, "call", value, &m), 0);
    json_decref(value);
    ASSERT_EQ(wComSession_SendMessage(client_, m, timeout, retries, Recorder::Callback, &r), 0);
  }

  // The unread body of the first RESPONSE as JSON text with sorted keys.
  static std::string ResponseJson(const Recorder& r)
  {
    for (const auto& s : r.seen) {
      if (s.event != ComMessage_Event_RESPONSE) continue;
      return s.otherJson.empty() ? "unparsable" : s.otherJson;
    }
    return "";
  }
};

TEST_F(StackTest, RequestIsAnsweredWithCodeAndData)
{
  handler_.code = 7;
  handler_.reply = R"({"x":1})";
  Recorder r;
  Request(R"({"q":"hello"})", r);
  Pump(500);
  ASSERT_EQ(handler_.bodies.size(), 1u);
  EXPECT_EQ(handler_.bodies[0], R"({"q":"hello"})");
  EXPECT_EQ(ResponseJson(r), R"({"code":7,"data":{"x":1}})");
  EXPECT_EQ(r.Events(), (std::vector<int>{ComMessage_Event_SENT, ComMessage_Event_RESPONSE, ComMessage_Event_REMOVED}));
}

TEST_F(StackTest, FiveHundredAnswersInOneSecondAllArrive)
{
  handler_.reply = R"({"ok":true})";
  std::vector<Recorder> recorders(500);
  size_t largestQueue = 0;
  for (Recorder& r : recorders) {
    Request(R"({"q":1})", r);
    Pass(2);
    largestQueue = std::max<size_t>(largestQueue, static_cast<size_t>(b_.transport()->queue.count));
  }
  Pump(100);
  int answered = 0;
  for (const Recorder& r : recorders)
    answered += r.Count(ComMessage_Event_RESPONSE);
  EXPECT_EQ(answered, 500);
  EXPECT_EQ(handler_.bodies.size(), 500u);
  // The answers left the answering queue as they went out, far from its 224 ordinary slots.
  EXPECT_LE(largestQueue, 2u);
}

struct AnswerCase {
  int code;
  const char* reply;
  const char* expected;  // "" when no response goes out
};

class StackAnswers : public StackTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(StackAnswers, HandlerResultShapesTheResponse)
{
  handler_.code = GetParam().code;
  handler_.reply = GetParam().reply;
  Recorder r;
  Request("{}", r, 1000);
  Pump(1500);
  EXPECT_EQ(ResponseJson(r), GetParam().expected);
  if (std::string(GetParam().expected).empty()) {
    EXPECT_EQ(r.Count(ComMessage_Event_TIMEOUT), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StackAnswers,
                         ::testing::Values(AnswerCase{0, "", ""}, AnswerCase{-403, "", R"({"code":-403})"},
                                           AnswerCase{0, R"([1,2])", R"({"code":0,"data":[1,2]})"},
                                           AnswerCase{1, R"("ok")", R"({"code":1,"data":"ok"})"}));

TEST_F(StackTest, JsonReplyToAnAckIsNotSentButTheAckIsConfirmed)
{
  handler_.code = 5;
  handler_.reply = R"({"never":true})";
  Recorder r;
  json_t* value = json_object();
  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateJSONMessage(client_, nullptr, ComMessage_Type_Ack, "note", value, &m), 0);
  json_decref(value);
  ASSERT_EQ(wComSession_SendMessage(client_, m, 2000, 1, Recorder::Callback, &r), 0);
  Pump(500);
  EXPECT_EQ(handler_.bodies.size(), 1u);
  EXPECT_EQ(r.Events(),
            (std::vector<int>{ComMessage_Event_SENT, ComMessage_Event_CONFIRMED, ComMessage_Event_REMOVED}));
  EXPECT_EQ(ResponseJson(r), "");
}

TEST_F(StackTest, SilentLinkRepeatsThenTimesOut)
{
  linkUp_ = false;
  Recorder r;
  Request("{}", r, 8000, 4);
  int before = a_.framesOut;
  Pump(8200);
  EXPECT_EQ(r.Count(ComMessage_Event_SENT), 1);
  EXPECT_EQ(r.Count(ComMessage_Event_RESENT), 3);
  EXPECT_EQ(r.Count(ComMessage_Event_TIMEOUT), 1);
  EXPECT_EQ(r.seen.back().event, ComMessage_Event_REMOVED);
  EXPECT_GE(a_.framesOut - before, 4);
}

TEST_F(StackTest, LostFirstSendIsRepairedByTheRepetition)
{
  handler_.code = 1;
  int dropped = 0;
  filter_ = [&](std::vector<uint8_t>&, bool aToB) {
    if (aToB && dropped == 0 && handler_.bodies.empty()) {
      // drop the first frame that carries the request (keepalives go too, they are harmless)
      ++dropped;
      return false;
    }
    return true;
  };
  Recorder r;
  Request(R"({"n":1})", r, 4000, 4);
  Pump(3000);
  EXPECT_EQ(ResponseJson(r), R"({"code":1})");
}

TEST_F(StackTest, KeepaliveTimingAndDestination)
{
  // The server has no remote: its "CF" goes to every node (dst NONE), the client's to B.
  std::vector<std::pair<uint64_t, std::string>> cf;  // time, dst
  uint64_t start = Now();
  filter_ = [&](std::vector<uint8_t>& bytes, bool aToB) {
    ComMessage m;
    ComMessage_Clear(&m);
    std::vector<uint8_t> copy = bytes;
    Buffer_Set(&m.body, copy.data(), static_cast<uint32_t>(copy.size()));
    Buffer_ForwardWrite(&m.body, static_cast<uint32_t>(copy.size()));
    wComNetwork probe;
    wComNetwork_Initialize(&probe);
    wComNetwork_MessageReceived(&probe, &m, 0);
    if (!aToB && m.type == ComMessage_Type_Service && stack_test::Text(m.method) == "STRING(CF)")
      cf.emplace_back(Now() - start, stack_test::Text(m.dst));
    return true;
  };
  Pump(32000, 50);
  ASSERT_GE(cf.size(), 12u);
  EXPECT_EQ(cf[0].second, "NONE()");
  // About every 1000 ms for the first 10 s, then every 10 000 ms.
  EXPECT_NEAR(static_cast<double>(cf[1].first - cf[0].first), 1000, 100);
  EXPECT_NEAR(static_cast<double>(cf[5].first - cf[4].first), 1000, 100);
  EXPECT_NEAR(static_cast<double>(cf.back().first - cf[cf.size() - 2].first), 10000, 150);
}

TEST_F(StackTest, MessageFromAnotherSourceThanTheRemoteIsIgnored)
{
  ComValue other = Parse("UUID(cccccccc-0000-4000-8000-000000000003)");
  wComSession_SetRemoteID(server_, &other);
  handler_.code = 1;
  Recorder r;
  Request("{}", r, 1000);
  Pump(1500);
  EXPECT_TRUE(handler_.bodies.empty());
  EXPECT_EQ(r.Count(ComMessage_Event_TIMEOUT), 1);
}

TEST_F(StackTest, SpawnedChildrenAreDispatchedByChannel)
{
  ComValue chan = Parse("UI8(7)");
  wComSession* child = nullptr;
  ASSERT_EQ(wComSession_Spawn(server_, "a3d1e733-06cb-4741-8570-15393e262402", nullptr, &chan, nullptr, &child), 0);
  ComValue none;
  ComValue_Clear(&none);
  EXPECT_EQ(wComSession_Spawn(server_, nullptr, nullptr, &none, nullptr, nullptr), -3);
  Handler childHandler;
  childHandler.code = 9;
  child->user = &childHandler;
  child->jsonHandler = Handler::Json;
  EXPECT_EQ(stack_test::Text(child->identity), "STRING(Test)");

  // A message on channel 7 reaches the child through the device ...
  client_->channel = chan;
  Recorder r;
  Request(R"({"to":"child"})", r);
  Pump(500);
  EXPECT_EQ(ResponseJson(r), R"({"code":9})");
  EXPECT_TRUE(handler_.bodies.empty());

  // ... and one handed to the parent is forwarded by channel.
  ComMessage m;
  ComMessage_Clear(&m);
  std::array<uint8_t, 64> storage{};
  Buffer_Set(&m.body, storage.data(), storage.size());
  m.type = ComMessage_Type_UnAck;
  m.channel = chan;
  m.content = ComMessage_Content_JSON;
  json_t* v = json_pack("{s:i}", "k", 1);
  ComMessage_SetJSON(&m, v);
  json_decref(v);
  EXPECT_EQ(wComSession_MessageReceived(server_, &m, Now()), 1);
  EXPECT_EQ(childHandler.bodies.size(), 2u);

  wComSession_Unspawn(server_, child);
  EXPECT_EQ(server_->spawned.count, 0);
}

TEST_F(StackTest, DiscoverListsSessionsVisibleToTheRequester)
{
  vorn_test::TempRoot root;  // the answer reads the core configuration, stored in the working folder
  ComValue idC = Parse("UUID(cccccccc-0000-4000-8000-000000000003)");
  ComValue function = Str("Hidden"), channel = Parse("UI8(1)");
  ASSERT_EQ(wComDevice_CreateSession(devB_, nullptr, &function, &channel, &idC, nullptr), 0);
  ComValue visible = Str("Visible"), idA = Parse(kIdA);
  ASSERT_EQ(wComDevice_CreateSession(devB_, "a3d1e733-06cb-4741-8570-15393e262402", &visible, &channel, &idA, nullptr),
            0);

  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(client_, nullptr, ComMessage_Type_ServiceRequest, "Discover", -1, &m), 0);
  Recorder r;
  ASSERT_EQ(wComSession_SendMessage(client_, m, 2000, 1, Recorder::Callback, &r), 0);
  Pump(300);
  ASSERT_EQ(r.Count(ComMessage_Event_RESPONSE), 1);
  const std::string& body = r.Find(ComMessage_Event_RESPONSE).otherBytes;
  ASSERT_GE(body.size(), 19u);
  EXPECT_EQ(static_cast<uint8_t>(body[0]), 1);
  EXPECT_EQ(std::memcmp(body.data() + 1, Parse(kIdB).data, 16), 0);
  EXPECT_NE(body.find("Visible"), std::string::npos);
  EXPECT_NE(body.find("Test"), std::string::npos);
  EXPECT_EQ(body.find("Hidden"), std::string::npos);
}

class StackSegments : public StackTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(StackSegments, LongBodiesTravelSegmentedBothWays)
{
  size_t length = GetParam();
  std::string big(length, 'x');
  uint32_t seed = 12345;  // letters that do not compress away
  for (size_t i = 0; i < length; ++i) {
    seed = seed * 1103515245u + 12345u;
    big[i] = static_cast<char>('a' + (seed >> 16) % 26);
  }
  handler_.code = 3;
  handler_.reply = "\"" + big + "\"";
  Recorder r;
  std::string request = "{\"blob\":\"" + big + "\"}";
  Request(request.c_str(), r, 5000, 1);
  Pump(3000);
  ASSERT_EQ(handler_.bodies.size(), 1u);
  EXPECT_EQ(handler_.bodies[0], request);
  EXPECT_GT(a_.framesOut, 3);
  EXPECT_EQ(ResponseJson(r), "{\"code\":3,\"data\":\"" + big + "\"}");
  EXPECT_EQ(r.Count(ComMessage_Event_RESPONSE), 1);
}

// Below the compression threshold but above one frame; far above it (compressed, still
// several frames because the text does not repeat).
INSTANTIATE_TEST_SUITE_P(Lengths, StackSegments, ::testing::Values(size_t{420}, size_t{2000}));

TEST_F(StackTest, UnAckTooLargeForOneFrameGoesAsSegmentedAck)
{
  Binary received;
  server_->jsonHandler = nullptr;
  server_->user = &received;
  server_->binaryHandler = Binary::Handle;
  ComMessage* m = nullptr;
  ASSERT_EQ(wComSession_CreateMessage(client_, nullptr, ComMessage_Type_UnAck, "bulk", -1, &m), 0);
  std::vector<uint8_t> payload(1500);
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<uint8_t>(i * 7);
  Buffer_AddBuffer(&m->body, payload.data(), static_cast<uint32_t>(payload.size()));
  Recorder r;
  ASSERT_EQ(wComSession_SendMessage(client_, m, 3000, 1, Recorder::Callback, &r), 0);
  EXPECT_EQ(m->type, ComMessage_Type_Ack);
  Pump(2000);
  ASSERT_EQ(received.bodies.size(), 1u);
  EXPECT_EQ(received.bodies[0], payload);
  EXPECT_EQ(r.Count(ComMessage_Event_SEGMENTED), 1);
  EXPECT_EQ(r.Count(ComMessage_Event_CONFIRMED), 2);  // the transfer, then the ConfirmAck
}

TEST_F(StackTest, BodyFittingTheRoomExactlyGoesWholeOneMoreIsSegmented)
{
  ComMessage* m = nullptr;
  ASSERT_EQ(wComDevice_CreateMessage(devA_, ComMessage_Type_UnAck, -1, &m), 0);
  m->dst = Parse(kIdB);
  int room = wComTransport_GetMaxSize(a_.transport(), m) - wComDevice_SEGMENT_RESERVE;
  std::vector<uint8_t> bytes(static_cast<size_t>(room), 1);
  Buffer_AddBuffer(&m->body, bytes.data(), static_cast<uint32_t>(room));
  ASSERT_EQ(wComDevice_SendMessage(devA_, m, 1000, 0), 0);
  EXPECT_EQ(m->state, ComMessage_State_ENQUEUED);

  ComMessage* n = nullptr;
  ASSERT_EQ(wComDevice_CreateMessage(devA_, ComMessage_Type_UnAck, -1, &n), 0);
  n->dst = Parse(kIdB);
  bytes.push_back(1);
  Buffer_AddBuffer(&n->body, bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_EQ(wComDevice_SendMessage(devA_, n, 1000, 0), 0);
  EXPECT_EQ(n->state, ComMessage_State_SEGMENTED);
  EXPECT_EQ(devA_->senders.count, 1);
}

int TinyLimit(void*, ComMessage*) { return 12; }

TEST_F(StackTest, BodyThatFitsNeitherWholeNorSegmentedIsRefused)
{
  a_.link->maxSize = TinyLimit;  // room = 12 - 12 = 0
  ComMessage* m = nullptr;
  ASSERT_EQ(wComDevice_CreateMessage(devA_, ComMessage_Type_UnAck, -1, &m), 0);
  m->dst = Parse(kIdB);
  uint8_t small[10] = {};
  Buffer_AddBuffer(&m->body, small, sizeof(small));
  EXPECT_EQ(wComDevice_SendMessage(devA_, m, 1000, 0), 0);  // fits the maximum: sent whole
  ComMessage* n = nullptr;
  ASSERT_EQ(wComDevice_CreateMessage(devA_, ComMessage_Type_UnAck, -1, &n), 0);
  n->dst = Parse(kIdB);
  uint8_t big[40] = {};
  Buffer_AddBuffer(&n->body, big, sizeof(big));
  EXPECT_EQ(wComDevice_SendMessage(devA_, n, 1000, 0), -3);
  EXPECT_EQ(n->state, ComMessage_State_INIT);
  EXPECT_EQ(devA_->senders.count, 0);
}

TEST_F(StackTest, SegmentedSendNeedsOwnIdAndDestination)
{
  ComMessage* m = nullptr;
  ASSERT_EQ(wComDevice_CreateMessage(devA_, ComMessage_Type_UnAck, -1, &m), 0);
  std::vector<uint8_t> bytes(800, 2);
  Buffer_AddBuffer(&m->body, bytes.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_EQ(wComDevice_SendMessage(devA_, m, 1000, 0), 3);
}

}  // namespace
