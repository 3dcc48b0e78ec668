// Helpers shared by the link tests: frames made by the program's encoder and a layer
// above a link that hands out queued bodies and records what arrives.
#pragma once

#include "Libs/wCom/wComLink.h"

#include <algorithm>
#include <deque>
#include <vector>

namespace link_test {

using Bytes = std::vector<uint8_t>;

inline Bytes Frame(uint8_t marker, const Bytes& body = {})
{
  wComLinkBuffer buffer{};
  std::copy(body.begin(), body.end(), buffer.data + LinkFrame_HEADER_SIZE);
  buffer.length = static_cast<uint16_t>(body.size());
  wComLink_PrepareBuffer(&buffer, marker);
  return Bytes(buffer.data, buffer.data + buffer.length);
}

struct Upper {
  std::deque<Bytes> outgoing;
  std::vector<Bytes> received;
  std::vector<uint32_t> states;

  static int Next(void* u, ComMessage* message, uint64_t)
  {
    auto* up = static_cast<Upper*>(u);
    if (up->outgoing.empty()) return 0;
    Buffer_AddBuffer(&message->body, up->outgoing.front().data(), static_cast<uint32_t>(up->outgoing.front().size()));
    up->outgoing.pop_front();
    return 1;
  }
  static int Received(void* u, ComMessage* message, uint64_t)
  {
    auto* up = static_cast<Upper*>(u);
    up->received.emplace_back(message->body.readCursor, message->body.readCursor + message->body.unread);
    up->states.push_back(message->state);
    return 1;
  }
};

}  // namespace link_test
