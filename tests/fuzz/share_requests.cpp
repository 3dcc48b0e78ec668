// Requests of the "OwnerTrust" session from outside, straight into its JSON handler: the
// base64url arguments, the commands and the operations behind them on a device owned by one
// (Pending) owner.
//
// Input: [flags][method text][NUL][JSON body]. Flags bit 0: the request carries the owner's
// validated signature (else none); bit 1: it arrived in clear (else decrypted, as the
// session hands on what it decrypted), which the handler refuses.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_ShareJSON.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "StackHarness.h"
#include "core/VornCore.h"

namespace {

constexpr uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
constexpr const char* kOwnerId = "0e0e0e0e-0000-4000-8000-000000000002";

void Once()
{
  static bool done = false;
  if (done) return;
  done = true;
  fuzz_stack::Once();
  VornCore_ResetRecord(kMac);
  OwnerTrust_Initialize();
  ComPrivateKey owner{};
  ComPublicKey ownerKey{};
  if (ComPrivateKey_Initialize(&owner, nullptr, 0) == 0 &&
      ComPrivateKey_Generate(&owner, ComKey_Size_1024, kOwnerId, ComKey_KeyType_Owner) == 0 &&
      ComPublicKey_Initialize(&ownerKey, nullptr, 0) == 0 && ComPrivateKey_ExportPublicKey(&owner, &ownerKey) == 0) {
    ComPublicKey_SetVersion(&ownerKey, 3);
    ownerKey.keyType = ComKey_KeyType_Owner;
    ComPublicKey_SetMail(&ownerKey, "owner@example.com");
    OwnerTrust_AddOwner(&ownerKey);
  }
  ComPublicKey_Dispose(&ownerKey);
  ComPrivateKey_Dispose(&owner);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Once();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = rest.find('\0');
  const std::string method = rest.substr(0, nul);
  const std::string body = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
  json_error_t error;
  json_t* request = json_loadb(body.data(), body.size(), 0, &error);
  if (!request) return 0;
  ComMessage message;
  ComMessage_Clear(&message);
  ComValue_SetString(&message.method, method.c_str(), 1);
  message.cryptography.AES_Decrypted = (flags & 2) ? 0 : 1;
  if (flags & 1) {
    uuid owner;
    uuid_Parse(&owner, kOwnerId);
    std::memcpy(message.cryptography.signer, owner.bytes, UUID_SIZE);
    message.cryptography.RSA_Validated = 1;
  }
  json_t* reply = nullptr;
  const int rc = OwnerTrust_Share_JSON_Received(nullptr, &message, request, &reply, 0);
  if ((rc != 0) != (reply == nullptr)) __builtin_trap();  // a reply exactly when 0
  json_decref(reply);
  json_decref(request);
  g_VornCore.restartDeadline = 0;
  return 0;
}
