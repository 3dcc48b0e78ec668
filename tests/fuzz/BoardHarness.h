// The controller's board object on an image in memory, for the harnesses of what the board
// and its files send: the image is made and mounted once (a "device" record and four channel
// files of different types) and restored before every input; the board starts without a link
// and without the point bus.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"

namespace fuzz_board {

constexpr uint32_t kImageSize = 32768;

struct Image {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kImageSize, 0);
  static int Read(void* user, uint32_t address, uint8_t* destination, uint32_t length)
  {
    auto* image = static_cast<Image*>(user);
    if (uint64_t(address) + length > image->bytes.size()) return -1;
    std::memcpy(destination, image->bytes.data() + address, length);
    return 0;
  }
  static int Write(void* user, uint32_t address, const uint8_t* source, uint32_t length)
  {
    auto* image = static_cast<Image*>(user);
    if (uint64_t(address) + length > image->bytes.size()) return -1;
    std::memcpy(image->bytes.data() + address, source, length);
    return 0;
  }
};

inline void PutFile(HWFS* fs, const char* path, const std::vector<uint8_t>& bytes)
{
  const int h = HWFS_Open(fs, path, "w");
  if (h < 0) return;
  HWFS_Write(fs, h, bytes.data(), uint32_t(bytes.size()));
  HWFS_Close(fs, h);
}

inline std::vector<uint8_t> Pio(uint8_t type, uint8_t direction, const char* name, std::vector<uint8_t> settings)
{
  std::vector<uint8_t> b{3, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, type, 1, direction, 3};
  b.insert(b.end(), name, name + std::strlen(name) + 1);
  b.insert(b.end(), {0, 0, 0, 0});
  b.insert(b.end(), settings.begin(), settings.end());
  return b;
}

// The pristine image: a settings record for `channels` channels and four channel files
// (digital input, analog input, clock, analog output); `extra` replaces channel 0's file.
inline const std::vector<uint8_t>& Pristine(uint16_t channels = 4)
{
  static std::vector<uint8_t> s_bytes;
  static uint16_t s_channels = 0;
  if (!s_bytes.empty() && s_channels == channels) return s_bytes;
  Image image;
  HardwareMemory memory{};
  HardwareMemory_Initialize(&memory, &image, kImageSize, Image::Read, Image::Write);
  HWFS fs{};
  HWFS_Initialize(&fs, &memory);
  HardwareSettingsRecord record{4, 1767225600000ULL, channels, -1, "stable"};
  Buffer b{};
  Buffer_Allocate(&b, 32, 1);
  HardwareSettingsRecord_Write(&b, &record);
  PutFile(&fs, "device", std::vector<uint8_t>(b.start, b.start + b.written));
  Buffer_Free(&b);
  std::vector<uint8_t> digital(34, 0);
  digital[0] = 1;
  std::vector<uint8_t> analog{4, 0, 'P',  'T',  '1', '0', '0', 0, 5, 0, 0, 0, 0, 0x41, 0x20, 0, 0, 0, 0,
                              0, 0, 0x42, 0xC8, 0,   0,   0,   0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0};
  std::vector<uint8_t> output{2,    1, 7, 0, 0, 0, 0, 0x42, 0xC8, 0, 0, 0, 0, 0, 0, 0x41,
                              0x20, 0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0, 0, 0, 0, 0};
  PutFile(&fs, "/PIO/0.pio", Pio(Peripheral_TYPE_DIGITAL_INPUT, Peripheral_DIRECTION_MRSW, "DI1", digital));
  PutFile(&fs, "/PIO/1.pio", Pio(Peripheral_TYPE_ANALOG_INPUT, Peripheral_DIRECTION_MRSW, "AI1", analog));
  PutFile(&fs, "/PIO/2.pio", Pio(Peripheral_TYPE_RTC, Peripheral_DIRECTION_MRSW, "INT/RTC", {1, 0, 60}));
  PutFile(&fs, "/PIO/3.pio", Pio(Peripheral_TYPE_ANALOG_OUTPUT, Peripheral_DIRECTION_MWSR, "AO1", output));
  s_bytes = image.bytes;
  s_channels = channels;
  return s_bytes;
}

// The one image the boards of a harness work on, one board at a time: a copy into it reuses
// its bytes, where a fresh image would take and clear 32 KB per input.
inline Image& SharedImage()
{
  static Image s_image;
  return s_image;
}

// A started board on a copy of the pristine image (file overrides applied first).
struct Board {
  Image& image = SharedImage();
  HardwareMemory memory{};
  HWFS fs{};
  Hardware hardware{};
  bool started = false;

  explicit Board(const std::vector<uint8_t>& pristine) { image.bytes.assign(pristine.begin(), pristine.end()); }
  // Mounting reads and checks every block; the image a board starts from is nearly always
  // the same, so its mount is made once and the store's records (plain data) and the image
  // as mounted are copied from it.
  void Mount()
  {
    static std::vector<uint8_t> s_source, s_mounted;
    static HardwareMemory s_memory{};
    static HWFS s_fs{};
    if (!s_source.empty() && s_source == image.bytes) {
      image.bytes.assign(s_mounted.begin(), s_mounted.end());
      memory = s_memory;
      fs = s_fs;
      fs.memory = &memory;
      return;
    }
    s_source = image.bytes;
    HardwareMemory_Initialize(&memory, &image, kImageSize, Image::Read, Image::Write), HWFS_Initialize(&fs, &memory);
    s_mounted = image.bytes;
    s_memory = memory;
    s_fs = fs;
  }
  void Start() { started = Hardware_Initialize(&hardware, Hardware_ROLE_CONTROLLER, nullptr, &fs) == 0; }
  ~Board() { Hardware_Dispose(&hardware); }

  // Every channel's record builds and reads back, settings included.
  bool ChannelsConsistent()
  {
    for (LinkedListNode* n = hardware.channels.first; n; n = n->next) {
      auto* channel = static_cast<Peripheral*>(n->item);
      if (channel->type >= Peripheral_TYPE_COUNT) return false;
      Buffer b{};
      Buffer_Allocate(&b, 128, 1);
      bool ok = Peripheral_BuildBuffer(channel, &b) == 0;
      PioRecord record{};
      if (ok) ok = PioRecord_Read(&b, &record) == PioRecord_OK && record.type == channel->type;
      if (ok && channel->settings) {
        Peripheral probe{};
        ok = Peripheral_SetupType(&probe, record.type, &b) == 0;
        if (probe.settings) Peripheral_Functions_Dispose[record.type](&probe.settings);
      }
      Buffer_Free(&b);
      if (!ok) return false;
    }
    return true;
  }
};

}  // namespace fuzz_board
