// Share grants, revocations and shares regions from untrusted bytes: whatever parses packs
// into a form that parses and packs again into the same bytes; a refused region leaves an
// empty table.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Libs/OwnerTrust/OwnerTrust_Share.h"

namespace {

void Require(bool condition)
{
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ShareGrant grant;
  if (OwnerTrust_Share_ParseGrant(data, size, &grant) == 0) {
    uint8_t once[OwnerTrust_Share_GRANT_SIZE], twice[OwnerTrust_Share_GRANT_SIZE];
    Require(OwnerTrust_Share_SerializeGrant(&grant, once, sizeof once) == 416);
    Require(OwnerTrust_Share_ParseGrant(once, sizeof once, &grant) == 0);
    Require(OwnerTrust_Share_SerializeGrant(&grant, twice, sizeof twice) == 416);
    Require(std::memcmp(once, twice, sizeof once) == 0);
    uint8_t body[OwnerTrust_Share_GRANT_BODY_SIZE];
    Require(OwnerTrust_Share_GrantSignBody(&grant, body, sizeof body) == 169);
  }
  ShareRevocation revocation;
  if (OwnerTrust_Share_ParseRevoke(data, size, &revocation) == 0) {
    uint8_t bytes[OwnerTrust_Share_REVOKE_SIZE];
    Require(OwnerTrust_Share_SerializeRevoke(&revocation, bytes, sizeof bytes) == 302);
    Require(std::memcmp(bytes, data, sizeof bytes) == 0);
    uint8_t body[OwnerTrust_Share_REVOKE_BODY_SIZE];
    Require(OwnerTrust_Share_RevokeSignBody(&revocation, body, sizeof body) == 61);
  }
  static ShareTable table;
  if (OwnerTrust_Share_ParseRegion(data, size, &table) == 0 && size > 0) {
    static uint8_t once[OwnerTrust_Share_REGION_MAX], twice[OwnerTrust_Share_REGION_MAX];
    const int length = OwnerTrust_Share_PackRegion(&table, once, sizeof once);
    Require(length == static_cast<int>(size));
    Require(OwnerTrust_Share_ParseRegion(once, static_cast<size_t>(length), &table) == 0);
    Require(OwnerTrust_Share_PackRegion(&table, twice, sizeof twice) == length);
    Require(std::memcmp(once, twice, static_cast<size_t>(length)) == 0);
  } else if (size > 0) {
    Require(table.loaded == 1 && table.grantCount == 0 && table.tombstoneCount == 0 && table.epoch == 0);
  }
  return 0;
}
