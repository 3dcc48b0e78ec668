// The hardware file system on the block store: mounting and formatting, the table, open
// modes and handles, chains of 56-byte pieces, and every error code the operations raise.
#include "StoreFixture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using store_test::FileImage;
using store_test::RamImage;

class HWFSTest : public testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(HWFS_Initialize(&fs, &image.memory), 0); }

  uint32_t Free() { return HardwareMemory_CountFreeBlocks(&image.memory); }
  // Writes the bytes to a new file and closes it.
  void Put(const char* path, const std::string& bytes)
  {
    const int h = HWFS_Open(&fs, path, "w");
    ASSERT_GE(h, 0) << path;
    ASSERT_EQ(HWFS_Write(&fs, h, bytes.data(), uint32_t(bytes.size())), 0);
    ASSERT_EQ(HWFS_Close(&fs, h), 0);
  }
  std::string Get(const char* path)
  {
    const int h = HWFS_Open(&fs, path, "r");
    if (h < 0) return "<" + std::to_string(errno) + ">";
    std::string bytes(HWFS_GetSize(&fs, h), '\0');
    const int read = bytes.empty() ? 0 : HWFS_Read(&fs, h, bytes.data(), uint32_t(bytes.size()));
    HWFS_Close(&fs, h);
    return read == int(bytes.size()) ? bytes : "<short>";
  }
  // The result and errno of a failing call.
  static std::pair<int, int> Failure(int result) { return {result, result < 0 ? errno : 0}; }

  RamImage image;
  HWFS fs{};
};

std::string Pattern(size_t n)
{
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = char('a' + i * 7 % 26);
  return s;
}

TEST_F(HWFSTest, EmptyImageIsFormattedWithTheRootOnly)
{
  // Superblock and the 42 table blocks hold data, everything else is formatted and free.
  EXPECT_EQ(Free(), 512u - 43u);
  for (uint32_t block = 0; block <= 42; ++block)
    ASSERT_EQ(HardwareMemory_ReadBlock(&image.memory, block, nullptr), 0) << block;
  EXPECT_EQ(HardwareMemory_ReadBlock(&image.memory, 43, nullptr), -7);
  const uint8_t* super = image.Block(0) + 3;
  EXPECT_EQ(super[0], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(super + 1), 4), "VORN");
  EXPECT_EQ(fs.table[0].type, HWFS_TYPE_DIRECTORY);
  EXPECT_STREQ(fs.table[0].name, "/");
  for (uint32_t i = 1; i < HWFS_TABLE_ENTRIES; ++i)
    ASSERT_EQ(fs.table[i].type, HWFS_TYPE_FREE) << i;
  for (const HWFS_Handle& h : fs.handles)
    EXPECT_EQ(h.entry, -1);
}

