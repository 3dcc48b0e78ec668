// The "IO" model on the point bus: its device, the board, firmware and reset documents, the
// configuration document of the create slot, and the sensor slots.
#include "../BoardFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using board_test::Board;
using board_test::Pio;
using points_test::Compact;
using points_test::Json;

constexpr uint64_t kStartWall = 1767225600000ULL;

class HardwareDocumentsTest : public Board {
protected:
  void SetUp() override
  {
    Board::SetUp();
    peer_.channels[0] = Pio(kStartWall - 1, Peripheral_TYPE_ANALOG_INPUT, 1, Peripheral_DIRECTION_MRSW, 3, "AI1", 0,
                            board_test::AnalogInputSettings("None", 5));
    peer_.channels[1] = Pio(kStartWall - 1, Peripheral_TYPE_DIGITAL_OUTPUT, 2, Peripheral_DIRECTION_MWSR, 1, "DO1",
                            1000, board_test::DigitalSettings());
    peer_.channels[2] = Pio(kStartWall - 1, Peripheral_TYPE_DATA, 0, 7, 0, "Raw", 0);
    McuHasChannels(3, kStartWall - 500);
    ASSERT_TRUE(StartBoard());
    ASSERT_TRUE(PumpUntil([&] { return hw_->channels.count == 3 && !hw_->syncing && AllDone(); }, 5000));
  }
  bool AllDone()
  {
    for (LinkedListNode* n = hw_->channels.first; n; n = n->next)
      if (static_cast<Peripheral*>(n->item)->syncState != Peripheral_SYNC_DONE) return false;
    return true;
  }
  VirtualModel* Model() { return VirtualManager_GetModel("IO"); }
  std::string Data() { return Compact(json_object_get(hw_->ioDevice->json, "data")); }
};

TEST_F(HardwareDocumentsTest, ModelAndDevice)
{
  VirtualModel* model = Model();
  ASSERT_NE(model, nullptr);
  EXPECT_STREQ(model->kind, "device");
  EXPECT_STREQ(model->description, "I/O Controller");
  EXPECT_EQ(model->dataNotStored, 1);
  EXPECT_EQ(model->scan, nullptr);
  ASSERT_NE(hw_->ioDevice, nullptr);
  EXPECT_STREQ(hw_->ioDevice->id.text, ComID_ToString(&g_VornCore.deviceId));
  EXPECT_STREQ(json_string_value(json_object_get(hw_->ioDevice->json, "name")), "I/O Controller");
  EXPECT_EQ(model->destroy(hw_, hw_->ioDevice->id.text), 0);
  // Stopping takes the device and the model away; a new start brings them back.
  StopBoard();
  EXPECT_EQ(Model(), nullptr);
  EXPECT_EQ(VirtualManager_GetDeviceByID(ComID_ToString(&g_VornCore.deviceId), nullptr), 1);
  ASSERT_TRUE(StartBoard());
  EXPECT_NE(Model(), nullptr);
  EXPECT_EQ(hw_->channels.count, 3);
  EXPECT_EQ(hw_->ioDevice->points.count, 1);  // only the enabled channel has a point
}

