// The point exchange of the device (stack B) beside a scripted peer controller on stack A:
// the peer's session "STRING(VirtualDevice)" on channel UI8(0) records every "rpoint"
// message it gets and answers Requests as the test scripts it. Everything runs on the
// test's manual clock: Run() moves both stacks and the point bus's work pass on.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "../requests/RequestFixture.h"
#include "Libs/Args.h"

namespace exchange_test {

using points_test::Compact;
using points_test::Json;

constexpr const char* kPeer = "aaaaaaaa-0000-4000-8000-00000000000a";  // stack A's node id
constexpr const char* kSelf = "bbbbbbbb-0000-4000-8000-00000000000b";  // the device's node id

// One message the peer got.
struct Got {
  uint32_t type;
  std::string body;  // compact, sorted keys
  bool addressed;    // it carried a destination
  uint64_t at;
};

class ExchangeStack : public requests_test::BusStack {
protected:
  wComSession* peer_ = nullptr;
  std::vector<Got> got_;
  // The peer's answer to a Request (none: no answer); default none.
  std::function<json_t*(const json_t* body)> answer_;

  void SetUp() override
  {
    Args_Init(0, nullptr);
    BusStack::SetUp();
    const ComValue name = stack_test::Str("VirtualDevice"), channel = stack_test::Parse("UI8(0)");
    ASSERT_EQ(wComDevice_CreateSession(devA_, VirtualManager_DEVICE_SESSION_TYPE, &name, &channel, nullptr, &peer_), 0);
    peer_->user = this;
    peer_->jsonHandler = [](void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t) {
      auto* self = static_cast<ExchangeStack*>(user);
      if (stack_test::Text(message->method) != "STRING(rpoint)") return 0;
      self->got_.push_back({message->type, Compact(body), message->dst.type != ComValue_Type_NONE, self->Now()});
      if (message->type == ComMessage_Type_Request && self->answer_) *reply = self->answer_(body);
      return 0;
    };
  }

  void TearDown() override
  {
    BusStack::TearDown();
    Args_Dispose();
  }

  // Both stacks and the point bus's work pass, step by step.
  void Run(uint64_t ms, uint64_t step = 10)
  {
    for (uint64_t t = 0; t < ms; t += step) {
      Pass(step);
      ManagerPass();
    }
  }

  // The peer sends an "rpoint" body to the device (or to everyone); a Request's answer is
  // recorded by the recorder given.
  void PeerSend(const std::string& body, uint32_t type = ComMessage_Type_UnAck,
                stack_test::Recorder* recorder = nullptr, bool addressed = true)
  {
    const ComValue self = Uuid(kSelf);
    ComMessage* m = nullptr;
    json_t* value = Json(body);
    ASSERT_EQ(wComSession_CreateJSONMessage(peer_, addressed ? &self : nullptr, type, "rpoint", value, &m), 0);
    json_decref(value);
    ASSERT_EQ(wComSession_SendMessage(peer_, m, type == ComMessage_Type_Request ? 1500 : 0, 1,
                                      recorder ? stack_test::Recorder::Callback : nullptr, recorder),
              0);
  }

  // A Request from the peer and the device's answer ("" when none came within 2 s).
  std::string PeerAsk(const std::string& body)
  {
    stack_test::Recorder r;
    PeerSend(body, ComMessage_Type_Request, &r);
    for (int i = 0; i < 200 && r.Count(ComMessage_Event_RESPONSE) == 0 && r.Count(ComMessage_Event_TIMEOUT) == 0; ++i)
      Run(10);
    wComSession_RemoveCallbacks(peer_, &r);
    return r.Find(ComMessage_Event_RESPONSE).otherJson;
  }

  // The messages the peer got whose body has that "cmd".
  std::vector<Got> Sent(const std::string& cmd) const
  {
    std::vector<Got> found;
    for (const Got& g : got_)
      if (g.body.find("\"cmd\":\"" + cmd + "\"") != std::string::npos) found.push_back(g);
    return found;
  }

  // The device's directory learns that the peer hosts these devices.
  void PeerHosts(const std::vector<std::string>& devices, const char* hash = "0000abcd")
  {
    answer_ = [devices, hash](const json_t*) {
      json_t* ids = json_array();
      for (const std::string& d : devices)
        json_array_append_new(ids, json_string(d.c_str()));
      return json_pack("{s:i, s:s, s:o, s:s, s:i}", "v", 1, "cmd", "resolved", "ids", ids, "hash", hash, "count",
                       int(devices.size()));
    };
    PeerSend(std::string(R"({"v":1,"cmd":"announce","hash":")") + hash + R"(","count":1})");
    Run(200);
  }

  static RemotePointsState& State() { return *RemotePoints_GetState(); }
};

}  // namespace exchange_test
