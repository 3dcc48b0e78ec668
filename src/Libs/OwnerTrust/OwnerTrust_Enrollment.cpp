#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/VLog/VLog.h"

namespace {

constexpr char kTag[] = "Enrollment";

OwnerTrustEnrollment s_record = [] {
  OwnerTrustEnrollment record{};
  record.mtu = OwnerTrust_Enrollment_MTU_DEFAULT;
  return record;
}();

void Wipe(void* bytes, size_t size)
{
  if (bytes && size) explicit_bzero(bytes, size);
}

// Wipes and frees a plaintext or frame buffer.
void Drop(uint8_t*& buffer, size_t size)
{
  Wipe(buffer, size);
  free(buffer);
  buffer = nullptr;
}

void DropSend()
{
  Drop(s_record.sendBuffer, s_record.sendTotal);
  s_record.sendTotal = s_record.sendSent = 0;
  s_record.sendIndex = s_record.sendCount = 0;
}

void DropReceive()
{
  Drop(s_record.recvBuffer, s_record.recvSize);
  s_record.recvReceived = s_record.recvSize = 0;
  s_record.recvIndex = s_record.recvCount = 0;
}

void EmptySlot()
{
  Wipe(s_record.slot, size_t(s_record.mtu));
  Wipe(s_record.queuedName, sizeof s_record.queuedName);
  s_record.queuedLength = 0;
}

// Everything one exchange held, wiped; the slot, MTU, predicate and handler stay.
void WipeExchange(OwnerTrustEnrollmentState state)
{
  Wipe(s_record.sessionKey, sizeof s_record.sessionKey);
  s_record.keysValid = 0;
  s_record.outboundCounter = s_record.inboundFloor = 0;
  s_record.lastActivity = 0;
  s_record.attestPing = s_record.largeCarrier = 0;
  EmptySlot();
  DropSend();
  DropReceive();
  OwnerTrust_Passcode_EndSession(&s_record.passcode);
  s_record.claimAttempted = s_record.ownerAdded = 0;
  s_record.ownerProved = s_record.proofAttempted = 0;
  s_record.state = state;
}

void PutU64(uint8_t* out, uint64_t value)
{
  for (int i = 7; i >= 0; --i, value >>= 8)
    out[i] = uint8_t(value);
}

uint64_t GetU64(const uint8_t* in)
{
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i)
    value = value << 8 | in[i];
  return value;
}

std::array<uint8_t, OwnerTrust_Enrollment_NONCE_SIZE> Nonce(uint8_t direction, uint64_t counter)
{
  std::array<uint8_t, OwnerTrust_Enrollment_NONCE_SIZE> nonce{};
  nonce[0] = direction;
  PutU64(nonce.data() + 1, counter);
  return nonce;
}

bool NameFits(const char* name, size_t minimum)
{
  if (!name) return false;
  const size_t length = strnlen(name, OwnerTrust_Enrollment_NAME_MAX + 1);
  return length >= minimum && length <= OwnerTrust_Enrollment_NAME_MAX;
}

bool IsSealedName(std::string_view name)
{
  return std::ranges::any_of(OwnerTrust_Enrollment_SEALED_NAMES, [&](const char* known) { return name == known; });
}

// Segmented sealed send: [u8 name length][name][sealed frame], at most 2048 bytes.
int QueueSegmented(const char* name, const uint8_t* plaintext, size_t length)
{
  if (!NameFits(name, 1)) return -1;
  const size_t nameLength = strlen(name);
  const size_t total = 1 + nameLength + length + OwnerTrust_Enrollment_SEAL_OVERHEAD;
  if (total > OwnerTrust_Enrollment_SEGMENTED_MAX) return -1;
  auto* buffer = static_cast<uint8_t*>(calloc(1, total));
  if (!buffer) return -1;
  buffer[0] = uint8_t(nameLength);
  memcpy(buffer + 1, name, nameLength);
  if (OwnerTrust_Enrollment_Seal(name, plaintext, length, buffer + 1 + nameLength, total - 1 - nameLength) < 0) {
    Drop(buffer, total);
    return -1;
  }
  s_record.sendBuffer = buffer;
  s_record.sendTotal = uint32_t(total);
  s_record.sendSent = 0;
  s_record.sendIndex = 0;
  s_record.sendCount = uint8_t((total + OwnerTrust_Enrollment_SEGMENT_CHUNK - 1) / OwnerTrust_Enrollment_SEGMENT_CHUNK);
  return 0;
}