TEST_F(HWFSTest, ForeignOrDamagedSuperblockFormatsTheImage)
{
  struct Case {
    const char* name;
    std::function<void(RamImage&)> spoil;
  };
  const Case cases[] = {
      {"unreadable", [](RamImage& i) { i.Block(0)[10] ^= 1; }},
      {"version 2", [](RamImage& i) { i.Block(0)[3] = 2, i.Put(0, 0x60); }},
      {"foreign magic", [](RamImage& i) { i.Block(0)[4] = 'X', i.Put(0, 0x60); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RamImage foreign;
    HWFS first{};
    ASSERT_EQ(HWFS_Initialize(&first, &foreign.memory), 0);
    const int h = HWFS_Open(&first, "device", "w");
    ASSERT_EQ(HWFS_Write(&first, h, "x", 1), 0);
    c.spoil(foreign);
    HWFS again{};
    ASSERT_EQ(HWFS_Initialize(&again, &foreign.memory), 0);
    EXPECT_EQ(HWFS_Open(&again, "device", "r"), -1);
    EXPECT_EQ(errno, HWFS_ERROR_NOT_FOUND);
    EXPECT_EQ(HardwareMemory_CountFreeBlocks(&foreign.memory), 512u - 43u);
  }
}

TEST_F(HWFSTest, FormatFailureIsReported)
{
  RamImage broken;
  broken.badWrites.insert(5);  // a table block
  HWFS other{};
  EXPECT_EQ(HWFS_Initialize(&other, &broken.memory), -1);
  EXPECT_EQ(errno, HWFS_ERROR_IO_WRITE);
  HWFS* allocated = nullptr;
  RamImage alsoBroken;
  alsoBroken.badWrites.insert(0);  // the superblock
  EXPECT_EQ(HWFS_InitializePtr(&alsoBroken.memory, &allocated), -1);
  EXPECT_EQ(errno, HWFS_ERROR_IO_WRITE);
  EXPECT_EQ(allocated, nullptr);
  ASSERT_EQ(HWFS_InitializePtr(&image.memory, &allocated), 0);
  HWFS_DisposePtr(&allocated);
  EXPECT_EQ(allocated, nullptr);
}

TEST_F(HWFSTest, FilesSurviveARemount)
{
  Put("device", Pattern(32));
  Put("/PIO/0.pio", Pattern(100));
  const uint32_t freeBefore = Free();
  HWFS again{};
  ASSERT_EQ(HWFS_Initialize(&again, &image.memory), 0);
  fs = again;
  EXPECT_EQ(Get("device"), Pattern(32));
  EXPECT_EQ(Get("PIO/0.pio"), Pattern(100));
  EXPECT_EQ(Free(), freeBefore);
}

TEST_F(HWFSTest, DamagedTableBlockLosesItsThreeEntriesOnly)
{
  for (const char* name : {"a", "b", "c", "d"})
    Put(name, Pattern(10));  // entries 1 to 4: block 1 holds root, a, b; block 2 holds c, d
  const uint32_t freeBefore = Free();
  image.Block(2)[20] ^= 0xFF;
  HWFS again{};
  ASSERT_EQ(HWFS_Initialize(&again, &image.memory), 0);
  fs = again;
  EXPECT_EQ(Get("a"), Pattern(10));
  EXPECT_EQ(Get("b"), Pattern(10));
  EXPECT_EQ(Get("c"), "<3>");
  EXPECT_EQ(Get("d"), "<3>");
  EXPECT_EQ(HardwareMemory_ReadBlock(&image.memory, 2, nullptr), 0);  // written back empty
  EXPECT_EQ(Free(), freeBefore + 2);  // no entry names their data blocks: the mount frees them
}

TEST_F(HWFSTest, ReplaceSwapsInANewChainAndFreesTheOldOne)
{
  const uint32_t freeBefore = Free();
  ASSERT_EQ(HWFS_Replace(&fs, "/PIO/3.pio", Pattern(150).data(), 150), 0);  // folder and file made
  EXPECT_EQ(Get("PIO/3.pio"), Pattern(150));
  EXPECT_EQ(freeBefore - Free(), 3u);
  ASSERT_EQ(HWFS_Replace(&fs, "/PIO/3.pio", "abc", 3), 0);
  EXPECT_EQ(Get("PIO/3.pio"), "abc");
  EXPECT_EQ(freeBefore - Free(), 1u);
  ASSERT_EQ(HWFS_Replace(&fs, "empty", "", 0), 0);  // an empty file still has its one block
  EXPECT_EQ(Get("empty"), "");
  EXPECT_EQ(freeBefore - Free(), 2u);

  struct Refusal {
    const char* path;
    int code;
  };
  const int open = HWFS_Open(&fs, "PIO/3.pio", "a");
  for (const Refusal r : {Refusal{"PIO/3.pio", HWFS_ERROR_ALREADY_OPEN}, Refusal{"PIO", HWFS_ERROR_INVALID_OP},
                          Refusal{"ninechars", HWFS_ERROR_NAME_TOO_LONG}, Refusal{"", HWFS_ERROR_INVALID_PATH},
                          Refusal{"PIO/", HWFS_ERROR_INVALID_PATH}}) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(Failure(HWFS_Replace(&fs, r.path, "x", 1)), std::make_pair(-1, r.code));
  }
  HWFS_Close(&fs, open);
  EXPECT_EQ(Get("PIO/3.pio"), "abc");
  EXPECT_EQ(freeBefore - Free(), 2u);
}

TEST_F(HWFSTest, AReplaceCutAtAnyBlockWriteLeavesTheOldOrTheNewFile)
{
  for (const size_t newSize : {size_t(20), size_t(150)}) {
    for (int cut = 0;; ++cut) {
      SCOPED_TRACE(std::to_string(newSize) + " bytes, cut after " + std::to_string(cut) + " block writes");
      RamImage cutImage;
      HWFS cutFs{};
      ASSERT_EQ(HWFS_Initialize(&cutFs, &cutImage.memory), 0);
      ASSERT_EQ(HWFS_Replace(&cutFs, "/PIO/1.pio", Pattern(100).data(), 100), 0);
      const uint32_t freeBefore = HardwareMemory_CountFreeBlocks(&cutImage.memory);
      const std::string fresh(newSize, 'N');
      cutImage.writeBudget = cut;
      const int writesBefore = cutImage.writes;
      HWFS_Replace(&cutFs, "/PIO/1.pio", fresh.data(), uint32_t(newSize));
      const bool completed = cutImage.writes - writesBefore <= cut;
      cutImage.writeBudget = -1;

      // The next start mounts what was written.
      ASSERT_EQ(HWFS_Initialize(&fs, &cutImage.memory), 0);
      const std::string seen = Get("PIO/1.pio");
      EXPECT_TRUE(seen == Pattern(100) || seen == fresh) << seen;
      if (completed) {
        EXPECT_EQ(seen, fresh);
      }
      const uint32_t blocks = seen == fresh ? uint32_t((newSize + 55) / 56) : 2u;
      EXPECT_EQ(HardwareMemory_CountFreeBlocks(&cutImage.memory), freeBefore + 2u - blocks);  // nothing leaked
      if (completed) break;
    }
  }
}

TEST_F(HWFSTest, ClosingAWritableHandleSyncsTheStore)
{
  static int syncs = 0;
  syncs = 0;
  image.memory.sync = [](void*) { ++syncs; };
  Put("f", "abc");
  EXPECT_EQ(syncs, 1);
  HWFS_Close(&fs, HWFS_Open(&fs, "f", "r"));
  HWFS_Close(&fs, 3);  // not open
  EXPECT_EQ(syncs, 1);
  // A replacement syncs its new chain before the table names it, and the table after.
  ASSERT_EQ(HWFS_Replace(&fs, "f", "de", 2), 0);
  EXPECT_EQ(syncs, 3);
}

TEST_F(HWFSTest, OpenCreatesWithWriteOnly)
{
  EXPECT_EQ(Failure(HWFS_Open(&fs, "device", "r")), std::make_pair(-1, int(HWFS_ERROR_NOT_FOUND)));
  const uint32_t freeBefore = Free();
  const int h = HWFS_Open(&fs, "device", "w");
  ASSERT_EQ(h, 15);  // the highest free handle
  EXPECT_EQ(HWFS_GetSize(&fs, h), 0u);
  EXPECT_EQ(Free(), freeBefore - 1);  // one empty chain block
  const HWFS_Entry& entry = fs.table[fs.handles[h].entry];
  EXPECT_EQ(entry.type, HWFS_TYPE_FILE);
  EXPECT_NE(entry.startBlock, 0);
  const uint8_t* chain = image.Block(entry.startBlock) + 3;
  EXPECT_EQ(chain[0], 3);
  EXPECT_EQ(chain[1], 0);
  EXPECT_EQ(chain[2], 0);
  EXPECT_EQ(HWFS_Open(&fs, "other", "r"), -1);
  EXPECT_EQ(HWFS_Open(&fs, "device", "r"), 14);
}

TEST_F(HWFSTest, WriteUsesOneBlockPer56Bytes)
{
  struct Case {
    size_t bytes;
    uint32_t blocks;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{56, 1}, Case{57, 2}, Case{112, 2}, Case{113, 3}, Case{560, 10}}) {
    SCOPED_TRACE(c.bytes);
    const uint32_t freeBefore = Free();
    Put("f", Pattern(c.bytes));
    EXPECT_EQ(freeBefore - Free(), c.blocks);
    EXPECT_EQ(Get("f"), Pattern(c.bytes));
    const int h = HWFS_Open(&fs, "f", "w");  // rewriting frees the old chain
    EXPECT_EQ(freeBefore - Free(), 1u);
    ASSERT_EQ(HWFS_Delete(&fs, h), 0);
    EXPECT_EQ(Free(), freeBefore);
  }
}

