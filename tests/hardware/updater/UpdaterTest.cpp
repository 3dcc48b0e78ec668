// The firmware updater against a hand-driven MCU on driven time: a full programming run,
// repetitions and deadlines, the MCU's faults, the file checks, the fourth-run halt, the
// application erase, holds, the heartbeat's start rules and the plain-name rule.
#include "UpdaterSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

using namespace updater_test;

float ProgressOf(const Bytes& body)
{
  const uint32_t bits = uint32_t(body[0]) << 24 | uint32_t(body[1]) << 16 | uint32_t(body[2]) << 8 | body[3];
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

class UpdaterTest : public UpdaterFixture {};

TEST_F(UpdaterTest, ProgramsAFileRecordByRecordThenVerifiesAndRestarts)
{
  Bootloader();
  const Bytes image = MakeOfw("fw.ofw", "--version 12 --size 1000 --record 100");
  const std::vector<Bytes> records = Records(image);
  ASSERT_EQ(records.size(), 10u);
  ASSERT_EQ(VeltrumBootloaderClient_StartUpdateFromFile(client_, "fw.ofw", 12), 0);

  auto sent = WorkUntilSent();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->method, "Erase");
  EXPECT_EQ(sent->function, "VLT-BTL");
  EXPECT_EQ(sent->channel, "BTL");
  EXPECT_EQ(sent->highSpeed, 1);
  EXPECT_TRUE(sent->body.empty());
  Receive("Erased");
  for (size_t i = 0; i < records.size(); ++i) {
    sent = WorkUntilSent(10);
    ASSERT_TRUE(sent) << i;
    ASSERT_EQ(sent->method, "Program");
    EXPECT_FLOAT_EQ(ProgressOf(sent->body), float(i) * 10.0f);
    EXPECT_EQ(Bytes(sent->body.begin() + 4, sent->body.end()), records[i]) << i;
    Receive("Programmed", {uint8_t(records[i].size())});
  }
  EXPECT_EQ(client_->recordsDone, 10u);
  sent = WorkUntilSent(10);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->method, "Verify");
  EXPECT_EQ(sent->body, Bytes(image.end() - 10, image.end()));
  Receive("Verified");
  EXPECT_EQ(client_->attempts, 0);

  // "Reboot" carries neither function nor channel and repeats every 500 ms while restarting.
  sent = WorkUntilSent(10);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->method, "Reboot");
  EXPECT_EQ(sent->function, "");
  EXPECT_EQ(sent->channel, "");
  EXPECT_EQ(client_->state, VBC_RESTARTING);
  const uint64_t first = now_;
  ASSERT_TRUE(WorkUntilSent());
  EXPECT_EQ(now_ - first, 500u);
  ASSERT_TRUE(WorkUntilState(VBC_IDLE));
  EXPECT_GE(now_ - first, VeltrumBootloaderClient_STATE_MS - 1);
  EXPECT_TRUE(client_->filePath.empty());
  EXPECT_EQ(client_->error, 0);
}

TEST_F(UpdaterTest, AMissingProgrammedRepeatsTheRecordThenFailsAfterFifteenSeconds)
{
  Bootloader();
  MakeOfw("fw.ofw", "--version 12 --size 500");
  ASSERT_EQ(VeltrumBootloaderClient_StartUpdateFromFile(client_, "fw.ofw", 12), 0);
  ASSERT_EQ(WorkUntilSent()->method, "Erase");
  Receive("Erased");
  const auto record = WorkUntilSent(10);
  ASSERT_EQ(record->method, "Program");
  const uint64_t sentAt = now_;
  std::vector<uint64_t> repeats;
  while (client_->state == VBC_PROGRAMING && now_ - sentAt < 20000) {
    Advance(1);
    Work();
    if (auto again = Next()) {
      EXPECT_EQ(again->body, record->body);
      repeats.push_back(now_ - sentAt);
    }
  }
  ASSERT_GE(repeats.size(), 28u);
  for (size_t i = 0; i < repeats.size(); ++i)
    EXPECT_EQ(repeats[i], 500 * (i + 1));
  EXPECT_EQ(log_.count("RETRY"), int(repeats.size()));
  EXPECT_TRUE(log_.has("VeltrumBootloaderClient TIMEOUT!"));
  EXPECT_EQ(client_->error, VBC_ERROR_TIMEOUT);
  Work();
  EXPECT_TRUE(log_.has("VeltrumBootloaderClient_State_Error: 5"));
  EXPECT_EQ(client_->state, VBC_ERRORWAIT);
  const uint64_t waitFrom = now_;
  ASSERT_TRUE(WorkUntilState(VBC_IDLE));
  EXPECT_GE(now_ - waitFrom, VeltrumBootloaderClient_STATE_MS - 1);
}

