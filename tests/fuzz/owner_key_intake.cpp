// Takes arbitrary bytes in as an offered owner key and reads their blob head, as the
// enrollment and the store do; a second pass repairs the blob's CRC first. The head reader
// and the intake must agree on what a blob is.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Libs/Communication/ComPublicKey.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/crc.h"

namespace {

void RepairCrc(std::vector<uint8_t>& bytes)
{
  if (bytes.size() < 5) return;
  const size_t n = size_t(bytes[1]) << 8 | bytes[2];
  if (n + 5 > bytes.size()) return;
  const uint16_t crc = crc16(ComPublicKey_CrcSeed, bytes.data() + 3, n);
  bytes[3 + n] = uint8_t(crc >> 8);
  bytes[4 + n] = uint8_t(crc);
}

void Take(const std::vector<uint8_t>& bytes)
{
  OwnerTrustKeyInfo info;
  const int peeked = OwnerTrust_Key_Peek(bytes.data(), int(bytes.size()), &info);
  if (peeked == 0 && (info.format < 1 || info.format > 3)) std::abort();
  for (int acceptSigned : {0, 1}) {
    ComPublicKey key{};
    ComPublicKey_Initialize(&key, nullptr, 0);
    const int rc = OwnerTrust_Key_ParseOwnerKey(&key, bytes.data(), int(bytes.size()), acceptSigned);
    // A taken key is a readable format-3 owner-class blob with a mail.
    if (rc == 0 && (peeked != 0 || info.format != 3 || !OwnerTrust_Key_IsOwnerType(info.keyType) ||
                    info.mail[0] == '\0' || (info.isSigned && !acceptSigned)))
      std::abort();
    ComPublicKey_Dispose(&key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // The master key is looked up under a device root that does not exist.
  static const bool rooted = setenv("VORN_ROOT", "/nonexistent/vorn-fuzz", 1) == 0;
  (void)rooted;
  std::vector<uint8_t> bytes(data, data + size);
  Take(bytes);
  RepairCrc(bytes);
  Take(bytes);
  return 0;
}
