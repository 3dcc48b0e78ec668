// A burst of requests through the stand-in router to the echo responder run as a controller
// (24 ordinary tasks, 50 cycles a second): every request is answered with its own body, the
// router drops nothing, and the requests the requester's own queue refused were counted.
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "../sim/SimSupport.h"
#include "ChildProcess.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Platform.h"
#include "NetPeers.h"
#include "TestSupport.h"

namespace {

using vorn_test::ChildProcess;

constexpr const char* kRequester = "aaaaaaaa-0000-4000-8000-0000000000c1";
constexpr const char* kResponder = "bbbbbbbb-0000-4000-8000-0000000000c2";
constexpr const char* kNetwork = "5eb0c0de-0000-4000-8000-00000000000c";
constexpr int kBurst = 1000;  // well above the requester's 224 ordinary queue slots

struct Reply {
  int answers = 0;
  bool good = false;  // {"code":0,"data":{"n":<its number>}}
  int number = 0;
};

int Answered(void* user, int event, ComMessage*, ComMessage* response, uint64_t)
{
  if (event != ComMessage_Event_RESPONSE || response == nullptr) return ComMessage_EventResult_PASS;
  auto* r = static_cast<Reply*>(user);
  ++r->answers;
  json_t* reply = ComMessage_ReadJSON(response);
  json_t* code = json_object_get(reply, "code");
  json_t* n = json_object_get(json_object_get(reply, "data"), "n");
  r->good = json_is_integer(code) && json_integer_value(code) == 0 && json_is_integer(n) &&
            json_integer_value(n) == r->number;
  json_decref(reply);
  return ComMessage_EventResult_PASS;
}

// A pass of the requester, then a wait for news on its sockets (at most 10 ms).
void PassAndWait()
{
  uint64_t now = SystemMonotonicMS(nullptr);
  StateMachineWorker_Work(&now);
  Platform_Wait(g_StateMachineWorker.wake_at != 0 ? 0 : 10);
  g_StateMachineWorker.wake_at = 0;
}

TEST(RouterBurst, EveryRequestOfABurstIsAnswered)
{
  vorn_test::TempRoot root;
  const uint16_t port = net_test::FreePort(SOCK_STREAM);
  ChildProcess router, echo;
  ASSERT_TRUE(router.Start({vorn_test::BinaryPath("sim/cloud-router"), std::to_string(port)}));
  ASSERT_TRUE(router.WaitFor("listening", 20000));
  StateMachineWorker_Initialize();
  const ComValue identity = sim::Value("STRING(Echo)"), channel = sim::Value("UI8(0)");
  const ComValue remote = sim::Uuid(kResponder);
  ASSERT_TRUE(sim::ConnectRouter("127.0.0.1", port, kRequester));
  CloudClientSession* session = sim::OpenSession(kNetwork, identity, &channel, &remote);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(echo.Start(
      {vorn_test::BinaryPath("sim/cloud-echo"), std::to_string(port), kResponder, kNetwork, std::to_string(24)}));
  ASSERT_TRUE(echo.WaitFor("ready", 20000, PassAndWait));
  const uint64_t linkUntil = vorn_test::RealMS() + 20000;
  while (g_CloudClient->linkUpTime == 0 && vorn_test::RealMS() < linkUntil)
    PassAndWait();
  ASSERT_NE(g_CloudClient->linkUpTime, 0u);

  // All at once: what the requester's queue refuses waits for room and goes out later.
  std::vector<Reply> replies(kBurst);
  wComSession* s = session->session;
  wComTransport* transport = g_BridgeHandler->defaultBus->transport;
  const uint32_t refusedBefore = transport->refused;
  int sent = 0;
  const uint64_t until = vorn_test::RealMS() + 120000;
  auto answered = [&] {
    int count = 0;
    for (const Reply& r : replies)
      count += r.answers > 0 ? 1 : 0;
    return count;
  };
  while ((sent < kBurst || answered() < kBurst) && vorn_test::RealMS() < until) {
    for (; sent < kBurst; ++sent) {
      replies[sent].number = sent;
      json_t* body = json_pack("{s:i}", "n", sent);
      ComMessage* m = nullptr;
      bool queued = wComSession_CreateJSONMessage(s, nullptr, ComMessage_Type_Request, "echo", body, &m) == 0;
      json_decref(body);
      if (queued && CloudClientSession_SendMessage(session, m, 30000, 0, Answered, &replies[sent]) != 0) {
        wComSession_DestroyMessage(s, m);
        queued = false;
      }
      if (!queued) break;
    }
    PassAndWait();
  }
  EXPECT_EQ(sent, kBurst);
  int good = 0, twice = 0;
  for (const Reply& r : replies) {
    good += r.answers == 1 && r.good ? 1 : 0;
    twice += r.answers > 1 ? 1 : 0;
  }
  EXPECT_EQ(good, kBurst);
  EXPECT_EQ(twice, 0);
  EXPECT_GT(transport->refused, refusedBefore) << "the burst passed the requester's queue and was counted there";
  router.Poll();
  EXPECT_EQ(router.Output().find("dropped"), std::string::npos) << router.Output();

  CloudClient_DisposeGlobal();
  StateMachineWorker_Dispose();
  echo.Stop();
  router.Stop();
}

}  // namespace
