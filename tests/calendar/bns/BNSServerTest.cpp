// The protocol's requests against the booking-server stand-in (sim/bns/bns-server.py) over
// HTTPS: the stand-in recomputes the token, so a request it accepts was signed as it expects.
#include "Libs/BNS/BNSProtocol.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TLSClient.h"
#include "Libs/WAllocator.h"

#include "LogCapture.h"
#include "NetPeers.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kClient = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kKey = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kCustomer = "c0c0c0c0-0000-4000-8000-000000000001";
constexpr const char* kResource = "11111111-2222-4333-8444-555555555555";

struct Answer {
  bool done = false;
  int status = -1;
  int code = 0;
  std::string body;
};

void OnDone(void* user, int status, SimpleHTTPClient* client)
{
  if (status == SIMPLEHTTP_STATUS_PROGRESS) return;
  auto* answer = static_cast<Answer*>(user);
  answer->done = true;
  answer->status = status;
  answer->code = SimpleHTTPClient_GetCode(client);
  if (client->response.unread > 0)
    answer->body.assign(reinterpret_cast<const char*>(client->response.readCursor), client->response.unread - 1);
}

class BNSServerTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    StateMachineWorker_Initialize();
    const auto& certs = net_test::Certs();
    std::filesystem::create_directories(root_.device("/etc/ssl/certs"));
    vorn_test::WriteFile(root_.device(TLSCLIENT_DEFAULT_CA_BUNDLE), vorn_test::ReadFile(certs.caCert));
    served_ = root_.base() + "/bns";
    std::filesystem::create_directories(served_);
    vorn_test::WriteFile(served_ + "/clients.json", std::string("{\"") + kClient + "\":\"" + kKey + "\"}");
    vorn_test::WriteFile(served_ + "/customers.json", std::string("[{\"id\":\"") + kCustomer +
                                                          "\",\"name\":\"Hall\",\"resources\":[{\"id\":\"" + kResource +
                                                          "\",\"name\":\"Court 1\"}]}]");
    vorn_test::WriteFile(served_ + "/bookings.json",
                         std::string("[{\"id\":\"b0000000-0000-4000-8000-000000000001\",\"resource\":\"") + kResource +
                             "\",\"start\":1767229200,\"end\":1767232800,\"heat\":2,\"title\":\"Match\"}]");
    port_ = net_test::FreePort(SOCK_STREAM);
    ASSERT_TRUE(server_.Start({"/usr/bin/python3", VORN_SOURCE_DIR "/sim/bns/bns-server.py", std::to_string(port_),
                               served_, certs.goodCert, certs.goodKey}));
    ASSERT_TRUE(net_test::WaitForTcp(port_));
  }
  void TearDown() override
  {
    net_test::Pump([] { return g_StateMachineWorker.tasks.count == 0; }, 20000);
    StateMachineWorker_Dispose();
    server_.Stop();
  }

  // Posts the envelope and waits for the answer.
  Answer Post(json_t* request)
  {
    char* text = json_dumps(request, JSON_COMPACT | JSON_PRESERVE_ORDER);
    json_decref(request);
    Answer answer;
    SimpleHTTPClient_Config config{};
    std::snprintf(config.url, sizeof config.url, "https://localhost:%u/", port_);
    config.callback = OnDone;
    config.user = &answer;
    EXPECT_EQ(0, SimpleHTTPClient_POST(&config, text, static_cast<uint32_t>(strlen(text))));
    free(text);
    EXPECT_TRUE(net_test::Pump([&] { return answer.done; }, 30000));
    return answer;
  }
  // The envelope of method with payload (the reference is handed over).
  static json_t* Request(const char* method, const char* key, uint64_t time, json_t* payload)
  {
    json_t* request = BNSProtocol_BuildRequest(method, kClient, key, time, payload);
    json_decref(payload);
    return request;
  }
  static int Code(const Answer& answer, json_t** payload = nullptr)
  {
    int code = -1;
    EXPECT_EQ(0, BNSProtocol_ParseResponse(answer.body.c_str(), &code, nullptr, payload)) << answer.body;
    return code;
  }

  vorn_test::LogCapture log_;
  vorn_test::TempRoot root_;
  net_test::Peer server_;
  std::string served_;
  uint16_t port_ = 0;
};

TEST_F(BNSServerTest, SignedRequestsAreAnsweredAndForgedOnesRefused)
{
  const uint64_t now = 1767225600;
  Answer customers = Post(Request("GetCustomerData", kKey, now, json_pack("{s:[s]}", "customers", kCustomer)));
  json_t* payload = nullptr;
  ASSERT_EQ(200, Code(customers, &payload));
  EXPECT_STREQ("Hall",
               json_string_value(json_object_get(json_array_get(json_object_get(payload, "customers"), 0), "name")));
  json_decref(payload);

  Answer list = Post(Request("GetResourceData", kKey, now,
                             json_pack("{s:s,s:I,s:I,s:[s]}", "dateFormat", "epoch", "start", (json_int_t)now, "end",
                                       (json_int_t)(now + 86400), "resources", kResource)));
  ASSERT_EQ(200, Code(list, &payload));
  BNSBookingList bookings{};
  const char* resources[] = {kResource};
  ASSERT_EQ(0, BNSProtocol_ParseBookings(payload, resources, 1, &bookings));
  json_decref(payload);
  ASSERT_EQ(1u, bookings.count);
  EXPECT_EQ(1767229200000u, bookings.items[0].start);
  EXPECT_STREQ("Match", bookings.items[0].title);
  BNSProtocol_BookingList_Dispose(&bookings);

  // Signed with another key, or the time altered after signing.
  const char* otherKey = "ffffffff-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  EXPECT_EQ(401, Code(Post(BNSProtocol_BuildRequest("GetCustomerData", kClient, otherKey, now, nullptr))));
  json_t* altered = BNSProtocol_BuildRequest("GetCustomerData", kClient, kKey, now, nullptr);
  json_object_set_new(json_object_get(altered, "client"), "time", json_integer(now + 1));
  EXPECT_EQ(401, Code(Post(altered)));
}

}  // namespace