TEST_F(HWFSTest, ChainBlocksCarry56BytesEach)
{
  const std::string bytes = Pattern(150);
  Put("f", bytes);
  uint32_t block = fs.table[1].startBlock;
  std::string collected;
  int blocks = 0;
  while (block != 0) {
    const uint8_t* data = image.Block(block) + 3;
    ASSERT_EQ(data[0], 3);
    collected.append(reinterpret_cast<const char*>(data + 3), 56);
    block = uint32_t(data[1]) << 8 | data[2];
    ++blocks;
  }
  EXPECT_EQ(blocks, 3);
  EXPECT_EQ(collected.substr(0, 150), bytes);
  EXPECT_EQ(collected.substr(150), std::string(18, '\0'));
}

TEST_F(HWFSTest, PieceWritesSeekAndAppend)
{
  int h = HWFS_Open(&fs, "log", "w");
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(HWFS_Write(&fs, h, Pattern(30).data(), 30), 0);
  EXPECT_EQ(HWFS_GetSize(&fs, h), 300u);
  EXPECT_EQ(HWFS_Seek(&fs, h, -250), 0);  // overwrite in the middle, across a block end
  ASSERT_EQ(HWFS_Write(&fs, h, "XXXXXXXXXX", 10), 0);
  EXPECT_EQ(HWFS_GetSize(&fs, h), 300u);
  HWFS_Close(&fs, h);
  h = HWFS_Open(&fs, "log", "a");
  EXPECT_EQ(fs.handles[h].position, 300u);
  ASSERT_EQ(HWFS_Write(&fs, h, "END", 3), 0);
  HWFS_Close(&fs, h);

  std::string expected;
  for (int i = 0; i < 10; ++i)
    expected += Pattern(30);
  expected.replace(50, 10, "XXXXXXXXXX");
  expected += "END";
  EXPECT_EQ(Get("log"), expected);

  h = HWFS_Open(&fs, "log", "r");
  char piece[8] = {};
  EXPECT_EQ(HWFS_Seek(&fs, h, 110), 0);
  EXPECT_EQ(HWFS_Read(&fs, h, piece, 5), 5);
  EXPECT_EQ(std::string(piece, 5), expected.substr(110, 5));
  EXPECT_EQ(fs.handles[h].position, 115u);
  HWFS_Close(&fs, h);
}

