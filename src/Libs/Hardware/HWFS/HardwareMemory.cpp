#include "Libs/Hardware/HWFS/HardwareMemory.h"

#include "Libs/Memory.h"
#include "Libs/WAllocator.h"
#include "Libs/crc.h"

#include <cstring>

namespace {

uint32_t Address(uint32_t block) { return block * HardwareMemory_BLOCK_SIZE; }

// Stamps magic, flags and checksum into the shared buffer and writes it: 0 or -2.
int SendBlock(HardwareMemory* store, uint32_t block, uint8_t flags)
{
  uint8_t* bytes = store->block;
  const uint16_t magic = HardwareMemory_MAGIC;
  Memory_UInt16ToBuffer(&magic, bytes);
  bytes[2] = flags;
  const uint16_t crc = crc16(CRC16_SEED_EEPROM, bytes, HardwareMemory_CRC_OFFSET);
  Memory_UInt16ToBuffer(&crc, bytes + HardwareMemory_CRC_OFFSET);
  if (!store->write || store->write(store->user, Address(block), bytes, HardwareMemory_BLOCK_SIZE) != 0)
    return HardwareMemory_WRITE_FAILED;
  return HardwareMemory_OK;
}

bool IsFree(const HardwareMemory_Header* header)
{
  return header && (header->flags & (HardwareMemory_FLAG_DATA | HardwareMemory_FLAG_WITHDRAWN)) == 0;
}

}  // namespace

int HardwareMemory_Initialize(HardwareMemory* store, void* user, uint32_t size, HardwareMemory_ReadFn read,
                              HardwareMemory_WriteFn write)
{
  std::memset(store, 0, sizeof(*store));
  store->user = user;
  store->size = size;
  store->read = read;
  store->write = write;
  store->blockCount = size / HardwareMemory_BLOCK_SIZE;
  return HardwareMemory_OK;
}

int HardwareMemory_InitializePtr(void* user, uint32_t size, HardwareMemory_ReadFn read, HardwareMemory_WriteFn write,
                                 HardwareMemory** out)
{
  auto* store = static_cast<HardwareMemory*>(WAllocator_Alloc(sizeof(HardwareMemory)));
  if (!store) return -1;
  HardwareMemory_Initialize(store, user, size, read, write);
  *out = store;
  return 0;
}

const HardwareMemory_Header* HardwareMemory_ReadBlockHeader(HardwareMemory* store, uint32_t block)
{
  if (block >= store->blockCount || !store->read) return nullptr;
  if (store->read(store->user, Address(block), store->block, HardwareMemory_HEADER_SIZE) != 0) return nullptr;
  Memory_ParseUInt16(store->block, &store->header.magic);
  store->header.flags = store->block[2];
  return &store->header;
}

int HardwareMemory_ReadBlock(HardwareMemory* store, uint32_t block, uint8_t** data)
{
  if (block >= store->blockCount) return HardwareMemory_OUT_OF_RANGE;
  uint8_t* bytes = store->block;
  if (!store->read || store->read(store->user, Address(block), bytes, HardwareMemory_BLOCK_SIZE) != 0)
    return HardwareMemory_READ_FAILED;
  uint16_t stored = 0;
  Memory_ParseUInt16(bytes + HardwareMemory_CRC_OFFSET, &stored);
  if (stored != crc16(CRC16_SEED_EEPROM, bytes, HardwareMemory_CRC_OFFSET)) return HardwareMemory_BAD_CHECKSUM;
  Memory_ParseUInt16(bytes, &store->header.magic);
  store->header.flags = bytes[2];
  const uint8_t flags = store->header.flags;
  if (store->header.magic != HardwareMemory_MAGIC) return HardwareMemory_BAD_MAGIC;
  if ((flags & HardwareMemory_FLAG_FORMAT_MASK) != HardwareMemory_FLAG_FORMATTED) return HardwareMemory_NOT_FORMATTED;
  if (flags & HardwareMemory_FLAG_WITHDRAWN) return HardwareMemory_WITHDRAWN;
  if (!(flags & HardwareMemory_FLAG_DATA)) return HardwareMemory_EMPTY;
  if (data) *data = bytes + HardwareMemory_HEADER_SIZE;
  return HardwareMemory_OK;
}

uint8_t* HardwareMemory_GetWriteBuffer(HardwareMemory* store)
{
  std::memset(store->block, 0, sizeof(store->block));
  return store->block + HardwareMemory_HEADER_SIZE;
}

int HardwareMemory_WriteBlock(HardwareMemory* store, uint32_t block)
{
  const int sent = SendBlock(store, block, HardwareMemory_FLAG_FORMATTED | HardwareMemory_FLAG_DATA);
  if (sent != HardwareMemory_OK) return sent;
  return HardwareMemory_ReadBlock(store, block, nullptr) == HardwareMemory_OK ? HardwareMemory_OK
                                                                              : HardwareMemory_READBACK_FAILED;
}

int HardwareMemory_ClearBlock(HardwareMemory* store, uint32_t block)
{
  std::memset(store->block, 0, sizeof(store->block));
  return SendBlock(store, block, HardwareMemory_FLAG_FORMATTED);
}

int HardwareMemory_Format(HardwareMemory* store)
{
  for (uint32_t block = 0; block < store->blockCount; ++block)
    HardwareMemory_ClearBlock(store, block);
  return HardwareMemory_OK;
}

uint32_t HardwareMemory_GetFreeBlock(HardwareMemory* store, uint32_t hint)
{
  if (store->blockCount < 2) return 0;
  if (hint == 0 || hint >= store->blockCount) hint = 1;
  uint32_t block = hint;
  do {
    if (IsFree(HardwareMemory_ReadBlockHeader(store, block))) return block;
    block = block + 1 < store->blockCount ? block + 1 : 1;
  } while (block != hint);
  return 0;
}

uint32_t HardwareMemory_CountFreeBlocks(HardwareMemory* store)
{
  uint32_t count = 0;
  for (uint32_t block = 0; block < store->blockCount; ++block)
    if (IsFree(HardwareMemory_ReadBlockHeader(store, block))) ++count;
  return count;
}

void HardwareMemory_Sync(HardwareMemory* store)
{
  if (store && store->sync) store->sync(store->user);
}

void HardwareMemory_Dispose(HardwareMemory* store)
{
  if (store) std::memset(store, 0, sizeof(*store));
}

void HardwareMemory_DisposePtr(HardwareMemory** store)
{
  if (!store || !*store) return;
  HardwareMemory_Dispose(*store);
  WAllocator_Free(*store);
  *store = nullptr;
}
