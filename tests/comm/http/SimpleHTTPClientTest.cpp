// SimpleHTTPClient against a Python http.server peer (http and https through the test CA).
#include "Libs/HTTP/SimpleHTTPClient.h"

#include "Libs/MD5.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TLSClient.h"

#include "LogCapture.h"
#include "NetPeers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string Payload()
{
  std::string p(300000, '\0');
  for (size_t i = 0; i < p.size(); i++)
    p[i] = char((i * 7 + 3) % 256);
  return p;
}

// What the callbacks saw.
struct Outcome {
  std::vector<int> statuses;
  int code = -1;
  std::string error;
  std::string body;      // the collected body (without its NUL) at completion
  std::string received;  // pieces handed to the receive callback
  size_t largestPiece = 0;
  int receiveResult = 0;
  bool abortInReceive = false;
  bool done() const { return !statuses.empty() && statuses.back() != SIMPLEHTTP_STATUS_PROGRESS; }
};

void OnComplete(void* user, int status, SimpleHTTPClient* client)
{
  auto* o = static_cast<Outcome*>(user);
  o->statuses.push_back(status);
  if (status == SIMPLEHTTP_STATUS_PROGRESS) return;
  o->code = SimpleHTTPClient_GetCode(client);
  o->error = SimpleHTTPClient_GetErrorString(client);
  if (client->response.unread > 0)
    o->body.assign(reinterpret_cast<const char*>(client->response.readCursor), client->response.unread - 1);
}

int OnReceive(void* user, SimpleHTTPClient* client, const uint8_t* bytes, uint32_t count)
{
  auto* o = static_cast<Outcome*>(user);
  o->received.append(reinterpret_cast<const char*>(bytes), count);
  o->largestPiece = std::max<size_t>(o->largestPiece, count);
  if (o->abortInReceive) {
    SimpleHTTPClient_Abort(client);
    o->statuses.push_back(-1);  // marks the abort
  }
  return o->receiveResult;
}

struct HTTPServer {
  net_test::Peer peer;
  uint16_t port = net_test::FreePort(SOCK_STREAM);
  explicit HTTPServer(bool tls = false, const std::string& cert = "", const std::string& key = "")
  {
    std::vector<std::string> argv = {"/usr/bin/python3", VORN_SOURCE_DIR "/tests/comm/http/http_peer.py",
                                     std::to_string(port)};
    if (tls) argv.insert(argv.end(), {cert, key});
    EXPECT_TRUE(peer.Start(argv));
    EXPECT_TRUE(net_test::WaitForTcp(port));
  }
};

struct SimpleHTTPClientTest : ::testing::Test {
  vorn_test::LogCapture log;
  vorn_test::TempRoot root;
  void SetUp() override { StateMachineWorker_Initialize(); }
  void TearDown() override
  {
    FreedAll();
    StateMachineWorker_Dispose();
    g_Settings.httpCABundle = TLSCLIENT_DEFAULT_CA_BUNDLE;
  }
  static SimpleHTTPClient_Config Config(const std::string& url, Outcome* o, uint64_t timeout = 0)
  {
    SimpleHTTPClient_Config c{};
    std::snprintf(c.url, sizeof(c.url), "%s", url.c_str());
    c.callback = OnComplete;
    c.user = o;
    c.timeout = timeout;
    return c;
  }
  static bool Wait(const Outcome& o, int ms = 20000)
  {
    return net_test::Pump([&] { return o.done(); }, ms);
  }
  // Turns the worker until every client has freed itself (the turn after its last callback).
  static bool FreedAll()
  {
    return net_test::Pump([] { return g_StateMachineWorker.tasks.count == 0; }, 20000);
  }
};

std::string Url(const HTTPServer& s, const std::string& path, const char* scheme = "http")
{
  return std::string(scheme) + "://localhost:" + std::to_string(s.port) + path;
}

