#include "Libs/OwnerTrust/OwnerTrust_EnrollSession.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/OwnerTrust/OwnerTrust_UM.h"
#include "Libs/Settings.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"

namespace {

constexpr char kTag[] = "OwnerTrust";

OwnerTrustEnrollSession s_carrier{};

void WipeScratch() { explicit_bzero(s_carrier.scratch, sizeof s_carrier.scratch); }

wComSession* Session() { return s_carrier.session != nullptr ? s_carrier.session->session : nullptr; }

void DetachHandlers(wComSession* session)
{
  if (session == nullptr) return;
  session->user = nullptr;
  session->nextMessage = nullptr;
  session->binaryHandler = nullptr;
  session->jsonHandler = nullptr;
}

bool IsText(const ComValue& value) { return value.type == ComValue_Type_STRING; }

// Sends the one message the protocol filled into `message` (its body is the scratch buffer)
// to the bound peer; false stops this pass.
bool SendToPeer(wComSession* session, ComMessage* message)
{
  if (s_carrier.peer.type == ComValue_Type_NONE || !IsText(message->method)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "EnrollSession: a reply with no bound peer was dropped");
    return false;
  }
  const char* method = reinterpret_cast<const char*>(message->method.data);
  const uint32_t size = message->body.written;
  ComMessage* out = nullptr;
  if (wComSession_CreateMessage(session, &s_carrier.peer, ComMessage_Type_UnAck, method, static_cast<int>(size),
                                &out) != 0 ||
      out == nullptr) {
    VLOG(VLOG_LEVEL_WRN, kTag, "EnrollSession: could not create the outbound message (queue full?)");
    return false;
  }
  if (size > 0 && Buffer_AddBuffer(&out->body, s_carrier.scratch, size) != 0) {
    wComSession_DestroyMessage(session, out);
    return false;
  }
  WipeScratch();
  const int limit = wComTransport_GetMaxSize(session->device->transport, out) - OwnerTrust_EnrollSession_SEGMENT_HEADER;
  const int retries = static_cast<int>(size) > limit ? OwnerTrust_EnrollSession_SEGMENTED_RETRIES : 1;
  if (const int sent =
          wComSession_SendMessage(session, out, OwnerTrust_EnrollSession_SEND_TIMEOUT_MS, retries, nullptr, nullptr);
      sent != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "EnrollSession: wComSession_SendMessage(%s, %i B): %i", method, static_cast<int>(size),
         sent);
    wComSession_DestroyMessage(session, out);
    return false;
  }
  return true;
}

}  // namespace

const OwnerTrustEnrollSession* OwnerTrust_EnrollSession_Record() { return &s_carrier; }

int OwnerTrust_EnrollSession_NetworkIdFromCode(const char* code, uint8_t out16[16])
{
  if (code == nullptr || out16 == nullptr || OwnerTrust_Passcode_IsCanonical(code) != 1) return -1;
  uuid nameSpace{};
  const char* text = g_Settings.enrollNetworkNamespace;
  if (text == nullptr || uuid_Validate(text) != 1 || uuid_Parse(&nameSpace, text) != 0) return -2;
  uuid id{};
  if (uuid_GenerateV5(&id, &nameSpace, reinterpret_cast<const uint8_t*>(code),
                      static_cast<int>(OwnerTrust_Passcode_CODE_LENGTH)) != 0)
    return -2;
  std::memcpy(out16, id.bytes, sizeof id.bytes);
  return 0;
}

