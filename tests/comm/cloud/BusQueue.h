// The messages waiting in the default bus's transport queue, for tests of the clients that
// send through it.
#pragma once

#include <cstring>
#include <vector>

#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/wCom/wComTransport.h"

namespace cloud_test {

// Queued messages with that method, in queue order.
inline std::vector<ComMessage*> Queued(const char* method)
{
  std::vector<ComMessage*> found;
  for (LinkedListNode* n = g_BridgeHandler->defaultBus->transport->queue.first; n != nullptr; n = n->next) {
    auto* m = static_cast<ComMessage*>(n->item);
    if (m->method.type == ComValue_Type_STRING && std::strcmp(reinterpret_cast<char*>(m->method.data), method) == 0)
      found.push_back(m);
  }
  return found;
}

}  // namespace cloud_test