TEST_F(SimpleHTTPClientTest, AnswersAndTheirFraming)
{
  HTTPServer server;
  struct Case {
    const char* path;
    int status;
    int code;
    const char* error;
    const char* body;
  } cases[] = {
      {"/hello", 0, 200, "OK", "hello world"},
      {"/target?y=1#frag", 0, 200, "OK", "/target?y=1|localhost"},
      {"/chunked", 0, 200, "OK", "abcdefghijklmnopqrstuvwxyzABC"},
      {"/chunked?slow", 0, 200, "OK", "abcdefghijklmnopqrstuvwxyzABC"},
      {"/close", 0, 200, "OK", "body until the close"},
      {"/no-content", 0, 204, "No Content", ""},
      {"/notfound", 1, 404, "Not Found", "missing thing"},
      {"/code299", 1, 0, "Invalid code", nullptr},
      {"/noreason", 1, 200, "Invalid header", nullptr},
      {"/bigheader", 1, 0, "Invalid header", nullptr},
      {"/badlength", 1, 200, "Invalid header", nullptr},
      {"/signedlength", 1, 200, "Invalid header", nullptr},
      {"/badchunk", 1, 200, "Read failed", nullptr},
      {"/hugechunk", 1, 200, "Read failed", nullptr},
      {"/huge", 1, 200, "Out of memory", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome o;
    auto config = Config(Url(server, c.path), &o);
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    ASSERT_TRUE(Wait(o));
    EXPECT_EQ(c.status, o.statuses.back());
    EXPECT_EQ(c.code, o.code);
    EXPECT_EQ(c.error, o.error);
    if (c.body) {
      EXPECT_EQ(c.body, o.body);
    }
  }
  EXPECT_TRUE(log.has("SimpleHTTPClient: Error occurred: 404 (Not Found)"));
}

// The stored headers and status texts lie in the response buffer, which a body collected in
// memory grows many times over: at completion they still read what the server sent.
TEST_F(SimpleHTTPClientTest, HeadersStayReadableAfterTheBodyGrewTheBuffer)
{
  HTTPServer server;
  struct Seen {
    bool done = false;
    std::string length, reason;
    size_t body = 0;
  } seen;
  SimpleHTTPClient_Config config{};
  std::snprintf(config.url, sizeof(config.url), "%s", Url(server, "/file.bin").c_str());
  config.user = &seen;
  config.callback = [](void* user, int status, SimpleHTTPClient* client) {
    if (status == SIMPLEHTTP_STATUS_PROGRESS) return;
    auto* s = static_cast<Seen*>(user);
    const char* length = SimpleHTTPClient_GetHeader(client, "Content-Length");
    s->length = length ? length : "(none)";
    s->reason = client->reasonText ? client->reasonText : "(none)";
    s->body = client->response.unread;
    s->done = true;
  };
  ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
  ASSERT_TRUE(net_test::Pump([&] { return seen.done; }, 5000));
  EXPECT_EQ(std::to_string(Payload().size()), seen.length);
  EXPECT_EQ("OK", seen.reason);
  EXPECT_GE(seen.body, Payload().size());
}

TEST_F(SimpleHTTPClientTest, HeaderBlockEndIsFoundWhereverItFallsInTheReadPieces)
{
  // The blank line begins 43 + filler bytes into the answer: these fillers put it on each
  // position around the end of the first piece the client reads.
  static_assert(SIMPLEHTTP_HEADER_READ == 512);
  HTTPServer server;
  for (int filler = 464; filler <= 470; filler++) {
    SCOPED_TRACE(filler);
    Outcome o;
    auto config = Config(Url(server, "/pad?" + std::to_string(filler)), &o);
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    ASSERT_TRUE(Wait(o));
    EXPECT_EQ(SIMPLEHTTP_STATUS_SUCCESS, o.statuses.back());
    EXPECT_EQ("ok", o.body);
  }
}

TEST_F(SimpleHTTPClientTest, SilenceEndsInTimeoutNeverInTruncatedSuccess)
{
  HTTPServer server;
  for (const char* path : {"/silent", "/close-stall"}) {
    SCOPED_TRACE(path);
    Outcome o;
    auto config = Config(Url(server, path), &o, 600);
    config.quiet = 1;
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Wait(o));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(SIMPLEHTTP_STATUS_FAILURE, o.statuses.back());
    EXPECT_EQ("Timeout", o.error);
    EXPECT_GE(took, 550);
    EXPECT_LT(took, 1500);
  }
  EXPECT_FALSE(log.has("Error occurred")) << "quiet requests write no line";
}

