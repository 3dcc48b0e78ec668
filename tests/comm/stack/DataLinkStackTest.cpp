// Two stacks joined through real stream data links over a socket pair: frames, network
// headers, bus, transport, devices and sessions, with a plain and a segmented request.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "StackFixture.h"

namespace {

using stack_test::Parse;
using stack_test::Recorder;
using stack_test::Str;

struct Echo {
  int calls = 0;
  static int Json(void* user, ComMessage*, json_t* body, json_t** reply, uint64_t)
  {
    ++static_cast<Echo*>(user)->calls;
    *reply = json_incref(body);
    return 0;
  }
};

class DataLinkStackTest : public ::testing::Test {
protected:
  vorn_test::ManualClock clock_{1767225600000, 1000000};
  stack_test::Stack a_, b_;
  int fds_[2] = {-1, -1};
  DataLink linkA_{}, linkB_{};
  wComSession* client_ = nullptr;
  wComSession* server_ = nullptr;
  Echo echo_;

  void SetUp() override
  {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    for (int fd : fds_)
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    a_.Open();
    b_.Open();
    stack_test::JoinDataLink(a_, linkA_, &fds_[0]);
    stack_test::JoinDataLink(b_, linkB_, &fds_[1]);
    ComValue network = Parse("UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)");
    ComValue idA = Parse("UUID(aaaaaaaa-0000-4000-8000-000000000001)");
    ComValue idB = Parse("UUID(bbbbbbbb-0000-4000-8000-000000000002)");
    wComDevice *devA = nullptr, *devB = nullptr;
    ASSERT_EQ(wComTransport_CreateDevice(a_.transport(), &idA, &network, &devA), 0);
    ASSERT_EQ(wComTransport_CreateDevice(b_.transport(), &idB, &network, &devB), 0);
    ComValue function = Str("Echo"), channel = Parse("UI8(0)");
    ASSERT_EQ(wComDevice_CreateSession(devA, nullptr, &function, &channel, &idB, &client_), 0);
    ASSERT_EQ(wComDevice_CreateSession(devB, nullptr, &function, &channel, nullptr, &server_), 0);
    server_->user = &echo_;
    server_->jsonHandler = Echo::Json;
  }
  void TearDown() override
  {
    DataLink_Dispose(&linkA_);
    DataLink_Dispose(&linkB_);
    a_.Close();
    b_.Close();
    for (int fd : fds_)
      ::close(fd);
  }

  void Pump(uint64_t ms)
  {
    for (uint64_t t = 0; t < ms; t += 5) {
      uint64_t now = SystemMonotonicMS(nullptr);
      Bridge_Work(a_.bus, now);
      Bridge_Work(b_.bus, now);
      DataLink_Work(&linkA_, now);
      DataLink_Work(&linkB_, now);
      clock_.advance(5);
    }
  }
};

TEST_F(DataLinkStackTest, RequestsCrossTheSocketPair)
{
  std::string big(1500, 'q');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + (i * 7919) % 26);
  for (const std::string& text : {std::string("hi"), big}) {
    json_t* v = json_pack("{s:s}", "text", text.c_str());
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateJSONMessage(client_, nullptr, ComMessage_Type_Request, "echo", v, &m), 0);
    json_decref(v);
    Recorder r;
    ASSERT_EQ(wComSession_SendMessage(client_, m, 5000, 1, Recorder::Callback, &r), 0);
    Pump(4000);
    ASSERT_EQ(r.Count(ComMessage_Event_RESPONSE), 1) << text.size();
    EXPECT_EQ(r.Find(ComMessage_Event_RESPONSE).otherJson, R"({"code":0,"data":{"text":")" + text + R"("}})");
  }
  EXPECT_EQ(echo_.calls, 2);
  EXPECT_EQ(linkA_.state, DataLink_State_Connected);
}

}  // namespace
