// EEPROM images of any content under the hardware file system: the input lays the data
// bytes of the first blocks (superblock, file table, chains), each block stamped with a good
// header and checksum unless the first input byte asks for raw 64-byte blocks. The mount,
// then reads of every file the table names, a write, a delete and the console's listing run
// on it; reads stay within their buffers and the store never leaves its 512 blocks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/crc.h"

namespace {

constexpr uint32_t kSize = 32768;

struct Image {
  std::vector<uint8_t> bytes;
  static int Read(void* user, uint32_t address, uint8_t* destination, uint32_t length)
  {
    auto* image = static_cast<Image*>(user);
    if (uint64_t(address) + length > image->bytes.size()) std::abort();  // the store stays inside
    std::memcpy(destination, image->bytes.data() + address, length);
    return 0;
  }
  static int Write(void* user, uint32_t address, const uint8_t* source, uint32_t length)
  {
    auto* image = static_cast<Image*>(user);
    if (uint64_t(address) + length > image->bytes.size()) std::abort();
    std::memcpy(image->bytes.data() + address, source, length);
    return 0;
  }
};

void Stamp(uint8_t* block, uint8_t flags)
{
  block[0] = 0x56;
  block[1] = 0x43;
  block[2] = flags;
  const uint16_t crc = crc16(CRC16_SEED_EEPROM, block, 62);
  block[62] = uint8_t(crc >> 8);
  block[63] = uint8_t(crc);
}

// The path of a table entry, walking at most 126 parents.
std::string PathOf(const HWFS& fs, uint32_t index)
{
  std::string path;
  for (int steps = 0; index != 0 && index < HWFS_TABLE_ENTRIES && steps < 126; ++steps) {
    path = "/" + std::string(fs.table[index].name) + path;
    index = fs.table[index].parent;
  }
  return path.empty() ? "/" : path;
}

// Every block stamped empty: the image's blocks past the input; made once.
const std::vector<uint8_t>& EmptyStamped()
{
  static const std::vector<uint8_t> s_bytes = [] {
    std::vector<uint8_t> bytes(kSize, 0);
    for (uint32_t block = 0; block < kSize / 64; ++block)
      Stamp(bytes.data() + block * 64, 0x40);
    return bytes;
  }();
  return s_bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // The image and the read buffer are kept from input to input: only their contents change.
  static Image image{std::vector<uint8_t>(kSize, 0)};
  static std::vector<uint8_t> buffer(kSize);
  const bool raw = size > 0 && (data[0] & 1);
  if (size > 0) ++data, --size;
  if (raw) {
    std::fill(image.bytes.begin(), image.bytes.end(), 0);
    std::memcpy(image.bytes.data(), data, std::min<size_t>(size, kSize));
  } else {
    image.bytes = EmptyStamped();
    for (uint32_t block = 0; block < kSize / 64 && size_t(block) * 59 < size; ++block) {
      uint8_t* b = image.bytes.data() + block * 64;
      const size_t at = size_t(block) * 59;
      std::memcpy(b + 3, data + at, std::min<size_t>(59, size - at));
      Stamp(b, 0x60);
    }
  }
  HardwareMemory memory{};
  HardwareMemory_Initialize(&memory, &image, kSize, Image::Read, Image::Write);
  HWFS fs{};
  if (HWFS_Initialize(&fs, &memory) != 0) return 0;

  for (uint32_t i = 0; i < HWFS_TABLE_ENTRIES; ++i) {
    if (fs.table[i].type == HWFS_TYPE_FREE) continue;
    const std::string path = PathOf(fs, i);
    const int h = HWFS_Open(&fs, path.c_str(), fs.table[i].type == HWFS_TYPE_FILE ? "r" : "d");
    if (h < 0) continue;
    HWFS_GetPath(&fs, h);
    HWFS_GetParentPath(&fs, h);
    const uint32_t wanted = std::min<uint32_t>(HWFS_GetSize(&fs, h), kSize);
    const int read = HWFS_Read(&fs, h, buffer.data(), wanted);
    if (read > int(wanted)) std::abort();
    HWFS_Seek(&fs, h, -3);
    HWFS_Close(&fs, h);
  }
  const int w = HWFS_Open(&fs, "/PIO/0.pio", "w");
  if (w >= 0) {
    std::memset(buffer.data(), 0xA5, 200);
    HWFS_Write(&fs, w, buffer.data(), 200);
    HWFS_Seek(&fs, w, -150);
    HWFS_Fill(&fs, w, 0x5A, 60);
    HWFS_Delete(&fs, w);
  }
  HWFS_MakeDir(&fs, "/a/b");
  static FILE* const sink = std::fopen("/dev/null", "w");
  HWFS_GUI console{};
  console.out = sink;
  if (HWFS_NewGUI(&fs, &console) == 0) {
    HWFS_GUI_RunCommand(&console, "ls");
    HWFS_GUI_RunCommand(&console, "free");
    HWFS_GUI_Dispose(&console);
  }
  return 0;
}
