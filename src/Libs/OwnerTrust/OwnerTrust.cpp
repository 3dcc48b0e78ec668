#include "Libs/OwnerTrust/OwnerTrust.h"

#include "Libs/Communication/ComPublicKey.h"

#include <array>
#include <cstdio>
#include <string>
#include <cstring>
#include <vector>

#include "Libs/DateTimeMS.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"

namespace {

constexpr const char* kTag = "OwnerTrust";
constexpr uint64_t kDenialLogPeriod = 1000;

struct Owner {
  std::array<uint8_t, 16> id;
  ComKey* key;  // nullptr: no key material
};

struct State {
  OwnerTrust_StandInMode mode = OwnerTrust_StandIn_UNOWNED;
  std::vector<Owner> owners;
  uint64_t lastDenialLog = 0;
  bool denialLogged = false;
  unsigned suppressed = 0;
  std::string rights;
  bool hasRights = false;
  int rightsResult = 0;
};

State& S()
{
  static State state;
  return state;
}

const Owner* FindOwner(const uint8_t* id)
{
  for (const Owner& o : S().owners)
    if (std::memcmp(o.id.data(), id, 16) == 0) return &o;
  return nullptr;
}

std::string ValueText(const ComValue& v) { return ComValue_ToString(&v); }

void LogDenial(const ComMessage* m, int scope)
{
  State& s = S();
  uint64_t now = SystemMonotonicMS(nullptr);
  if (s.denialLogged && now < s.lastDenialLog + kDenialLogPeriod) {
    s.suppressed++;
    return;
  }
  char signer[37] = "none";
  if (m->cryptography.RSA_Validated) uuid_ToString(m->cryptography.signer, signer);
  std::string method = ValueText(m->method);
  std::string src = ValueText(m->src);
  char count[16] = "";
  if (s.suppressed > 0) std::snprintf(count, sizeof(count), "%u", s.suppressed);
  VLOG(VLOG_LEVEL_WRN, kTag, "Denied: signer %s, scope %i, ownership state %i, method %s, src %s%s%s", signer, scope,
       OwnerTrust_GetState(), method.c_str(), src.c_str(), s.suppressed > 0 ? ", suppressed since: " : "", count);
  s.denialLogged = true;
  s.lastDenialLog = now;
  s.suppressed = 0;
}

}  // namespace

int OwnerTrust_AuthorizeMessage(const ComMessage* message, int scope)
{
  if (message == nullptr) return 0;
  int admitted = 0;
  switch (S().mode) {
    case OwnerTrust_StandIn_ADMIT: admitted = 1; break;
    case OwnerTrust_StandIn_REFUSE: admitted = 0; break;
    default: admitted = scope == OwnerTrust_Scope_USER ? 1 : 0; break;
  }
  if (!admitted) LogDenial(message, scope);
  return admitted;
}

int OwnerTrust_GetState() { return 0; }

int OwnerTrust_IsOwnerUuid(const uint8_t* uuid) { return uuid != nullptr && FindOwner(uuid) != nullptr ? 1 : 0; }

ComKey* OwnerTrust_GetPinnedSignerKey(const uint8_t* uuid)
{
  const Owner* owner = uuid != nullptr ? FindOwner(uuid) : nullptr;
  if (owner == nullptr || owner->key == nullptr) {
    char text[37] = "";
    if (uuid != nullptr) uuid_ToString(uuid, text);
    VLOG(VLOG_LEVEL_ERR, kTag, "No pinned key for %s: %s", text, owner == nullptr ? "not an owner" : "no key material");
    return nullptr;
  }
  return owner->key;
}

int OwnerTrust_Key_IsOwnerType(int keyType) { return keyType == 2 || keyType == 3 || keyType == 5 ? 1 : 0; }

void OwnerTrust_StandIn_SetMode(OwnerTrust_StandInMode mode) { S().mode = mode; }

int OwnerTrust_StandIn_AddOwner(const uint8_t* uuid, const uint8_t* der, size_t length)
{
  Owner owner{};
  std::memcpy(owner.id.data(), uuid, 16);
  if (der != nullptr) {
    if (ComKey_InitializePtr(&owner.key) != 0) return -1;
    if (ComKey_FromBytes(owner.key, der, length) != 0) {
      ComKey_DisposePtr(&owner.key);
      return -1;
    }
  }
  S().owners.push_back(owner);
  return 0;
}

int OwnerTrust_Initialize() { return 0; }
int OwnerTrust_CloudSync_BootVerify() { return 0; }
int OwnerTrust_Attest_Initialize() { return 0; }
void OwnerTrust_Factory_Initialize() {}
int OwnerTrust_Share_Initialize() { return 0; }
uint64_t OwnerTrust_Work(uint64_t) { return 0; }
uint64_t OwnerTrust_CloudSync_Work(uint64_t) { return 0; }
void OwnerTrust_UM_Work(uint64_t) {}
void OwnerTrust_UM_ButtonTrampoline(void*, int, uint64_t) {}
int OwnerTrust_UM_IsOpen() { return 0; }
void OwnerTrust_UM_Close(int) {}
int OwnerTrust_Reset()
{
  S().owners.clear();
  return 0;
}
int OwnerTrust_PurgeForeignCerts() { return 0; }

int OwnerTrust_GetOwnerId(uuid* out)
{
  if (S().owners.empty() || out == nullptr) return -1;
  uuid_Set(out, S().owners.front().id.data());
  return 0;
}

int OwnerTrust_OwnerCount() { return int(S().owners.size()); }

int OwnerTrust_GetOwner(int index, OwnerTrust_OwnerInfo* out)
{
  if (index < 0 || size_t(index) >= S().owners.size() || out == nullptr) return -1;
  *out = OwnerTrust_OwnerInfo{};
  uuid_Set(&out->id, S().owners[size_t(index)].id.data());
  out->state = 1;
  out->keyType = 2;
  return 0;
}

int OwnerTrust_Module_Capabilities() { return 4; }
int OwnerTrust_CloudSync_GetDeniedCerts() { return 0; }

void OwnerTrust_GetRights(const char** text, uint16_t* length)
{
  const State& s = S();
  *text = s.hasRights ? s.rights.c_str() : nullptr;
  *length = s.hasRights ? uint16_t(s.rights.size() + 1) : 0;
}

int OwnerTrust_Rights_SetString(const char* text)
{
  State& s = S();
  if (s.rightsResult != 0) return s.rightsResult;
  const std::string value = text != nullptr ? text : "";
  if (value.size() >= 1024) return -2;
  s.rights = value;
  s.hasRights = !value.empty();
  return 0;
}

int OwnerTrust_Share_GetVerifiedMailList(char* text, size_t size)
{
  if (text == nullptr || size == 0) return -1;
  text[0] = '\0';
  return 0;
}

int OwnerTrust_GetOwnerCert(ComPublicKey*) { return -1; }

void OwnerTrust_StandIn_SetRightsResult(int result) { S().rightsResult = result; }

void OwnerTrust_StandIn_Reset()
{
  State& s = S();
  for (Owner& o : s.owners)
    ComKey_DisposePtr(&o.key);
  s = State{};
}

int OwnerTrust_Share_RecipientHasLiveGrant(const uint8_t*) { return 0; }

int OwnerTrust_VerifyOwnerCert(ComPublicKey* record)
{
  return record != nullptr && OwnerTrust_IsOwnerUuid(record->id.bytes) && record->isSigned ? 0 : -1;
}
