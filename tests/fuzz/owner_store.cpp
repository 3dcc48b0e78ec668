// Reads "owner.trust" images from arbitrary bytes, as they come from flash; a second pass
// repairs the CRC first so the fields behind it are reached too. An image that reads and
// that the writer accepts must write and read back with the same owners and sequence.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/crc.h"

namespace {

void RepairCrc(std::vector<uint8_t>& bytes)
{
  if (bytes.size() < 6) return;
  const uint16_t crc = crc16(OwnerTrust_STORE_CRC_SEED, bytes.data() + 4, bytes.size() - 6);
  bytes[bytes.size() - 2] = uint8_t(crc >> 8);
  bytes[bytes.size() - 1] = uint8_t(crc);
}

void Read(const std::vector<uint8_t>& bytes)
{
  OwnerTrustStoreRecord record;
  if (OwnerTrust_Store_Deserialize(&record, bytes.data(), bytes.size()) != 0) return;
  if (record.ownerCount > OwnerTrust_MAX_OWNERS || record.state > 2) std::abort();
  const int size = OwnerTrust_Store_RecordSize(&record);
  if (size < 0) return;
  std::vector<uint8_t> image(static_cast<size_t>(size));
  if (OwnerTrust_Store_Serialize(&record, image.data(), image.size()) != size) std::abort();
  OwnerTrustStoreRecord again;
  if (OwnerTrust_Store_Deserialize(&again, image.data(), image.size()) != 0) std::abort();
  if (again.sequence != record.sequence || again.ownerCount != record.ownerCount || again.state != record.state ||
      std::memcmp(again.ownerId.bytes, record.ownerId.bytes, UUID_SIZE) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::vector<uint8_t> bytes(data, data + size);
  Read(bytes);
  RepairCrc(bytes);
  Read(bytes);
  return 0;
}
