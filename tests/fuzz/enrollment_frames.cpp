// Feeds arbitrary records to the enrollment framing of a secure exchange on a multi-owner
// device: "OtSeg" payloads, sealed frames to open, received bodies, replies to seal and poll,
// and client messages sealed with the session key (so that reassembly and opening succeed
// too). Input: records of [u8 op][u16 length, big-endian][length bytes].
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Libs/Communication/ComMessage.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "core/VornCore.h"

namespace {

constexpr uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

int Allow(void*) { return 1; }

int Handler(const char*, const uint8_t* plain, size_t length, uint64_t)
{
  volatile uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i)
    sum = sum + plain[i];
  return 1;
}

void Secure()
{
  OwnerTrust_Enrollment_Reset();
  OwnerTrustEnrollment* record = OwnerTrust_Enrollment_Record();
  record->state = OwnerTrust_Enrollment_SECURE;
  record->lastActivity = 1000;
  OwnerTrust_Enrollment_SetSessionKey(kKey);
}

void CheckFailed()
{
  const OwnerTrustEnrollment* record = OwnerTrust_Enrollment_Record();
  if (record->state != OwnerTrust_Enrollment_FAILED || record->keysValid || record->recvBuffer || record->sendBuffer)
    std::abort();
}

void Drain()
{
  for (int i = 0; i < 8; ++i) {
    ComMessage message;
    if (ComMessage_Initialize(&message, ComMessage_Type_UnAck, -1) != 0) std::abort();
    const int rc = OwnerTrust_Enrollment_NextMessage(&message, 1000);
    if (rc == 1 && message.body.written > uint32_t(OwnerTrust_Enrollment_GetMtu()) + 1) std::abort();
    ComMessage_Dispose(&message);
    if (rc != 1) return;
  }
}

// A client message sealed with the session key: name from the first byte, counter from the
// next, the rest plaintext; sent segmented when it needs more than one chunk.
void ClientMessage(const uint8_t* data, size_t size)
{
  if (size < 2) return;
  const char* name = OwnerTrust_Enrollment_SEALED_NAMES[data[0] % 8];
  const uint64_t counter = data[1];
  const std::vector<uint8_t> plain(data + 2, data + size);
  std::vector<uint8_t> frame(8 + plain.size() + 16, 0);
  frame[7] = uint8_t(counter);
  uint8_t nonce[13] = {1, 0, 0, 0, 0, 0, 0, 0, uint8_t(counter)};
  if (MatterCrypto_AES128CCM_Encrypt(kKey, nonce, 13, reinterpret_cast<const uint8_t*>(name), strlen(name),
                                     plain.data(), plain.size(), frame.data() + 8, frame.data() + 8 + plain.size(),
                                     16) != 0)
    std::abort();
  std::vector<uint8_t> data2{uint8_t(strlen(name))};
  data2.insert(data2.end(), name, name + strlen(name));
  data2.insert(data2.end(), frame.begin(), frame.end());
  const size_t count = (data2.size() + 444) / 445;
  for (size_t i = 0; i < count; ++i) {
    std::vector<uint8_t> segment{uint8_t(i), uint8_t(count)};
    const size_t end = std::min(data2.size(), i * 445 + 445);
    segment.insert(segment.end(), data2.begin() + long(i * 445), data2.begin() + long(end));
    const int rc = OwnerTrust_Enrollment_ReceiveSegment(segment.data(), segment.size(), 1000);
    if (rc < 0) return CheckFailed();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool ready = [] {
    OwnerTrustModule module{};
    uuid_Parse(&module.deviceType, VORNCORE_DEVICE_TYPE);
    module.permissive = 1;
    module.multiOwner = 1;
    module.admit = Allow;
    module.resetAllowed = Allow;
    if (OwnerTrust_RegisterModule(&module) != 0 || OwnerTrust_Enrollment_Init() != 0) std::abort();
    OwnerTrust_Enrollment_Record()->sealedHandler = Handler;
    return true;
  }();
  (void)ready;
  Secure();
  while (size >= 3) {
    const uint8_t op = data[0];
    const size_t length = std::min(size - 3, size_t(data[1]) << 8 | data[2]);
    const uint8_t* bytes = data + 3;
    data += 3 + length;
    size -= 3 + length;
    if (OwnerTrust_Enrollment_Record()->state == OwnerTrust_Enrollment_FAILED) Secure();
    switch (op % 6) {
      case 0:
        if (OwnerTrust_Enrollment_ReceiveSegment(bytes, length, 1000) < 0) CheckFailed();
        break;
      case 1: {
        std::vector<uint8_t> out(length + 1);
        const int opened = OwnerTrust_Enrollment_Open("OtClaim", bytes, length, out.data(), out.size());
        if (opened >= 0 && size_t(opened) + OwnerTrust_Enrollment_SEAL_OVERHEAD != length) std::abort();
        break;
      }
      case 2: {
        ComMessage message;
        if (ComMessage_Initialize(&message, ComMessage_Type_UnAck, -1) != 0) std::abort();
        if (length) Buffer_AddBuffer(&message.body, bytes, uint32_t(length));
        const uint8_t* payload = nullptr;
        size_t payloadLength = 0;
        if (OwnerTrust_Enrollment_Payload(&message, &payload, &payloadLength) == 0 && payloadLength + 1 != length)
          std::abort();
        ComMessage_Dispose(&message);
        break;
      }
      case 3:
        OwnerTrust_Enrollment_Record()->largeCarrier = op & 0x80 ? 1 : 0;
        if (OwnerTrust_Enrollment_QueueSealed("OtInfoRsp", bytes, length) < 0) CheckFailed();
        Drain();
        break;
      case 4: ClientMessage(bytes, length); break;
      default: Drain(); break;
    }
    const OwnerTrustEnrollment* record = OwnerTrust_Enrollment_Record();
    if (record->recvReceived > record->recvSize || record->sendSent > record->sendTotal) std::abort();
  }
  return 0;
}