TEST_F(SimpleHTTPClientTest, ReceiveCallbackGetsPiecesAndCanStopTheRequest)
{
  HTTPServer server;
  {
    Outcome o;
    auto config = Config(Url(server, "/file.bin"), &o);
    config.receiveCallback = OnReceive;
    config.ioChunkSize = 4096;
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    ASSERT_TRUE(Wait(o));
    EXPECT_EQ(SIMPLEHTTP_STATUS_SUCCESS, o.statuses.back());
    EXPECT_EQ(Payload(), o.received);
    EXPECT_LE(o.largestPiece, 4096u);
  }
  {
    Outcome o;
    o.receiveResult = -1;
    auto config = Config(Url(server, "/hello"), &o);
    config.receiveCallback = OnReceive;
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    ASSERT_TRUE(Wait(o));
    EXPECT_EQ("Aborted", o.error);
  }
  {
    Outcome o;
    o.abortInReceive = true;
    auto config = Config(Url(server, "/chunked"), &o);
    config.receiveCallback = OnReceive;
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    ASSERT_TRUE(net_test::Pump([&] { return !o.statuses.empty(); }, 20000));
    ASSERT_TRUE(FreedAll());  // a callback after the abort would come before that
    EXPECT_EQ(std::vector<int>{-1}, o.statuses) << "no callback after an abort";
  }
  {
    // A 404 body is collected for the completion callback, never delivered.
    Outcome o;
    auto config = Config(Url(server, "/notfound"), &o);
    config.receiveCallback = OnReceive;
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    ASSERT_TRUE(Wait(o));
    EXPECT_EQ("", o.received);
    EXPECT_EQ("missing thing", o.body);
  }
}

TEST_F(SimpleHTTPClientTest, Authentication)
{
  HTTPServer server;
  struct Case {
    const char* path;
    int type;
    const char* password;
    const char* error;
    const char* line;
  } cases[] = {
      {"/basic", SIMPLEHTTP_AUTH_BASIC, "secret", "OK", nullptr},
      {"/basic", SIMPLEHTTP_AUTH_AUTO, "secret", "OK", nullptr},
      {"/digest", SIMPLEHTTP_AUTH_DIGEST, "secret", "OK", nullptr},
      {"/digest?q=1", SIMPLEHTTP_AUTH_AUTO, "secret", "OK", nullptr},
      {"/digest?sess", SIMPLEHTTP_AUTH_DIGEST, "secret", "OK", nullptr},
      {"/digest", SIMPLEHTTP_AUTH_DIGEST, "wrong", "Unauthorized", nullptr},
      {"/digest?sha", SIMPLEHTTP_AUTH_DIGEST, "secret", "Invalid header", "Failed to build auth header (-3)"},
      {"/digest-nononce", SIMPLEHTTP_AUTH_DIGEST, "secret", "Invalid header", "Failed to build auth header (-2)"},
      {"/basic", SIMPLEHTTP_AUTH_NONE, "secret", "Unauthorized", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " type " + std::to_string(c.type) + " " + c.password);
    Outcome o;
    auto config = Config(Url(server, c.path), &o);
    config.authType = c.type;
    std::strcpy(config.username, "user");
    std::strcpy(config.password, c.password);
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    ASSERT_TRUE(Wait(o));
    EXPECT_EQ(c.error, o.error);
    if (c.line) {
      EXPECT_TRUE(log.has(c.line));
    }
  }
  // Basic over plain http: one warning for the host, and never the credentials.
  EXPECT_EQ(1, log.count("Basic credentials sent over plain http to localhost"));
  for (const auto& line : log.all()) {
    EXPECT_EQ(std::string::npos, line.text.find("dXNlcjpzZWNyZXQ")) << line.text;
    EXPECT_EQ(std::string::npos, line.text.find("secret")) << line.text;
  }
}