TEST_F(HWFSTest, AppendCreatesAFileThatGetsItsBlockOnTheFirstWrite)
{
  const uint32_t freeBefore = Free();
  const int h = HWFS_Open(&fs, "new", "a");
  ASSERT_GE(h, 0);
  EXPECT_EQ(Free(), freeBefore);
  ASSERT_EQ(HWFS_Write(&fs, h, "abc", 3), 0);
  HWFS_Close(&fs, h);
  EXPECT_EQ(Free(), freeBefore - 1);
  EXPECT_EQ(Get("new"), "abc");
}

TEST_F(HWFSTest, ChannelFileCreatesItsFolder)
{
  Put("/PIO/7.pio", "seven");
  EXPECT_EQ(fs.table[1].type, HWFS_TYPE_DIRECTORY);
  EXPECT_STREQ(fs.table[1].name, "PIO");
  EXPECT_EQ(fs.table[2].type, HWFS_TYPE_FILE);
  EXPECT_EQ(fs.table[2].parent, 1);
  EXPECT_EQ(Get("//PIO///7.pio"), "seven");  // empty components are skipped
  const int h = HWFS_Open(&fs, "PIO/7.pio", "r");
  EXPECT_STREQ(HWFS_GetPath(&fs, h), "/PIO/7.pio");
  EXPECT_STREQ(HWFS_GetParentPath(&fs, h), "/PIO");
  const int root = HWFS_Open(&fs, "/", "d");
  EXPECT_STREQ(HWFS_GetPath(&fs, root), "/");
  EXPECT_EQ(HWFS_MakeDir(&fs, "/PIO"), 0);
  EXPECT_EQ(HWFS_MakeDir(&fs, "/a/b/c"), 0);
  const int c = HWFS_Open(&fs, "a/b/c", "d");
  EXPECT_STREQ(HWFS_GetPath(&fs, c), "/a/b/c");
}