int OwnerTrust_EnrollSession_Open(const char* code)
{
  if (s_carrier.open) OwnerTrust_EnrollSession_Close();

  uint8_t id[16];
  if (OwnerTrust_EnrollSession_NetworkIdFromCode(code, id) != 0) return -1;

  OwnerTrust_Enrollment_Reset();
  if (OwnerTrust_Enrollment_SetMtu(OwnerTrust_EnrollSession_MTU) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "EnrollSession: could not set the session MTU");
    return -2;
  }

  char text[UUID_TEXT_LENGTH + 7];
  char idText[UUID_TEXT_LENGTH + 1];
  uuid_ToString(id, idText);
  std::snprintf(text, sizeof text, "UUID(%s)", idText);
  ComValue idValue{};
  if (ComValue_Parse(text, &idValue) < 0 || idValue.type != ComValue_Type_UUID) return -1;

  CloudClientNetwork* network = nullptr;
  bool created = false;
  if (CloudClient_GetNetwork(nullptr, &idValue, &network) != 0 || network == nullptr) {
    network = nullptr;
    created = CloudClient_NewNetwork(nullptr, &idValue, &network) == 0 && network != nullptr;
    if (!created) {
      VLOG(VLOG_LEVEL_WRN, kTag, "EnrollSession: no cloud client / could not join the temporary network");
      return -3;
    }
  }

  ComValue name{}, channel{};
  ComValue_Parse(OwnerTrust_EnrollSession_NAME, &name);
  ComValue_Parse(OwnerTrust_EnrollSession_CHANNEL, &channel);
  CloudClientSession* session = nullptr;
  if (CloudClientNetwork_OpenSession(network, &name, &channel, nullptr, &session) != 0 || session == nullptr ||
      session->session == nullptr) {
    VLOG(VLOG_LEVEL_ERR, kTag, "EnrollSession: could not open the session");
    if (session != nullptr) CloudClientNetwork_CloseSession(network, session);
    CloudClient_RemoveNetwork(nullptr, &network);
    return -4;
  }

  wComSession* wcom = session->session;
  DetachHandlers(wcom);
  wcom->user = wcom;
  wcom->binaryHandler = OwnerTrust_EnrollSession_Received;
  WipeScratch();
  ComValue_Clear(&s_carrier.peer);
  std::memcpy(s_carrier.networkId, id, sizeof id);
  s_carrier.networkIdValue = idValue;
  s_carrier.network = network;
  s_carrier.session = session;
  s_carrier.closeDeferred = 0;
  s_carrier.open = 1;
  OwnerTrust_Enrollment_SetTransportPredicate(OwnerTrust_EnrollSession_TransportPredicate, nullptr);
  return 0;
}

void OwnerTrust_EnrollSession_Close()
{
  if (s_carrier.inReceive) {
    s_carrier.closeDeferred = 1;
    return;
  }
  s_carrier.closeDeferred = 0;
  if (!s_carrier.open) return;
  OwnerTrust_Enrollment_Reset();
  OwnerTrust_Enrollment_SetTransportPredicate(nullptr, nullptr);
  DetachHandlers(Session());
  WipeScratch();
  ComValue_Clear(&s_carrier.peer);
  ComValue_Clear(&s_carrier.networkIdValue);
  explicit_bzero(s_carrier.networkId, sizeof s_carrier.networkId);
  CloudClientNetwork* network = s_carrier.network;
  s_carrier.network = nullptr;
  s_carrier.session = nullptr;
  s_carrier.open = 0;
  CloudClient_RemoveNetwork(nullptr, &network);
}

int OwnerTrust_EnrollSession_IsOpen() { return s_carrier.open; }

int OwnerTrust_EnrollSession_GetNetworkId(uint8_t out16[16])
{
  if (!s_carrier.open || out16 == nullptr) return -1;
  std::memcpy(out16, s_carrier.networkId, sizeof s_carrier.networkId);
  return 0;
}

int OwnerTrust_EnrollSession_Received(void*, ComMessage* message, uint64_t now)
{
  if (!s_carrier.open || Session() == nullptr || message == nullptr) return 0;
  if (message->network.type != ComValue_Type_UUID ||
      ComValue_Compare(&message->network, &s_carrier.networkIdValue) != 0 || message->src.type != ComValue_Type_UUID ||
      OwnerTrust_UM_IsOpen() != 1)
    return 0;
  if (s_carrier.peer.type != ComValue_Type_NONE && ComValue_Compare(&message->src, &s_carrier.peer) != 0) return 0;

  s_carrier.inReceive = 1;
  const int result = OwnerTrust_Enrollment_MessageReceived(message, now);
  s_carrier.inReceive = 0;

  if (result == 1 && s_carrier.peer.type == ComValue_Type_NONE && !s_carrier.closeDeferred) {
    s_carrier.peer = message->src;
    wComSession_SetRemoteID(Session(), &s_carrier.peer);
  }
  return result > 0 ? 1 : 0;
}

void OwnerTrust_EnrollSession_Work(uint64_t now)
{
  if (s_carrier.closeDeferred) {
    OwnerTrust_EnrollSession_Close();
    return;
  }
  wComSession* session = Session();
  if (!s_carrier.open || session == nullptr) return;
  if (OwnerTrust_UM_IsOpen() != 1) {
    OwnerTrust_EnrollSession_Close();
    return;
  }
  for (int i = 0; i < OwnerTrust_EnrollSession_SENDS_PER_PASS; ++i) {
    ComMessage message;
    ComMessage_Clear(&message);
    Buffer_Set(&message.body, s_carrier.scratch, sizeof s_carrier.scratch);
    if (OwnerTrust_Enrollment_NextMessage(&message, now) != 1) break;
    const bool sent = SendToPeer(session, &message);
    WipeScratch();
    if (!sent) break;
  }
}

int OwnerTrust_EnrollSession_HoldPredicate(void*) { return OwnerTrust_Enrollment_SessionActive(); }

int OwnerTrust_EnrollSession_TransportPredicate(void*) { return s_carrier.open; }