TEST_F(SimpleHTTPClientTest, DownloadReplacesTheTargetOnlyWhenComplete)
{
  HTTPServer server;
  const std::string payload = Payload();
  uint8_t good[16];
  MD5Context md5;
  MD5_Init(&md5);
  MD5_Update(&md5, payload.data(), payload.size());
  MD5_Final(good, &md5);
  uint8_t bad[16] = {1};
  uint8_t none[16] = {};
  struct Case {
    const char* path;
    const uint8_t* md5;
    uint64_t timeout;
    const char* error;
  } cases[] = {
      {"/file.bin", bad, 0, "Failed on save"},
      {"/notfound", none, 0, "Not Found"},
      {"/close-stall", none, 600, "Timeout"},
      {"/file.bin", good, 0, "OK"},
      {"/file.bin", none, 0, "OK"},
  };
  const std::string target = root.work() + "/download.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.error);
    vorn_test::WriteFile(target, "old content");
    Outcome o;
    auto config = Config(Url(server, c.path), &o, c.timeout);
    std::snprintf(config.filePath, sizeof(config.filePath), "download.bin");
    std::memcpy(config.expectedMD5, c.md5, 16);
    ASSERT_EQ(0, SimpleHTTPClient_DOWNLOAD(&config));
    ASSERT_TRUE(Wait(o));
    ASSERT_TRUE(FreedAll());
    EXPECT_EQ(c.error, o.error);
    bool ok = std::string(c.error) == "OK";
    EXPECT_EQ(ok ? payload : "old content", vorn_test::ReadFile(target));
    EXPECT_FALSE(vorn_test::Exists(target + ".part")) << "the scratch file is never left behind";
  }
  EXPECT_TRUE(log.has("SimpleHTTPClient: Failed to validate file integrity for download.bin"));
}

// Runs the worker as the core does (50 cycles a second, the core's wait between them, cycles
// with no ordinary task due slept through).
void RunAsTheCore()
{
  StateMachineWorker_SetThrottle(1, 50, 5, 10, 1000);
  StateMachineWorker_SetIdleFunc(StateMachineWorker_WaitForCycle);
  StateMachineWorker_SetStepsDue([](uint64_t) { return UINT64_MAX; });
}

TEST_F(SimpleHTTPClientTest, ATransferMovesOnItsSocketsReadinessNotOnlyOnItsTaskTurns)
{
  HTTPServer server;
  const std::string payload = Payload();
  for (const bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "get");
    StateMachineWorker_SetThrottle(0, 0, 0, 0, 0);
    StateMachineWorker_SetIdleFunc(nullptr);
    StateMachineWorker_SetStepsDue(nullptr);
    Outcome o;
    auto config = Config(Url(server, "/file.bin"), &o);
    SimpleHTTPClient* client = nullptr;
    if (download) {
      std::snprintf(config.filePath, sizeof(config.filePath), "download.bin");
      ASSERT_EQ(0, SimpleHTTPClient_DOWNLOADEx(&config, &client));
    } else {
      ASSERT_EQ(0, SimpleHTTPClient_GETEx(&config, &client));
    }
    // The task's turns connect; then it is held, and only the socket's readiness moves the
    // request through its header block and its whole body.
    ASSERT_TRUE(net_test::Pump([&] { return client->state >= SIMPLEHTTP_STATE_CONNECTED; }, 20000));
    ASSERT_LT(client->state, SIMPLEHTTP_STATE_CHECK);
    StateMachineWorker_SuspendTask(client->task, 0);
    RunAsTheCore();
    ASSERT_TRUE(net_test::Pump([&] { return client->state == SIMPLEHTTP_STATE_CHECK; }, 20000)) << client->state;
    EXPECT_TRUE(o.statuses.empty() || o.statuses.back() == SIMPLEHTTP_STATUS_PROGRESS);
    EXPECT_EQ(client->bytesMoved, payload.size());
    EXPECT_EQ(client->readyTask->resume_ms, STATEMACHINE_SUSPENDED) << "no timed work told";
    // The check and the completion stay with the task's own turn.
    StateMachineWorker_ResumeTask(client->task);
    ASSERT_TRUE(Wait(o));
    ASSERT_TRUE(FreedAll());
    EXPECT_EQ(SIMPLEHTTP_STATUS_SUCCESS, o.statuses.back());
    EXPECT_EQ(payload, download ? vorn_test::ReadFile(root.work() + "/download.bin") : o.body);
  }
}

