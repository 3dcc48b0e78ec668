// The session "Bundles" answering real messages from a client stack: its admission (encrypted
// messages only, owner methods for owners) and the replies of its methods.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "CoreStackFixture.h"
#include "../BundleFixture.h"
#include "Libs/Bundles/BundleManager.h"
#include "Libs/Logics/Logics.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Scheduler.h"
#include "Libs/Settings.h"
#include "Libs/tolm/Client/tolmClient.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "LogCapture.h"
#include "OwnerRecords.h"
#include "Peers.h"
#include "PointBusStart.h"
#include "StaticWeb.h"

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
    ASSERT_EQ(vorn_test::StartPointBus(devB_, core_), 0);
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
    g_BundleUpload_Installer = Bundles_ProcessFile;
    g_Settings.bundleUploadMaxBytes = Settings{}.bundleUploadMaxBytes;
    Bundles_Dispose();
    tolmClient_Dispose();
    SimpleHTTPClient_DisposeAll();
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
  EXPECT_EQ(AskJson(client, "other", "{}"), R"({"code":-1,"data":"Unknown method"})");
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
              R"({"code":0,"data":{"progress":0.0,"state":"working"}})");
  EXPECT_EQ(g_Bundles->uploads.count, 1);

  // The icon is extracted once for download and its transfer waits for the file-transfer
  // session (none here).
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(AskJson(client, "getIcon", R"({"id":")" + a + "\"}"),
              R"({"code":0,"data":{"progress":0.0,"state":"working"}})");
  EXPECT_EQ(vorn_test::ReadFile(std::string("bundles/.staging/") + kA + ".svg"), "<svg/>");
  ASSERT_NE(Bundles_FindByID(kA)->iconTransfer, nullptr);
  EXPECT_EQ(Bundles_FindByID(kA)->iconTransfer->state, tolmClientFile_REQUEST);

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

