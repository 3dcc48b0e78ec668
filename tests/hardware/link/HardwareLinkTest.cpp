// The board link against a scripted MCU on the driven clock: the settings record, own and
// MCU heartbeats, silencing, "Device" exchanges both ways with every answer code, channels
// following the channel count, values both ways, and the EEPROM reset's states and errors.
#include "../BoardFixture.h"
#include "Libs/Hardware/VeltrumBootloaderClient.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using board_test::Board;
using board_test::Bytes;
using board_test::Pio;

constexpr uint64_t kStartWall = 1767225600000ULL;  // the driven wall clock at set-up

HardwareSettingsRecord ReadRecord(const std::string& bytes)
{
  Buffer b{};
  Buffer_Allocate(&b, 64, 1);
  Buffer_AddBuffer(&b, bytes.data(), uint32_t(bytes.size()));
  HardwareSettingsRecord r{};
  EXPECT_EQ(HardwareSettingsRecord_Read(&b, &r), 0);
  Buffer_Free(&b);
  return r;
}

Bytes RecordBytes(uint64_t saveTime, uint16_t count, int32_t target = 0, const char* release = "stable",
                  uint8_t version = 4)
{
  HardwareSettingsRecord r{version, saveTime, count, target, {}};
  std::strncpy(r.fwRelease, release, sizeof(r.fwRelease) - 1);
  Bytes b = board_test::McuPeer::RecordBytes(r);
  b[0] = version;
  return b;
}

class HardwareLinkTest : public Board {};

TEST_F(HardwareLinkTest, FirstStartWritesTheSettingsRecord)
{
  ASSERT_TRUE(StartBoard());
  const std::string file = FileOf("device");
  ASSERT_EQ(file.size(), 32u);
  const HardwareSettingsRecord r = ReadRecord(file);
  EXPECT_EQ(r.version, 4);
  EXPECT_EQ(r.saveTime, kStartWall);
  EXPECT_EQ(r.channelCount, 0);
  EXPECT_EQ(r.fwTarget, -1);
  EXPECT_STREQ(r.fwRelease, "stable");
  EXPECT_EQ(std::string(file.data() + 15, 17), std::string("stable") + std::string(11, '\0'));
  EXPECT_EQ(hw_->channels.count, 0);
  EXPECT_EQ(hw_->mcuInfo.firmwareTarget, 0);  // copied only from a loaded record
  EXPECT_NE(FileOf("/PIO"), "<missing>");

  // A restart loads the record as it stands.
  clock_.advance(60000);
  RestartBoard();
  EXPECT_EQ(ReadRecord(FileOf("device")).saveTime, kStartWall);
  EXPECT_EQ(hw_->mcuInfo.firmwareTarget, -1);
  EXPECT_STREQ(hw_->mcuInfo.release, "stable");
}

TEST_F(HardwareLinkTest, ADamagedSettingsRecordGivesWayToTheBoardsCopy)
{
  PutFile("device", Bytes(32, 0xEE));  // a record of an unknown version
  peer_.record = HardwareSettingsRecord{4, 1000, 12, 0, "beta"};
  ASSERT_TRUE(StartBoard());
  EXPECT_EQ(ReadRecord(FileOf("device")).saveTime, 0u);  // not stamped: the board's copy is newer
  ASSERT_TRUE(PumpUntil([&] { return hw_->settings.channelCount == 12; }, 5000));
  EXPECT_EQ(ReadRecord(FileOf("device")).saveTime, 1000u);
  EXPECT_STREQ(hw_->settings.fwRelease, "beta");
}

TEST_F(HardwareLinkTest, HeartbeatsAndTheMcuOnlineState)
{
  ASSERT_TRUE(StartBoard());
  Pump(5000);
  const size_t sent = peer_.Count("Heartbeat");
  EXPECT_GE(sent, 5u);
  EXPECT_LE(sent, 6u);
  for (const board_test::Got& g : peer_.Seen("Heartbeat"))
    EXPECT_EQ(g.type, ComMessage_Type_UnAck);
  EXPECT_EQ(hw_->mcuOnline, 1);

  peer_.heartbeats = false;
  ASSERT_TRUE(PumpUntil([&] { return hw_->mcuOnline == 0; }, 5000));
  EXPECT_EQ(Now() - hw_->lastHeartbeat, Hardware_OFFLINE_MS);
  peer_.heartbeats = true;
  ASSERT_TRUE(PumpUntil([&] { return hw_->mcuOnline == 1; }, 2000));
}