TEST_F(UpdaterTest, ARepeatedVerifyCarriesTheSameTenBytes)
{
  Bootloader();
  const Bytes image = MakeOfw("fw.ofw", "--version 12 --size 40");
  ASSERT_EQ(VeltrumBootloaderClient_StartUpdateFromFile(client_, "fw.ofw", 12), 0);
  ASSERT_EQ(WorkUntilSent()->method, "Erase");
  Receive("Erased");
  ASSERT_EQ(WorkUntilSent(10)->method, "Program");
  Receive("Programmed", {41});
  const auto first = WorkUntilSent(10);
  ASSERT_EQ(first->method, "Verify");
  const auto second = WorkUntilSent(600);
  ASSERT_EQ(second->method, "Verify");
  EXPECT_EQ(first->body, second->body);
  EXPECT_EQ(first->body, Bytes(image.end() - 10, image.end()));
}

TEST_F(UpdaterTest, FaultsWhileProgrammingEndTheRun)
{
  const Bytes good = MakeOfw("fw.ofw", "--version 12 --size 300 --record 100");
  // The last record claims more bytes than the image holds.
  Bytes longRecord = good;
  const std::vector<Bytes> records = Records(good);
  longRecord[longRecord.size() - 10 - records.back().size()] = 200;
  Reseal(&longRecord);
  Save("long.ofw", longRecord);
  MakeOfw("one.ofw", "--version 12 --size 100 --record 100");
  struct Case {
    const char* name;
    const char* file;
    std::optional<Bytes> programmed;  // the answer to the first record; none: answered rightly
    int error;
    size_t recordsSent;
  } cases[] = {
      {"Programmed without n", "fw.ofw", Bytes{}, VBC_ERROR_NO_COUNT, 1},
      {"n beyond the records", "one.ofw", Bytes{255}, VBC_ERROR_SHORT_RECORD, 1},
      {"record longer than the image", "long.ofw", std::nullopt, VBC_ERROR_SHORT_RECORD, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bootloader();
    client_->state = VBC_IDLE;
    ASSERT_EQ(VeltrumBootloaderClient_StartUpdateFromFile(client_, c.file, 12), 0);
    ASSERT_EQ(WorkUntilSent()->method, "Erase");
    Receive("Erased");
    size_t programs = 0;
    for (auto sent = WorkUntilSent(10); sent; sent = WorkUntilSent(10)) {
      ASSERT_EQ(sent->method, "Program");
      ++programs;
      if (programs == 1 && c.programmed) {
        Receive("Programmed", *c.programmed);
      } else {
        Receive("Programmed", {uint8_t(sent->body[4] + 1)});
      }
      if (client_->state == VBC_ERROR) break;
    }
    EXPECT_EQ(programs, c.recordsSent);
    EXPECT_EQ(client_->error, c.error);
    ASSERT_TRUE(WorkUntilState(VBC_ERRORWAIT, 5));
    EXPECT_FALSE(Next());  // nothing more goes out
    ASSERT_TRUE(WorkUntilState(VBC_IDLE));
  }
}

TEST_F(UpdaterTest, FilesThatDoNotFitAreNotProgrammed)
{
  struct Case {
    const char* args;
    uint8_t beta;
    int result;
  } cases[] = {
      {"--version 12 --bad-md5", 0, OFW_HASH_ERROR},
      {"--version 12 --covered-extra 1", 0, OFW_HASH_ERROR},
      {"--version 12 --truncate-header", 0, OFW_BAD_HEADER},
      {"--version 12 --records-field 0", 0, OFW_BAD_HEADER},
      {"--version 0", 0, OFW_BAD_HEADER},
      {"--version 12 --model-id 0", 0, OFW_BAD_HEADER},
      {"--version 12 --channel beta", 0, OFW_NOT_PRODUCTION},
      {"--version 12 --channel production", 1, OFW_NOT_BETA},
      {"--version 12 --model-id 4", 0, OFW_OTHER_MODEL_ID},
      {"--version 12 --model IOC", 0, OFW_OTHER_MODEL_NAME},
      {"--version 12 --model IOC --model-id 4 --channel beta", 0, OFW_NOT_PRODUCTION},
      {"--version 12 --model IOC --bad-md5", 0, OFW_OTHER_MODEL_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Bootloader("IOB", 3, c.beta);
    client_->state = VBC_IDLE;
    log_.clear();
    MakeOfw("fw.ofw", c.args);
    ASSERT_EQ(VeltrumBootloaderClient_StartUpdateFromFile(client_, "fw.ofw", 12), 0);
    Work();
    EXPECT_EQ(client_->state, VBC_ERROR);
    EXPECT_EQ(client_->error, VBC_ERROR_FILE_UNFIT);
    EXPECT_TRUE(
        log_.has("Firmware file fw.ofw does not fit this MCU (" + std::to_string(c.result) + "); not programming it"));
    EXPECT_EQ(log_.has("VeltrumBootloaderClient: Hash error!"),
              std::strstr(c.args, "md5") || std::strstr(c.args, "extra"));
    EXPECT_FALSE(Next());
  }
  // An explicit file that cannot be read.
  client_->state = VBC_IDLE;
  ASSERT_EQ(VeltrumBootloaderClient_StartUpdateFromFile(client_, "missing.ofw", 12), 0);
  Work();
  EXPECT_EQ(client_->error, VBC_ERROR_FILE_UNREADABLE);
  EXPECT_TRUE(log_.has("VeltrumBootloaderClient_State_Parse: cannot read missing.ofw (-1)"));
}

TEST_F(UpdaterTest, TheHeaderVersionOfAnExplicitFileWins)
{
  Bootloader();
  MakeOfw("fw.ofw", "--version 12");
  ASSERT_EQ(VeltrumBootloaderClient_StartUpdateFromFile(client_, "fw.ofw", 11), 0);
  Work();
  EXPECT_EQ(client_->state, VBC_ERASE);
  EXPECT_EQ(client_->target, 12u);
  EXPECT_TRUE(log_.has("Firmware file fw.ofw carries version 12, its name says 11; trusting the header"));
}

TEST_F(UpdaterTest, TheFifthProgrammingRunHalts)
{
  Bootloader();
  info_.firmwareTarget = 12;  // a fixed target: the local copy is programmed
  std::filesystem::create_directories("HW");
  MakeOfw("HW/IOB_v3_stable_stable_12.ofw", "--version 12 --size 200");
  int runs = 0;
  for (int start = 0; start < 5; ++start) {
    SCOPED_TRACE(start);
    ASSERT_EQ(VeltrumBootloaderClient_StartUpdate(client_, 0), 0);
    const auto erase = WorkUntilSent();
    if (!erase) break;
    ASSERT_EQ(erase->method, "Erase");
    Receive("Erased");
    const auto program = WorkUntilSent(10);
    if (!program) break;
    ++runs;  // the MCU never answers the record
    ASSERT_TRUE(WorkUntilState(VBC_ERRORWAIT));
    EXPECT_EQ(client_->error, VBC_ERROR_TIMEOUT);
  }
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(client_->state, VBC_SPRCHALT);
  // Only a restart of the program leaves it.
  Heartbeat(1, 0);
  EXPECT_EQ(VeltrumBootloaderClient_StartUpdate(client_, 12), 0);
  EXPECT_TRUE(log_.has("VeltrumBootloaderClient_StartUpdate: busy (state=SPRCHALT), ignoring"));
  Advance(60000);
  Work();
  EXPECT_EQ(client_->state, VBC_SPRCHALT);
}

TEST_F(UpdaterTest, EraseAppErasesAndReturnsToIdleWithoutProgramming)
{
  Bootloader();
  MakeOfw("fw.ofw", "--version 12 --size 500");
  ASSERT_EQ(VeltrumBootloaderClient_StartUpdateFromFile(client_, "fw.ofw", 12), 0);
  ASSERT_EQ(WorkUntilSent()->method, "Erase");
  Receive("Erased");
  ASSERT_EQ(WorkUntilSent(10)->method, "Program");
  EXPECT_EQ(VeltrumBootloaderClient_EraseApp(client_), -3);
  EXPECT_TRUE(log_.has("VeltrumBootloaderClient_EraseApp: busy (state=Programing)"));
  EXPECT_EQ(VeltrumBootloaderClient_EraseApp(nullptr), -1);

  for (const bool byHeartbeat : {false, true}) {
    SCOPED_TRACE(byHeartbeat ? "bootloader heartbeat" : "Erased");
    client_->state = VBC_IDLE;
    client_->filePath = "fw.ofw";
    info_.mode = 2;
    ASSERT_EQ(VeltrumBootloaderClient_EraseApp(client_), 0);
    EXPECT_TRUE(client_->filePath.empty());
    EXPECT_TRUE(
        log_.has("VeltrumBootloaderClient_EraseApp: erasing the MCU application, the MCU will stay in its bootloader"));
    ASSERT_EQ(WorkUntilSent()->method, "Erase");
    ASSERT_EQ(WorkUntilSent(600)->method, "Erase");  // repeated until answered
    if (byHeartbeat)
      Heartbeat(1, 0);
    else
      Receive("Erased");
    EXPECT_EQ(client_->state, VBC_IDLE);
    EXPECT_EQ(client_->eraseOnly, 0);
    EXPECT_FALSE(WorkUntilSent(2000));
  }
}

TEST_F(UpdaterTest, HeldUpdatesStartOnlyFromAFile)
{
  Bootloader();
  VeltrumBootloaderClient_HoldUpdates(client_, 1);
  Heartbeat(1, 0);
  EXPECT_EQ(client_->state, VBC_IDLE);
  EXPECT_EQ(VeltrumBootloaderClient_StartUpdate(client_, 12), -3);
  EXPECT_TRUE(
      log_.has("VeltrumBootloaderClient_StartUpdate: updates are held (factory reset / first-boot install), ignoring"));
  EXPECT_EQ(client_->state, VBC_IDLE);
  MakeOfw("fw.ofw", "--version 12");
  EXPECT_EQ(VeltrumBootloaderClient_StartUpdateFromFile(client_, "fw.ofw", 12), 0);
  EXPECT_EQ(client_->state, VBC_PARSE);
  // A start while busy is refused; so is an empty path.
  EXPECT_EQ(VeltrumBootloaderClient_StartUpdateFromFile(client_, "fw.ofw", 12), -3);
  EXPECT_TRUE(log_.has("VeltrumBootloaderClient_StartUpdateFromFile: busy (state=Parse)"));
  client_->state = VBC_ERRORWAIT;
  EXPECT_EQ(VeltrumBootloaderClient_StartUpdateFromFile(client_, "", 12), -4);
  EXPECT_EQ(VeltrumBootloaderClient_StartUpdateFromFile(nullptr, "fw.ofw", 12), -1);
  VeltrumBootloaderClient_HoldUpdates(client_, 0);
  client_->state = VBC_PARSE;
  EXPECT_EQ(VeltrumBootloaderClient_StartUpdate(client_, 12), 0);
  EXPECT_TRUE(log_.has("VeltrumBootloaderClient_StartUpdate: busy (state=Parse), ignoring"));
  EXPECT_EQ(VeltrumBootloaderClient_StartUpdate(nullptr, 12), -1);
}

TEST_F(UpdaterTest, TheHeartbeatFillsTheInformationAndStartsWhenAnUpdateIsDue)
{
  struct Case {
    const char* name;
    uint8_t mode;
    uint32_t version;
    int32_t target;
    bool starts;
  } cases[] = {
      {"bootloader", 1, 0, 0, true},
      {"bootloader, no update wanted", 1, 0, 1, true},
      {"application, latest wanted", 2, 9, 0, true},
      {"application, another version", 2, 9, 12, true},
      {"application, that version", 2, 12, 12, false},
      {"application, keep", 2, 9, -1, false},
      {"application, no update", 2, 9, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_->state = VBC_IDLE;
    info_ = VeltrumBootloader_HWInfo{};
    info_.firmwareTarget = c.target;
    Heartbeat(c.mode, c.version, c.target, "beta-1", "IOX", 7, 1);
    EXPECT_EQ(client_->state, c.starts ? VBC_STARTING : VBC_IDLE);
    EXPECT_EQ(info_.mode, c.mode);
    EXPECT_STREQ(info_.modelName, "IOX");
    EXPECT_EQ(info_.modelId, 7);
    EXPECT_EQ(info_.hardwareVersion, 2);
    EXPECT_EQ(info_.hardwareBeta, 1);
    EXPECT_EQ(info_.firmwareVersion, c.version);
    EXPECT_STREQ(info_.release, c.mode == 2 ? "beta-1" : "stable");
    EXPECT_EQ(client_->lastBootloaderHeartbeat, now_);
  }
  // Another body version is ignored; a mode above 3 is stored as 0.
  info_ = VeltrumBootloader_HWInfo{};
  Heartbeat(1, 5, 0, "stable", "IOB", 3, 0, 2);
  EXPECT_EQ(info_.mode, 0);
  EXPECT_STREQ(info_.modelName, "");
  Heartbeat(4, 5);
  EXPECT_EQ(info_.mode, 0);
  EXPECT_STREQ(info_.modelName, "IOB");
}

TEST_F(UpdaterTest, OnlyPlainNamesEnterPathsAndUrls)
{
  struct Case {
    const char* model;
    const char* release;
  } cases[] = {
      {"../../etc", "stable"}, {"..", "stable"}, {".", "stable"},     {"", "stable"},
      {"IOB", "a/b"},          {"IOB", ".."},    {"I O B", "stable"}, {"IOB", "st%61ble"},
  };
  for (const Case& c : cases) {
    for (const int32_t target : {0, 12}) {
      SCOPED_TRACE(std::string(c.model) + " " + c.release + " " + std::to_string(target));
      client_->state = VBC_IDLE;
      log_.clear();
      Bootloader(c.model);
      std::snprintf(info_.release, sizeof info_.release, "%s", c.release);
      info_.firmwareTarget = target;
      ASSERT_EQ(VeltrumBootloaderClient_StartUpdate(client_, 0), 0);
      Work();  // "Starting"
      EXPECT_EQ(client_->state, target == 0 ? VBC_GET_LATEST : VBC_PARSE);
      Work();
      EXPECT_EQ(client_->state, VBC_IDLE);
      EXPECT_TRUE(log_.has("Cannot update firmware! No model name set!"));
      EXPECT_EQ(client_->request, nullptr);
    }
  }
  for (const char* name : {"IOB", "io-b_2.1", "A"})
    EXPECT_EQ(VeltrumBootloaderClient_PlainName(name), 1) << name;
}

}  // namespace