// A whole sealed frame into the slot, through stack scratch on a small MTU.
int QueueWhole(const char* name, const uint8_t* plaintext, size_t length)
{
  const size_t capacity = size_t(s_record.mtu);
  std::array<uint8_t, OwnerTrust_Enrollment_STACK_SCRATCH> stackScratch;
  uint8_t* scratch = stackScratch.data();
  if (capacity > stackScratch.size()) {
    scratch = static_cast<uint8_t*>(malloc(capacity));
    if (!scratch) return -1;
  }
  const int sealed = OwnerTrust_Enrollment_Seal(name, plaintext, length, scratch, capacity);
  const int rc = sealed < 0 ? -1 : OwnerTrust_Enrollment_QueuePlain(name, scratch, sealed);
  if (scratch == stackScratch.data())
    Wipe(scratch, stackScratch.size());
  else
    Drop(scratch, capacity);
  return rc;
}

// Fills the message: method, then [1][payload] appended to its body.
int FillMessage(ComMessage* message, const char* method, std::span<const uint8_t> head, std::span<const uint8_t> rest)
{
  if (ComMessage_SetMethodString(message, method) != 0) return -1;
  if (Buffer_AddUInt8(&message->body, OwnerTrust_Enrollment_VERSION) != 0) return -1;
  if (!head.empty() && Buffer_AddBuffer(&message->body, head.data(), uint32_t(head.size())) != 0) return -1;
  if (!rest.empty() && Buffer_AddBuffer(&message->body, rest.data(), uint32_t(rest.size())) != 0) return -1;
  return 0;
}

int NextSegment(ComMessage* message, uint64_t now)
{
  const uint32_t remaining = s_record.sendTotal - s_record.sendSent;
  if (remaining == 0) {
    DropSend();
    return 0;
  }
  const uint32_t chunk = std::min<uint32_t>(remaining, OwnerTrust_Enrollment_SEGMENT_CHUNK);
  const uint8_t head[] = {s_record.sendIndex, s_record.sendCount};
  const int rc = FillMessage(message, OwnerTrust_Enrollment_SEGMENT_METHOD, head,
                             {s_record.sendBuffer + s_record.sendSent, chunk});
  s_record.sendSent += chunk;
  ++s_record.sendIndex;
  s_record.lastActivity = now;
  if (s_record.sendSent == s_record.sendTotal) DropSend();
  return rc == 0 ? 1 : 0;
}

// The reassembled segmented message: [u8 name length][name][sealed frame].
int FinishSegmented(uint64_t now)
{
  const uint8_t* data = s_record.recvBuffer;
  const size_t received = s_record.recvReceived;
  const size_t nameLength = data[0];
  if (nameLength < 1 || nameLength > OwnerTrust_Enrollment_NAME_MAX ||
      1 + nameLength + OwnerTrust_Enrollment_SEAL_OVERHEAD > received)
    return OwnerTrust_Enrollment_Fail();
  char name[OwnerTrust_Enrollment_NAME_MAX + 1] = {};
  memcpy(name, data + 1, nameLength);
  if (strlen(name) != nameLength || !IsSealedName(name)) return OwnerTrust_Enrollment_Fail();

  s_record.largeCarrier = 1;
  const uint8_t* frame = data + 1 + nameLength;
  const size_t frameLength = received - 1 - nameLength;
  const size_t plainCapacity = frameLength - OwnerTrust_Enrollment_SEAL_OVERHEAD;
  // One spare byte so that an empty plaintext still has a buffer.
  auto* plain = static_cast<uint8_t*>(malloc(plainCapacity + 1));
  if (!plain) return OwnerTrust_Enrollment_Fail();
  const int opened = OwnerTrust_Enrollment_Open(name, frame, frameLength, plain, plainCapacity);
  DropReceive();
  if (opened < 0 || !s_record.sealedHandler) {
    Drop(plain, plainCapacity + 1);
    return OwnerTrust_Enrollment_Fail();
  }
  s_record.lastActivity = now;
  const int rc = s_record.sealedHandler(name, plain, size_t(opened), now);
  Drop(plain, plainCapacity + 1);
  return rc;
}

}  // namespace

