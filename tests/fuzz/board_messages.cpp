// Messages of any content from the board: the input is a list of [u8 kind][u8 type]
// [u8 length][body], each handed to the board object as a value message, a "Device",
// "Peripheral", "Firmware", "Heartbeat" or other message, or as the answer to the oldest
// request it has queued ("Device" and "Peripheral" answers); passes run between them.
// Afterwards every channel's record still builds and reads back.
#include <cstdint>
#include <cstdlib>

#include "BoardHarness.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/wCom/wComTransport.h"

namespace {

const char* const kMethods[] = {nullptr, "Device", "Peripheral", "Firmware", "Heartbeat", "EraseEEPROM", "Other"};
constexpr int kAnswer = 7;

// The oldest request of the board still waiting in its transport's queue, or none.
ComMessage* WaitingRequest(Hardware* hardware)
{
  for (LinkedListNode* n = hardware->transport.queue.first; n; n = n->next) {
    auto* m = static_cast<ComMessage*>(n->item);
    if (m->type == ComMessage_Type_Request && m->state != ComMessage_State_REMOVE) return m;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_board::Board board(fuzz_board::Pristine());
  board.Mount();
  board.Start();
  if (!board.started) return 0;
  Hardware* hw = &board.hardware;
  uint64_t now = 1000000;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t kind = data[at] % 8;
    const uint8_t type = data[at + 1] % ComMessage_Type_COUNT;
    const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
    static std::vector<uint8_t> body;  // kept between messages: no allocation per message
    body.assign(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    ComMessage message;
    ComMessage_Clear(&message);
    // An empty body leaves the message without one, as before the vector was kept.
    Buffer_Set(&message.body, body.empty() ? nullptr : body.data(), uint32_t(body.size()));
    Buffer_ForwardWrite(&message.body, uint32_t(body.size()));
    if (kind == kAnswer) {
      ComMessage* request = WaitingRequest(hw);
      if (!request) continue;
      message.type = ComMessage_Type_Response;
      message.proto = ComMessage_ProtoType_WCOM;
      message.id = request->id;
      message.dst = request->src;
      message.method = request->method;
      wComTransport_MessageReceived(&hw->transport, &message, now);
    } else {
      message.type = type;
      if (kMethods[kind]) ComMessage_SetMethodString(&message, kMethods[kind]);
      Hardware_MessageReceived(hw, &message, now);
    }
    now += 300;
    Hardware_Work(hw, now);
  }
  for (int pass = 0; pass < 20; ++pass)
    Hardware_Work(hw, now += 500);
  if (hw->channels.count > 126 || !board.ChannelsConsistent()) std::abort();
  return 0;
}
