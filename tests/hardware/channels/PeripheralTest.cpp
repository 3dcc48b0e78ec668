// The board's channels: ownership, values, channel files of both versions, the channel's
// point on the "IO" device, inputs converted and filtered on their points, outputs following
// their points, and "Peripheral" exchanges both ways with every answer code.
#include "../BoardFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using board_test::Board;
using board_test::Bytes;
using board_test::Pio;
using points_test::Text;
using points_test::Value;

constexpr uint64_t kStartWall = 1767225600000ULL;

// Channels are set up from the MCU's records (newer than the controller's empty files).
class PeripheralTest : public Board {
protected:
  void Channels(const std::vector<Bytes>& records)
  {
    for (size_t i = 0; i < records.size(); ++i)
      peer_.channels[uint16_t(i)] = records[i];
    McuHasChannels(uint16_t(records.size()));
    ASSERT_TRUE(StartBoard());
    ASSERT_TRUE(PumpUntil([&] { return AllSynced(); }, 10000));
  }
  bool AllSynced()
  {
    if (hw_->channels.count != int(peer_.record.channelCount)) return false;
    for (LinkedListNode* n = hw_->channels.first; n; n = n->next)
      if (static_cast<Peripheral*>(n->item)->syncState != Peripheral_SYNC_DONE) return false;
    return true;
  }
  Peripheral* Channel(uint16_t index) { return Hardware_GetPeripheral(hw_, index); }
  json_t* PointJson(const Peripheral* channel) { return VirtualPoint_GetData(channel->point); }
  // The last value the MCU received for a channel, or "".
  std::string LastValueSent(uint16_t index)
  {
    std::string last;
    for (const board_test::Got& g : peer_.Seen("")) {
      if (g.body.size() < 3 || (g.body[0] << 8 | g.body[1]) != index) continue;
      Buffer b{};
      Buffer_Allocate(&b, 64, 1);
      Buffer_AddBuffer(&b, g.body.data() + 2, uint32_t(g.body.size() - 2));
      ComValue v;
      ComValue_Clear(&v);
      if (Buffer_ReadComValue(&b, &v) == 0) last = ComValue_ToString(&v);
      Buffer_Free(&b);
    }
    return last;
  }
};

TEST_F(PeripheralTest, Ownership)
{
  Channels({Pio(kStartWall - 1, Peripheral_TYPE_DIGITAL_OUTPUT, 1, Peripheral_DIRECTION_MWSR, 3, "DO1", 0,
                board_test::DigitalSettings())});
  Peripheral* channel = Channel(0);
  int first = 0, second = 0;
  void* settings = nullptr;
  EXPECT_EQ(Peripheral_TakeOwnership(channel, &settings, &first), 0);
  EXPECT_EQ(settings, channel->settings);
  EXPECT_NE(settings, nullptr);
  void* other = nullptr;
  EXPECT_EQ(Peripheral_TakeOwnership(channel, &other, &second), -1);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(Peripheral_TakeOwnership(channel, nullptr, &first), 1);
  EXPECT_EQ(Peripheral_ReleaseOwnership(channel, &other, &second), -1);
  EXPECT_EQ(Peripheral_ReleaseOwnership(channel, &settings, &first), 0);
  EXPECT_EQ(settings, nullptr);
  EXPECT_EQ(channel->owner, nullptr);
  EXPECT_EQ(Peripheral_ReleaseOwnership(channel, nullptr, &first), -1);
  EXPECT_EQ(Peripheral_TakeOwnership(channel, nullptr, &second), 0);
}