OwnerTrustEnrollment* OwnerTrust_Enrollment_Record() { return &s_record; }

int OwnerTrust_Enrollment_Init()
{
  WipeExchange(OwnerTrust_Enrollment_IDLE);
  if (!s_record.slot) {
    s_record.slot = static_cast<uint8_t*>(calloc(1, size_t(s_record.mtu)));
    if (!s_record.slot) {
      VLOG(VLOG_LEVEL_ERR, kTag, "Enrollment: could not allocate the %i byte TX slot", s_record.mtu);
      return -1;
    }
  }
  s_record.initialised = 1;
  return 0;
}

void OwnerTrust_Enrollment_Dispose()
{
  WipeExchange(OwnerTrust_Enrollment_IDLE);
  Drop(s_record.slot, size_t(s_record.mtu));
  s_record = OwnerTrustEnrollment{};
  s_record.mtu = OwnerTrust_Enrollment_MTU_DEFAULT;
}

int OwnerTrust_Enrollment_SetMtu(int mtu)
{
  if (mtu < OwnerTrust_Enrollment_MTU_MIN || mtu > OwnerTrust_Enrollment_MTU_MAX) return -1;
  if (OwnerTrust_Enrollment_SessionActive()) return -2;
  if (mtu == s_record.mtu) return 0;
  auto* slot = static_cast<uint8_t*>(calloc(1, size_t(mtu)));
  if (!slot) return -3;
  EmptySlot();
  Drop(s_record.slot, size_t(s_record.mtu));
  s_record.slot = slot;
  s_record.mtu = mtu;
  return 0;
}

int OwnerTrust_Enrollment_GetMtu() { return s_record.mtu; }

void OwnerTrust_Enrollment_SetTransportPredicate(OwnerTrustEnrollmentPredicate fn, void* ctx)
{
  s_record.predicate = fn;
  s_record.predicateContext = fn ? ctx : nullptr;
}

int OwnerTrust_Enrollment_SessionActive()
{
  return s_record.state >= OwnerTrust_Enrollment_PARAMS_SENT && s_record.state <= OwnerTrust_Enrollment_CLAIMED;
}

void OwnerTrust_Enrollment_Reset() { WipeExchange(OwnerTrust_Enrollment_IDLE); }

int OwnerTrust_Enrollment_Fail()
{
  WipeExchange(OwnerTrust_Enrollment_FAILED);
  return -1;
}

int OwnerTrust_Enrollment_ExpireIdle(uint64_t now)
{
  if (!OwnerTrust_Enrollment_SessionActive() || now <= s_record.lastActivity ||
      now - s_record.lastActivity <= OwnerTrust_Enrollment_IDLE_MS)
    return 0;
  OwnerTrust_Enrollment_Reset();
  return 1;
}

void OwnerTrust_Enrollment_SetSessionKey(const uint8_t key[OwnerTrust_Enrollment_SESSION_KEY_SIZE])
{
  memcpy(s_record.sessionKey, key, OwnerTrust_Enrollment_SESSION_KEY_SIZE);
  s_record.keysValid = 1;
  s_record.outboundCounter = s_record.inboundFloor = 0;
}

size_t OwnerTrust_Enrollment_EgressLimit()
{
  const size_t limit = size_t(s_record.mtu) - OwnerTrust_Enrollment_SEAL_OVERHEAD;
  return s_record.largeCarrier ? std::max(limit, OwnerTrust_Enrollment_LARGE_EGRESS) : limit;
}

