#include "Libs/OwnerTrust/OwnerTrust_CloudSync.h"

#include <algorithm>
#include <cstring>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/OwnerTrust/OwnerTrust_ShareBind.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComSession.h"

namespace {

constexpr const char* kTag = "OwnerTrust";
constexpr const char* kMethod = "GetPublicKey";

uint8_t* s_StagedCert;
uint16_t s_StagedCertSize;
uint8_t s_StagedIsShare;
uint8_t s_PollInFlight;
uint64_t s_NextPoll;
int s_OwnerCursor;
uint64_t s_ShareNextPoll;
int s_ShareCursor;
uuid s_SharePolled;
uint32_t s_DeniedCerts;
uint8_t s_BootVerifyDeferred;

// The context a share-mail request carries; owner requests carry none.
uint8_t s_ShareContext;

void DropStaged()
{
  WAllocator_Free(s_StagedCert);
  s_StagedCert = nullptr;
  s_StagedCertSize = 0;
  s_StagedIsShare = 0;
}

int ReplyHandler(void* user, int event, ComMessage*, ComMessage* response, uint64_t)
{
  if (event == ComMessage_Event_REMOVED) s_PollInFlight = 0;
  if (event != ComMessage_Event_RESPONSE || !response) return ComMessage_EventResult_PASS;
  s_PollInFlight = 0;
  Buffer* body = &response->body;
  uint8_t version = 0;
  int8_t status = 0;
  if (Buffer_ReadUInt8(body, &version) != 0) return ComMessage_EventResult_PASS;
  if (version != OwnerTrust_CloudSync_VERSION) {
    VLOG(VLOG_LEVEL_WRN, kTag, "GetPublicKey: unknown response version %u", unsigned(version));
    return ComMessage_EventResult_PASS;
  }
  if (Buffer_ReadInt8(body, &status) != 0 || status != 0) return ComMessage_EventResult_PASS;
  const size_t size = static_cast<size_t>(body->writeCursor - body->readCursor);
  if (size < 1 || size > OwnerTrust_CloudSync_CERT_MAX) {
    VLOG(VLOG_LEVEL_WRN, kTag, "GetPublicKey: refusing a %u byte payload", unsigned(size));
    return ComMessage_EventResult_PASS;
  }
  DropStaged();
  s_StagedCert = static_cast<uint8_t*>(WAllocator_Alloc(size));
  if (!s_StagedCert) return ComMessage_EventResult_PASS;
  std::memcpy(s_StagedCert, body->readCursor, size);
  s_StagedCertSize = static_cast<uint16_t>(size);
  s_StagedIsShare = user != nullptr ? 1 : 0;
  return ComMessage_EventResult_PASS;
}

wComSession* AuthSession() { return g_AuthClient ? g_AuthClient->encryptedSession : nullptr; }

// Sends "GetPublicKey" for the id; true when it went out.
bool SendRequest(const uint8_t* id, bool share)
{
  wComSession* session = AuthSession();
  ComMessage* m = nullptr;
  if (!session || wComSession_CreateMessage(session, nullptr, ComMessage_Type_Request, kMethod, -1, &m) != 0)
    return false;
  Buffer_AddUInt8(&m->body, OwnerTrust_CloudSync_VERSION);
  Buffer_AddBuffer(&m->body, id, UUID_SIZE);
  if (wComSession_SendMessage(session, m, OwnerTrust_CloudSync_TIMEOUT_MS, OwnerTrust_CloudSync_TRIES, ReplyHandler,
                              share ? &s_ShareContext : nullptr) != 0) {
    wComSession_DestroyMessage(session, m);
    return false;
  }
  s_PollInFlight = 1;
  return true;
}

bool IsPending(int index)
{
  OwnerTrustOwnerInfo info{};
  return OwnerTrust_GetOwner(index, &info) == 0 && info.state == OwnerTrust_Owner_PENDING;
}

// The first Pending owner at or after `from`, -1 none.
int NextPending(int from)
{
  for (int i = std::max(from, 0); i < OwnerTrust_OwnerCount(); ++i)
    if (IsPending(i)) return i;
  return -1;
}

void ProcessStaged()
{
  if (!s_StagedCert) return;
  const bool share = s_StagedIsShare != 0;
  ComPublicKey cert{};
  ComPublicKey_Initialize(&cert, nullptr, 0);
  const int parsed = OwnerTrust_Key_FromBlob(&cert, s_StagedCert, s_StagedCertSize);
  DropStaged();
  if (parsed < 0 || !cert.key) {
    VLOG(VLOG_LEVEL_WRN, kTag, "GetPublicKey: could not parse the returned key (%i)", parsed);
  } else if (!share) {
    OwnerTrust_PromotePendingWithCert(&cert);
  } else if (std::memcmp(cert.id.bytes, s_SharePolled.bytes, UUID_SIZE) == 0) {
    OwnerTrust_Share_StoreMailCert(&cert);
  } else {
    VLOG(VLOG_LEVEL_WRN, kTag, "GetPublicKey: share reply names %s, asked for %s — dropped", cert.id.text,
         s_SharePolled.text);
  }
  ComPublicKey_Dispose(&cert);
}

void OwnerPoll(uint64_t now)
{
  if (NextPending(0) < 0) {
    s_NextPoll = 0;
    s_OwnerCursor = 0;
    return;
  }
  if (s_NextPoll == 0) {
    s_NextPoll = now + OwnerTrust_CloudSync_FIRST_POLL_MS;
    return;
  }
  if (now < s_NextPoll) return;
  const int index = NextPending(s_OwnerCursor);
  if (index < 0) {
    s_OwnerCursor = 0;
    s_NextPoll = now + OwnerTrust_CloudSync_ROUND_PAUSE_MS;
    return;
  }
  OwnerTrustOwnerInfo info{};
  OwnerTrust_GetOwner(index, &info);
  if (!SendRequest(info.id.bytes, false)) {
    s_NextPoll = now + OwnerTrust_CloudSync_ROUND_PAUSE_MS;
    return;
  }
  if (NextPending(index + 1) >= 0) {
    s_OwnerCursor = index + 1;
    s_NextPoll = now + OwnerTrust_CloudSync_NEXT_REQUEST_MS;
  } else {
    s_OwnerCursor = 0;
    s_NextPoll = now + OwnerTrust_CloudSync_ROUND_PAUSE_MS;
  }
}

void SharePoll(uint64_t now)
{
  if (OwnerTrust_GetState() != OwnerTrust_State_VERIFIED) {
    s_ShareNextPoll = 0;
    return;
  }
  if (s_ShareNextPoll == 0) {
    s_ShareNextPoll = now + OwnerTrust_CloudSync_FIRST_POLL_MS;
    return;
  }
  if (now < s_ShareNextPoll || s_PollInFlight) return;
  uint8_t next[UUID_SIZE];
  if (OwnerTrust_Share_NextUnverifiedMail(&s_ShareCursor, next) != 1) {
    s_ShareCursor = 0;
    s_ShareNextPoll = now + OwnerTrust_CloudSync_ROUND_PAUSE_MS;
    return;
  }
  uuid_Set(&s_SharePolled, next);
  s_ShareNextPoll =
      now + (SendRequest(next, true) ? OwnerTrust_CloudSync_NEXT_REQUEST_MS : OwnerTrust_CloudSync_ROUND_PAUSE_MS);
}

}  // namespace

