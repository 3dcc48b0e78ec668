// HardwareMemory: a byte-addressed persistent memory seen as numbered, checked 64-byte
// blocks. It is the bottom layer of the I/O board's configuration store (the EEPROM image
// "hardware.dat" under the hardware file system).
//
// Block n lies at bytes n * 64 .. n * 64 + 63 (big-endian fields):
//   0   2  magic 0x5643 ("VC")
//   2   1  flags: 0x40 set and 0x80 clear = formatted, 0x20 holds data, 0x10 withdrawn
//   3  59  data
//  62   2  crc16 with seed 1337 over bytes 0..61
// The store writes only two flag values: 0x60 (data) and 0x40 (formatted, empty). A block is
// free when its header can be read and neither 0x20 nor 0x10 is set, so a never-written
// (all-zero) block is free too.
//
// One 64-byte buffer serves every operation: a data pointer handed out by a read or by
// HardwareMemory_GetWriteBuffer is valid only until the next operation on the same store.
//
// Result codes of the store:
//    0  done
//   -1  read failed
//   -2  write failed
//   -3  checksum mismatch
//   -4  block not formatted
//   -5  wrong magic
//   -6  block number out of range
//   -7  block holds no data (formatted, empty)
//   -8  block withdrawn
//  -10  read-back after a write failed
// Nothing is logged here.
#pragma once

#include <cstdint>

constexpr uint32_t HardwareMemory_BLOCK_SIZE = 64;
constexpr uint32_t HardwareMemory_HEADER_SIZE = 3;
constexpr uint32_t HardwareMemory_DATA_SIZE = 59;
constexpr uint32_t HardwareMemory_CRC_OFFSET = 62;
constexpr uint16_t HardwareMemory_MAGIC = 0x5643;
constexpr uint8_t HardwareMemory_FLAG_DISABLED = 0x80;
constexpr uint8_t HardwareMemory_FLAG_FORMATTED = 0x40;
constexpr uint8_t HardwareMemory_FLAG_FORMAT_MASK = 0xC0;
constexpr uint8_t HardwareMemory_FLAG_DATA = 0x20;
constexpr uint8_t HardwareMemory_FLAG_WITHDRAWN = 0x10;

enum HardwareMemory_Result : int {
  HardwareMemory_OK = 0,
  HardwareMemory_READ_FAILED = -1,
  HardwareMemory_WRITE_FAILED = -2,
  HardwareMemory_BAD_CHECKSUM = -3,
  HardwareMemory_NOT_FORMATTED = -4,
  HardwareMemory_BAD_MAGIC = -5,
  HardwareMemory_OUT_OF_RANGE = -6,
  HardwareMemory_EMPTY = -7,
  HardwareMemory_WITHDRAWN = -8,
  HardwareMemory_READBACK_FAILED = -10,
};

// Access functions of the memory: 0 when all `length` bytes moved, non-zero otherwise.
using HardwareMemory_ReadFn = int (*)(void* user, uint32_t address, uint8_t* destination, uint32_t length);
using HardwareMemory_WriteFn = int (*)(void* user, uint32_t address, const uint8_t* source, uint32_t length);
// Makes the bytes written so far durable (the image file's sync).
using HardwareMemory_SyncFn = void (*)(void* user);

// What HardwareMemory_ReadBlockHeader hands out.
struct HardwareMemory_Header {
  uint16_t magic;
  uint8_t flags;
};

struct HardwareMemory {
  void* user;  // handed to the access functions (the FileEEPROM)
  uint32_t size;
  HardwareMemory_ReadFn read;
  HardwareMemory_WriteFn write;
  HardwareMemory_SyncFn sync;                // none after set-up; the owner sets it when the memory caches writes
  uint32_t blockCount;                       // size / 64
  uint8_t block[HardwareMemory_BLOCK_SIZE];  // the one buffer of every operation
  HardwareMemory_Header header;              // the last header read
};

// Sets the store up on a memory of `size` bytes; always 0.
int HardwareMemory_Initialize(HardwareMemory* store, void* user, uint32_t size, HardwareMemory_ReadFn read,
                              HardwareMemory_WriteFn write);
// The same on a new record: 0, -1 out of memory.
int HardwareMemory_InitializePtr(void* user, uint32_t size, HardwareMemory_ReadFn read, HardwareMemory_WriteFn write,
                                 HardwareMemory** out);
// Reads the block's first 3 bytes only (no checks): {magic, flags}, or none when the read
// failed or the block is out of range.
const HardwareMemory_Header* HardwareMemory_ReadBlockHeader(HardwareMemory* store, uint32_t block);
// Reads and checks the block (checks in the order of the codes -6, -1, -3, -5, -4, -8, -7);
// on 0 *data (when given) points at its 59 data bytes in the shared buffer.
int HardwareMemory_ReadBlock(HardwareMemory* store, uint32_t block, uint8_t** data);
// Zeroes the shared buffer and returns its 59 data bytes for the caller to fill.
uint8_t* HardwareMemory_GetWriteBuffer(HardwareMemory* store);
// Writes the shared buffer as a data block (flags 0x60) and reads it back with every check:
// 0, -2 write failed, -10 read-back failed. The block number must be below the count.
int HardwareMemory_WriteBlock(HardwareMemory* store, uint32_t block);
// Writes a formatted empty block (flags 0x40), no read-back: 0 or -2.
int HardwareMemory_ClearBlock(HardwareMemory* store, uint32_t block);
// Clears every block in order, ignoring single failures; 0.
int HardwareMemory_Format(HardwareMemory* store);
// The first free block from the hint upwards (hint 0 counts as 1), wrapping from the last
// block to block 1 and stopping back at the hint; block 0 is never returned; 0 when none is
// free. A hint at or beyond the block count counts as 1.
uint32_t HardwareMemory_GetFreeBlock(HardwareMemory* store, uint32_t hint);
// Free blocks among all blocks, block 0 included.
uint32_t HardwareMemory_CountFreeBlocks(HardwareMemory* store);
// Calls the sync function, when there is one.
void HardwareMemory_Sync(HardwareMemory* store);
void HardwareMemory_Dispose(HardwareMemory* store);
void HardwareMemory_DisposePtr(HardwareMemory** store);