TEST_F(PeripheralTest, ChannelFilesOfBothVersions)
{
  ASSERT_TRUE(StartBoard());
  StopBoard();
  // A version-2 file (no log interval) and a file of type 11.
  PutFile("/PIO/0.pio", Pio(500, Peripheral_TYPE_RTC, 0, Peripheral_DIRECTION_MRSW, 3, "INT/RTC", 99,
                            board_test::RtcSettings(30), 2));
  PutFile("/PIO/1.pio", Pio(600, 11, 0, Peripheral_DIRECTION_MRSW, 3, "Strange", 5));
  HardwareSettingsRecord record{4, kStartWall, 2, -1, "stable"};
  PutFile("device", board_test::McuPeer::RecordBytes(record));
  peer_.heartbeats = false;
  peer_.silent = true;
  ASSERT_TRUE(StartBoard());
  ASSERT_EQ(hw_->channels.count, 2);
  const Peripheral* rtc = Channel(0);
  EXPECT_STREQ(rtc->name, "INT/RTC");
  EXPECT_EQ(rtc->logInterval, 0u);
  EXPECT_EQ(rtc->saveTime, 500u);
  EXPECT_EQ(rtc->flags, Peripheral_FLAG_ENABLED | Peripheral_FLAG_CONFIGURED);
  ASSERT_NE(rtc->settings, nullptr);
  EXPECT_EQ(static_cast<const Peripheral_RTC*>(rtc->settings)->interval, 30);
  // The type-11 file is refused and rewritten with the empty configuration.
  EXPECT_TRUE(log_.has("Hardware.Peripheral: PIO: /PIO/1.pio > Invalid type: 11"));
  EXPECT_EQ(log_.find("Invalid type")->tag, "Peripheral");
  const Peripheral* strange = Channel(1);
  EXPECT_EQ(strange->type, 0);
  EXPECT_EQ(strange->saveTime, 0u);
  EXPECT_EQ(FileOf("/PIO/1.pio"), std::string(reinterpret_cast<const char*>(Pio(0, 0, 0, 0, 0, "", 0).data()), 18));
  // The next save writes version 3.
  ASSERT_EQ(Peripheral_Save(Channel(0)), 0);
  const Bytes v3 =
      Pio(500, Peripheral_TYPE_RTC, 0, Peripheral_DIRECTION_MRSW, 3, "INT/RTC", 0, board_test::RtcSettings(30));
  EXPECT_EQ(FileOf("/PIO/0.pio"), std::string(v3.begin(), v3.end()));
}

TEST_F(PeripheralTest, SetValueAndGetValue)
{
  Channels({Pio(kStartWall - 1, Peripheral_TYPE_RTC, 0, Peripheral_DIRECTION_MRSW, 3, "INT/RTC", 0,
                board_test::RtcSettings())});
  Peripheral* rtc = Channel(0);
  const ComValue a = Value("UI64(5)");
  EXPECT_EQ(Peripheral_SetValue(rtc, &a), 0);
  EXPECT_EQ(rtc->nextSend, 0u);
  rtc->nextSend = 77;
  EXPECT_EQ(Peripheral_SetValue(rtc, &a), 1);
  EXPECT_EQ(rtc->nextSend, 77u);
  // FLOAT values within 0.01 count as equal.
  const ComValue f1 = Value("FLOAT(1.000)"), f2 = Value("FLOAT(1.005)"), f3 = Value("FLOAT(1.02)");
  EXPECT_EQ(Peripheral_SetValue(rtc, &f1), 0);
  EXPECT_EQ(Peripheral_SetValue(rtc, &f2), 1);
  EXPECT_EQ(Peripheral_SetValue(rtc, &f3), 0);

  EXPECT_EQ(Peripheral_SetRemote(rtc, &a), 0);
  EXPECT_EQ(Text(rtc->value), "UI64(5)");  // MRSW: the MCU's value becomes the controller's
  ComValue out;
  EXPECT_EQ(Peripheral_GetValue(rtc, ComValue_Type_UI64, &out, 0), 0);
  EXPECT_EQ(Peripheral_GetValue(rtc, ComValue_Type_UI64, nullptr, 1), 0);
  EXPECT_EQ(Peripheral_GetValue(rtc, ComValue_Type_UI64, &out, 1), -1);
}