TEST_F(HardwareLinkTest, LinkFallsQuietWhenTheMcuGoesAwayAndResumesOnAFrame)
{
  ASSERT_TRUE(StartBoard());
  Pump(3000);
  ASSERT_EQ(hw_->mcuOnline, 1);
  peer_.silent = true;
  ASSERT_TRUE(PumpUntil([&] { return hw_->quiet == 1; }, 5000));
  EXPECT_EQ(hw_->mcuOnline, 0);
  EXPECT_EQ(link_.quiet, 1);
  const size_t before = toMcu_.total;
  const size_t requests = peer_.Count("Device") + peer_.Count("Peripheral") + peer_.Count("Heartbeat");
  Pump(20000);
  EXPECT_EQ(toMcu_.total, before);  // not a byte: no heartbeat, request or keepalive
  peer_.silent = false;
  peer_.heartbeats = false;  // a bare link frame is enough
  ASSERT_TRUE(PumpUntil([&] { return hw_->quiet == 0; }, 3000));
  EXPECT_EQ(hw_->mcuOnline, 0);
  Pump(2000);
  EXPECT_GT(peer_.Count("Heartbeat") + peer_.Count("Device"), requests);
}

// The controller asks 1000 ms after its start; every answer code of the MCU.
TEST_F(HardwareLinkTest, DeviceExchangeStartedByTheController)
{
  struct Case {
    const char* name;
    std::optional<int8_t> forced;  // else the MCU's own rule
    uint64_t mcuSaveTime;          // 0: 5000 ms after the controller's start
    uint16_t mcuCount;
    bool synced;
    uint16_t count;      // the controller's channel count afterwards
    const char* logged;  // an ERR line, or none
  };
  const Case cases[] = {
      {"MCU adopts the newer controller record", std::nullopt, 1000, 0, true, 0, nullptr},
      {"equal", 1, 1000, 0, true, 0, nullptr},
      {"MCU record newer", std::nullopt, 0, 12, true, 12, nullptr},
      {"channel counts differ", 3, 2000, 2, true, 2, nullptr},
      {"save failed on the MCU", -1, 1000, 0, false, 0, "Hardware: Sync device response error: -1"},
      {"unreadable on the MCU", -2, 1000, 0, false, 0, "Hardware: Sync device response error: -2"},
      {"unknown code", 7, 1000, 0, false, 0, "Hardware: Sync device response unknown code: 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopBoard();
    ASSERT_EQ(HWFS_Format(&fs_), 0);
    peer_.got.clear();
    peer_.deviceAnswer = c.forced;
    const uint64_t started = uint64_t(Platform_WallClockMS());
    const uint64_t mcuSaveTime = c.mcuSaveTime ? c.mcuSaveTime : started + 5000;
    peer_.record = HardwareSettingsRecord{4, mcuSaveTime, c.mcuCount, 0, "beta"};
    log_.clear();
    ASSERT_TRUE(StartBoard());
    Pump(990);
    EXPECT_EQ(peer_.Count("Device"), 0u);
    Pump(300);
    ASSERT_EQ(peer_.Count("Device"), 1u);
    EXPECT_EQ(peer_.Seen("Device")[0].type, ComMessage_Type_Request);
    EXPECT_EQ(peer_.Seen("Device")[0].body, RecordBytes(started, 0, -1));
    Pump(500);
    EXPECT_EQ(hw_->deviceSynced, c.synced ? 1 : 0);
    EXPECT_EQ(hw_->settings.channelCount, c.count);
    EXPECT_EQ(hw_->channels.count, int(c.count));
    EXPECT_EQ(ReadRecord(FileOf("device")).channelCount, c.count);
    if (c.count > 0) {
      EXPECT_EQ(hw_->settings.saveTime, mcuSaveTime);  // adopted without a new stamp
      EXPECT_STREQ(hw_->settings.fwRelease, "beta");
      EXPECT_STREQ(hw_->mcuInfo.release, "beta");
      EXPECT_EQ(hw_->settings.fwTarget, mcuSaveTime < Hardware_EPOCH_2000_MS ? -1 : 0);
    }
    if (c.logged) {
      EXPECT_TRUE(log_.has(c.logged));
    }
    // Unsynced settings ask again 6000 ms after the last request; synced ones never.
    Pump(6000);
    EXPECT_EQ(peer_.Count("Device"), c.synced ? 1u : 2u);
  }
}

TEST_F(HardwareLinkTest, ChannelsAndTheirFilesFollowTheChannelCount)
{
  McuHasChannels(12);
  ASSERT_TRUE(StartBoard());
  ASSERT_TRUE(PumpUntil([&] { return hw_->channels.count == 12; }, 3000));
  for (uint16_t i = 0; i < 12; ++i) {
    const Peripheral* channel = Hardware_GetPeripheral(hw_, i);
    ASSERT_NE(channel, nullptr) << i;
    EXPECT_EQ(channel->index, i);
    EXPECT_NE(FileOf(("/PIO/" + std::to_string(i) + ".pio").c_str()), "<missing>") << i;
  }
  EXPECT_EQ(Hardware_GetPeripheral(hw_, 12), nullptr);

  // A newer record with fewer channels removes those beyond; their files stay.
  peer_.Send(ComMessage_Type_Request, "Device", RecordBytes(kStartWall + 9000, 4));
  Pump(300);
  ASSERT_EQ(peer_.answers.size(), 1u);
  EXPECT_EQ(peer_.answers[0], Bytes{0});
  EXPECT_EQ(hw_->channels.count, 4);
  EXPECT_EQ(Hardware_GetPeripheral(hw_, 4), nullptr);
  EXPECT_NE(FileOf("/PIO/11.pio"), "<missing>");

  // 500 channels: the table has room for the files of 123, and creation stops there.
  peer_.Send(ComMessage_Type_Request, "Device", RecordBytes(kStartWall + 10000, 500));
  Pump(300);
  EXPECT_EQ(hw_->channels.count, 123);
  EXPECT_EQ(hw_->settings.channelCount, 500);
  EXPECT_TRUE(log_.has("Hardware: Hardware_ConfigurePeripherals: Failed to initialize peripheral: -3"));
  EXPECT_EQ(log_.find("Failed to initialize peripheral")->level, VLOG_LEVEL_ERR);
  EXPECT_EQ(Hardware_GetPeripheral(hw_, 123), nullptr);

  // A restart loads the record and creates the channels from their files.
  RestartBoard();
  EXPECT_EQ(hw_->channels.count, 123);
}

// The MCU asks: the newer record wins; the controller takes a differing channel count over.
TEST_F(HardwareLinkTest, DeviceExchangeStartedByTheMcu)
{
  ASSERT_TRUE(StartBoard());
  const Bytes own = RecordBytes(kStartWall, 0, -1);
  Bytes ownWithThree = RecordBytes(kStartWall, 3, -1);
  struct Case {
    const char* name;
    Bytes request;
    Bytes answer;
    uint16_t channels;
  };
  Bytes versionThree = RecordBytes(kStartWall + 1, 2);
  versionThree[0] = 3;
  Bytes shortRecord = RecordBytes(kStartWall + 1, 2);
  shortRecord.resize(20);
  Bytes equalAnswer{2};
  equalAnswer.insert(equalAnswer.end(), ownWithThree.begin(), ownWithThree.end());
  const Case cases[] = {
      {"version 3", versionThree, {0xFE}, 0},
      {"cut short", shortRecord, {0xFE}, 0},
      {"older, three channels", RecordBytes(kStartWall - 1, 3), equalAnswer, 0},
      {"equal", RecordBytes(kStartWall, 3), {1}, 0},
      {"newer", RecordBytes(kStartWall + 1, 3), {0}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.answers.clear();
    peer_.Send(ComMessage_Type_Request, "Device", c.request);
    Pump(300);
    ASSERT_EQ(peer_.answers.size(), 1u);
    EXPECT_EQ(peer_.answers[0], c.answer);
    EXPECT_EQ(hw_->channels.count, int(c.channels));
  }
  EXPECT_EQ(hw_->deviceSynced, 1);
  // Not a request: nothing is answered.
  peer_.answers.clear();
  peer_.Send(ComMessage_Type_UnAck, "Device", RecordBytes(kStartWall + 2, 3));
  Pump(300);
  EXPECT_TRUE(peer_.answers.empty());
  EXPECT_EQ(hw_->settings.saveTime, kStartWall + 2);
}

// A default record of the MCU (fwTarget 0, saved in 1970) is adopted with fwTarget -1, which
// the MCU's running version then replaces.
TEST_F(HardwareLinkTest, DefaultRecordKeepsTheRunningFirmware)
{
  ASSERT_TRUE(StartBoard());
  Pump(1500);
  ASSERT_EQ(hw_->deviceSynced, 1);
  Hardware_EraseConfig(hw_);  // the controller's saveTime is 0 now
  EXPECT_EQ(ReadRecord(FileOf("device")).saveTime, 0u);
  peer_.record = HardwareSettingsRecord{4, 1000, 2, 0, "stable"};
  Pump(2000);
  ASSERT_EQ(hw_->deviceSynced, 1);
  EXPECT_EQ(hw_->settings.saveTime, 1000u);
  EXPECT_EQ(hw_->settings.fwTarget, -1);
  EXPECT_EQ(hw_->mcuInfo.firmwareTarget, -1);

  VeltrumBootloaderClient updater{};
  VeltrumBootloaderClient* own = hw_->updater;
  hw_->updater = &updater;
  hw_->mcuInfo.mode = 2;
  hw_->mcuInfo.firmwareVersion = 7;
  clock_.advance(1000);
  Pump(10);
  hw_->updater = own;
  EXPECT_EQ(hw_->settings.fwTarget, 7);
  EXPECT_EQ(hw_->settings.saveTime, kStartWall + 4510);
  EXPECT_EQ(ReadRecord(FileOf("device")).fwTarget, 7);
  EXPECT_EQ(hw_->deviceSynced, 0);
  const size_t asked = peer_.Count("Device");
  Pump(1500);
  EXPECT_EQ(peer_.Count("Device"), asked + 1);
  EXPECT_EQ(peer_.record.fwTarget, 7);  // the MCU adopted the newer record
}

// Three channels whose records the MCU holds (newer than the controller's empty ones).
class HardwareChannelsTest : public Board {
protected:
  void SetUp() override
  {
    Board::SetUp();
    const uint64_t t = kStartWall - 1000;
    peer_.channels[0] =
        Pio(t, Peripheral_TYPE_DIGITAL_INPUT, 1, Peripheral_DIRECTION_MRSW, 3, "DI1", 0, board_test::DigitalSettings());
    peer_.channels[1] = Pio(t, Peripheral_TYPE_DIGITAL_OUTPUT, 1, Peripheral_DIRECTION_MWSR, 3, "DO1", 0,
                            board_test::DigitalSettings());
    peer_.channels[2] =
        Pio(t, Peripheral_TYPE_RTC, 0, Peripheral_DIRECTION_MRSW, 3, "INT/RTC", 0, board_test::RtcSettings());
    McuHasChannels(3);
    ASSERT_TRUE(StartBoard());
    ASSERT_TRUE(PumpUntil(
        [&] {
          return hw_->channels.count == 3 && Hardware_GetPeripheral(hw_, 0)->syncState == Peripheral_SYNC_DONE &&
                 Hardware_GetPeripheral(hw_, 1)->syncState == Peripheral_SYNC_DONE &&
                 Hardware_GetPeripheral(hw_, 2)->syncState == Peripheral_SYNC_DONE;
        },
        5000));
  }

  // Value messages the MCU received for a channel.
  std::vector<std::string> ValuesFor(uint16_t index)
  {
    std::vector<std::string> out;
    for (const board_test::Got& g : peer_.Seen("")) {
      Buffer b{};
      Buffer_Allocate(&b, 64, 1);
      Buffer_AddBuffer(&b, g.body.data(), uint32_t(g.body.size()));
      uint16_t i = 0;
      ComValue v;
      ComValue_Clear(&v);
      if (Buffer_ReadUInt16(&b, &i) == 0 && Buffer_ReadComValue(&b, &v) == 0 && i == index)
        out.push_back(ComValue_ToString(&v));
      Buffer_Free(&b);
    }
    return out;
  }
};

TEST_F(HardwareChannelsTest, ValuesFromTheMcu)
{
  Peripheral* input = Hardware_GetPeripheral(hw_, 0);
  Peripheral* output = Hardware_GetPeripheral(hw_, 1);
  EXPECT_STREQ(input->name, "DI1");
  peer_.SendValue(0, points_test::Value("BOOL(true)"));
  peer_.SendValue(1, points_test::Value("BOOL(true)"));
  peer_.SendValue(2, points_test::Value("UI64(1767225600123)"));
  peer_.SendValue(9, points_test::Value("BOOL(true)"));  // no such channel
  peer_.values.push_back(Bytes{0});                      // unreadable
  Pump(200);
  EXPECT_EQ(points_test::Text(input->remoteValue), "BOOL(True)");
  EXPECT_EQ(points_test::Text(input->value), "BOOL(True)");  // an input takes the MCU's value
  EXPECT_EQ(input->valueArrived, 1);
  EXPECT_EQ(points_test::Text(output->remoteValue), "BOOL(True)");
  EXPECT_EQ(points_test::Text(output->value), "BOOL(False)");  // an output follows its point

  // The board clock's value is handed out once.
  Peripheral* rtc = Hardware_SearchPeripheralByName(hw_, "INT/RTC");
  ASSERT_NE(rtc, nullptr);
  ComValue time;
  EXPECT_EQ(Peripheral_GetValue(rtc, ComValue_Type_BOOL, &time, 1), -1);
  EXPECT_EQ(Peripheral_GetValue(rtc, ComValue_Type_UI64, &time, 1), 0);
  EXPECT_EQ(ComValue_ToUInt64(&time), 1767225600123ULL);
  EXPECT_EQ(Peripheral_GetValue(rtc, ComValue_Type_UI64, &time, 1), -1);
  peer_.SendValue(2, points_test::Value("UI64(1767225600123)"));  // the same value again
  Pump(200);
  EXPECT_EQ(Peripheral_GetValue(rtc, ComValue_Type_UI64, &time, 0), 0);
}

TEST_F(HardwareChannelsTest, ValuesGoOutAtOnceOnAChangeAndEveryTenSeconds)
{
  Peripheral* output = Hardware_GetPeripheral(hw_, 1);
  ASSERT_EQ(Peripheral_TakeOwnership(output, nullptr, this), 0);  // no longer following its point
  Pump(12000);                                                    // every channel's first value went out
  peer_.got.clear();
  const ComValue on = points_test::Value("BOOL(true)");
  EXPECT_EQ(Peripheral_SetValue(output, &on), 0);
  Pump(100);
  EXPECT_EQ(ValuesFor(1), std::vector<std::string>{"BOOL(True)"});
  EXPECT_EQ(Peripheral_SetValue(output, &on), 1);  // unchanged: not early
  Pump(9800);
  EXPECT_EQ(ValuesFor(1).size(), 1u);
  Pump(300);
  EXPECT_EQ(ValuesFor(1).size(), 2u);
  // The other channels are repeated too, whatever their direction.
  EXPECT_GE(ValuesFor(0).size(), 1u);
  EXPECT_GE(ValuesFor(2).size(), 1u);
  Pump(30000);
  EXPECT_EQ(ValuesFor(1).size(), 5u);
  EXPECT_EQ(ValuesFor(0).size(), ValuesFor(2).size());
}

// The EEPROM reset: the MCU answers "EraseEEPROM", goes silent and comes back with its
// default records, which the controller adopts.
class HardwareEraseTest : public HardwareChannelsTest {
protected:
  void SetUp() override
  {
    HardwareChannelsTest::SetUp();
    Pump(1000);
    ASSERT_EQ(hw_->mcuOnline, 1);
    peer_.onErase = [this] {
      erased_ = true;
      peer_.silent = true;
    };
  }
  // The MCU comes back after its erase with default records (saved in 1970, two channels).
  void ComeBack()
  {
    peer_.record = HardwareSettingsRecord{4, 1000, 2, 0, "stable"};
    peer_.channels.clear();
    peer_.channels[0] = Pio(1001, Peripheral_TYPE_DIGITAL_INPUT, 7, Peripheral_DIRECTION_MRSW, 2, "IN", 0,
                            board_test::DigitalSettings());
    peer_.channels[1] = Pio(1002, Peripheral_TYPE_ANALOG_INPUT, 1, Peripheral_DIRECTION_MRSW, 2, "AI1", 0,
                            board_test::AnalogInputSettings("Linear", 5));
    peer_.silent = false;
  }
  bool erased_ = false;
};

TEST_F(HardwareEraseTest, ResetWithResyncRunsThroughEveryState)
{
  EXPECT_EQ(Hardware_Reset(hw_), 0);
  EXPECT_TRUE(log_.has("Hardware_Reset: EEPROM reset requested"));
  EXPECT_EQ(hw_->resetState, HARDWARE_ERASE_SENT);
  EXPECT_EQ(Hardware_Reset(hw_), 0);
  EXPECT_TRUE(log_.has("Hardware_Reset: EEPROM reset already in progress (Sent)"));
  Pump(290);
  EXPECT_EQ(peer_.Count("EraseEEPROM"), 0u);  // sent 300 ms after the request
  ASSERT_TRUE(PumpUntil([&] { return erased_; }, 200));
  EXPECT_EQ(peer_.Seen("EraseEEPROM")[0].type, ComMessage_Type_Request);
  ASSERT_TRUE(PumpUntil([&] { return hw_->resetState == HARDWARE_ERASE_REBOOTING; }, 4000));
  EXPECT_TRUE(
      log_.has("Hardware_Reset: MCU went offline after EraseEEPROM -> erasing, deferring to its post-reset config"));
  EXPECT_TRUE(
      log_.has("Hardware_EraseConfig: deferring to the MCU's post-reset config (zeroing saveTimes, forcing "
               "re-sync)"));
  EXPECT_EQ(ReadRecord(FileOf("device")).saveTime, 0u);
  EXPECT_EQ(Hardware_GetPeripheral(hw_, 0)->saveTime, 0u);
  EXPECT_EQ(Hardware_GetPeripheral(hw_, 2)->syncState, Peripheral_SYNC_DUE);

  Pump(5000);
  ComeBack();
  ASSERT_TRUE(PumpUntil([&] { return hw_->resetState == HARDWARE_ERASE_SYNCING; }, 2000));
  ASSERT_TRUE(PumpUntil([&] { return hw_->resetState != HARDWARE_ERASE_SYNCING; }, 20000));
  EXPECT_EQ(hw_->resetState, HARDWARE_ERASE_DONE);
  EXPECT_EQ(hw_->resetError, 0);
  EXPECT_TRUE(log_.has("Hardware_Reset: EEPROM reset DONE, config re-synced from the MCU's defaults"));
  // The MCU's defaults are the configuration now.
  EXPECT_EQ(hw_->settings.saveTime, 1000u);
  EXPECT_EQ(hw_->settings.fwTarget, -1);
  EXPECT_EQ(hw_->channels.count, 2);
  const Peripheral* in = Hardware_GetPeripheral(hw_, 0);
  EXPECT_STREQ(in->name, "IN");
  EXPECT_EQ(in->id, 7);
  EXPECT_EQ(in->saveTime, 1001u);
  EXPECT_STREQ(Hardware_GetPeripheral(hw_, 1)->name, "AI1");
  json_t* status = Hardware_ResetStatus(hw_);
  EXPECT_EQ(points_test::Compact(status), R"({"error":0,"errorStr":"","peerOnline":true,"state":4,"stateStr":"Done"})");
  json_decref(status);
}

TEST_F(HardwareEraseTest, ResetWithoutResyncEndsWhenTheMcuIsBack)
{
  EXPECT_EQ(Hardware_ResetNoSync(hw_), 0);
  EXPECT_EQ(hw_->resyncWanted, 0);
  ASSERT_TRUE(PumpUntil([&] { return hw_->resetState == HARDWARE_ERASE_REBOOTING; }, 5000));
  ComeBack();
  ASSERT_TRUE(PumpUntil([&] { return hw_->resetState == HARDWARE_ERASE_DONE; }, 2000));
  EXPECT_TRUE(log_.has("Hardware_Reset: EEPROM reset DONE, MCU is back online (no re-sync requested)"));
}

TEST_F(HardwareEraseTest, Failures)
{
  struct Case {
    const char* name;
    std::function<void()> arrange;  // before the request
    std::function<void()> during;   // after the request
    int result;
    int error;
    uint64_t within;  // ms from the request to the failure, at least (and at most 1.5 s more)
  };
  VeltrumBootloaderClient updater{};
  updater.state = VBC_PROGRAMING;
  VeltrumBootloaderClient* own = hw_->updater;
  const Case cases[] = {
      {"MCU offline", [&] { peer_.silent = true, Pump(3100); }, [] {}, -2, HARDWARE_ERASE_ERROR_OFFLINE, 0},
      {"firmware update running", [&] { hw_->updater = &updater; }, [&] { hw_->updater = own; }, -1,
       HARDWARE_ERASE_ERROR_UPDATING, 0},
      {"MCU gone before the send", [] {}, [&] { peer_.silent = true, hw_->lastHeartbeat = 1; }, 0,
       HARDWARE_ERASE_ERROR_OFFLINE, 300},
      {"request not created", [] {}, [&] { hw_->transport.queueLimit = 0; }, 0, HARDWARE_ERASE_ERROR_QUEUE, 300},
      {"MCU keeps running", [&] { peer_.onErase = nullptr; }, [] {}, 0, HARDWARE_ERASE_ERROR_NO_RESTART, 15300},
      {"MCU does not come back", [] {}, [] {}, 0, HARDWARE_ERASE_ERROR_NOT_BACK, 603000},
      {"re-sync does not finish", [&] { peer_.deviceAnswer = -1; },
       [&] {
         ASSERT_TRUE(PumpUntil([&] { return hw_->resetState == HARDWARE_ERASE_REBOOTING; }, 5000));
         ComeBack();
       },
       0, HARDWARE_ERASE_ERROR_NO_RESYNC, 120000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh, online board for each case.
    peer_.silent = false;
    peer_.deviceAnswer.reset();
    peer_.onErase = [this] { peer_.silent = true; };
    hw_->resetState = HARDWARE_ERASE_IDLE;
    hw_->transport.queueLimit = wComTransport_QUEUE_LIMIT;
    ASSERT_TRUE(PumpUntil([&] { return hw_->mcuOnline == 1; }, 3000));
    c.arrange();
    log_.clear();
    EXPECT_EQ(Hardware_Reset(hw_), c.result);
    c.during();
    const uint64_t start = Now();
    ASSERT_TRUE(PumpUntil([&] { return hw_->resetState == HARDWARE_ERASE_FAILED; }, c.within + 1500, 100));
    EXPECT_GE(Now() - start + 100, c.within);
    EXPECT_LE(Now() - start, c.within + 1500);
    EXPECT_EQ(hw_->resetError, c.error);
    EXPECT_TRUE(log_.has(std::string("Hardware_Reset: EEPROM reset FAILED: ") + Hardware_EraseError_Str[c.error]));
    if (c.error == HARDWARE_ERASE_ERROR_QUEUE) {
      EXPECT_TRUE(log_.has("Hardware_SendEraseEEPROM: CreateMessage failed"));
    }
  }
}

}  // namespace