std::string s_streamSource;
size_t s_streamOffset = 0;
int s_streamCalls = 0;
int OnSend(void*, SimpleHTTPClient*, uint8_t* buffer, uint32_t room)
{
  if (s_streamCalls++ == 1) return 0;  // not ready once: asked again
  uint32_t n = std::min<uint32_t>(room, uint32_t(s_streamSource.size() - s_streamOffset));
  n = std::min<uint32_t>(n, 777);
  std::memcpy(buffer, s_streamSource.data() + s_streamOffset, n);
  s_streamOffset += n;
  return int(n);
}

TEST_F(SimpleHTTPClientTest, PostPutAndStreamSendBodies)
{
  HTTPServer server;
  {
    Outcome o;
    auto config = Config(Url(server, "/echo"), &o);
    ASSERT_EQ(0, SimpleHTTPClient_POST(&config, "{\"a\":1}", 7));
    ASSERT_TRUE(Wait(o));
    EXPECT_EQ("got:{\"a\":1}", o.body);
  }
  const std::string payload = Payload();
  const std::string payloadMD5 = MD5_HashToString(payload.data(), payload.size());
  {
    vorn_test::WriteFile(root.work() + "/up.bin", payload);
    Outcome o;
    // A time-out of 0 means the default, as for every other request.
    ASSERT_EQ(0, SimpleHTTPClient_PUT(Url(server, "/up").c_str(), "up.bin", 0, 0, OnComplete, &o));
    ASSERT_TRUE(Wait(o));
    EXPECT_EQ(SIMPLEHTTP_STATUS_SUCCESS, o.statuses.back());
    EXPECT_EQ(201, o.code);
    EXPECT_EQ(payloadMD5, o.body);
    EXPECT_GT(std::count(o.statuses.begin(), o.statuses.end(), SIMPLEHTTP_STATUS_PROGRESS), 1);
  }
  {
    Outcome o;
    ASSERT_EQ(0, SimpleHTTPClient_PUT(Url(server, "/up").c_str(), "missing.bin", 0, 0, OnComplete, &o));
    ASSERT_TRUE(Wait(o));
    EXPECT_EQ("Read failed", o.error);
  }
  {
    s_streamSource = payload.substr(0, 50000);
    s_streamOffset = 0;
    s_streamCalls = 0;
    Outcome o;
    auto config = Config(Url(server, "/stream"), &o);
    config.sendCallback = OnSend;
    SimpleHTTPClient* client = nullptr;
    ASSERT_EQ(0, SimpleHTTPClient_STREAM(&config, "PATCH", 50000, &client));
    EXPECT_NE(nullptr, client);
    ASSERT_TRUE(Wait(o));
    EXPECT_EQ("50000:" + std::string(MD5_HashToString(s_streamSource.data(), 50000)), o.body);
    auto noSender = Config(Url(server, "/stream"), &o);
    EXPECT_EQ(-3, SimpleHTTPClient_STREAM(&noSender, "PATCH", 10, nullptr));
  }
}