TEST_F(PeripheralTest, PointsFollowTheChannels)
{
  Channels({Pio(kStartWall - 1, Peripheral_TYPE_ANALOG_INPUT, 1, Peripheral_DIRECTION_MRSW, 3, "AI1", 60000,
                board_test::AnalogInputSettings("None", 5)),
            Pio(kStartWall - 1, Peripheral_TYPE_DIGITAL_OUTPUT, 1, Peripheral_DIRECTION_MWSR, 3, "DO1", 0,
                board_test::DigitalSettings()),
            Pio(kStartWall - 1, Peripheral_TYPE_DATA, 0, Peripheral_DIRECTION_MWSW, 0, "Off", 0)});
  Peripheral* ai = Channel(0);
  ASSERT_NE(ai->point, nullptr);
  json_t* data = PointJson(ai);
  EXPECT_STREQ(json_string_value(json_object_get(data, "name")), "AI1");
  EXPECT_STREQ(json_string_value(json_object_get(data, "unit")), "°C");
  json_decref(data);
  EXPECT_EQ(ai->point->direction, VirtualPoint_OUTPUT);  // the board writes it
  EXPECT_EQ(ai->point->value.type, ComValue_Type_FLOAT);
  EXPECT_EQ(Channel(1)->point->direction, VirtualPoint_INPUT);
  EXPECT_EQ(Channel(1)->point->value.type, ComValue_Type_BOOL);
  EXPECT_EQ(Channel(2)->point, nullptr);  // disabled
  EXPECT_EQ(hw_->ioDevice->points.count, 2);

  // Renamed: a point of the new name replaces the old one.
  std::strcpy(ai->name, "Outside");
  ASSERT_EQ(Peripheral_SyncVirtualPoint(ai), 0);
  VirtualPoint* found = nullptr;
  EXPECT_EQ(VirtualDevice_GetPoint(hw_->ioDevice, "AI1", &found), 1);
  EXPECT_EQ(VirtualDevice_GetPoint(hw_->ioDevice, "Outside", &found), 0);
  EXPECT_EQ(found, ai->point);
  // Unit changed: re-created as well. The new point may take the freed one's address, so the
  // old one carries settings that a fresh point does not have.
  static_cast<Peripheral_AnalogInput*>(ai->settings)->unit = 27;
  json_t* marker = json_pack("{s:i}", "old", 1);
  ASSERT_EQ(VirtualPoint_SetSettings(ai->point, marker), 0);
  json_decref(marker);
  ASSERT_EQ(Peripheral_SyncVirtualPoint(ai), 0);
  ASSERT_NE(ai->point, nullptr);
  EXPECT_EQ(json_object_size(ai->point->settings), 0u);
  EXPECT_STREQ(ai->point->unit, "");
  EXPECT_EQ(hw_->ioDevice->points.count, 2);
  EXPECT_EQ(VirtualDevice_GetPoint(hw_->ioDevice, "Outside", &found), 0);
  EXPECT_EQ(found, ai->point);
  // Disabled: gone.
  ai->flags = Peripheral_FLAG_CONFIGURED;
  ASSERT_EQ(Peripheral_SyncVirtualPoint(ai), 0);
  EXPECT_EQ(ai->point, nullptr);
  EXPECT_EQ(VirtualDevice_GetPoint(hw_->ioDevice, "Outside", &found), 1);
  // A channel without point complains on every pass.
  log_.clear();
  ai->flags = Peripheral_FLAG_ENABLED;
  Pump(30);
  EXPECT_EQ(log_.count("Hardware: Peripheral Outside has no virtual point"), 3);
}

