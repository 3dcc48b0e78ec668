// "hardware.dat" as an independent decoder (hwfs_decode.py, with its own CRC code for the
// seed 1337 rule) reads it: blocks, superblock, file table and file chains.
#include "ChildProcess.h"
#include "StoreFixture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using store_test::FileImage;

std::string Hex(const std::string& bytes)
{
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes)
    out += {digits[c >> 4], digits[c & 15]};
  return out;
}

std::string Decode(const std::vector<std::string>& extra)
{
  std::vector<std::string> argv = {
      "/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/tests/hardware/store/hwfs_decode.py", "hardware.dat"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  vorn_test::ChildProcess decoder;
  if (!decoder.Start(argv)) return "<not started>";
  if (decoder.WaitExit(20000) != 0) return "<failed> " + decoder.Output();
  return decoder.Output();
}

class HWFSDecoderTest : public testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(HWFS_Initialize(&fs, &image.memory), 0); }
  void Put(const char* path, const std::string& bytes)
  {
    const int h = HWFS_Open(&fs, path, "w");
    ASSERT_GE(h, 0);
    ASSERT_EQ(HWFS_Write(&fs, h, bytes.data(), uint32_t(bytes.size())), 0);
    HWFS_Close(&fs, h);
    FileEEPROM_Flush(&image.eeprom);
  }

  vorn_test::TempRoot root;
  FileImage image;
  HWFS fs{};
};

TEST_F(HWFSDecoderTest, DecoderReadsWhatTheFileSystemWrote)
{
  std::string record(32, '\0');
  for (size_t i = 0; i < record.size(); ++i)
    record[i] = char(i * 13);
  std::string channel(170, 'c');
  channel[0] = 3;
  Put("device", record);
  Put("/PIO/3.pio", channel);
  Put("/PIO/12345678", "");

  const std::string out = Decode({"--cat", "/device", "--cat", "/PIO/3.pio", "--cat", "/PIO/12345678"});
  // 43 file-system blocks, one for "device", four for the channel file, one for the empty file.
  EXPECT_NE(out.find("blocks 49 463 0 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("super 1 VORN\n"), std::string::npos) << out;
  EXPECT_NE(out.find("entry 0 1 0 0 0 /\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" 32 /device\n"), std::string::npos) << out;
  EXPECT_NE(out.find("entry 2 1 0 0 0 /PIO\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" 170 /PIO/3.pio\n"), std::string::npos) << out;
  EXPECT_NE(out.find("cat /device " + Hex(record) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("cat /PIO/3.pio " + Hex(channel) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("cat /PIO/12345678 \n"), std::string::npos) << out;
}

TEST_F(HWFSDecoderTest, DecoderAndStoreAgreeOnADamagedBlock)
{
  Put("device", "abc");
  const uint16_t block = fs.table[1].startBlock;
  const uint8_t flip = 0x5A;
  uint8_t byte = 0;
  FileEEPROM_Read(&image.eeprom, block * 64 + 20, &byte, 1);
  byte ^= flip;
  FileEEPROM_Write(&image.eeprom, block * 64 + 20, &byte, 1);
  FileEEPROM_Flush(&image.eeprom);
  EXPECT_EQ(HardwareMemory_ReadBlock(&image.memory, block, nullptr), -3);
  const std::string out = Decode({});
  EXPECT_NE(out.find("bad " + std::to_string(block) + " crc\n"), std::string::npos) << out;
}

}  // namespace
