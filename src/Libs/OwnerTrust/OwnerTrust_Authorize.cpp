#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/OwnerTrust/OwnerTrust_Rights.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/VLog/VLog.h"
#include "Libs/OwnerTrust/OwnerTrust_Bytes.h"

namespace {

using ownertrust_bytes::IsZeroId;

constexpr const char* kTag = "OwnerTrust";

// Denial log state: when the last line was written (0 never) and the denials since.
uint64_t s_lastDenialLine = 0;
uint32_t s_suppressed = 0;

bool IsKnown(const uint8_t* signer)
{
  if (IsZeroId(signer)) return false;
  return OwnerTrust_FindOwner(signer) >= 0 || OwnerTrust_Share_ResolveForAuthorize(signer, 0) == 1 ||
         OwnerTrust_Rights_Authorizes(signer, 0) == 1;
}

void LogDenial(const ComMessage* message, const uint8_t* signer, int scope)
{
  const uint64_t now = SystemMonotonicMS(nullptr);
  if (s_lastDenialLine != 0 && now - s_lastDenialLine < OwnerTrust_DENIAL_LOG_MS) {
    ++s_suppressed;
    return;
  }
  const bool unsigned_ = IsZeroId(signer);
  char signerText[UUID_TEXT_LENGTH + 1] = "(unsigned)";
  if (!unsigned_) uuid_ToString(signer, signerText);
  // Both texts come from one shared buffer: copy each before the next.
  const std::string method = message->method.type == ComValue_Type_STRING
                                 ? reinterpret_cast<const char*>(message->method.data)
                                 : ComValue_Type_ToString(message->method.type);
  const std::string source = ComValue_ToString(&message->src);
  char suppressed[48] = "";
  if (s_suppressed != 0) std::snprintf(suppressed, sizeof suppressed, " (+%u denials suppressed)", s_suppressed);
  VLOG(VLOG_LEVEL_WRN, kTag, "Denied: signer %s, scope %i, ownership state %i, method %s, src %s%s%s", signerText,
       scope, int(OwnerTrust_GetState()), method.c_str(), source.c_str(),
       unsigned_ ? " — the request carried no validated signature" : "", suppressed);
  s_lastDenialLine = now;
  s_suppressed = 0;
}

}  // namespace

int OwnerTrust_Authorize(const uint8_t* signer, int scope)
{
  if (g_OwnerTrust.failedClosed) return 0;
  const int state = OwnerTrust_GetState();
  if (state < OwnerTrust_State_UNOWNED || state > OwnerTrust_State_VERIFIED) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Authorize: unknown ownership state %i — denying", state);
    return 0;
  }
  if (scope < OwnerTrust_Scope_USER || scope > OwnerTrust_Scope_OWNER2) return 0;
  if (state == OwnerTrust_State_UNOWNED) return scope == OwnerTrust_Scope_USER ? 1 : 0;
  if (scope == OwnerTrust_Scope_USER) return IsKnown(signer) ? 1 : 0;
  if (state == OwnerTrust_State_PENDING) return 0;
  const int index = OwnerTrust_FindOwner(signer);
  return index >= 0 && g_OwnerTrust.owners[index].state == OwnerTrust_Owner_VERIFIED ? 1 : 0;
}

int OwnerTrust_AuthorizeMessage(const ComMessage* message, int scope)
{
  if (!message) return 0;
  const uint8_t* signer = message->cryptography.RSA_Validated == 1 ? message->cryptography.signer : nullptr;
  if (OwnerTrust_Authorize(signer, scope) == 1) return 1;
  LogDenial(message, signer, scope);
  return 0;
}

int OwnerTrust_Share_Authorizes(const uint8_t* signer, int scope)
{
  if (scope != OwnerTrust_Scope_USER) return 0;
  return OwnerTrust_Share_ResolveForAuthorize(signer, 0) == 1 ? 1 : 0;
}

int OwnerTrust_IsLiveGrantIdentity(ComPublicKey* key)
{
  if (!key || key->version < 3 || !key->isSigned) return 0;
  return OwnerTrust_Key_IsOwnerType(key->keyType) && !OwnerTrust_IsOwnerUuid(key->id.bytes) &&
                 OwnerTrust_Share_RecipientHasLiveGrant(key->id.bytes) && OwnerTrust_VerifyOwnerCert(key) == 0
             ? 1
             : 0;
}

void OwnerTrust_InstallGate()
{
  static constexpr Gate kGate = {
      .authorizeMessage = OwnerTrust_AuthorizeMessage,
      .pinnedSignerKey = OwnerTrust_GetPinnedSignerKey,
      .isOwner = OwnerTrust_IsOwnerUuid,
      .liveGrantRecipient = OwnerTrust_IsLiveGrantIdentity,
  };
  Gate_Install(&kGate);
}
