#include "Libs/OwnerTrust/OwnerTrust_ShareJSON.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "Libs/Communication/ComValue.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/OwnerTrust/OwnerTrust_ShareBind.h"
#include "Libs/OwnerTrust/OwnerTrust_Share_Transfer.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wString.h"
#include "core/VornCore.h"

namespace {

constexpr const char* kTag = "OwnerTrust";

// Texts of the codes -1 .. -22.
constexpr std::array<const char*, 22> kErrorTexts = {
    "bad format",      "wrong device", "unknown scope",  "bad signature",    "not verified",
    "revoked",         "stale epoch",  "expired",        "clock unknown",    "table full",
    "tombstones full", "no owner key", "bad owner key",  "same owner",       "persist failed",
    "cloud required",  "no invite",    "invite expired", "already enrolled", "transfer unsupported",
    "is owner",        "same network",
};

wComSession* s_session;

struct HeapDeleter {
  void operator()(uint8_t* block) const { WAllocator_Free(block); }
};
using Heap = std::unique_ptr<uint8_t, HeapDeleter>;

// A decoded argument: its bytes and length, or the refusal code.
struct Decoded {
  Heap bytes;
  int length = 0;
  int code = 0;
};

// The string argument in base64url, decoded into at most maximum bytes. Missing, not a
// string, empty, too long or not decodable: -1; no memory: -15.
Decoded Decode(const json_t* request, const char* key, int maximum)
{
  Decoded out;
  const json_t* value = json_object_get(request, key);
  const char* text = json_string_value(value);
  const size_t length = text ? json_string_length(value) : 0;
  if (!text || length == 0 || length > static_cast<size_t>(base64_length(maximum) + OwnerTrust_Share_ENCODED_SLACK)) {
    out.code = OwnerTrust_Share_BAD_FORMAT;
    return out;
  }
  out.bytes.reset(static_cast<uint8_t*>(WAllocator_Alloc(static_cast<size_t>(maximum))));
  if (!out.bytes) {
    out.code = OwnerTrust_Share_PERSIST_FAILED;
    return out;
  }
  std::string standard(text, length);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  out.length = base64_decode_s(standard.c_str(), static_cast<int>(standard.size()), out.bytes.get(), maximum);
  if (out.length <= 0) out.code = OwnerTrust_Share_BAD_FORMAT;
  return out;
}

json_t* Result(int code)
{
  if (code == 0) return json_pack("{s:i}", "result", 0);
  return json_pack("{s:i,s:s}", "result", code, "error", OwnerTrust_Share_ErrorText(code));
}

// A binary operation on one decoded argument.
json_t* OneArgument(const json_t* request, const char* key, int (*operation)(const uint8_t*, size_t))
{
  const Decoded arg = Decode(request, key, OwnerTrust_Share_ARG_MAX);
  if (arg.code != 0) return Result(arg.code);
  return Result(operation(arg.bytes.get(), static_cast<size_t>(arg.length)));
}

json_t* Enroll(const json_t* request)
{
  const char* text = json_string_value(json_object_get(request, "uuid"));
  uuid recipient;
  if (!text || std::strlen(text) != UUID_TEXT_LENGTH || uuid_Parse(&recipient, text) != 0)
    return Result(OwnerTrust_Share_BAD_FORMAT);
  const Decoded key = Decode(request, "pubkey", OwnerTrust_Share_PUBKEY_MAX);
  if (key.code != 0) return Result(key.code);
  const Decoded proof = Decode(request, "selfSig", OwnerTrust_Share_SELFSIG_MAX);
  if (proof.code != 0) return Result(proof.code);
  return Result(OwnerTrust_Share_Enroll(recipient.bytes, key.bytes.get(), static_cast<size_t>(key.length),
                                        proof.bytes.get(), static_cast<size_t>(proof.length)));
}

json_t* RegisterShare(const json_t* request)
{
  const Decoded grant = Decode(request, "grant", static_cast<int>(OwnerTrust_Share_GRANT_SIZE));
  if (grant.code != 0) return Result(grant.code);
  const Decoded key = Decode(request, "pubkey", OwnerTrust_Share_PUBKEY_MAX);
  if (key.code != 0) return Result(key.code);
  const Decoded proof = Decode(request, "selfSig", OwnerTrust_Share_SELFSIG_MAX);
  if (proof.code != 0) return Result(proof.code);
  return Result(OwnerTrust_Share_RegisterShare(grant.bytes.get(), static_cast<size_t>(grant.length), key.bytes.get(),
                                               static_cast<size_t>(key.length), proof.bytes.get(),
                                               static_cast<size_t>(proof.length)));
}

json_t* List()
{
  const ShareTable table = *OwnerTrust_Share_Table();
  json_t* grants = json_array();
  for (int i = 0; i < table.grantCount; ++i) {
    const ShareGrant& g = table.grants[i];
    char mail[ComKey_MailMax + 1];
    const bool verified = OwnerTrust_Share_GetVerifiedMail(&g, mail, sizeof mail) == 1;
    json_array_append_new(
        grants, json_pack("{s:s,s:s,s:s,s:i,s:I,s:I,s:b,s:b}", "grantId", g.grantId.text, "recipient", g.recipient.text,
                          "mail", g.mail, "scope", static_cast<int>(g.scope), "issuedAt",
                          static_cast<json_int_t>(g.issuedAt), "expiresAt", static_cast<json_int_t>(g.expiresAt),
                          "enrolled", OwnerTrust_Share_IsEnrolled(&g) == 1, "mailVerified", verified));
  }
  return json_pack("{s:i,s:I,s:o}", "result", 0, "epoch", static_cast<json_int_t>(table.epoch), "grants", grants);
}

int Share(const ComMessage* message, const json_t* request, json_t** reply)
{
  const char* command = json_string_value(json_object_get(request, "cmd"));
  if (!command) return -1;
  const std::string_view cmd = command;
  if (cmd == "install") {
    *reply = OneArgument(request, "grant", OwnerTrust_Share_Install);
  } else if (cmd == "revoke") {
    *reply = OneArgument(request, "instruction", OwnerTrust_Share_Revoke);
  } else if (cmd == "enroll") {
    *reply = Enroll(request);
  } else if (cmd == "registershare") {
    *reply = RegisterShare(request);
  } else if (cmd == "setnetwork") {
    const int rc = OwnerTrust_Share_SetNetwork(message, json_string_value(json_object_get(request, "network")));
    if (rc == -403) return -403;
    *reply = Result(rc);
  } else if (cmd == "list") {
    if (OwnerTrust_AuthorizeMessage(message, OwnerTrust_Scope_OWNER) != 1) return -403;
    *reply = List();
  } else {
    return -1;
  }
  return 0;
}

}  // namespace