TEST_F(HWFSTest, NamesOfEightCharactersHaveNoTerminator)
{
  Put("12345678", "eight");
  EXPECT_EQ(Failure(HWFS_Open(&fs, "123456789", "w")), std::make_pair(-1, int(HWFS_ERROR_NAME_TOO_LONG)));
  EXPECT_EQ(Failure(HWFS_Open(&fs, "12345678/123456789/x", "r")), std::make_pair(-1, int(HWFS_ERROR_NAME_TOO_LONG)));
  EXPECT_EQ(Failure(HWFS_MakeDir(&fs, "abcdefghi")), std::make_pair(-1, int(HWFS_ERROR_NAME_TOO_LONG)));
  // Entry 1 is the first in table block 1 after the root: name at 17 + 5.
  const uint8_t* entry = image.Block(1) + 3 + 17;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry + 5), 8), "12345678");
  EXPECT_EQ(entry[13], 0);  // the size follows at once
  EXPECT_EQ(entry[16], 5);
  HWFS again{};
  ASSERT_EQ(HWFS_Initialize(&again, &image.memory), 0);
  fs = again;
  EXPECT_EQ(Get("12345678"), "eight");
}

TEST_F(HWFSTest, TableHolds126Entries)
{
  // The root takes entry 0; 125 more fit.
  for (int i = 0; i < 125; ++i)
    ASSERT_EQ(HWFS_MakeDir(&fs, ("d" + std::to_string(i)).c_str()), 0) << i;
  EXPECT_EQ(Failure(HWFS_MakeDir(&fs, "one-more")), std::make_pair(-1, int(HWFS_ERROR_OUT_OF_TABLE)));
  EXPECT_EQ(Failure(HWFS_Open(&fs, "f", "w")), std::make_pair(-1, int(HWFS_ERROR_OUT_OF_TABLE)));
  // Every entry is on the image: the last table block's three entries hold d122 .. d124.
  HWFS again{};
  ASSERT_EQ(HWFS_Initialize(&again, &image.memory), 0);
  EXPECT_STREQ(again.table[125].name, "d124");
  EXPECT_EQ(image.Block(42)[3 + 51], 0);  // the last 8 data bytes stay zero
}

TEST_F(HWFSTest, HandleRules)
{
  const int w = HWFS_Open(&fs, "device", "w");
  ASSERT_GE(w, 0);
  EXPECT_EQ(Failure(HWFS_Open(&fs, "device", "w")), std::make_pair(-1, int(HWFS_ERROR_ALREADY_OPEN)));
  EXPECT_EQ(Failure(HWFS_Open(&fs, "device", "a")), std::make_pair(-1, int(HWFS_ERROR_ALREADY_OPEN)));
  const int r = HWFS_Open(&fs, "device", "r");
  ASSERT_GE(r, 0);
  const int r2 = HWFS_Open(&fs, "device", "r");
  ASSERT_GE(r2, 0);
  char byte;
  EXPECT_EQ(Failure(HWFS_Read(&fs, w, &byte, 1)), std::make_pair(-1, int(HWFS_ERROR_INVALID_OP)));
  EXPECT_EQ(Failure(HWFS_Write(&fs, r, "x", 1)), std::make_pair(-1, int(HWFS_ERROR_INVALID_OP)));
  EXPECT_EQ(Failure(HWFS_Delete(&fs, r)), std::make_pair(-1, int(HWFS_ERROR_INVALID_OP)));
  const int d = HWFS_Open(&fs, "/", "d");
  EXPECT_EQ(Failure(HWFS_Read(&fs, d, &byte, 1)), std::make_pair(-1, int(HWFS_ERROR_INVALID_OP)));
  EXPECT_EQ(Failure(HWFS_Write(&fs, d, "x", 1)), std::make_pair(-1, int(HWFS_ERROR_INVALID_OP)));
  EXPECT_EQ(Failure(HWFS_Seek(&fs, d, 0)), std::make_pair(-1, int(HWFS_ERROR_INVALID_OP)));
  EXPECT_EQ(Failure(HWFS_Read(&fs, r, &byte, 1)), std::make_pair(-1, int(HWFS_ERROR_END_OF_FILE)));

  EXPECT_EQ(Failure(HWFS_Close(&fs, 16)), std::make_pair(-1, int(HWFS_ERROR_INDEX)));
  EXPECT_EQ(Failure(HWFS_Close(&fs, -1)), std::make_pair(-1, int(HWFS_ERROR_INDEX)));
  EXPECT_EQ(Failure(HWFS_Read(&fs, 3, &byte, 1)), std::make_pair(-1, int(HWFS_ERROR_INDEX)));  // not open

  // A failed open takes no handle; the 17th open finds none.
  for (int h = 0; h < HWFS_HANDLES; ++h)
    HWFS_Close(&fs, h);
  for (int i = 0; i < HWFS_HANDLES; ++i)
    ASSERT_EQ(HWFS_Open(&fs, "/", "d"), HWFS_HANDLES - 1 - i);
  EXPECT_EQ(Failure(HWFS_Open(&fs, "device", "r")), std::make_pair(-1, int(HWFS_ERROR_TOO_MANY_FILES)));
  HWFS_Close(&fs, 4);
  EXPECT_EQ(HWFS_Open(&fs, "device", "r"), 4);
}