TEST_F(HardwareDocumentsTest, BoardDocument)
{
  hw_->mcuInfo.mode = 2;
  std::strcpy(hw_->mcuInfo.modelName, "IOB");
  hw_->mcuInfo.modelId = 3;
  hw_->mcuInfo.firmwareVersion = 12;
  json_t* doc = Hardware_GetHandle(hw_);
  EXPECT_EQ(Compact(json_object_get(doc, "hardware")),
            R"({"deviceType":"a3d1e733-06cb-4741-8570-15393e262402","fwLatest":0,"fwRelease":"stable","fwTarget":-1,)"
            R"("fwVersion":12,"hwBeta":false,"hwVersion":0,"mode":2,"modelID":3,"modelName":"IOB","revision":1})");
  EXPECT_EQ(json_integer_value(json_object_get(doc, "version")), 2);
  json_t* channels = json_object_get(doc, "peripherals");
  ASSERT_EQ(json_array_size(channels), 3u);
  // In list order; a direction above 2 reads "MWSW"; no settings record gives {}.
  std::string all;
  for (size_t i = 0; i < 3; ++i) {
    json_t* c = json_deep_copy(json_array_get(channels, i));
    json_object_del(c, "settings");
    all += Compact(c) + "\n";
    json_decref(c);
  }
  EXPECT_NE(all.find(R"({"configured":true,"direction":"MRSW","enabled":true,"id":1,"index":0,"logInterval":0,)"
                     R"("name":"AI1","type":"AnalogInput"})"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find(R"({"configured":true,"direction":"MWSR","enabled":false,"id":2,"index":1,"logInterval":1000,)"
                     R"("name":"DO1","type":"DigitalOutput"})"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find(R"({"configured":false,"direction":"MWSW","enabled":false,"id":0,"index":2,"logInterval":0,)"
                     R"("name":"Raw","type":"Data"})"),
            std::string::npos)
      << all;
  for (size_t i = 0; i < 3; ++i) {
    json_t* c = json_array_get(channels, i);
    const std::string name = json_string_value(json_object_get(c, "name"));
    const std::string settings = Compact(json_object_get(c, "settings"));
    if (name == "Raw") {
      EXPECT_EQ(settings, "{}");
    }
    if (name == "AI1") {
      EXPECT_NE(settings.find(R"("unit":5)"), std::string::npos);
    }
  }
  EXPECT_EQ(Compact(json_object_get(doc, "sensors")), "[]");
  json_decref(doc);
}

TEST_F(HardwareDocumentsTest, FirmwareAndResetDocuments)
{
  json_t* firmware = Model()->firmwareStatus(hw_);
  EXPECT_EQ(Compact(firmware),
            R"({"current":0,"deviceType":"a3d1e733-06cb-4741-8570-15393e262402","error":0,"hwBeta":false,)"
            R"("hwVersion":0,"latest":0,"mode":0,"modelID":0,"modelName":"","progress":0.0,"revision":1,)"
            R"("state":0,"stateStr":"Idle","target":0})");
  json_decref(firmware);
  hw_->resetState = 9;
  hw_->resetError = 3;
  json_t* status = Model()->resetStatus(hw_);
  EXPECT_EQ(
      Compact(status),
      R"({"error":3,"errorStr":"Could not queue the erase request","peerOnline":true,"state":0,"stateStr":"Idle"})");
  json_decref(status);
  hw_->resetState = 5;
  hw_->resetError = 8;
  status = Model()->resetStatus(hw_);
  EXPECT_EQ(Compact(status), R"({"error":0,"errorStr":"","peerOnline":true,"state":5,"stateStr":"Failed"})");
  json_decref(status);
  hw_->resetState = 0;
  EXPECT_EQ(Model()->reset(hw_, hw_->ioDevice->id.text), 0);
  EXPECT_EQ(hw_->resetState, HARDWARE_ERASE_SENT);
  EXPECT_EQ(hw_->resyncWanted, 1);

  json_t* request = Json(R"({"version": 9})");
  const size_t asked = peer_.Count("Device");
  EXPECT_EQ(Model()->firmwareStart(hw_, hw_->ioDevice->id.text, request), 0);
  json_decref(request);
  EXPECT_TRUE(log_.has("Hardware_FirmwareStart: immediate firmware update requested (version=9)"));
  EXPECT_EQ(hw_->settings.fwTarget, 9);
  EXPECT_GT(hw_->settings.saveTime, kStartWall);
  EXPECT_EQ(hw_->deviceSynced, 0);
  Pump(1500);
  EXPECT_EQ(peer_.Count("Device"), asked + 1);
}

TEST_F(HardwareDocumentsTest, ConfigurationDocument)
{
  const uint64_t before = hw_->settings.saveTime;
  const size_t asked = peer_.Count("Device");
  json_t* doc = Json(R"({"hardware": {"fwTarget": 5, "fwRelease": "beta-channel-with-a-long-name"},
    "peripherals": [
      {"index": 0, "name": "Outside temperature is cut", "logInterval": 60000,
       "settings": {"sensor": "Linear", "measurement": "mA", "unit": 27, "linear": {"inMin": 4, "inMax": 20}}},
      {"index": 1, "enabled": 1, "direction": "MRSW"},
      {"index": 2, "enabled": true, "settings": {"ignored": 1}},
      {"index": 9, "name": "none"},
      {"name": "no index"}]})");
  clock_.advance(1000);
  EXPECT_EQ(Model()->create(Model(), hw_, doc, hw_->ioDevice), 0);
  json_decref(doc);
  EXPECT_EQ(hw_->settings.fwTarget, 5);
  EXPECT_STREQ(hw_->settings.fwRelease, "beta-channel-wit");
  EXPECT_GT(hw_->settings.saveTime, before);
  EXPECT_EQ(hw_->deviceSynced, 0);

  const Peripheral* ai = Hardware_GetPeripheral(hw_, 0);
  EXPECT_STREQ(ai->name, "Outside temperature is cut");
  EXPECT_EQ(ai->logInterval, 60000u);
  const auto* settings = static_cast<const Peripheral_AnalogInput*>(ai->settings);
  EXPECT_STREQ(settings->sensor, "Linear");
  EXPECT_EQ(settings->measurement, 2);
  EXPECT_EQ(settings->unit, 0);
  EXPECT_EQ(settings->inMax, 20.0f);
  ASSERT_NE(ai->point, nullptr);
  EXPECT_STREQ(ai->point->name, "Outside temperature is cut");
  EXPECT_STREQ(ai->point->unit, "");
  EXPECT_EQ(ai->syncState, Peripheral_SYNC_DUE);
  EXPECT_EQ(ai->saveTime, uint64_t(Platform_WallClockMS()));
  const Peripheral* output = Hardware_GetPeripheral(hw_, 1);
  EXPECT_EQ(output->direction, Peripheral_DIRECTION_MRSW);
  EXPECT_NE(output->point, nullptr);  // enabled now
  EXPECT_NE(Hardware_GetPeripheral(hw_, 2)->point, nullptr);
  EXPECT_NE(FileOf("/PIO/0.pio").find("Outside temperature is cut"), std::string::npos);
  EXPECT_NE(Data().find("Outside temperature is cut"), std::string::npos);

  Pump(2000);
  EXPECT_EQ(peer_.Count("Device"), asked + 1);
  EXPECT_EQ(peer_.record.fwTarget, 5);
  ASSERT_TRUE(PumpUntil([&] { return AllDone(); }, 3000));
  // The MCU holds the new records now.
  EXPECT_NE(std::string(peer_.channels[0].begin(), peer_.channels[0].end()).find("Outside"), std::string::npos);

  // Only "peripherals": saved with a new saveTime, not marked for an exchange.
  const uint64_t saved = hw_->settings.saveTime;
  clock_.advance(1000);
  doc = Json(R"({"peripherals": []})");
  Model()->create(Model(), hw_, doc, hw_->ioDevice);
  json_decref(doc);
  EXPECT_GT(hw_->settings.saveTime, saved);
  EXPECT_EQ(hw_->deviceSynced, 1);
  // Nothing that applies: nothing changes.
  const uint64_t last = hw_->settings.saveTime;
  for (const char* text : {R"({})", R"({"hardware": {"fwTarget": 5, "fwRelease": "beta-channel-wit"}})", "[]"}) {
    doc = Json(text);
    EXPECT_EQ(Model()->create(Model(), hw_, doc, hw_->ioDevice), 0);
    json_decref(doc);
  }
  EXPECT_EQ(hw_->settings.saveTime, last);
  EXPECT_EQ(Model()->create(Model(), hw_, nullptr, hw_->ioDevice), 0);
}

TEST_F(HardwareDocumentsTest, SensorSlotsRefreshTheDeviceData)
{
  json_t* curve = Json(R"({"start": 0, "step": 10, "values": [100, 103.9], "name": "Pt 100"})");
  EXPECT_EQ(Model()->sensorInstall(hw_, "PT100", curve), 0);
  json_decref(curve);
  EXPECT_NE(Data().find(R"("sensors":[{"display":"Pt 100","measurement":"Ohm","name":"PT100"}])"), std::string::npos);
  EXPECT_EQ(Model()->sensorInstall(hw_, "../x", nullptr), -1);
  EXPECT_EQ(Model()->sensorDelete(hw_, "PT100"), 0);
  EXPECT_NE(Data().find(R"("sensors":[])"), std::string::npos);
  EXPECT_EQ(Model()->sensorDelete(hw_, "PT100"), -2);
}

TEST_F(HardwareDocumentsTest, FirmwareMessagesAreReadAndDropped)
{
  struct Case {
    board_test::Bytes body;
    const char* logged;
  };
  const Case cases[] = {
      {{}, "Failed to read version from message!"},
      {{2, 1}, "Unknown message version! > 2"},
      {{1, 2, 3, 'I', 'O', 'B', 0, 1, 0, 0, 0, 0, 7}, nullptr},
  };
  for (const Case& c : cases) {
    log_.clear();
    peer_.Send(ComMessage_Type_UnAck, "Firmware", c.body);
    Pump(100);
    if (c.logged) {
      EXPECT_TRUE(log_.has(c.logged));
      EXPECT_EQ(log_.find(c.logged)->level, VLOG_LEVEL_ERR);
    } else {
      EXPECT_TRUE(log_.all().empty());
    }
  }
  EXPECT_EQ(hw_->mcuInfo.firmwareVersion, 0u);  // the content is not kept
}

}  // namespace