int OwnerTrust_Share_Initialize()
{
  OwnerTrust_Share_Invalidate();
  if (s_session) return 1;
  ComValue identity;
  ComValue_Clear(&identity);
  ComValue_Parse(OwnerTrust_Share_SESSION_IDENTITY, &identity);
  wComSession* session = nullptr;
  if (const int rc = VornCore_SpawnSession(&identity, OwnerTrust_Share_SESSION_TYPE, &session); rc != 0 || !session) {
    const int code = rc != 0 ? rc : -1;
    VLOG(VLOG_LEVEL_WRN, kTag, "VornCore_SpawnSession(OwnerTrust): %i — no remote share channel", code);
    return code;
  }
  session->user = nullptr;
  session->nextMessage = nullptr;
  session->binaryHandler = nullptr;
  session->jsonHandler = OwnerTrust_Share_JSON_Received;
  s_session = session;
  return 0;
}

void OwnerTrust_Share_Dispose()
{
  if (s_session) {
    VornCore_UnSpawnSession(s_session);
    s_session = nullptr;
  }
  OwnerTrust_Share_Invalidate();
  OwnerTrust_Share_SetChangeCallback(nullptr, nullptr);
}

const char* OwnerTrust_Share_ErrorText(int code)
{
  if (code <= -1 && code >= -static_cast<int>(kErrorTexts.size())) return kErrorTexts[static_cast<size_t>(-code - 1)];
  return "refused";
}

int OwnerTrust_Share_SetNetwork(const ComMessage* message, const char* networkText)
{
  if (!message || message->cryptography.RSA_Validated != 1 ||
      OwnerTrust_AuthorizeMessage(message, OwnerTrust_Scope_USER) != 1)
    return -403;
  uuid network{};
  bool parsed = networkText && std::strlen(networkText) == UUID_TEXT_LENGTH && uuid_Parse(&network, networkText) == 0;
  if (!parsed && networkText) {
    ComValue typed;
    ComValue_Clear(&typed);
    if (ComValue_Parse(networkText, &typed) > 0 && typed.type == ComValue_Type_UUID) {
      uuid_Set(&network, typed.data);
      parsed = true;
    }
  }
  static constexpr std::array<uint8_t, UUID_SIZE> kZero{};
  if (!parsed || std::memcmp(network.bytes, kZero.data(), UUID_SIZE) == 0) {
    VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "setnetwork refused — missing, unparseable or all-zero network id");
    return OwnerTrust_Share_BAD_FORMAT;
  }
  if (g_VornCore.networkId.type == ComValue_Type_UUID &&
      std::memcmp(g_VornCore.networkId.data, network.bytes, UUID_SIZE) == 0)
    return OwnerTrust_Share_SAME_NETWORK;
  if (VornCore_SetNetworkId(network.bytes) != 0) return OwnerTrust_Share_PERSIST_FAILED;
  VLOG(VLOG_LEVEL_INF, kTag, "setnetwork: moving to network %s — restarting", network.text);
  VornCore_Reboot(OwnerTrust_Share_NETWORK_RESTART_MS, VornCore_REBOOT_NETWORK_CHANGE);
  return 0;
}

int OwnerTrust_Share_JSON_Received(void*, ComMessage* message, json_t* request, json_t** reply, uint64_t)
{
  if (!message || !reply) return -1;
  *reply = nullptr;
  // Grants, recipients and mails never travel in clear: only requests that arrived encrypted.
  if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) return -1;
  const char* method =
      message->method.type == ComValue_Type_STRING ? reinterpret_cast<const char*>(message->method.data) : nullptr;
  if (!method) return -1;
  const std::string_view name = method;
  if (name == "transfer") {
    *reply = OneArgument(request, "grant", OwnerTrust_Share_Transfer);
    return 0;
  }
  if (name == "share") return Share(message, request, reply);
  return -1;
}
