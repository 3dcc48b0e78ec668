#include "Libs/Gate.h"

namespace {

Gate s_gate{};

}  // namespace

void Gate_Install(const Gate* gate) { s_gate = gate ? *gate : Gate{}; }

int Gate_AuthorizeMessage(const ComMessage* message, int scope)
{
  return s_gate.authorizeMessage ? s_gate.authorizeMessage(message, scope) : 0;
}

ComKey* Gate_PinnedSignerKey(const uint8_t* id)
{
  return s_gate.pinnedSignerKey ? s_gate.pinnedSignerKey(id) : nullptr;
}

int Gate_IsOwner(const uint8_t* id) { return s_gate.isOwner ? s_gate.isOwner(id) : 0; }

int Gate_LiveGrantRecipient(ComPublicKey* key)
{
  return s_gate.liveGrantRecipient ? s_gate.liveGrantRecipient(key) : 0;
}