// The board outlives the point bus over a controller stop: it leaves the old bus before it
// goes, runs without one, and joins the new one with a point for every enabled channel.
TEST_F(PeripheralTest, BoardLeavesAndJoinsThePointBus)
{
  Channels({Pio(kStartWall - 1, Peripheral_TYPE_ANALOG_INPUT, 1, Peripheral_DIRECTION_MRSW, 3, "AI1", 60000,
                board_test::AnalogInputSettings("None", 5)),
            Pio(kStartWall - 1, Peripheral_TYPE_DIGITAL_OUTPUT, 1, Peripheral_DIRECTION_MWSR, 3, "DO1", 0,
                board_test::DigitalSettings()),
            Pio(kStartWall - 1, Peripheral_TYPE_DATA, 0, Peripheral_DIRECTION_MWSW, 0, "Off", 0)});
  Hardware_DetachVirtual(hw_);
  EXPECT_EQ(hw_->model, nullptr);
  EXPECT_EQ(hw_->ioDevice, nullptr);
  EXPECT_EQ(Channel(0)->point, nullptr);
  EXPECT_EQ(Channel(1)->point, nullptr);
  EXPECT_EQ(VirtualManager_GetModel(Hardware_MODEL_TYPE), nullptr);
  VirtualManager_Dispose();
  for (int pass = 0; pass < 3; ++pass) {
    clock_.advance(10);
    wComLink_Work(&link_, Now());
    Hardware_Work(hw_, Now());
    peer_.Work(Now());
  }
  EXPECT_EQ(log_.count("Hardware: Peripheral AI1 has no virtual point"), 3);

  ASSERT_EQ(vorn_test::StartPointBus(network_.device, core_.session), 0);
  Hardware_AttachVirtual(hw_);
  ASSERT_NE(hw_->model, nullptr);
  EXPECT_EQ(VirtualManager_GetModel(Hardware_MODEL_TYPE), hw_->model);
  ASSERT_NE(hw_->ioDevice, nullptr);
  EXPECT_EQ(hw_->ioDevice->points.count, 2);
  VirtualPoint* found = nullptr;
  EXPECT_EQ(VirtualDevice_GetPoint(hw_->ioDevice, "DO1", &found), 0);
  EXPECT_EQ(found, Channel(1)->point);
  EXPECT_EQ(Channel(2)->point, nullptr);
  VirtualModel* model = hw_->model;
  Hardware_AttachVirtual(hw_);  // joined already
  EXPECT_EQ(hw_->model, model);

  const ComValue on = Value("BOOL(true)");
  EXPECT_EQ(VirtualPoint_WriteValue(Channel(1)->point, &on), VirtualPoint_TAKEN);
  Pump(100);
  EXPECT_EQ(LastValueSent(1), "BOOL(True)");
}

TEST_F(PeripheralTest, OutputsFollowTheirPointUnlessOwned)
{
  Channels({Pio(kStartWall - 1, Peripheral_TYPE_DIGITAL_OUTPUT, 1, Peripheral_DIRECTION_MWSR, 3, "DO1", 0,
                board_test::DigitalSettings())});
  Peripheral* output = Channel(0);
  Pump(11000);
  const ComValue on = Value("BOOL(true)");
  EXPECT_EQ(VirtualPoint_WriteValue(output->point, &on), VirtualPoint_TAKEN);
  Pump(20);
  EXPECT_EQ(Text(output->value), "BOOL(True)");
  Pump(50);
  EXPECT_EQ(LastValueSent(0), "BOOL(True)");

  // Owned: the owner's value stands against the point.
  int owner = 0;
  ASSERT_EQ(Peripheral_TakeOwnership(output, nullptr, &owner), 0);
  const ComValue off = Value("BOOL(false)");
  Peripheral_SetValue(output, &off);
  Pump(100);
  EXPECT_EQ(LastValueSent(0), "BOOL(False)");
  EXPECT_EQ(Text(output->point->value), "BOOL(True)");
  Peripheral_ReleaseOwnership(output, nullptr, &owner);
  const ComValue again = Value("BOOL(true)");
  VirtualPoint_WriteValue(output->point, &again);
  Pump(100);
  EXPECT_EQ(LastValueSent(0), "BOOL(True)");
}

