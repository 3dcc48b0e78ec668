// The EEPROM block store: block layout, the read checks in their order, writes with
// read-back, formatting the image file, and the free-block search.
#include "StoreFixture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace {

using store_test::FileImage;
using store_test::RamImage;

TEST(HardwareMemoryTest, WrittenBlockHasMagicFlagsDataAndChecksum)
{
  RamImage image;
  uint8_t* data = HardwareMemory_GetWriteBuffer(&image.memory);
  for (uint32_t i = 0; i < HardwareMemory_DATA_SIZE; ++i)
    data[i] = uint8_t(i + 1);
  ASSERT_EQ(HardwareMemory_WriteBlock(&image.memory, 7), 0);

  const uint8_t* b = image.Block(7);
  EXPECT_EQ(b[0], 'V');
  EXPECT_EQ(b[1], 'C');
  EXPECT_EQ(b[2], 0x60);
  for (uint32_t i = 0; i < HardwareMemory_DATA_SIZE; ++i)
    ASSERT_EQ(b[3 + i], uint8_t(i + 1)) << i;
  const uint16_t crc = crc16(1337, b, 62);
  EXPECT_EQ(b[62], crc >> 8);
  EXPECT_EQ(b[63], crc & 0xFF);
  EXPECT_EQ(image.Block(6)[0], 0);  // neighbours untouched
  EXPECT_EQ(image.Block(8)[0], 0);

  uint8_t* read = nullptr;
  ASSERT_EQ(HardwareMemory_ReadBlock(&image.memory, 7, &read), 0);
  EXPECT_EQ(read, image.memory.block + 3);  // a pointer into the shared buffer
  EXPECT_EQ(read[58], 59);
  EXPECT_EQ(HardwareMemory_ReadBlock(&image.memory, 7, nullptr), 0);
}

TEST(HardwareMemoryTest, ReadChecksInOrder)
{
  struct Case {
    const char* name;
    std::function<void(RamImage&)> spoil;
    uint32_t block;
    int result;
  };
  const Case cases[] = {
      {"data block", [](RamImage& i) { i.Put(4, 0x60); }, 4, 0},
      {"beyond the last block", [](RamImage&) {}, 512, -6},
      {"read fails", [](RamImage& i) { i.Put(4, 0x60), i.badReads.insert(4); }, 4, -1},
      {"one data byte altered", [](RamImage& i) { i.Put(4, 0x60), i.Block(4)[30] ^= 1; }, 4, -3},
      {"bad checksum before bad magic", [](RamImage& i) { i.Put(4, 0x60, 0x1234), i.Block(4)[63] ^= 1; }, 4, -3},
      {"wrong magic", [](RamImage& i) { i.Put(4, 0x60, 0x5644); }, 4, -5},
      {"top bits 00", [](RamImage& i) { i.Put(4, 0x20); }, 4, -4},
      {"top bits 11", [](RamImage& i) { i.Put(4, 0xE0); }, 4, -4},
      {"top bits 10", [](RamImage& i) { i.Put(4, 0xA0); }, 4, -4},
      {"withdrawn before empty", [](RamImage& i) { i.Put(4, 0x50); }, 4, -8},
      {"withdrawn data block", [](RamImage& i) { i.Put(4, 0x70); }, 4, -8},
      {"formatted and empty", [](RamImage& i) { i.Put(4, 0x40); }, 4, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RamImage image;
    c.spoil(image);
    uint8_t* data = nullptr;
    EXPECT_EQ(HardwareMemory_ReadBlock(&image.memory, c.block, &data), c.result);
    if (c.result != 0) {
      EXPECT_EQ(data, nullptr);
    }
  }
}

TEST(HardwareMemoryTest, WriteFailuresAndReadBack)
{
  RamImage image;
  image.badWrites.insert(3);
  HardwareMemory_GetWriteBuffer(&image.memory)[0] = 0xAB;
  EXPECT_EQ(HardwareMemory_WriteBlock(&image.memory, 3), -2);
  EXPECT_EQ(HardwareMemory_ClearBlock(&image.memory, 3), -2);

  // The bytes go out, but the block cannot be read back.
  image.badReads.insert(9);
  HardwareMemory_GetWriteBuffer(&image.memory)[0] = 0xAB;
  EXPECT_EQ(HardwareMemory_WriteBlock(&image.memory, 9), -10);
  EXPECT_EQ(image.Block(9)[3], 0xAB);
  EXPECT_EQ(image.Block(9)[2], 0x60);

  // Clearing writes a formatted, empty block and does not read it back.
  image.Put(5, 0x60);
  const int readsBefore = image.reads;
  EXPECT_EQ(HardwareMemory_ClearBlock(&image.memory, 5), 0);
  EXPECT_EQ(image.reads, readsBefore);
  EXPECT_EQ(image.Block(5)[2], 0x40);
  EXPECT_EQ(HardwareMemory_ReadBlock(&image.memory, 5, nullptr), -7);
}

TEST(HardwareMemoryTest, HeaderReadTakesThreeBytesWithoutChecks)
{
  RamImage image;
  image.Put(2, 0x50, 0x1111);
  image.Block(2)[40] ^= 0xFF;  // a bad checksum does not matter here
  const int readsBefore = image.reads;
  const HardwareMemory_Header* header = HardwareMemory_ReadBlockHeader(&image.memory, 2);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->magic, 0x1111);
  EXPECT_EQ(header->flags, 0x50);
  EXPECT_EQ(image.reads, readsBefore + 1);
  image.badReads.insert(2);
  EXPECT_EQ(HardwareMemory_ReadBlockHeader(&image.memory, 2), nullptr);
  EXPECT_EQ(HardwareMemory_ReadBlockHeader(&image.memory, 512), nullptr);
}