int OwnerTrust_Enrollment_NextMessage(ComMessage* message, uint64_t now)
{
  if (!message || !s_record.initialised) return 0;
  if (OwnerTrust_Enrollment_ExpireIdle(now)) return 0;
  if (s_record.queuedLength == 0 && s_record.attestPing && s_record.state == OwnerTrust_Enrollment_SECURE) {
    s_record.attestPing = 0;
    const uint8_t emptyAttestation[4] = {};
    if (OwnerTrust_Enrollment_QueueSealed(OwnerTrust_Enrollment_ATTEST_METHOD, emptyAttestation,
                                          sizeof emptyAttestation) != 0)
      return 0;
  }
  if (s_record.queuedLength == 0) return s_record.sendBuffer ? NextSegment(message, now) : 0;

  const int rc = FillMessage(message, s_record.queuedName, {s_record.slot, size_t(s_record.queuedLength)}, {});
  EmptySlot();
  s_record.lastActivity = now;
  return rc == 0 ? 1 : 0;
}

int OwnerTrust_Enrollment_Payload(const ComMessage* message, const uint8_t** payload, size_t* length)
{
  if (!message || !payload || !length) return -1;
  const Buffer& body = message->body;
  if (!body.readCursor || body.unread < 1 || body.readCursor[0] != OwnerTrust_Enrollment_VERSION) return -1;
  *payload = body.readCursor + 1;
  *length = body.unread - 1;
  return 0;
}

int OwnerTrust_Enrollment_ReadExact(const ComMessage* message, uint8_t* out, size_t size)
{
  const uint8_t* payload = nullptr;
  size_t length = 0;
  if (!out || OwnerTrust_Enrollment_Payload(message, &payload, &length) != 0 || length != size) return -1;
  if (size) memcpy(out, payload, size);
  return 0;
}

int OwnerTrust_Enrollment_QueuePlain(const char* name, const uint8_t* payload, int length)
{
  if (!s_record.slot || length < 0 || length > s_record.mtu || (length > 0 && !payload) || !NameFits(name, 0))
    return -1;
  EmptySlot();
  strcpy(s_record.queuedName, name);
  if (length) memcpy(s_record.slot, payload, size_t(length));
  s_record.queuedLength = length;
  return 0;
}

int OwnerTrust_Enrollment_QueueStatus(uint8_t status)
{
  return OwnerTrust_Enrollment_QueuePlain(OwnerTrust_Enrollment_STATUS_METHOD, &status, 1);
}

int OwnerTrust_Enrollment_QueueSealed(const char* name, const uint8_t* plaintext, size_t length)
{
  if (s_record.sendBuffer) return OwnerTrust_Enrollment_Fail();
  const bool whole = !s_record.largeCarrier || length + 23 < size_t(s_record.mtu);
  const int rc = whole ? QueueWhole(name, plaintext, length) : QueueSegmented(name, plaintext, length);
  return rc == 0 ? 0 : OwnerTrust_Enrollment_Fail();
}

int OwnerTrust_Enrollment_Seal(const char* name, const uint8_t* plaintext, size_t length, uint8_t* out, size_t capacity)
{
  if (!s_record.keysValid || !name || !out || (length && !plaintext)) return -1;
  if (length > OwnerTrust_Enrollment_EgressLimit() || capacity < length + OwnerTrust_Enrollment_SEAL_OVERHEAD)
    return -1;
  const uint64_t counter = s_record.outboundCounter;
  const auto nonce = Nonce(OwnerTrust_Enrollment_TO_CLIENT, counter);
  PutU64(out, counter);
  const int rc = MatterCrypto_AES128CCM_Encrypt(
      s_record.sessionKey + MatterCrypto_AES128_KEY_SIZE, nonce.data(), nonce.size(),
      reinterpret_cast<const uint8_t*>(name), strlen(name), plaintext, length, out + OwnerTrust_Enrollment_COUNTER_SIZE,
      out + OwnerTrust_Enrollment_COUNTER_SIZE + length, OwnerTrust_Enrollment_TAG_SIZE);
  if (rc != MatterCrypto_OK) {
    Wipe(out, length + OwnerTrust_Enrollment_SEAL_OVERHEAD);
    return -1;
  }
  ++s_record.outboundCounter;
  return int(length + OwnerTrust_Enrollment_SEAL_OVERHEAD);
}