int OwnerTrust_PromotePendingWithCert(ComPublicKey* cert)
{
  if (!cert) return -2;
  if (!OwnerTrust_IsOwned()) return -1;
  if (const int rc = OwnerTrust_VerifyOwnerCert(cert); rc != 0) {
    if (rc != -9) VLOG(VLOG_LEVEL_WRN, kTag, "Owner cert rejected by the masterkey chain check: %i", rc);
    return -2;
  }
  const int index = OwnerTrust_FindOwner(cert->id.bytes);
  if (index < 0) {
    ++s_DeniedCerts;
    VLOG(VLOG_LEVEL_WRN, kTag,
         "Refused a masterkey-signed cert for %s: this device is owned by other identities (deniedCerts=%u)",
         cert->id.text, unsigned(s_DeniedCerts));
    return -3;
  }
  OwnerTrustOwnerInfo info{};
  if (OwnerTrust_GetOwner(index, &info) != 0) return -3;
  if (info.state != OwnerTrust_Owner_PENDING) return -1;
  ComPublicKey* pending = nullptr;
  if (const int rc = OwnerTrust_GetOwnerKey(index, &pending); rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Pending owner %s has no readable pending key (%i) — refusing to promote", info.id.text,
         rc);
    return -3;
  }
  const int matches = OwnerTrust_CertMatchesPending(cert, pending);
  ComPublicKey_DisposePtr(&pending);
  if (!matches) {
    ++s_DeniedCerts;
    VLOG(VLOG_LEVEL_WRN, kTag,
         "Refused a masterkey-signed cert for %s: it does not match the pending key of that owner (deniedCerts=%u)",
         cert->id.text, unsigned(s_DeniedCerts));
    return -3;
  }
  if (const int rc = OwnerTrust_SetVerifiedOwner(cert); rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Could not persist the verified owner (%i) — staying Pending, will retry", rc);
    return -4;
  }
  OwnerTrust_Authorize_InvalidatePin();
  OwnerTrust_Share_NotifyChange();
  return 0;
}

