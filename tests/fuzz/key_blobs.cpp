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

void RepairCrc(std::vector<uint8_t>& bytes, uint16_t seed)
{
  if (bytes.size() < 5) return;
  const size_t n = size_t(bytes[1]) << 8 | bytes[2];
  if (n + 5 > bytes.size()) return;
  const uint16_t crc = crc16(seed, bytes.data() + 3, n);
  bytes[3 + n] = uint8_t(crc >> 8);
  bytes[4 + n] = uint8_t(crc);
}

template <typename Record>
struct BlobOps {
  int (*initialize)(Record*, const char*, uint8_t);
  int (*fromBytes)(Record*, const uint8_t*, size_t*);
  int (*toBytes)(Record*, uint8_t*, size_t*);
  void (*dispose)(Record*);
};

constexpr BlobOps<ComPublicKey> kPublic{ComPublicKey_Initialize, ComPublicKey_FromBytes, ComPublicKey_ToBytes,
                                        ComPublicKey_Dispose};
constexpr BlobOps<ComPrivateKey> kPrivate{ComPrivateKey_Initialize, ComPrivateKey_FromBytes, ComPrivateKey_ToBytes,
                                          ComPrivateKey_Dispose};

template <typename Record>
void Read(const BlobOps<Record>& ops, const std::vector<uint8_t>& bytes)
{
  Record record{};
  if (ops.initialize(&record, nullptr, 0) != 0) std::abort();
  size_t length = bytes.size();
  const int rc = ops.fromBytes(&record, bytes.data(), &length);
  if (rc > 0) {
    if (size_t(rc) > bytes.size()) std::abort();
    uint8_t out[ComKey_FileMax];
    size_t written = sizeof out;
    if (ops.toBytes(&record, out, &written) <= 0) std::abort();
    Record again{};
    ops.initialize(&again, nullptr, 0);
    if (ops.fromBytes(&again, out, &written) <= 0) std::abort();
    ops.dispose(&again);
  }
  ops.dispose(&record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::vector<uint8_t> bytes(data, data + size);
  Read(kPublic, bytes);
  Read(kPrivate, bytes);
  RepairCrc(bytes, ComPublicKey_CrcSeed);
  Read(kPublic, bytes);
  RepairCrc(bytes, ComPrivateKey_CrcSeed);
  Read(kPrivate, bytes);
  return 0;
}