TEST_F(SimpleHTTPClientTest, HttpsVerifiesAgainstTheCABundle)
{
  const auto& certs = net_test::Certs();
  // The default bundle path is a device path: the test CA sits there under the test's root.
  std::filesystem::create_directories(root.device("/etc/ssl/certs"));
  vorn_test::WriteFile(root.device(TLSCLIENT_DEFAULT_CA_BUNDLE), vorn_test::ReadFile(certs.caCert));
  HTTPServer good(true, certs.goodCert, certs.goodKey);
  HTTPServer foreign(true, certs.foreignCert, certs.foreignKey);
  struct Case {
    uint16_t port;
    const char* path;
    const char* error;
    const char* body;
  } cases[] = {
      {good.port, "/hello", "OK", "hello world"},
      {good.port, "/chunked", "OK", "abcdefghijklmnopqrstuvwxyzABC"},
      {good.port, "/close", "OK", "body until the close"},
      {foreign.port, "/hello", "Connection failed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Outcome o;
    auto config = Config("https://localhost:" + std::to_string(c.port) + c.path, &o);
    ASSERT_EQ(0, SimpleHTTPClient_GET(&config));
    ASSERT_TRUE(Wait(o));
    EXPECT_EQ(c.error, o.error);
    if (c.body) {
      EXPECT_EQ(c.body, o.body);
    }
  }
}

// The program's end frees every request still running, however far the worker got with it: one
// reading its body, one its owner aborted (waiting for the turn that frees it) and one whose
// task the worker no longer turns. A download's scratch file goes with its request. Once the
// worker is disposed no request starts: it would never get a turn, nor be freed.
TEST_F(SimpleHTTPClientTest, TheProgramsEndFreesEveryRequestAndNoneStartsAfterIt)
{
  HTTPServer server;
  const char* names[] = {"running.bin", "aborted.bin", "unturned.bin"};
  Outcome outcomes[3];
  SimpleHTTPClient* clients[3] = {};
  for (int i = 0; i < 3; ++i) {
    auto config = Config(Url(server, "/close-stall"), &outcomes[i]);
    std::snprintf(config.filePath, sizeof(config.filePath), "%s", names[i]);
    ASSERT_EQ(0, SimpleHTTPClient_DOWNLOADEx(&config, &clients[i]));
  }
  ASSERT_TRUE(net_test::Pump(
      [&] {
        return std::all_of(std::begin(names), std::end(names),
                           [](const char* name) { return vorn_test::Exists(std::string(name) + ".part"); });
      },
      20000));
  SimpleHTTPClient_Abort(clients[1]);
  StateMachineWorker_DeleteTask(clients[2]->task);

  SimpleHTTPClient_DisposeAll();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_FALSE(vorn_test::Exists(std::string(names[i]) + ".part"));
    EXPECT_TRUE(outcomes[i].statuses.empty()) << "no callback";
  }
  for (int pass = 0; pass < 20; ++pass)
    StateMachineWorker_Work(nullptr);
  EXPECT_EQ(0, g_StateMachineWorker.tasks.count);
  for (const Outcome& o : outcomes)
    EXPECT_TRUE(o.statuses.empty());

  StateMachineWorker_Dispose();
  Outcome late;
  auto config = Config(Url(server, "/hello"), &late);
  SimpleHTTPClient* client = nullptr;
  EXPECT_EQ(-1, SimpleHTTPClient_GETEx(&config, &client));
  EXPECT_EQ(nullptr, client);
  std::snprintf(config.filePath, sizeof(config.filePath), "late.bin");
  EXPECT_EQ(-1, SimpleHTTPClient_DOWNLOAD(&config));
  EXPECT_EQ(0, g_StateMachineWorker.tasks.count);
  EXPECT_FALSE(vorn_test::Exists("late.bin.part"));
  StateMachineWorker_Initialize();
}

TEST_F(SimpleHTTPClientTest, StartErrorsAndTexts)
{
  Outcome o;
  auto config = Config("http://x", &o);
  EXPECT_EQ(-1, SimpleHTTPClient_GET(&config));
  EXPECT_TRUE(log.has("SimpleHTTPClient: Failed to initialize URL (-2): \"http://x\""));
  // Credentials and the query never reach the log.
  auto secret = Config("http://user:pw@x?token=1", &o);
  std::strcpy(secret.url, "user:pw@host/x?token=1");
  SimpleHTTPClient_GET(&secret);
  for (const auto& line : log.all()) {
    EXPECT_EQ(std::string::npos, line.text.find("pw@")) << line.text;
    EXPECT_EQ(std::string::npos, line.text.find("token")) << line.text;
  }
  EXPECT_EQ(1, SimpleHTTPClient_HTTPStatusValidateCode(418));
  EXPECT_EQ(0, SimpleHTTPClient_HTTPStatusValidateCode(299));
  EXPECT_EQ(0, SimpleHTTPClient_HTTPStatusValidateCode(8));
  SimpleHTTPClient fake{};
  fake.error = 413;
  EXPECT_STREQ("Payload Too Large", SimpleHTTPClient_GetErrorString(&fake));
  fake.error = 8;
  EXPECT_STREQ("Unknown error", SimpleHTTPClient_GetErrorString(&fake));
  SimpleHTTPClient_Abort(nullptr);
}

}  // namespace