int OwnerTrust_CloudSync_BootVerify()
{
  if (OwnerTrust_GetState() != OwnerTrust_State_VERIFIED) return 0;
  bool downgraded = false, deferred = false;
  for (int i = 0; i < OwnerTrust_OwnerCount(); ++i) {
    OwnerTrustOwnerInfo info{};
    if (OwnerTrust_GetOwner(i, &info) != 0 || info.state != OwnerTrust_Owner_VERIFIED) continue;
    ComPublicKey* cert = nullptr;
    if (const int rc = OwnerTrust_GetOwnerKey(i, &cert); rc != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Verified owner %s with no readable owner cert (%i) — downgrading to Pending",
           info.id.text, rc);
      OwnerTrust_DowngradeOwner(info.id.bytes);
      downgraded = true;
      continue;
    }
    const int rc = OwnerTrust_VerifyOwnerCert(cert);
    ComPublicKey_DisposePtr(&cert);
    if (rc == -9) {
      deferred = true;
    } else if (rc != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag,
           "STORED OWNER CERT FOR %s FAILED RE-VERIFICATION AGAINST THE MASTERKEY (%i) — downgrading that owner to "
           "Pending",
           info.id.text, rc);
      OwnerTrust_DowngradeOwner(info.id.bytes);
      downgraded = true;
    }
  }
  OwnerTrust_Authorize_InvalidatePin();
  if (downgraded) {
    s_BootVerifyDeferred = 0;
    if (OwnerTrust_OwnerCount() > 0 && (!g_OwnerTrust.owners[0].key || g_OwnerTrust.owners[0].keyLength == 0))
      VLOG(VLOG_LEVEL_ERR, kTag,
           "No pending key remains for the first owner — the device cannot be used remotely until a factory reset");
    return -1;
  }
  s_BootVerifyDeferred = deferred ? 1 : 0;
  return deferred ? -2 : 1;
}

uint64_t OwnerTrust_CloudSync_Work(uint64_t now)
{
  if (s_BootVerifyDeferred && OwnerTrust_GetState() == OwnerTrust_State_VERIFIED && g_SystemTimeMS_IsSet)
    OwnerTrust_CloudSync_BootVerify();
  ProcessStaged();
  if (!OwnerTrust_IsOwned()) {
    s_NextPoll = s_ShareNextPoll = 0;
    s_OwnerCursor = 0;
    return 0;
  }
  if (!AuthSession()) {
    s_NextPoll = s_ShareNextPoll = 0;
    s_PollInFlight = 0;
    return 0;
  }
  if (s_PollInFlight) return 0;
  OwnerPoll(now);
  SharePoll(now);
  if (s_NextPoll == 0) return s_ShareNextPoll;
  if (s_ShareNextPoll == 0) return s_NextPoll;
  return std::min(s_NextPoll, s_ShareNextPoll);
}

uint64_t OwnerTrust_CloudSync_Due(uint64_t now)
{
  if (s_StagedCert) return now;
  if (s_BootVerifyDeferred && OwnerTrust_GetState() == OwnerTrust_State_VERIFIED && g_SystemTimeMS_IsSet) return now;
  if (!OwnerTrust_IsOwned()) return s_NextPoll || s_ShareNextPoll || s_OwnerCursor ? now : UINT64_MAX;
  if (!AuthSession()) return s_NextPoll || s_ShareNextPoll || s_PollInFlight ? now : UINT64_MAX;
  if (s_PollInFlight) return UINT64_MAX;  // the reply is staged by its handler
  uint64_t owner = UINT64_MAX;
  if (NextPending(0) < 0)
    owner = s_NextPoll || s_OwnerCursor ? now : UINT64_MAX;
  else
    owner = s_NextPoll == 0 ? now : s_NextPoll;
  uint64_t share = UINT64_MAX;
  if (OwnerTrust_GetState() != OwnerTrust_State_VERIFIED)
    share = s_ShareNextPoll ? now : UINT64_MAX;
  else
    share = s_ShareNextPoll == 0 ? now : s_ShareNextPoll;
  return std::min(owner, share);
}

int OwnerTrust_CloudSync_GetDeniedCerts() { return static_cast<int>(s_DeniedCerts); }

void OwnerTrust_CloudSync_KickShareSync()
{
  s_ShareNextPoll = 0;
  s_ShareCursor = 0;
}

void OwnerTrust_CloudSync_Dispose()
{
  DropStaged();
  s_PollInFlight = 0;
  s_NextPoll = s_ShareNextPoll = 0;
  s_OwnerCursor = s_ShareCursor = 0;
  s_SharePolled = uuid{};
  s_BootVerifyDeferred = 0;
}
