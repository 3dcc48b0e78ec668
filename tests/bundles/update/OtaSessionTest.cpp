// The session "OTA" answering a client stack: admission (encrypted only; start, stop, pause
// and resume for Verified owners, status for any admitted signer), the replies of each
// method, and the target a start and a stop leave in "config.json".
#include <gtest/gtest.h>

#include <jansson.h>

#include <string>
#include <vector>

#include "../SessionFixture.h"
#include "OwnerRecords.h"
#include "LogCapture.h"
#include "Libs/Settings.h"
#include "Libs/ota.h"
#include "Libs/wString.h"

namespace {

constexpr const char* kHash = "00112233445566778899aabbccddeeff";
std::vector<std::string> s_urls;

int RecordStart(const char* url, const uint8_t*)
{
  s_urls.push_back(url);
  return 0;
}

class OtaSession : public bundles_test::SessionPair {
protected:
  vorn_test::LogCapture log_;
  Settings saved_ = g_Settings;

  void SetUp() override
  {
    SessionPair::SetUp();
    s_urls.clear();
    g_Settings.softwareServer = "https://software.test";
    ASSERT_EQ(OTA_Initialize(), 0);
    ASSERT_NE(g_OTA->session.session, nullptr);
    EXPECT_EQ(OTA_Initialize(), 1);
    g_OTA->Start = RecordStart;
  }
  void TearDown() override
  {
    OTA_Dispose();
    SessionPair::TearDown();
    g_Settings = saved_;
  }

  std::string Call(wComSession* client, const char* method, const std::string& body = "{}")
  {
    return AskSigned(client, method, body);
  }
  static std::string Start(long long version, const std::string& hash = kHash)
  {
    return "{\"version\":" + std::to_string(version) + ",\"hash\":\"" + hash + "\"}";
  }
  // "software"."version" as stored, or -1.
  static long long StoredTarget()
  {
    json_error_t error;
    json_t* stored = json_load_file(VornCore_CONFIG_FILE, 0, &error);
    const json_t* version = json_object_get(json_object_get(stored, "software"), "version");
    const long long value = json_is_integer(version) ? json_integer_value(version) : -1;
    json_decref(stored);
    return value;
  }
};

TEST_F(OtaSession, MethodsAnswerWithTheirCodesAndTexts)
{
  vorn_test::TestMaster master;
  owners_->AddOwner(kClient, &master);
  wComSession* client = Client(stack_test::Str("OTA"), true);
  struct Case {
    const char* method;
    std::string body, answer;
  };
  const Case cases[] = {
      {"status", "{}", R"({"code":0,"data":{"progress":0,"state":-1,"version":0}})"},
      {"start", Start(132396), R"({"code":-1,"data":"Version is already installed"})"},
      {"start", Start(-5), R"({"code":-1,"data":"Invalid version"})"},
      {"start", R"({"hash":"00112233445566778899aabbccddeeff"})", R"({"code":-1,"data":"Invalid version"})"},
      {"start", Start(132400, std::string(kHash).substr(2)), R"({"code":-1,"data":"Invalid hash"})"},
      {"start", Start(132400, "zz112233445566778899aabbccddeeff"), R"({"code":-1,"data":"Invalid hash"})"},
      {"start", Start(132400, "0g112233445566778899aabbccddeeff"), R"({"code":-1,"data":"Invalid hash"})"},
      {"start", R"({"version":132400})", R"({"code":-1,"data":"Invalid hash"})"},
      {"pause", "{}", R"({"code":-1,"data":"OTA_Pause failed"})"},
      {"resume", "{}", R"({"code":-1,"data":"OTA_Resume failed"})"},
      {"upgrade", "{}", R"({"code":-1,"data":"Unknown method"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    EXPECT_EQ(Call(client, c.method, c.body), c.answer);
  }
  EXPECT_TRUE(s_urls.empty());

  // A start records the target and starts the image of the configured channel.
  EXPECT_EQ(Call(client, "start", Start(132400)), R"({"code":0,"data":{"version":132400}})");
  ASSERT_EQ(s_urls.size(), 1u);
  EXPECT_EQ(s_urls[0],
            "https://software.test/devices/a3d1e733-06cb-4741-8570-15393e262402/hw1/software/stable/132400.bin");
  EXPECT_EQ(StoredTarget(), 132400);
  EXPECT_EQ(Call(client, "status"), R"({"code":0,"data":{"progress":0,"state":-1,"version":132400}})");
  EXPECT_EQ(g_OTA->active, 1);
  // A stop writes the running version back.
  EXPECT_EQ(Call(client, "stop"), R"({"code":0,"data":{"stopped":true}})");
  EXPECT_EQ(g_OTA->active, 0);
  EXPECT_EQ(StoredTarget(), 132396);
  EXPECT_EQ(Call(client, "stop"), R"({"code":0,"data":{"stopped":false}})");
}

TEST_F(OtaSession, OnlyOwnersStartStopPauseOrResume)
{
  wComSession* plain = Client(stack_test::Str("OTA"), false);
  EXPECT_EQ(Ask(plain, "status"), R"({"code":-1})");
  wComSession* client = Client(stack_test::Str("OTA"), true);
  // Unowned and then owned by a Pending owner: the status is readable, nothing else.
  for (int pending = 0; pending < 2; ++pending) {
    SCOPED_TRACE(pending ? "Pending owner" : "unowned");
    if (pending) owners_->AddOwner(kClient);
    for (const char* method : {"start", "stop", "pause", "resume"})
      EXPECT_EQ(Call(client, method, Start(132400)), R"({"code":-403})") << method;
    EXPECT_EQ(Call(client, "status"), R"({"code":0,"data":{"progress":0,"state":-1,"version":0}})");
  }
  EXPECT_TRUE(s_urls.empty());
  EXPECT_EQ(g_OTA->active, 0);
}

TEST_F(OtaSession, AnImageUrlThatDoesNotFitFailsTheStartUncut)
{
  json_t* config = nullptr;
  ASSERT_EQ(VornCore_ReadConfig(&config), 0);
  ASSERT_NE(config, nullptr);
  // 255 characters fit: the channel that makes the URL exactly that long, then one more.
  const std::string base =
      "https://software.test/devices/a3d1e733-06cb-4741-8570-15393e262402/hw1/software//132400.bin";
  const std::string fits(255 - base.size(), 'c');
  json_object_set_new(config, "software", json_pack("{s:i, s:s}", "version", 132396, "channel", fits.c_str()));
  const uint8_t digest[16] = {1};
  EXPECT_EQ(OTA_Start(132400, digest), 0);
  ASSERT_EQ(s_urls.size(), 1u);
  EXPECT_EQ(s_urls[0].size(), 255u);
  json_object_set_new(config, "software", json_pack("{s:i, s:s}", "version", 132396, "channel", (fits + "c").c_str()));
  EXPECT_EQ(OTA_Start(132400, digest), -4);
  EXPECT_EQ(s_urls.size(), 1u);
  EXPECT_TRUE(log_.has("g_OTA->Start failed: -1"));
  json_decref(config);
}

}  // namespace
