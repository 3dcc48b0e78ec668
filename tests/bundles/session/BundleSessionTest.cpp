// The session "Bundles" answering real messages from a client stack: its admission (encrypted
// messages only, owner methods for owners) and the replies of its methods.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "CoreStackFixture.h"
#include "../BundleFixture.h"
#include "Libs/Bundles/BundleManager.h"
#include "Libs/Logics/Logics.h"
#include "Libs/Scheduler.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "LogCapture.h"
#include "OwnerRecords.h"

namespace {

using bundles_test::KeyTool;
using bundles_test::MasterPair;

constexpr const char* kA = "0b1d2c3e-0000-4000-8000-00000000000a";
constexpr const char* kB = "0b1d2c3e-0000-4000-8000-00000000000b";
constexpr const char* kLogic = "1a000000-0000-4000-8000-00000000000a";

class BundleSession : public stack_test::CoreStackPair {
protected:
  CloudClientNetwork network_{};
  Logics* engine_ = nullptr;
  std::unique_ptr<vorn_test::OwnershipRecord> owners_;
  int made_ = 0;
  vorn_test::LogCapture log_;

  void SetUp() override
  {
    CoreStackPair::SetUp();
    network_.device = devB_;
    g_CloudNetwork = &network_;
    ASSERT_EQ(Scheduler_Initialize(), 0);
    ASSERT_EQ(VirtualManager_Initialize(), 0);
    ASSERT_EQ(Logics_Initialize(&engine_), Logics_OK);
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(OledService_Initialize(), 0);
    vorn_test::WriteFile(root_.device(ComPublicKey_GetMasterKeyPath()), vorn_test::ReadFile(MasterPair::Get().record));
    Make(kA, R"("icon.svg":"<svg/>",)", std::string("bundles/") + kA + ".bundle");
    Make(kB, "", std::string("bundles/") + kB + ".bundle");
    ASSERT_EQ(Bundles_Initialize(), 0);
    ASSERT_EQ(Bundles_Installed()->count, 2);
    owners_ = std::make_unique<vorn_test::OwnershipRecord>();
  }
  void TearDown() override
  {
    Bundles_Dispose();
    owners_.reset();
    OledService_Dispose();
    Services_DisposeGlobal();
    Logics_Dispose(engine_);
    VirtualManager_Dispose();
    Scheduler_Dispose();
    g_CloudNetwork = nullptr;
    CoreStackPair::TearDown();
  }

