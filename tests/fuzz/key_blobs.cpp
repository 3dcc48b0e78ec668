// Reads public and private key blobs from arbitrary bytes, as they arrive in files and
// messages; a second pass repairs the CRC first so the fields behind it are reached too.
// A blob that reads must write back, read again and never consume more than it was given.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/crc.h"

namespace {

void RepairCrc(std::vector<uint8_t>& bytes, uint16_t seed) {
  if (bytes.size() < 5) return;
  const size_t n = size_t(bytes[1]) << 8 | bytes[2];
  if (n + 5 > bytes.size()) return;
  const uint16_t crc = crc16(seed, bytes.data() + 3, n);
  bytes[3 + n] = uint8_t(crc >> 8);
  bytes[4 + n] = uint8_t(crc);
}

void ReadPublic(const std::vector<uint8_t>& bytes) {
  ComPublicKey record{};
  if (ComPublicKey_Initialize(&record, nullptr, 0) != 0) std::abort();
  size_t length = bytes.size();
  const int rc = ComPublicKey_FromBytes(&record, bytes.data(), &length);
  if (rc > 0) {
    if (size_t(rc) > bytes.size()) std::abort();
    uint8_t out[ComKey_FileMax];
    size_t written = sizeof out;
    if (ComPublicKey_ToBytes(&record, out, &written) <= 0) std::abort();
    ComPublicKey again{};
    ComPublicKey_Initialize(&again, nullptr, 0);
    if (ComPublicKey_FromBytes(&again, out, &written) <= 0) std::abort();
    ComPublicKey_Dispose(&again);
  }
  ComPublicKey_Dispose(&record);
}

void ReadPrivate(const std::vector<uint8_t>& bytes) {
  ComPrivateKey record{};
  if (ComPrivateKey_Initialize(&record, nullptr, 0) != 0) std::abort();
  size_t length = bytes.size();
  const int rc = ComPrivateKey_FromBytes(&record, bytes.data(), &length);
  if (rc > 0) {
    if (size_t(rc) > bytes.size()) std::abort();
    uint8_t out[ComKey_FileMax];
    size_t written = sizeof out;
    if (ComPrivateKey_ToBytes(&record, out, &written) <= 0) std::abort();
    ComPrivateKey again{};
    ComPrivateKey_Initialize(&again, nullptr, 0);
    if (ComPrivateKey_FromBytes(&again, out, &written) <= 0) std::abort();
    ComPrivateKey_Dispose(&again);
  }
  ComPrivateKey_Dispose(&record);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  ReadPublic(bytes);
  ReadPrivate(bytes);
  RepairCrc(bytes, ComPublicKey_CrcSeed);
  ReadPublic(bytes);
  RepairCrc(bytes, ComPrivateKey_CrcSeed);
  ReadPrivate(bytes);
  return 0;
}