int OwnerTrust_Enrollment_Open(const char* name, const uint8_t* frame, size_t length, uint8_t* out, size_t capacity)
{
  if (!s_record.keysValid || !name || !frame || length < OwnerTrust_Enrollment_SEAL_OVERHEAD) return -1;
  const size_t plainLength = length - OwnerTrust_Enrollment_SEAL_OVERHEAD;
  if ((plainLength && !out) || capacity < plainLength) return -1;
  const uint64_t counter = GetU64(frame);
  // The floor cannot pass the last counter: accepting it would wrap the floor to 0.
  if (counter < s_record.inboundFloor || counter == UINT64_MAX) return -1;
  const auto nonce = Nonce(OwnerTrust_Enrollment_TO_DEVICE, counter);
  const int rc = MatterCrypto_AES128CCM_Decrypt(
      s_record.sessionKey, nonce.data(), nonce.size(), reinterpret_cast<const uint8_t*>(name), strlen(name),
      frame + OwnerTrust_Enrollment_COUNTER_SIZE, plainLength, frame + OwnerTrust_Enrollment_COUNTER_SIZE + plainLength,
      OwnerTrust_Enrollment_TAG_SIZE, out);
  if (rc != MatterCrypto_OK) return -1;
  s_record.inboundFloor = counter + 1;
  return int(plainLength);
}

int OwnerTrust_Enrollment_ReceiveSegment(const uint8_t* payload, size_t length, uint64_t now)
{
  if (s_record.state != OwnerTrust_Enrollment_SECURE && s_record.state != OwnerTrust_Enrollment_CLAIMED)
    return OwnerTrust_Enrollment_Fail();
  if (!OwnerTrust_Module_MultiOwner() || !payload || length < 2) return OwnerTrust_Enrollment_Fail();
  const uint8_t index = payload[0];
  const uint8_t count = payload[1];
  const uint8_t* chunk = payload + 2;
  const size_t chunkLength = length - 2;
  if (count < OwnerTrust_Enrollment_SEGMENTS_MIN || count > OwnerTrust_Enrollment_SEGMENTS_MAX)
    return OwnerTrust_Enrollment_Fail();

  if (!s_record.recvBuffer) {
    if (index != 0) return OwnerTrust_Enrollment_Fail();
    const size_t size =
        std::min(size_t(count) * OwnerTrust_Enrollment_SEGMENT_CHUNK, OwnerTrust_Enrollment_SEGMENTED_MAX);
    s_record.recvBuffer = static_cast<uint8_t*>(calloc(1, size));
    if (!s_record.recvBuffer) return OwnerTrust_Enrollment_Fail();
    s_record.recvSize = uint32_t(size);
    s_record.recvReceived = 0;
    s_record.recvCount = count;
    s_record.recvIndex = 0;
  } else if (index != s_record.recvIndex || count != s_record.recvCount) {
    return OwnerTrust_Enrollment_Fail();
  }

  const bool last = index == count - 1;
  if (chunkLength < 1 || chunkLength > OwnerTrust_Enrollment_SEGMENT_CHUNK ||
      (!last && chunkLength != OwnerTrust_Enrollment_SEGMENT_CHUNK) ||
      chunkLength > s_record.recvSize - s_record.recvReceived)
    return OwnerTrust_Enrollment_Fail();
  memcpy(s_record.recvBuffer + s_record.recvReceived, chunk, chunkLength);
  s_record.recvReceived += uint32_t(chunkLength);
  ++s_record.recvIndex;
  s_record.lastActivity = now;
  return last ? FinishSegmented(now) : 1;
}