TEST_F(PeripheralTest, InputsShowConvertedAndFilteredValues)
{
  json_t* curve = json_pack("{s:i, s:i, s:[f, f, f]}", "start", 0, "step", 10, "values", 100.0, 103.9, 107.8);
  ASSERT_EQ(SensorCurve_Install("PT100", curve), 0);
  json_decref(curve);
  Channels({Pio(kStartWall - 1, Peripheral_TYPE_ANALOG_INPUT, 1, Peripheral_DIRECTION_MRSW, 3, "AI1", 0,
                board_test::AnalogInputSettings("PT100", 5, 1)),
            Pio(kStartWall - 1, Peripheral_TYPE_DIGITAL_INPUT, 1, Peripheral_DIRECTION_MRSW, 3, "DI1", 0,
                board_test::DigitalSettings(0, 500)),
            Pio(kStartWall - 1, Peripheral_TYPE_ANALOG_INPUT, 2, Peripheral_DIRECTION_MRSW, 3, "AI2", 0,
                board_test::AnalogInputSettings("Linear", 7))});
  Peripheral* ai = Channel(0);
  Peripheral* di = Channel(1);
  // Before the MCU reported anything the points keep their values.
  Pump(50);
  EXPECT_EQ(ai->point->value.type, ComValue_Type_FLOAT);
  EXPECT_EQ(ai->valueArrived, 0);

  peer_.SendValue(0, Value("FLOAT(101.95)"));
  peer_.SendValue(2, Value("FLOAT(5.0)"));
  peer_.SendValue(1, Value("BOOL(false)"));
  Pump(100);
  EXPECT_NEAR(ComValue_ToFloat(&ai->point->value), 5.0f, 1e-3);
  EXPECT_NEAR(ComValue_ToFloat(&Channel(2)->point->value), 50.0f, 1e-3);
  EXPECT_EQ(Text(di->point->value), "BOOL(False)");
  // A 200 ms pulse holds the filtered state on for 500 ms.
  peer_.SendValue(1, Value("BOOL(true)"));
  Pump(60);
  EXPECT_EQ(Text(di->point->value), "BOOL(True)");
  peer_.SendValue(1, Value("BOOL(false)"));
  Pump(300);
  EXPECT_EQ(Text(di->point->value), "BOOL(True)");
  Pump(300);
  EXPECT_EQ(Text(di->point->value), "BOOL(False)");
}

// The controller sends its record; every answer of the MCU.
TEST_F(PeripheralTest, ExchangeStartedByTheController)
{
  struct Case {
    const char* name;
    int8_t forced;
    int32_t state;       // sync state after the answer
    const char* logged;  // or none
    bool adopted;        // the MCU's record was taken over
  };
  const Case cases[] = {
      {"adopted by the MCU", 0, Peripheral_SYNC_DONE, nullptr, false},
      {"equal", 1, Peripheral_SYNC_DONE, nullptr, false},
      {"MCU newer", 2, Peripheral_SYNC_DONE, nullptr, true},
      {"MCU failed to save", -1, Peripheral_SYNC_DUE, "Hardware.Peripheral: Sync peripheral response error: -1", false},
      {"unreadable for the MCU", -2, Peripheral_SYNC_DUE, "Hardware.Peripheral: Sync peripheral response error: -2",
       false},
      {"unknown code", 9, Peripheral_SYNC_DUE, "Hardware.Peripheral: Sync peripheral response unknown code: 9", false},
  };
  Channels({Pio(kStartWall - 1, Peripheral_TYPE_DIGITAL_OUTPUT, 1, Peripheral_DIRECTION_MWSR, 3, "DO1", 0,
                board_test::DigitalSettings())});
  Peripheral* channel = Channel(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.channels[0] = Pio(kStartWall + 100000, Peripheral_TYPE_DIGITAL_OUTPUT, 4, Peripheral_DIRECTION_MWSR, 3,
                            "Renamed", 0, board_test::DigitalSettings(1));
    peer_.peripheralAnswer = c.forced;
    std::strcpy(channel->name, "DO1");
    channel->id = 1;
    channel->syncState = Peripheral_SYNC_DUE;
    log_.clear();
    const size_t asked = peer_.Count("Peripheral");
    Pump(20);
    ASSERT_EQ(peer_.Count("Peripheral"), asked + 1);
    ASSERT_TRUE(PumpUntil([&] { return channel->syncState != Peripheral_SYNC_RUNNING; }, 500));
    if (c.state == Peripheral_SYNC_DUE) {
      // Repeated at once: the answer started a new exchange.
      EXPECT_GE(peer_.Count("Peripheral"), asked + 1);
    } else {
      EXPECT_EQ(channel->syncState, c.state);
    }
    if (c.logged) {
      EXPECT_TRUE(log_.has(c.logged));
    }
    EXPECT_EQ(std::string(channel->name) == "Renamed", c.adopted);
    if (c.adopted) {
      EXPECT_EQ(channel->id, 4);
      EXPECT_EQ(channel->saveTime, kStartWall + 100000);
      EXPECT_EQ(static_cast<Peripheral_Digital*>(channel->settings)->flags, 1);
      EXPECT_NE(FileOf("/PIO/0.pio").find("Renamed"), std::string::npos);
      EXPECT_STREQ(channel->point->name, "Renamed");
    }
    peer_.peripheralAnswer.reset();
    ASSERT_TRUE(PumpUntil([&] { return channel->syncState == Peripheral_SYNC_DONE; }, 3000));
  }
}