// "getBundle" answers its transfer's state: on the server with the read-key URL, failed with
// the state, else working; the transfer stays with the bundle and goes with it.
TEST_F(BundleSession, GetBundleAnswersItsTransfersState)
{
  wComSession* client = Client(stack_test::Str("Bundles"), true);
  const std::string ask = R"({"id":")" + std::string(kB) + "\"}";
  EXPECT_EQ(AskJson(client, "getBundle", ask), R"({"code":0,"data":{"progress":0.0,"state":"working"}})");
  tolmClientFile* transfer = Bundles_FindByID(kB)->archiveTransfer;
  ASSERT_NE(transfer, nullptr);
  EXPECT_STREQ(transfer->localPath, (std::string("bundles/") + kB + ".bundle").c_str());
  std::memset(transfer->readKey, 0xab, sizeof transfer->readKey);
  struct Case {
    int state;
    const char* url;
    std::string answer;
  } cases[] = {
      {tolmClientFile_UPLOADING, nullptr, R"({"code":0,"data":{"progress":0.0,"state":"working"}})"},
      {tolmClientFile_REQUEST_TIMEOUT, nullptr, R"({"code":0,"data":{"code":3,"state":"failed"}})"},
      {tolmClientFile_FAILED, nullptr, R"({"code":0,"data":{"code":11,"state":"failed"}})"},
      {tolmClientFile_FAILED_FOR_GOOD, nullptr, R"({"code":0,"data":{"code":13,"state":"failed"}})"},
      {tolmClientFile_DONE, nullptr, R"({"code":0,"data":{"code":-100,"state":"failed"}})"},
      {tolmClientFile_DONE, "http://s/f",
       R"({"code":0,"data":{"state":"ready","url":"http://s/f?key=abababababababababababababababab"}})"},
      {tolmClientFile_PRESENT, "http://s/f",
       R"({"code":0,"data":{"state":"ready","url":"http://s/f?key=abababababababababababababababab"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    transfer->state = c.state;
    WAllocator_Free(transfer->url);
    transfer->url = nullptr;
    if (c.url) {
      transfer->url = static_cast<char*>(WAllocator_Alloc(std::strlen(c.url) + 1));
      std::strcpy(transfer->url, c.url);
    }
    EXPECT_EQ(AskJson(client, "getBundle", ask), c.answer);
    EXPECT_EQ(Bundles_FindByID(kB)->archiveTransfer, transfer);
  }
  // Withdrawn, the bundle lets its transfer go.
  OwnClient();
  AskJson(client, "delete", ask);
  tolmClientFile* file = nullptr;
  EXPECT_EQ(tolmClient_GetFile((std::string("bundles/") + kB + ".bundle").c_str(), &file), 1);
}

// Uploads from a loopback web server through real messages: a new bundle and an update
// install and answer ready; a repeated url answers its status; an update to another uuid, a
// missing file and a download over the cap fail with their codes and let their transfers go,
// a failed download logging one line with its reason;
// an installer that gives no bundle fails it with -26 and leaves no archive.
TEST_F(BundleSession, UploadsDownloadInstallAndAnswerReady)
{
  VORN_REQUIRE_PEER(vorn_test::StaticWeb::Available(), "nginx");
  vorn_test::StaticWeb web(root_.base());
  ASSERT_TRUE(web.Start());
  constexpr const char* kC = "0b1d2c3e-0000-4000-8000-00000000000c";
  Make(kC, "", web.www + "/c.bundle");
  Make(kB, "", web.www + "/b2.bundle");
  Make(kC, "", web.www + "/other.bundle");
  vorn_test::WriteFile(web.www + "/big.bundle", std::string(5000, 'x'));
  g_Settings.bundleUploadMaxBytes = 4096;
  OwnClient();
  wComSession* client = Client(stack_test::Str("Bundles"), true);

  // Asks until the upload of the url is no longer working: its last answer.
  const auto settle = [&](const char* method, const std::string& body) {
    std::string answer = AskJson(client, method, body);
    for (int i = 0; i < 2000 && answer.find("working") != std::string::npos; ++i) {
      for (int j = 0; j < 5; ++j) {
        uint64_t now = Now();
        StateMachineWorker_Work(&now);
        Step(10);
      }
      if (i % 20 == 19) answer = AskJson(client, method, body);
    }
    return answer;
  };
  const auto upload = [&](const std::string& url) { return BundleUpload_FindByURL(url.c_str()); };

  const std::string create = R"({"url":")" + web.Url("c.bundle") + R"(","size":1})";
  EXPECT_EQ(settle("create", create),
            R"({"code":0,"data":{"id":")" + std::string(kC) + R"(","name":"N","state":"ready","version":""}})");
  EXPECT_NE(Bundles_FindByID(kC), nullptr);
  EXPECT_TRUE(vorn_test::Exists(std::string("bundles/") + kC + ".bundle"));
  EXPECT_FALSE(vorn_test::Exists(upload(web.Url("c.bundle"))->stagingPath));
  EXPECT_EQ(upload(web.Url("c.bundle"))->transfer, nullptr);
  // Deleted since: the url still answers its upload's status and nothing is fetched.
  AskJson(client, "delete", R"({"id":")" + std::string(kC) + "\"}");
  EXPECT_EQ(AskJson(client, "create", create),
            R"({"code":0,"data":{"id":")" + std::string(kC) + R"(","name":"N","state":"ready","version":""}})");
  EXPECT_EQ(Bundles_FindByID(kC), nullptr);

  EXPECT_EQ(settle("update", R"({"id":")" + std::string(kB) + R"(","url":")" + web.Url("b2.bundle") + "\"}"),
            R"({"code":0,"data":{"id":")" + std::string(kB) + R"(","name":"N","state":"ready","version":""}})");
  EXPECT_NE(Bundles_FindByID(kB), nullptr);

  // A failed download logs one line with its reason, the url without its query (a read key).
  struct Case {
    const char* method;
    std::string url, id, answer, logged;
  };
  const std::string missing = web.Url("missing.bundle"), big = web.Url("big.bundle");
  const Case failing[] = {
      {"update", web.Url("other.bundle"), kB, R"({"code":0,"data":{"code":-22,"state":"failed"}})", ""},
      {"create", missing + "?key=0f0f0f", "", R"({"code":0,"data":{"code":11,"state":"failed"}})",
       "upload: download of \"" + missing + "\" failed (11): HTTP status 404 Not Found"},
      {"create", big, "", R"({"code":0,"data":{"code":11,"state":"failed"}})",
       "upload: download of \"" + big + "\" failed (11): Too large (14)"},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.url);
    log_.clear();
    EXPECT_EQ(settle(c.method, R"({"id":")" + c.id + R"(","url":")" + c.url + "\"}"), c.answer);
    EXPECT_EQ(log_.count("upload: download of"), c.logged.empty() ? 0 : 1);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_.has(c.logged)) << (log_.all().empty() ? "" : log_.all().back().text);
    }
    EXPECT_FALSE(log_.has("0f0f0f"));
    const BundleUpload* failed = upload(c.url);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->transfer, nullptr);
    tolmClientFile* file = nullptr;
    EXPECT_EQ(tolmClient_GetFile(failed->stagingPath, &file), 1) << "the transfer is gone, not fetched again";
  }
  EXPECT_NE(Bundles_FindByID(kB), nullptr) << "a failed update leaves the installed version";

  g_BundleUpload_Installer = [](const char*, ComPublicKey*, Bundle**) { return 0; };
  Make(kC, "", web.www + "/c2.bundle");
  EXPECT_EQ(settle("create", R"({"url":")" + web.Url("c2.bundle") + "\"}"),
            R"({"code":0,"data":{"code":-26,"state":"failed"}})");
  EXPECT_FALSE(vorn_test::Exists(std::string("bundles/") + kC + ".bundle"));
}

}  // namespace
