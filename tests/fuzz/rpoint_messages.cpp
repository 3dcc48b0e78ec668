// The point exchange's messages from other controllers. Each input line is a JSON body: the
// first ones arrive as "rpoint" messages from a peer (a few of them from this node, from
// another network or without network), the rest answer the exchange's own requests (device
// queries, directory refreshes, "get" and the lab's "ping") in the order they wait in the
// transport. Between them the exchange works and pushes and pulls values of foreign points.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Libs/Args.h"
#include "Libs/VirtualDevice/RemotePoints.h"
#include "PointBusHarness.h"

namespace {

constexpr const char* kForeign = "cccccccc-3333-4333-8333-000000000003";

// Answers the exchange's waiting requests with the body, as the peer would.
void Answer(json_t* body, uint64_t now)
{
  wComTransport* transport = fuzz_points::Bus::Get().transport;
  // What is queued leaves first, as a link would take it.
  fuzz_points::Bus::Get().Drain(now);
  std::vector<ComMessage*> waiting;
  for (LinkedListNode* n = transport->queue.first; n; n = n->next) {
    auto* m = static_cast<ComMessage*>(n->item);
    if (m->type == ComMessage_Type_Request && m->state == ComMessage_State_WAITING) waiting.push_back(m);
  }
  for (ComMessage* request : waiting) {
    ComMessage response;
    if (ComMessage_Initialize(&response, ComMessage_Type_Response, -1) != 0) return;
    response.proto = ComMessage_ProtoType_WCOM;
    response.state = ComMessage_State_RECEIVED;
    response.id = request->id;
    response.src = request->dst.type == ComValue_Type_NONE ? fuzz_points::Value(fuzz_points::kPeer) : request->dst;
    response.dst = request->src;
    response.network = fuzz_points::Value(fuzz_points::kNetwork);
    json_t* answer = json_pack("{s:i, s:O}", "code", 0, "data", body);
    if (answer && ComMessage_SetJSON(&response, answer) == 0) wComTransport_MessageReceived(transport, &response, now);
    json_decref(answer);
    ComMessage_Dispose(&response);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool lab = [] {
    Args_Init(0, nullptr);
    Args_Add("rp-dev", "fuzz");
    Args_Add("rp-ping", "aaaaaaaa-0000-4000-8000-00000000000a");
    Args_Add("rp-watch", "");
    return true;
  }();
  (void)lab;
  fuzz_points::Start();
  if (RemotePoints_GetState()) {
    const std::string foreign = std::string(kForeign) + ".x";
    const ComValue one = fuzz_points::Value("I32(1)");
    ComValue cached;
    int line = 0;
    fuzz_points::ForEachLine(data, size, 24, [&](const std::string& text) {
      json_t* body = json_loadb(text.data(), text.size(), JSON_DECODE_ANY, nullptr);
      const uint64_t now = fuzz_points::Bus::Now();
      if (body && line < 12) {
        const char* from = line == 3 ? fuzz_points::kNode : fuzz_points::kPeer;
        const char* network = line == 4 ? "UUID(99999999-0000-4000-8000-000000000099)" : fuzz_points::kNetwork;
        ComMessage message = fuzz_points::Request("rpoint", from, network);
        if (line == 5) ComValue_Clear(&message.network);
        if (line % 2) message.type = ComMessage_Type_UnAck;
        json_t* reply = nullptr;
        RemotePoints_JSON_Received(nullptr, &message, body, &reply, now);
        json_decref(reply);
      } else if (body) {
        Answer(body, now);
      }
      json_decref(body);
      RemotePoints_Send(foreign.c_str(), &one);
      RemotePoints_GetCached(foreign.c_str(), &cached);
      Platform_AdvanceManualClock(700);
      VirtualManager_Work(g_VirtualManager->task, fuzz_points::Bus::Now());
      ++line;
    });
  }
  fuzz_points::Stop();
  return 0;
}