TEST_F(PeripheralTest, UnansweredExchangeIsRepeatedAndOneRunsAtATime)
{
  std::vector<Bytes> records;
  for (int i = 0; i < 4; ++i)
    records.push_back(Pio(kStartWall - 1, Peripheral_TYPE_DIGITAL_OUTPUT, uint8_t(i), Peripheral_DIRECTION_MWSR, 3,
                          ("DO" + std::to_string(i)).c_str(), 0, board_test::DigitalSettings()));
  Channels(records);
  // Every exchange ran alone: the MCU never saw two requests without an answer between.
  EXPECT_EQ(peer_.Count("Peripheral"), 4u);
  // Each finished channel went to the end of the list: the first one synced is last now.
  EXPECT_EQ(static_cast<Peripheral*>(LinkedList_GetLast(&hw_->channels))->index, 3);

  // Without an answer the request times out (1000 ms, one retry) and is made again.
  peer_.silent = true;
  Peripheral* channel = Channel(2);
  channel->syncState = Peripheral_SYNC_DUE;
  Pump(20);
  EXPECT_EQ(channel->syncState, Peripheral_SYNC_RUNNING);
  EXPECT_EQ(hw_->syncing, channel);
  Channel(1)->syncState = Peripheral_SYNC_DUE;
  Pump(500);
  EXPECT_EQ(Channel(1)->syncState, Peripheral_SYNC_DUE);  // waits for the one in flight
  peer_.silent = false;
  ASSERT_TRUE(PumpUntil([&] { return AllSynced(); }, 6000));
}