  // An archive of id with a logic (kA only), a page and, when files name it, an icon.
  void Make(const char* id, const std::string& icon, const std::string& path)
  {
    const std::string folder = "src-" + std::to_string(++made_);
    vorn_test::WriteFile(folder + "/manifest.json", std::string(R"({"uuid":")") + id + R"(","name":"N"})");
    if (!icon.empty()) vorn_test::WriteFile(folder + "/icon.svg", "<svg/>");
    if (std::string(id) == kA) {
      vorn_test::WriteFile(folder + "/Plant.logic", bundles_test::Logic(kLogic, "Plant", 1));
      vorn_test::WriteFile(folder + "/home.oled", R"({"id":"home","elements":[{"point":"Plant.Out"}]})");
    }
    std::filesystem::create_directories("bundles");
    ASSERT_EQ(KeyTool({"bundle", MasterPair::Get().der, MasterPair::Get().record, folder, path, "--publisher-key",
                       MasterPair::Get().publisher}),
              0);
    std::filesystem::remove_all(folder);
  }

  // The client's key as a Verified owner: its record signed by the master with the key tool.
  void OwnClient()
  {
    ComPublicKey* key = vorn_test::OwnerKey(kClient);
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(ComPublicKey_SaveToFile(key, "/etc/vorn/owner.public"), 0);
    ComPublicKey_DisposePtr(&key);
    ASSERT_EQ(KeyTool({"sign", MasterPair::Get().der, MasterPair::Get().record, root_.device("/etc/vorn/owner.public"),
                       root_.device("/etc/vorn/signed.public")}),
              0);
    ComPublicKey signedKey{};
    ASSERT_EQ(ComPublicKey_Initialize(&signedKey, nullptr, 0), 0);
    ASSERT_EQ(ComPublicKey_LoadFromFile(&signedKey, "/etc/vorn/signed.public"), 0);
    ASSERT_EQ(OwnerTrust_AddOwner(&signedKey), 0);
    ComPublicKey_Dispose(&signedKey);
  }

  std::string AskJson(wComSession* client, const char* method, const std::string& body)
  {
    return AskSigned(client, method, body);
  }
};

TEST_F(BundleSession, OnlyEncryptedMessagesAreAnsweredAndOwnerMethodsNeedAnOwner)
{
  wComSession* plain = Client(stack_test::Str("Bundles"), false);
  EXPECT_EQ(Ask(plain, "list"), R"({"code":-1})");
  wComSession* client = Client(stack_test::Str("Bundles"), true);
  // Unowned: everybody may use scope 0, nobody scope 1.
  EXPECT_EQ(AskJson(client, "read", R"({"id":"none"})"), R"({"code":-1,"data":"Bundle not found"})");
  for (const char* method : {"create", "update", "delete", "setOrder"})
    EXPECT_EQ(AskJson(client, method, "{}"), R"({"code":-403})") << method;
  EXPECT_NE(Bundles_FindByID(kA), nullptr);

  OwnClient();
  EXPECT_EQ(AskJson(client, "setOrder", "{}"), R"({"code":-1,"data":"Missing or invalid order array"})");
  EXPECT_EQ(AskJson(client, "other", "{}"), R"({"code":0,"data":null})");
}

TEST_F(BundleSession, MethodsAnswerWithTheirRepliesAndTexts)
{
  OwnClient();
  wComSession* client = Client(stack_test::Str("Bundles"), true);
  const std::string a = kA, b = kB;
  const std::string summaryB =
      R"({"authors":[],"autostart":false,"description":"","entry":"","id":")" + b + R"(","name":"N","version":""})";
  const std::string summaryA =
      R"({"authors":[],"autostart":false,"description":"","entry":"","id":")" + a + R"(","name":"N","version":""})";
  struct Case {
    const char* method;
    std::string body, answer;
  };
  const Case cases[] = {
      {"setOrder", R"({"order":[")" + b + R"(","x"]})", R"({"code":0,"data":{"ok":true}})"},
      {"list", "{}", "{\"code\":0,\"data\":[" + summaryB + "," + summaryA + "]}"},
      {"read", "{}", R"({"code":-1,"data":"Missing id"})"},
      {"read", R"({"id":")" + b + "\"}",
       R"({"code":0,"data":{"authors":[],"autostart":false,"description":"","entry":"","id":")" + b +
           R"(","name":"N","path":"bundles/)" + b + R"(.bundle","version":""}})"},
      {"create", "{}", R"({"code":-1,"data":"Missing url"})"},
      {"update", R"({"url":"http://x"})", R"({"code":-1,"data":"Missing id or url"})"},
      {"getIcon", "{}", R"({"code":-1,"data":"Missing id"})"},
      {"getIcon", R"({"id":"nope"})", R"({"code":-1,"data":"Bundle not found"})"},
      {"getIcon", R"({"id":")" + b + "\"}", R"({"code":0,"data":{"code":-6,"state":"failed"}})"},
      {"getBundle", R"({"id":"nope"})", R"({"code":-1,"data":"Bundle not found"})"},
      {"delete", "{}", R"({"code":-1,"data":"Missing id"})"},
      {"delete", R"({"id":"nope"})", R"({"code":-1,"data":"Bundle not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    EXPECT_EQ(AskJson(client, c.method, c.body), c.answer);
  }

  // An upload's url is its key: asked again, its status answers and nothing new is made.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(AskJson(client, "create", R"({"url":"http://127.0.0.1/a.bundle","size":10})"),
              R"({"code":0,"data":{"code":-1,"state":"failed"}})");
  EXPECT_EQ(g_Bundles->uploads.count, 1);

  // The icon is extracted once for download.
  AskJson(client, "getIcon", R"({"id":")" + a + "\"}");
  EXPECT_TRUE(log_.has(std::string("icon: tolmClient_OpenFile(\"bundles/.staging/") + kA + ".svg\") failed: rc=-1"));
  EXPECT_EQ(vorn_test::ReadFile(std::string("bundles/.staging/") + kA + ".svg"), "<svg/>");

  // An id that is no uuid never names a file: the icon is refused as having no id.
  Make("../../evil", "x", "evil.bundle");
  ASSERT_EQ(Bundles_ProcessFile("evil.bundle", nullptr, nullptr), Bundles_NO_MASTER_KEY);
  ComPublicKey* master = nullptr;
  char masterId[37];
  ASSERT_EQ(Bundles_LoadMasterKey(&master, masterId), 1);
  ASSERT_EQ(Bundles_ProcessFile("evil.bundle", master, nullptr), Bundles_OK);
  ComPublicKey_DisposePtr(&master);
  log_.clear();
  EXPECT_EQ(AskJson(client, "getIcon", R"({"id":"../../evil"})"), R"({"code":0,"data":{"code":-1,"state":"failed"}})");
  EXPECT_TRUE(log_.all().empty());
  EXPECT_FALSE(std::filesystem::exists("evil.svg"));

  // Deleting withdraws the logic, the page and the archive at once.
  ASSERT_NE(Logics_GetApplication(engine_, kLogic), nullptr);
  ASSERT_EQ(g_OledService->pages.count, 1);
  EXPECT_EQ(AskJson(client, "delete", R"({"id":")" + a + "\"}"), R"({"code":0,"data":{"id":")" + a + "\"}}");
  EXPECT_EQ(Logics_GetApplication(engine_, kLogic), nullptr);
  EXPECT_EQ(g_OledService->pages.count, 0);
  EXPECT_FALSE(vorn_test::Exists(std::string("bundles/") + kA + ".bundle"));
  EXPECT_FALSE(vorn_test::Exists(std::string("bundles/.staging/") + kA + ".svg"));

  // An archive that cannot be removed: the bundle is withdrawn all the same.
  std::filesystem::remove(std::string("bundles/") + kB + ".bundle");
  EXPECT_EQ(AskJson(client, "delete", R"({"id":")" + b + "\"}"),
            R"({"code":-1,"data":{"error":"file_remove_failed","path":"bundles/)" + b + R"(.bundle"}})");
  EXPECT_EQ(Bundles_FindByID(kB), nullptr);
}

}  // namespace