TEST(HardwareMemoryTest, NewImageFileIsUnreadableUntilFormatted)
{
  vorn_test::TempRoot root;
  FileImage image;
  ASSERT_EQ(image.opened, 1);  // new, empty
  EXPECT_EQ(image.memory.blockCount, 512u);
  for (uint32_t block : {0u, 1u, 300u, 511u})
    EXPECT_NE(HardwareMemory_ReadBlock(&image.memory, block, nullptr), 0) << block;
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&image.memory), 0u);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&image.memory, 0), 0u);

  EXPECT_EQ(HardwareMemory_Format(&image.memory), 0);
  EXPECT_EQ(std::filesystem::file_size(root.work() + "/hardware.dat"), 32768u);
  for (uint32_t block = 0; block < 512; ++block)
    ASSERT_EQ(HardwareMemory_ReadBlock(&image.memory, block, nullptr), -7) << block;
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&image.memory), 512u);
  EXPECT_EQ(HardwareMemory_GetFreeBlock(&image.memory, 0), 1u);
}

TEST(HardwareMemoryTest, FormatGoesOnPastFailedBlocks)
{
  RamImage image;
  image.badWrites = {0, 100};
  EXPECT_EQ(HardwareMemory_Format(&image.memory), 0);
  EXPECT_EQ(image.writes, 512);
  EXPECT_EQ(image.Block(100)[2], 0);
  EXPECT_EQ(image.Block(101)[2], 0x40);
}

TEST(HardwareMemoryTest, FreeBlockSearch)
{
  // Every block holds data unless the case frees it.
  struct Case {
    const char* name;
    std::function<void(RamImage&)> prepare;
    uint32_t hint;
    uint32_t result;
  };
  const Case cases[] = {
      {"only block 0 free, hint 0", [](RamImage& i) { i.Put(0, 0x40); }, 0, 0},
      {"hint 0 starts at 1", [](RamImage& i) { i.Put(1, 0x40), i.Put(2, 0x40); }, 0, 1},
      {"the hint itself", [](RamImage& i) { i.Put(9, 0x40), i.Put(20, 0x40); }, 9, 9},
      {"upwards from the hint", [](RamImage& i) { i.Put(5, 0x40), i.Put(20, 0x40); }, 9, 20},
      {"wraps to block 1", [](RamImage& i) { i.Put(5, 0x40); }, 9, 5},
      {"wraps past block 0", [](RamImage& i) { i.Put(0, 0x40), i.Put(8, 0x40); }, 9, 8},
      {"last block", [](RamImage& i) { i.Put(511, 0x40); }, 300, 511},
      {"flags 0 with a good checksum", [](RamImage& i) { i.Put(30, 0x00); }, 1, 30},
      {"never written", [](RamImage& i) { std::memset(i.Block(31), 0, 64); }, 1, 31},
      {"withdrawn is not free", [](RamImage& i) { i.Put(30, 0x50), i.Put(40, 0x40); }, 1, 40},
      {"formatted withdrawn is not free", [](RamImage& i) { i.Put(30, 0x10), i.Put(40, 0x00); }, 1, 40},
      {"unreadable header is not free", [](RamImage& i) { i.Put(30, 0x40), i.badReads.insert(30); }, 1, 0},
      {"nothing free", [](RamImage&) {}, 77, 0},
      {"hint beyond the count counts as 1", [](RamImage& i) { i.Put(3, 0x40); }, 600, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RamImage image;
    for (uint32_t block = 0; block < 512; ++block)
      image.Put(block, 0x60);
    c.prepare(image);
    const int readsBefore = image.reads;
    EXPECT_EQ(HardwareMemory_GetFreeBlock(&image.memory, c.hint), c.result);
    EXPECT_LE(image.reads - readsBefore, 512);  // one header read per block at most
  }
}

TEST(HardwareMemoryTest, CountIncludesBlockZero)
{
  RamImage image;
  for (uint32_t block = 0; block < 512; ++block)
    image.Put(block, 0x60);
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&image.memory), 0u);
  image.Put(0, 0x40);
  image.Put(17, 0x00);
  image.Put(18, 0x50);
  EXPECT_EQ(HardwareMemory_CountFreeBlocks(&image.memory), 2u);
}

TEST(HardwareMemoryTest, AllocatedRecord)
{
  RamImage image(1024);
  HardwareMemory* store = nullptr;
  ASSERT_EQ(HardwareMemory_InitializePtr(&image, 1024, RamImage::Read, RamImage::Write, &store), 0);
  EXPECT_EQ(store->blockCount, 16u);
  EXPECT_EQ(HardwareMemory_ReadBlock(store, 16, nullptr), -6);
  HardwareMemory_DisposePtr(&store);
  EXPECT_EQ(store, nullptr);
}

}  // namespace