// The MCU sends its record: the newer one wins; unreadable ones get no answer.
TEST_F(PeripheralTest, ExchangeStartedByTheMcu)
{
  Channels({Pio(kStartWall - 1, Peripheral_TYPE_DIGITAL_OUTPUT, 1, Peripheral_DIRECTION_MWSR, 3, "DO1", 0,
                board_test::DigitalSettings())});
  Peripheral* channel = Channel(0);
  const uint64_t own = channel->saveTime;
  const Bytes controllerRecord = Pio(own, Peripheral_TYPE_DIGITAL_OUTPUT, 1, Peripheral_DIRECTION_MWSR, 3, "DO1", 0,
                                     board_test::DigitalSettings());
  auto request = [](const Bytes& pio, uint16_t index = 0) {
    Bytes body{uint8_t(index >> 8), uint8_t(index)};
    body.insert(body.end(), pio.begin(), pio.end());
    return body;
  };
  Bytes older{2};
  older.insert(older.end(), controllerRecord.begin(), controllerRecord.end());
  struct Case {
    const char* name;
    Bytes body;
    std::optional<Bytes> answer;  // none: no answer at all
  };
  const Case cases[] = {
      {"type 11", request(Pio(own + 5, 11, 1, 2, 3, "X", 0)), std::nullopt},
      {"unreadable header", request(Bytes{3, 0, 0}), std::nullopt},
      {"settings that do not read", request(Pio(own + 5, Peripheral_TYPE_DIGITAL_OUTPUT, 1, 2, 3, "X", 0, Bytes{9})),
       std::nullopt},
      {"no such channel", request(Pio(own + 5, 3, 1, 2, 3, "X", 0, board_test::DigitalSettings()), 7), std::nullopt},
      {"older", request(Pio(own - 5, Peripheral_TYPE_DIGITAL_OUTPUT, 1, 2, 3, "X", 0, board_test::DigitalSettings())),
       older},
      {"equal", request(Pio(own, Peripheral_TYPE_DIGITAL_OUTPUT, 1, 2, 3, "X", 0, board_test::DigitalSettings())),
       Bytes{1}},
      {"newer", request(Pio(own + 5, Peripheral_TYPE_DIGITAL_OUTPUT, 3, 2, 1, "New", 9, board_test::DigitalSettings())),
       Bytes{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.answers.clear();
    peer_.events.clear();
    peer_.Send(ComMessage_Type_Request, "Peripheral", c.body);
    Pump(200);
    if (c.answer) {
      ASSERT_EQ(peer_.answers.size(), 1u);
      EXPECT_EQ(peer_.answers[0], *c.answer);
    } else {
      EXPECT_TRUE(peer_.answers.empty());
    }
    EXPECT_EQ(channel->type, Peripheral_TYPE_DIGITAL_OUTPUT);
  }
  EXPECT_STREQ(channel->name, "New");
  EXPECT_EQ(channel->id, 3);
  EXPECT_EQ(channel->flags, Peripheral_FLAG_CONFIGURED);
  EXPECT_EQ(channel->logInterval, 9u);
  EXPECT_EQ(channel->syncState, Peripheral_SYNC_DONE);
  EXPECT_NE(FileOf("/PIO/0.pio").find("New"), std::string::npos);
  EXPECT_STREQ(channel->point->name, "DO1");  // the point is not touched

  // A newer record that cannot be saved is answered -1.
  HWFS* fs = hw_->fs;
  hw_->fs = nullptr;
  peer_.answers.clear();
  peer_.Send(ComMessage_Type_Request, "Peripheral",
             request(Pio(own + 50, Peripheral_TYPE_DIGITAL_OUTPUT, 3, 2, 3, "Lost", 0, board_test::DigitalSettings())));
  Pump(200);
  hw_->fs = fs;
  ASSERT_EQ(peer_.answers.size(), 1u);
  EXPECT_EQ(peer_.answers[0], Bytes{0xFF});
}

// An MCU answer 2 whose record has type 11 is dropped like any unreadable record.
TEST_F(PeripheralTest, AnswerWithUnknownTypeIsDropped)
{
  Channels({Pio(kStartWall - 1, Peripheral_TYPE_DIGITAL_OUTPUT, 1, Peripheral_DIRECTION_MWSR, 3, "DO1", 0,
                board_test::DigitalSettings())});
  Peripheral* channel = Channel(0);
  peer_.channels[0] = Pio(kStartWall + 100000, 11, 1, 2, 3, "Bad", 0, Bytes{1, 2, 3});
  channel->syncState = Peripheral_SYNC_DUE;
  Pump(200);
  EXPECT_EQ(channel->type, Peripheral_TYPE_DIGITAL_OUTPUT);
  EXPECT_STREQ(channel->name, "DO1");
  EXPECT_NE(channel->syncState, Peripheral_SYNC_DONE);  // asked again
}

}  // namespace
