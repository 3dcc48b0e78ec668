// The channel and settings saves cut at every block write of the store: the next mount
// finds the old record or the new one, never one the start would replace, and no block
// stays taken by a chain no file names.
#include "Libs/Buffer.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"
#include "StoreFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using store_test::RamImage;

// A record family: its save of generation 1 or 2 on the hardware's file system, and the
// generation a load finds there (0 none).
struct Family {
  const char* name;
  const char* path;
  std::function<int(Hardware*, int generation)> save;
  std::function<int(Hardware*)> load;
};

// An analog input: its settings make the record longer than one chain block.
void MakeChannel(Peripheral* channel, Hardware* hardware, int generation)
{
  *channel = Peripheral{};
  channel->hardware = hardware;
  channel->index = 7;
  channel->saveTime = uint64_t(generation) * 1000;
  std::snprintf(channel->name, sizeof channel->name, "%s", std::string(32, char('a' + generation)).c_str());
  ASSERT_EQ(Peripheral_SetupType(channel, Peripheral_TYPE_ANALOG_INPUT, nullptr), 0);
  channel->type = Peripheral_TYPE_ANALOG_INPUT;
}

void Release(Peripheral* channel)
{
  if (channel->settings) Peripheral_Functions_Dispose[channel->type](&channel->settings);
}

const Family kFamilies[] = {
    {"channel record", "/PIO/7.pio",
     [](Hardware* hardware, int generation) {
       Peripheral channel{};
       MakeChannel(&channel, hardware, generation);
       const int saved = Peripheral_Save(&channel);
       Release(&channel);
       return saved;
     },
     [](Hardware* hardware) {
       Peripheral channel{};
       channel.hardware = hardware;
       channel.index = 7;
       const int loaded = Peripheral_Load(&channel);
       Release(&channel);
       return loaded == Peripheral_LOADED ? int(channel.saveTime / 1000) : 0;
     }},
    {"settings record", "device",
     [](Hardware* hardware, int generation) {
       hardware->settings = HardwareSettingsRecord{HardwareSettingsRecord_VERSION, uint64_t(generation) * 1000,
                                                   uint16_t(generation), -1, "stable"};
       return Hardware_Save(hardware, "test", 0);
     },
     [](Hardware* hardware) {
       hardware->settings = HardwareSettingsRecord{};
       return Hardware_Load(hardware) == 0 ? int(hardware->settings.saveTime / 1000) : 0;
     }},
};

TEST(SaveCutTest, ACutAtAnyBlockWriteLeavesTheOldOrTheNewRecord)
{
  for (const Family& family : kFamilies) {
    for (int cut = 0;; ++cut) {
      SCOPED_TRACE(std::string(family.name) + " cut after " + std::to_string(cut) + " block writes");
      RamImage image;
      HWFS fs{};
      ASSERT_EQ(HWFS_Initialize(&fs, &image.memory), 0);
      Hardware hardware{};
      hardware.fs = &fs;
      ASSERT_EQ(family.save(&hardware, 1), 0);
      const int file = HWFS_Open(&fs, family.path, "r");
      const uint32_t size = HWFS_GetSize(&fs, file);
      HWFS_Close(&fs, file);
      if (std::string(family.name) == "channel record") {
        ASSERT_GT(size, HWFS_CHAIN_DATA);  // a chain of two
      }
      const uint32_t freeBefore = HardwareMemory_CountFreeBlocks(&image.memory);
      image.writeBudget = cut;
      const int writesBefore = image.writes;
      family.save(&hardware, 2);
      const bool completed = image.writes - writesBefore <= cut;
      image.writeBudget = -1;

      HWFS mounted{};
      ASSERT_EQ(HWFS_Initialize(&mounted, &image.memory), 0);
      Hardware restarted{};
      restarted.fs = &mounted;
      const int seen = family.load(&restarted);
      EXPECT_TRUE(seen == 1 || seen == 2) << seen;
      if (completed) {
        EXPECT_EQ(seen, 2);
      }
      EXPECT_EQ(HardwareMemory_CountFreeBlocks(&image.memory), freeBefore);  // same size: nothing leaked
      if (completed) break;
    }
  }
}

}  // namespace