TEST_F(HWFSTest, ArgumentErrors)
{
  struct Case {
    const char* path;
    const char* mode;
    int code;
  };
  for (const Case c : {Case{"device", "x", HWFS_ERROR_INVALID_MODE}, Case{"device", "", HWFS_ERROR_INVALID_MODE},
                       Case{"device", nullptr, HWFS_ERROR_INVALID_MODE}, Case{"", "w", HWFS_ERROR_INVALID_PATH},
                       Case{nullptr, "w", HWFS_ERROR_INVALID_PATH}, Case{"a/b", "r", HWFS_ERROR_NOT_FOUND}}) {
    SCOPED_TRACE(std::string(c.path ? c.path : "(null)") + " " + (c.mode ? c.mode : "(null)"));
    EXPECT_EQ(Failure(HWFS_Open(&fs, c.path, c.mode)), std::make_pair(-1, c.code));
  }
  EXPECT_EQ(Failure(HWFS_MakeDir(&fs, "")), std::make_pair(-1, int(HWFS_ERROR_INVALID_PATH)));
}

TEST_F(HWFSTest, SeekBeyondTheSizeStopsAtTheSize)
{
  Put("f", Pattern(100));
  const int h = HWFS_Open(&fs, "f", "r");
  EXPECT_EQ(HWFS_Seek(&fs, h, 100), 0);
  EXPECT_EQ(fs.handles[h].position, 100u);
  EXPECT_EQ(Failure(HWFS_Seek(&fs, h, 1)), std::make_pair(-1, int(HWFS_ERROR_END_OF_FILE)));
  EXPECT_EQ(fs.handles[h].position, 100u);
  EXPECT_EQ(HWFS_Seek(&fs, h, -60), 0);
  EXPECT_EQ(fs.handles[h].position, 40u);
  EXPECT_EQ(Failure(HWFS_Seek(&fs, h, -41)), std::make_pair(-1, int(HWFS_ERROR_END_OF_FILE)));
  EXPECT_EQ(fs.handles[h].position, 100u);
}

TEST_F(HWFSTest, DeleteFreesTheChainAndTheEntry)
{
  const uint32_t freeBefore = Free();
  Put("/PIO/1.pio", Pattern(200));
  EXPECT_EQ(freeBefore - Free(), 4u);
  int h = HWFS_Open(&fs, "/PIO/1.pio", "w");
  ASSERT_EQ(HWFS_Write(&fs, h, Pattern(120).data(), 120), 0);
  ASSERT_EQ(HWFS_Delete(&fs, h), 0);
  EXPECT_EQ(fs.handles[h].entry, -1);
  EXPECT_EQ(Free(), freeBefore);
  EXPECT_EQ(Get("/PIO/1.pio"), "<3>");
  h = HWFS_Open(&fs, "/PIO", "d");
  ASSERT_EQ(HWFS_Delete(&fs, h), 0);
  EXPECT_EQ(fs.table[1].type, HWFS_TYPE_FREE);
  HWFS again{};
  ASSERT_EQ(HWFS_Initialize(&again, &image.memory), 0);
  EXPECT_EQ(again.table[1].type, HWFS_TYPE_FREE);
  EXPECT_EQ(again.table[2].type, HWFS_TYPE_FREE);
}

