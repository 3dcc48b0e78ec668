// Reads commissioning verifier files from arbitrary bytes, as they come from flash; a second
// pass repairs the CRC first so the field checks behind it are reached too. An image that
// reads must be valid, pass the scratch-file check and write back to the same bytes (the
// reserved byte aside).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/crc.h"

namespace {

void RepairCrc(std::vector<uint8_t>& bytes)
{
  if (bytes.size() < 3) return;
  const uint16_t crc = crc16(OwnerTrust_Passcode_CRC_SEED, bytes.data(), bytes.size() - 2);
  bytes[bytes.size() - 2] = uint8_t(crc);
  bytes[bytes.size() - 1] = uint8_t(crc >> 8);
}

void Read(const std::vector<uint8_t>& bytes)
{
  OwnerTrustPasscodeVerifier record;
  const int rc = OwnerTrust_Passcode_ParseVerifier(bytes.data(), bytes.size(), &record);
  const bool complete = OwnerTrust_Passcode_FileComplete(bytes.data(), bytes.size());
  const bool known = rc == 0 || (rc <= -3 && rc >= -5) || (rc <= -12 && rc >= -17);
  if (!known) std::abort();
  // Whatever the fields say, an image that reads or fails only its field checks is whole.
  if ((rc == 0 || rc <= -10) != complete) std::abort();
  if (rc != 0) {
    for (size_t i = 0; i < sizeof record; ++i)
      if (reinterpret_cast<const uint8_t*>(&record)[i] != 0) std::abort();
    return;
  }
  if (OwnerTrust_Passcode_Validate(&record) != 0) std::abort();
  uint8_t image[OwnerTrust_Passcode_FILE_MAX];
  const int size = OwnerTrust_Passcode_SerializeVerifier(&record, image, sizeof image);
  if (size != static_cast<int>(bytes.size())) std::abort();
  std::vector<uint8_t> expected = bytes;
  expected[3] = 0;
  RepairCrc(expected);
  if (std::memcmp(image, expected.data(), expected.size()) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size > 4 * OwnerTrust_Passcode_FILE_MAX) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  Read(bytes);
  RepairCrc(bytes);
  Read(bytes);
  return 0;
}
