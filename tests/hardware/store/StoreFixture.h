// Memories for the block store and the hardware file system: the EEPROM image file
// "hardware.dat" through FileEEPROM with the adaptors the hardware service uses, and an
// in-memory image that can refuse or spoil chosen accesses.
#pragma once

#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/crc.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

namespace store_test {

constexpr uint32_t kImageSize = 32768;

// The image file under the working folder, as the hardware service opens it.
struct FileImage {
  FileEEPROM eeprom{};
  HardwareMemory memory{};
  int opened = FileEEPROM_Initialize(&eeprom, "hardware.dat");

  FileImage() { HardwareMemory_Initialize(&memory, &eeprom, kImageSize, Read, Write); }
  ~FileImage() { FileEEPROM_Dispose(&eeprom); }

  static int Read(void* user, uint32_t address, uint8_t* destination, uint32_t length)
  {
    return FileEEPROM_Read(static_cast<FileEEPROM*>(user), address, destination, length) == int(length) ? 0 : -1;
  }
  static int Write(void* user, uint32_t address, const uint8_t* source, uint32_t length)
  {
    return FileEEPROM_Write(static_cast<FileEEPROM*>(user), address, source, length) == int(length) ? 0 : -1;
  }
};

// An image in memory; reads and writes of chosen blocks fail, counted by kind.
struct RamImage {
  std::vector<uint8_t> bytes;
  std::set<uint32_t> badReads;   // blocks whose reads fail
  std::set<uint32_t> badWrites;  // blocks whose writes fail
  int writeBudget = -1;          // writes left before every write fails; -1 no limit
  int reads = 0, writes = 0;
  HardwareMemory memory{};

  explicit RamImage(uint32_t size = kImageSize) : bytes(size, 0)
  {
    HardwareMemory_Initialize(&memory, this, size, Read, Write);
  }

  static int Read(void* user, uint32_t address, uint8_t* destination, uint32_t length)
  {
    auto* image = static_cast<RamImage*>(user);
    ++image->reads;
    if (image->badReads.count(address / HardwareMemory_BLOCK_SIZE)) return -1;
    if (address + length > image->bytes.size()) return -1;
    std::memcpy(destination, image->bytes.data() + address, length);
    return 0;
  }
  static int Write(void* user, uint32_t address, const uint8_t* source, uint32_t length)
  {
    auto* image = static_cast<RamImage*>(user);
    ++image->writes;
    if (image->badWrites.count(address / HardwareMemory_BLOCK_SIZE)) return -1;
    if (image->writeBudget == 0) return -1;
    if (image->writeBudget > 0) --image->writeBudget;
    if (address + length > image->bytes.size()) return -1;
    std::memcpy(image->bytes.data() + address, source, length);
    return 0;
  }

  uint8_t* Block(uint32_t block) { return bytes.data() + block * HardwareMemory_BLOCK_SIZE; }
  // Writes raw block bytes with the given flags and a correct checksum.
  void Put(uint32_t block, uint8_t flags, uint16_t magic = HardwareMemory_MAGIC)
  {
    uint8_t* b = Block(block);
    b[0] = uint8_t(magic >> 8);
    b[1] = uint8_t(magic);
    b[2] = flags;
    const uint16_t crc = crc16(CRC16_SEED_EEPROM, b, 62);
    b[62] = uint8_t(crc >> 8);
    b[63] = uint8_t(crc);
  }
};

}  // namespace store_test