TEST_F(HWFSTest, FillWritesInPieces)
{
  const int h = HWFS_Open(&fs, "f", "w");
  const int writesBefore = image.writes;
  ASSERT_EQ(HWFS_Fill(&fs, h, 0xEE, 130), 0);
  EXPECT_GT(image.writes - writesBefore, 3);
  HWFS_Close(&fs, h);
  EXPECT_EQ(Get("f"), std::string(130, '\xEE'));
}

TEST_F(HWFSTest, OutOfSpace)
{
  const int h = HWFS_Open(&fs, "big", "w");
  const std::string piece = Pattern(56);
  int result = 0;
  uint32_t written = 0;
  while ((result = HWFS_Write(&fs, h, piece.data(), 56)) == 0)
    written += 56;
  EXPECT_EQ(errno, HWFS_ERROR_OUT_OF_SPACE);
  EXPECT_EQ(written, (512u - 43u) * 56u);
  EXPECT_EQ(Free(), 0u);
  EXPECT_EQ(Failure(HWFS_Open(&fs, "other", "w")), std::make_pair(-1, int(HWFS_ERROR_OUT_OF_SPACE)));
  HWFS_Close(&fs, h);
  // The failed open left its entry pointing at no chain.
  const int o = HWFS_Open(&fs, "other", "r");
  EXPECT_EQ(HWFS_GetSize(&fs, o), 0u);
  EXPECT_EQ(fs.table[fs.handles[o].entry].startBlock, 0);
}

TEST_F(HWFSTest, BlockFailures)
{
  Put("f", Pattern(120));
  const uint16_t start = fs.table[1].startBlock;
  const uint32_t second = uint32_t(image.Block(start)[4]) << 8 | image.Block(start)[5];

  image.badReads.insert(second);
  int h = HWFS_Open(&fs, "f", "r");
  char bytes[120];
  EXPECT_EQ(HWFS_Seek(&fs, h, 60), 0);
  EXPECT_EQ(Failure(HWFS_Read(&fs, h, bytes, 10)), std::make_pair(-1, int(HWFS_ERROR_IO_READ)));
  HWFS_Close(&fs, h);
  image.badReads.clear();

  // A chain link that leads to a block of another kind.
  image.Block(start)[4] = 0;
  image.Block(start)[5] = 1;  // the first table block
  image.Put(start, 0x60);
  h = HWFS_Open(&fs, "f", "r");
  EXPECT_EQ(HWFS_Seek(&fs, h, 60), 0);
  EXPECT_EQ(Failure(HWFS_Read(&fs, h, bytes, 10)), std::make_pair(-1, int(HWFS_ERROR_BLOCK_TYPE)));
  HWFS_Close(&fs, h);
  h = HWFS_Open(&fs, "f", "w");  // rewriting stops its free at that link: the table stays
  ASSERT_GE(h, 0);
  EXPECT_EQ(HardwareMemory_ReadBlock(&image.memory, 1, nullptr), 0);
  HWFS_Close(&fs, h);

  // A table write that fails refuses the new entry.
  image.badWrites.insert(1);
  EXPECT_EQ(Failure(HWFS_Open(&fs, "g", "w")), std::make_pair(-1, int(HWFS_ERROR_IO_WRITE)));
  EXPECT_EQ(fs.table[2].type, HWFS_TYPE_FREE);
  image.badWrites.clear();

  // A failed chain write reports code 10 and keeps the grown size.
  h = HWFS_Open(&fs, "f", "w");
  image.badWrites.insert(fs.table[1].startBlock);
  EXPECT_EQ(Failure(HWFS_Write(&fs, h, "abc", 3)), std::make_pair(-1, int(HWFS_ERROR_IO_WRITE)));
  EXPECT_EQ(HWFS_GetSize(&fs, h), 3u);
}

TEST(HWFSFileTest, FirstMountOfTheImageFileFormatsIt)
{
  vorn_test::TempRoot root;
  FileImage image;
  HWFS fs{};
  ASSERT_EQ(HWFS_Initialize(&fs, &image.memory), 0);
  EXPECT_EQ(std::filesystem::file_size(root.work() + "/hardware.dat"), 32768u);
  const int h = HWFS_Open(&fs, "device", "w");
  ASSERT_EQ(HWFS_Write(&fs, h, "abc", 3), 0);
  HWFS_Close(&fs, h);
}

}  // namespace
