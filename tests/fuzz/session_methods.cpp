// Session methods with outside requests, straight into their JSON handlers: the core session
// ("Discover", "Read", "Write", "SetRights", ...), the home network, the "Services" session, a
// service's own session, the log and progress sessions, and the time-zone check.
//
// Input: [road][flags][method text][NUL][JSON body]. Road modulo 7 picks the handler (6: the
// body text is a time-zone rule). Flags bit 0: the request came decrypted; bit 1: it carries
// the validated signature of the device's owner (else none); bit 2: sent on the home network;
// bits 3-4: the message type (request, service request, response, ack).
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "core/Progress.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/Services/Service.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "core/VLog_Sink_WCom.h"
#include "StackHarness.h"
#include "core/VornCoreRuntime.h"

namespace {

constexpr const char* kServiceId = "5e5e5e5e-0000-4000-8000-000000000001";
constexpr uint8_t kMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr const char* kOwnerId = "0e0e0e0e-0000-4000-8000-000000000001";

Service* g_service = nullptr;

void Once()
{
  static bool done = false;
  if (done) return;
  done = true;
  fuzz_stack::Once();
  StateMachineWorker_Initialize();
  VornCore_ResetRecord(kMac);
  // An owned device: one owner whose signature the owner-only methods take.
  OwnerTrust_Initialize();
  ComPrivateKey owner{};
  ComPublicKey ownerKey{};
  if (ComPrivateKey_Initialize(&owner, nullptr, 0) == 0 &&
      ComPrivateKey_Generate(&owner, ComKey_Size_1024, kOwnerId, ComKey_KeyType_Owner) == 0 &&
      ComPublicKey_Initialize(&ownerKey, nullptr, 0) == 0 && ComPrivateKey_ExportPublicKey(&owner, &ownerKey) == 0)
    OwnerTrust_AddOwner(&ownerKey);
  ComPublicKey_Dispose(&ownerKey);
  ComPrivateKey_Dispose(&owner);
  Progress_InitializeGlobal();
  Services_InitializeGlobal();
  static struct {
    Service* service;
  } module{};
  if (Services_Register(kServiceId, "Fuzz", "icon", 1, &module) == 0) g_service = module.service;
}

using Handler = int (*)(void*, ComMessage*, json_t*, json_t**, uint64_t);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Once();
  if (size < 2) return 0;
  const uint8_t road = data[0] % 7;
  const uint8_t flags = data[1];
  const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t nul = rest.find('\0');
  const std::string method = rest.substr(0, nul);
  const std::string body = nul == std::string::npos ? std::string() : rest.substr(nul + 1);

  if (road == 6) {
    VornCore_IsValidTZ(body.c_str());
    VornCore_IsValidTZ(method.c_str());
    return 0;
  }

  // A fresh configuration for every run: "Write" changes it.
  if (g_VornCore.config) json_decref(g_VornCore.config);
  g_VornCore.config = VornCore_DefaultConfig();

  ComMessage message;
  ComMessage_Clear(&message);
  const uint32_t types[] = {ComMessage_Type_Request, ComMessage_Type_ServiceRequest, ComMessage_Type_Response,
                            ComMessage_Type_Ack};
  message.type = types[(flags >> 3) & 3];
  ComMessage_SetMethodString(&message, method.c_str());
  message.cryptography.AES_Decrypted = (flags & 1) ? 1 : 0;
  if (flags & 2) {
    uuid owner{};
    uuid_Parse(&owner, kOwnerId);
    message.cryptography.RSA_Signed = message.cryptography.RSA_Validated = 1;
    std::memcpy(message.cryptography.signer, owner.bytes, sizeof message.cryptography.signer);
  }
  ComValue_Parse("UUID(aaaaaaaa-0000-4000-8000-000000000009)", &message.src);
  if (flags & 4) ComID_ToComValue(&g_VornCore.deviceId, &message.network);

  json_t* request = json_loadb(body.data(), body.size(), JSON_DECODE_ANY, nullptr);
  json_t* reply = nullptr;
  const uint64_t now = 1000000;
  switch (road) {
    case 0: VornCore_JSONMessageReceived(nullptr, &message, request, &reply, now); break;
    case 1: VornCore_HomeJSONMessageReceived(nullptr, &message, request, &reply, now); break;
    case 2: Services_JSONMessageReceived(g_Services, &message, request, &reply, now); break;
    case 3:
      if (g_service != nullptr) Service_MessageReceived(g_service, &message, request, &reply, now);
      break;
    case 4: VLog_Sink_WCom_JSONMessageReceived(nullptr, &message, request, &reply, now); break;
    default: ProgressService_JSONMessageReceived(nullptr, &message, request, &reply, now); break;
  }
  if (reply != nullptr) {
    char* text = json_dumps(reply, JSON_ENCODE_ANY);
    std::free(text);
    json_decref(reply);
  }
  json_decref(request);
  return 0;
}
