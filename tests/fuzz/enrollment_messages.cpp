// Feeds arbitrary client messages to the enrollment exchange of a multi-owner device with its
// window open and a session verifier armed. Each input starts a secure exchange (a fixed
// session key), so that sealed requests reach their handlers: records either go in as they
// are (any of the client's names, or a foreign one, with the raw body) or are sealed with the
// session key first, whole or in "OtSeg" segments when they exceed the MTU. Every result is
// 1, 0 or -1, a failure leaves the exchange wiped, and no reply exceeds the MTU.
// Input: [u8 MTU choice] then records of [u8 op][u16 length, big-endian][length bytes].
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/OwnerTrust/OwnerTrust_UM.h"
#include "ScratchFolder.h"
#include "core/VornCore.h"

namespace {

constexpr uint8_t kKey[32] = {9,  8,  7,  6,  5,  4,  3,  2,  1,  0,  11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr uint64_t kNow = 1000;

void Require(bool condition)
{
  if (!condition) std::abort();
}

int Allow(void*) { return 1; }
int SaveNothing(void*, uint8_t*, int) { return 0; }
void RestoreNothing(void*, const uint8_t*, int) {}

void Once()
{
  static bool done = false;
  if (done) return;
  done = true;
  fuzz_support::EnterScratchFolder();
  const std::string root = std::filesystem::current_path() / "root";
  std::filesystem::create_directories(root + "/etc/vorn/certs");
  setenv("VORN_ROOT", root.c_str(), 1);
  Require(ComID_Parse("a3d1e733-0000-0000-0000-0000000000f1", &g_VornCore.deviceId) == 1);
  Require(OwnerTrust_Initialize() >= 0);
  OwnerTrustModule module{};
  uuid_Parse(&module.deviceType, VORNCORE_DEVICE_TYPE);
  module.permissive = 1;
  module.multiOwner = 1;
  module.admit = Allow;
  module.resetAllowed = Allow;
  Require(OwnerTrust_RegisterModule(&module) == 0);
  Require(OwnerTrust_Module_SetPersistence(SaveNothing, RestoreNothing) == 0);
  Require(OwnerTrust_Passcode_ArmFromCode("0123456789ABCDEF", 10000) == 0);
}

void Secure()
{
  OwnerTrust_Enrollment_Reset();
  OwnerTrustEnrollment* record = OwnerTrust_Enrollment_Record();
  record->state = OwnerTrust_Enrollment_SECURE;
  record->lastActivity = kNow;
  OwnerTrust_Enrollment_SetSessionKey(kKey);
}

void Drain()
{
  for (int i = 0; i < 8; ++i) {
    ComMessage message;
    Require(ComMessage_Initialize(&message, ComMessage_Type_UnAck, -1) == 0);
    const int rc = OwnerTrust_Enrollment_NextMessage(&message, kNow);
    if (rc == 1) Require(message.body.written <= uint32_t(OwnerTrust_Enrollment_GetMtu()) + 1);
    ComMessage_Dispose(&message);
    if (rc != 1) return;
  }
}

int Receive(const char* method, const std::vector<uint8_t>& body)
{
  ComMessage message;
  Require(ComMessage_Initialize(&message, ComMessage_Type_UnAck, -1) == 0);
  Require(ComMessage_SetMethodString(&message, method) == 0);
  if (!body.empty()) Buffer_AddBuffer(&message.body, body.data(), uint32_t(body.size()));
  const int rc = OwnerTrust_Enrollment_MessageReceived(&message, kNow);
  ComMessage_Dispose(&message);
  Require(rc >= -1 && rc <= 1);
  if (rc < 0) {
    const OwnerTrustEnrollment* record = OwnerTrust_Enrollment_Record();
    Require(record->state == OwnerTrust_Enrollment_FAILED);
    Require(!record->keysValid && !record->recvBuffer && !record->sendBuffer);
    Require(record->passcode.state == OwnerTrust_Passcode_IDLE);
  }
  return rc;
}

// The plaintext sealed under the name with the next acceptable counter, whole or in segments.
void SendSealed(const char* name, const uint8_t* plain, size_t size)
{
  const uint64_t counter = OwnerTrust_Enrollment_Record()->inboundFloor;
  std::vector<uint8_t> frame(8 + size + 16, 0);
  uint8_t nonce[13] = {1};
  for (int i = 0; i < 8; ++i)
    frame[size_t(i)] = nonce[1 + i] = uint8_t(counter >> (56 - 8 * i));
  Require(MatterCrypto_AES128CCM_Encrypt(kKey, nonce, 13, reinterpret_cast<const uint8_t*>(name), strlen(name), plain,
                                         size, frame.data() + 8, frame.data() + 8 + size, 16) == 0);
  if (frame.size() <= size_t(OwnerTrust_Enrollment_GetMtu())) {
    std::vector<uint8_t> body{1};
    body.insert(body.end(), frame.begin(), frame.end());
    Receive(name, body);
    return;
  }
  std::vector<uint8_t> data{uint8_t(strlen(name))};
  data.insert(data.end(), name, name + strlen(name));
  data.insert(data.end(), frame.begin(), frame.end());
  const size_t count = (data.size() + 444) / 445;
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> body{1, uint8_t(i), uint8_t(count)};
    body.insert(body.end(), data.begin() + long(i * 445), data.begin() + long(std::min(data.size(), i * 445 + 445)));
    if (Receive(OwnerTrust_Enrollment_SEGMENT_METHOD, body) < 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Once();
  if (size < 1) return 0;
  OwnerTrust_Enrollment_Reset();
  Require(OwnerTrust_Enrollment_SetMtu(data[0] & 1 ? 2048 : 448) == 0);
  if (!OwnerTrust_UM_IsOpen()) OwnerTrust_UM_OnButton(1, 0);
  ++data;
  --size;
  Secure();
  while (size >= 3) {
    const uint8_t op = data[0];
    const size_t length = std::min(size - 3, size_t(data[1]) << 8 | data[2]);
    const uint8_t* bytes = data + 3;
    data += 3 + length;
    size -= 3 + length;
    if (op & 0x80) {
      SendSealed(OwnerTrust_Enrollment_SEALED_NAMES[op % 8], bytes, length);
    } else {
      const unsigned index = op % (std::size(OwnerTrust_Enrollment_CLIENT_NAMES) + 1);
      const char* name = index < std::size(OwnerTrust_Enrollment_CLIENT_NAMES)
                             ? OwnerTrust_Enrollment_CLIENT_NAMES[index]
                             : "OtStatus";
      const int rc = Receive(name, std::vector<uint8_t>(bytes, bytes + length));
      if (index == std::size(OwnerTrust_Enrollment_CLIENT_NAMES)) Require(rc == 0);
    }
    Drain();
    const OwnerTrustEnrollment* record = OwnerTrust_Enrollment_Record();
    Require(record->recvReceived <= record->recvSize && record->sendSent <= record->sendTotal);
    if (record->state == OwnerTrust_Enrollment_FAILED || record->state == OwnerTrust_Enrollment_IDLE) Secure();
  }
  OwnerTrust_Enrollment_Reset();
  return 0;
}
