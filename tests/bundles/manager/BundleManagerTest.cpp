// The bundle manager's start: the folder's archives with the master key, archives set aside
// by an unfinished update, the order file and its recovery after a cut save.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "../BundleFixture.h"
#include "Libs/Bundles/BundleManager.h"
#include "ChildProcess.h"
#include "Libs/File.h"

namespace {

using bundles_test::Logic;

constexpr const char* kA = "0b1d2c3e-0000-4000-8000-00000000000a";
constexpr const char* kB = "0b1d2c3e-0000-4000-8000-00000000000b";
constexpr const char* kLogicA = "1a000000-0000-4000-8000-00000000000a";

class BundleManagerTest : public bundles_test::BundleBus {
protected:
  void TearDown() override
  {
    Bundles_Dispose();
    BundleBus::TearDown();
  }
  std::string Archive(const char* id, const char* version, const std::string& path)
  {
    return Make({{"manifest.json", std::string(R"({"uuid":")") + id + R"(","version":")" + version + "\"}"},
                 {"Plant.logic", Logic(kLogicA, "Plant", 1)}},
                {}, path);
  }
  static std::string Version(const char* id)
  {
    const Bundle* bundle = Bundles_FindByID(id);
    return bundle ? bundle->version : "none";
  }
  static std::string Ids()
  {
    json_t* list = Bundles_ListJSON();
    std::string ids;
    for (size_t i = 0; i < json_array_size(list); ++i)
      ids += std::string(ids.empty() ? "" : " ") + json_string_value(json_object_get(json_array_get(list, i), "id"));
    json_decref(list);
    return ids;
  }
};

TEST_F(BundleManagerTest, StartInstallsTheFolderAndOpensItsSession)
{
  Archive(kA, "1.0.0", std::string("bundles/") + kA + ".bundle");
  ASSERT_EQ(Bundles_Initialize(), 0);
  EXPECT_EQ(Bundles_Initialize(), 1);
  EXPECT_EQ(Version(kA), "1.0.0");
  EXPECT_NE(App(kLogicA), nullptr);
  ASSERT_NE(g_Bundles->session.session, nullptr);
  EXPECT_EQ(g_Bundles->session.session->jsonHandler, ComponentSession_Received);
  EXPECT_STREQ(g_Bundles->task->name.text, "Bundles/uploads");
}

// Downloads and icons a run left in the staging folder are removed at start, key or not.
TEST_F(BundleManagerTest, StartClearsTheStagingFolder)
{
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "with the master key" : "without it");
    if (!keyed) std::filesystem::remove(root_.device(ComPublicKey_GetMasterKeyPath()));
    for (const char* name : {"upload-0123456789abcdef.bundle", "_factory.bundle", "x.svg"})
      vorn_test::WriteFile(std::string(Bundles_STAGING_FOLDER) + "/" + name, "left over");
    ASSERT_EQ(Bundles_Initialize(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(Bundles_STAGING_FOLDER));
    Bundles_Dispose();
  }
}

TEST_F(BundleManagerTest, WithoutAMasterKeyNothingInstallsAndEveryFileStays)
{
  Archive(kA, "1.0.0", std::string("bundles/") + kA + ".bundle");
  Archive(kB, "1.0.0", std::string("bundles/") + kB + ".bundle.prev");
  std::filesystem::remove(root_.device(ComPublicKey_GetMasterKeyPath()));
  ASSERT_EQ(Bundles_Initialize(), 0);
  EXPECT_EQ(Installed(), 0);
  EXPECT_TRUE(log_.has("Master public key ((none)) unavailable (result=-1) \xE2\x80\x94 .bundle ingest disabled"));
  EXPECT_TRUE(vorn_test::Exists(std::string("bundles/") + kB + ".bundle.prev"));
  EXPECT_FALSE(vorn_test::Exists(std::string("bundles/") + kB + ".bundle"));
}

// An update sets the old archive aside as ".prev" until the new one installs; a start after
// a cut keeps whichever version can install, never neither.
TEST_F(BundleManagerTest, ArchivesSetAsideByAnUnfinishedUpdateComeBack)
{
  const std::string dir = "bundles/";
  // A: the new archive never arrived; the old one is moved back and installs.
  Archive(kA, "1.0.0", dir + kA + ".bundle.prev");
  // B: the new archive fails its checks; the old one replaces it and installs.
  Archive(kB, "1.0.0", dir + kB + ".bundle.prev");
  Make({{"manifest.json", std::string(R"({"uuid":")") + kB + R"(","version":"2.0.0"})"}}, {"--tamper-manifest"},
       dir + kB + ".bundle");
  // C: the new archive installs; the old one is dropped.
  const char* kC = "0b1d2c3e-0000-4000-8000-00000000000c";
  Archive(kC, "1.0.0", dir + kC + ".bundle.prev");
  Make({{"manifest.json", std::string(R"({"uuid":")") + kC + R"(","version":"2.0.0"})"}}, {}, dir + kC + ".bundle");
  // A name that is no uuid is left alone.
  Archive(kA, "9.0.0", dir + "x.bundle.prev");

  ASSERT_EQ(Bundles_Initialize(), 0);
  EXPECT_EQ(Version(kA), "1.0.0");
  EXPECT_EQ(Version(kB), "1.0.0");
  EXPECT_EQ(Version(kC), "2.0.0");
  for (const char* id : {kA, kB, kC}) {
    EXPECT_TRUE(vorn_test::Exists(dir + id + ".bundle")) << id;
    EXPECT_FALSE(vorn_test::Exists(dir + id + ".bundle.prev")) << id;
  }
  EXPECT_TRUE(vorn_test::Exists(dir + "x.bundle.prev"));
}

TEST_F(BundleManagerTest, TheListFollowsTheOrderFileOnceEachThenInstallationOrder)
{
  const char* kC = "0b1d2c3e-0000-4000-8000-00000000000c";
  Make({{"manifest.json", std::string(R"({"uuid":")") + kA + "\"}"}}, {}, std::string("bundles/1.bundle"));
  ASSERT_EQ(Bundles_Initialize(), 0);
  for (const char* id : {kB, kC})
    ASSERT_EQ(Bundles_ProcessFile(Make({{"manifest.json", std::string(R"({"uuid":")") + id + "\"}"}}).c_str(), master_,
                                  nullptr),
              Bundles_OK);
  EXPECT_EQ(Ids(), std::string(kA) + " " + kB + " " + kC);

  json_t* order = points_test::Json(std::string(R"([")") + kC + R"(", "unknown", 7, ")" + kC + R"(", ")" + kA + "\"]");
  ASSERT_EQ(Bundles_SetOrder(order), 0);
  json_decref(order);
  EXPECT_EQ(Ids(), std::string(kC) + " " + kA + " " + kB);
  EXPECT_EQ(vorn_test::ReadFile(Bundles_ORDER_FILE).substr(0, 5), "[\n  \"");

  // A save cut before its rename: the complete scratch file is taken, a torn one dropped.
  std::filesystem::remove(Bundles_ORDER_FILE);
  vorn_test::WriteFile(std::string(Bundles_ORDER_FILE) + ".tmp", std::string(R"([")") + kB + "\"]");
  EXPECT_EQ(Ids(), std::string(kB) + " " + kA + " " + kC);
  std::filesystem::remove(Bundles_ORDER_FILE);
  vorn_test::WriteFile(std::string(Bundles_ORDER_FILE) + ".tmp", std::string(R"([")") + kC);
  EXPECT_EQ(Ids(), std::string(kA) + " " + kB + " " + kC);
  EXPECT_FALSE(vorn_test::Exists(std::string(Bundles_ORDER_FILE) + ".tmp"));

  EXPECT_FALSE(Bundles_OrderFileComplete(reinterpret_cast<const uint8_t*>("{}"), 2));
  EXPECT_TRUE(Bundles_OrderFileComplete(reinterpret_cast<const uint8_t*>("[]"), 2));
}

// The factory archive is put in place unless that version or a newer one is installed or was
// seeded before, also after the owner deleted it; versions compare part by part.
TEST_F(BundleManagerTest, TheFactoryArchiveIsSeededOnlyWhenItIsNewer)
{
  const char* kC = "0b1d2c3e-0000-4000-8000-00000000000c";
  const std::string installed = std::string("bundles/") + kC + ".bundle";
  struct Step {
    const char* version;
    bool deleteFirst;
    int result;
    const char* installed;  // the version at the installed name afterwards, "none" without one
  };
  const Step steps[] = {
      {"1.0.9", false, Bundles_SEEDED, "1.0.9"},   {"1.0.9", false, Bundles_SEED_KEPT, "1.0.9"},
      {"1.0.10", false, Bundles_SEEDED, "1.0.10"}, {"0.9.99", false, Bundles_SEED_KEPT, "1.0.10"},
      {"1.0.10", true, Bundles_SEED_KEPT, "none"},  // deleted by the owner: the record keeps it out
      {"1.1", false, Bundles_SEEDED, "1.1"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.version) + (step.deleteFirst ? " after a delete" : ""));
    if (step.deleteFirst) std::filesystem::remove(installed);
    const std::string archive = vorn_test::ReadFile(Archive(kC, step.version, "seed.bundle"));
    EXPECT_EQ(Bundles_SeedFactoryDefault(reinterpret_cast<const uint8_t*>(archive.data()), archive.size()),
              step.result);
    char id[Bundles_PEEK_ID_MAX + 1], version[Bundles_PEEK_VERSION_MAX + 1] = "none";
    Bundles_PeekManifestIdentity(installed.c_str(), id, version);
    EXPECT_STREQ(version, step.installed);
    EXPECT_FALSE(vorn_test::Exists(Bundles_FACTORY_STAGING));
  }
  EXPECT_EQ(vorn_test::ReadFile(Bundles_FACTORY_RECORD), std::string(R"({"uuid": ")") + kC + R"(", "version": "1.1"})");
  const std::string junk = "not an archive";
  EXPECT_EQ(Bundles_SeedFactoryDefault(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()),
            Bundles_SEED_NO_IDENTITY);
  EXPECT_FALSE(vorn_test::Exists(Bundles_FACTORY_STAGING));
  EXPECT_EQ(Bundles_SeedFactoryDefault(nullptr, 1), Bundles_SEED_BAD_ARGUMENT);
}

class BundleUploadTest : public BundleManagerTest {
protected:
  void SetUp() override
  {
    BundleManagerTest::SetUp();
    Archive(kA, "1.0.0", std::string("bundles/") + kA + ".bundle");
    ASSERT_EQ(Bundles_Initialize(), 0);
    std::filesystem::create_directories(Bundles_STAGING_FOLDER);
  }
  // An upload of url whose download is the archive of the manifest (and a logic).
  BundleUpload* Staged(const char* url, const std::string& manifest, const char* target = nullptr,
                       const std::vector<std::string>& options = {})
  {
    BundleUpload* upload = BundleUpload_Create(url, 0, target);
    EXPECT_NE(upload, nullptr);
    uploads_.push_back(upload);
    Make({{"manifest.json", manifest}, {"Plant.logic", Logic(kLogicA, "Plant", 1)}}, options, upload->stagingPath);
    return upload;
  }
  static std::string Status(const BundleUpload* upload)
  {
    json_t* status = BundleUpload_BuildResponse(upload);
    const std::string text = points_test::Compact(status);
    json_decref(status);
    return text;
  }
  static std::string ManifestOf(const std::string& id, const char* version)
  {
    return R"({"uuid":")" + id + R"(","name":"Heating","version":")" + version + "\"}";
  }
  void TearDown() override
  {
    for (BundleUpload* upload : uploads_)
      BundleUpload_Dispose(upload);
    BundleManagerTest::TearDown();
  }
  std::vector<BundleUpload*> uploads_;
};

TEST_F(BundleUploadTest, InstallingADownloadGivesReadyOrItsCode)
{
  const std::string dir = "bundles/";
  struct Case {
    std::string manifest;
    const char* target;
    std::vector<std::string> options;
    std::string status;
  };
  const std::vector<Case> cases = {
      {ManifestOf(kB, "1.0.0"),
       nullptr,
       {},
       std::string(R"({"id":")") + kB + R"(","name":"Heating","state":"ready","version":"1.0.0"})"},
      {ManifestOf(kB, "1.0.1"), nullptr, {}, R"({"code":-24,"state":"failed"})"},
      // Only a uuid text names a file: not one followed by more characters.
      {ManifestOf(std::string(kB) + "/../../x", "1"), nullptr, {}, R"({"code":-21,"state":"failed"})"},
      {ManifestOf("../x", "1"), nullptr, {}, R"({"code":-21,"state":"failed"})"},
      {ManifestOf(kB, "1"), nullptr, {"--omit", "manifest.json"}, R"({"code":-21,"state":"failed"})"},
      {ManifestOf(kB, "2.0.0"), kA, {}, R"({"code":-22,"state":"failed"})"},
      {ManifestOf("0b1d2c3e-0000-4000-8000-0000000000ff", "2.0.0"),
       "0b1d2c3e-0000-4000-8000-0000000000ff",
       {},
       R"({"code":-23,"state":"failed"})"},
      // A new version that fails its checks: the old one is installed again.
      {ManifestOf(kA, "2.0.0"), kA, {"--tamper-manifest"}, R"({"code":-10,"state":"failed"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    BundleUpload* upload = Staged(("http://x/" + std::to_string(++n)).c_str(), c.manifest, c.target, c.options);
    BundleUpload_Install(upload);
    EXPECT_EQ(Status(upload), c.status);
    EXPECT_FALSE(vorn_test::Exists(upload->stagingPath));
    EXPECT_EQ(Version(kA), "1.0.0");
    EXPECT_TRUE(vorn_test::Exists(dir + kA + ".bundle"));
    EXPECT_FALSE(vorn_test::Exists(dir + kA + ".bundle.prev"));
  }
  EXPECT_EQ(Version(kB), "1.0.0");
  EXPECT_FALSE(vorn_test::Exists("x"));
  EXPECT_FALSE(vorn_test::Exists("bundles/x.bundle"));

  // An update replaces the installed version and its archive.
  BundleUpload* update = Staged("http://x/update", ManifestOf(kA, "2.0.0"), kA);
  BundleUpload_Install(update);
  EXPECT_EQ(Status(update),
            std::string(R"({"id":")") + kA + R"(","name":"Heating","state":"ready","version":"2.0.0"})");
  EXPECT_EQ(Version(kA), "2.0.0");
  EXPECT_FALSE(vorn_test::Exists(dir + kA + ".bundle.prev"));
  EXPECT_FALSE(vorn_test::Exists(update->stagingPath));

  // The target's place taken by a folder: the archive cannot be moved in.
  const char* kC = "0b1d2c3e-0000-4000-8000-00000000000c";
  vorn_test::WriteFile(dir + kC + ".bundle/keep", "x");
  BundleUpload* blocked = Staged("http://x/blocked", ManifestOf(kC, "1"));
  BundleUpload_Install(blocked);
  EXPECT_EQ(Status(blocked), R"({"code":-25,"state":"failed"})");
  EXPECT_TRUE(log_.has("upload: File_Move("));
  EXPECT_FALSE(vorn_test::Exists(blocked->stagingPath));

  // Without the master key every upload fails.
  std::filesystem::remove(root_.device(ComPublicKey_GetMasterKeyPath()));
  BundleUpload* keyless = Staged("http://x/keyless", ManifestOf(kC, "1"));
  BundleUpload_Install(keyless);
  EXPECT_EQ(Status(keyless), R"({"code":-20,"state":"failed"})");
  EXPECT_FALSE(vorn_test::Exists(keyless->stagingPath));
}

// An archive installed under another name than "<uuid>.bundle": a valid update replaces it by
// the uuid's name; a failing one brings it back under its own name, running.
TEST_F(BundleUploadTest, AnUpdateOfAnArchiveNamedOtherwiseKeepsAVersion)
{
  const char* kC = "0b1d2c3e-0000-4000-8000-00000000000c";
  const char* kLogicC = "1a000000-0000-4000-8000-00000000000c";
  const std::string factory = "bundles/factory.bundle", named = std::string("bundles/") + kC + ".bundle";
  struct Case {
    std::vector<std::string> options;
    std::string version, path;
  };
  const std::vector<Case> cases = {{{}, "2.0.0", named}, {{"--tamper-manifest"}, "1.0.0", factory}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Make({{"manifest.json", ManifestOf(kC, "1.0.0")}, {"Plant.logic", Logic(kLogicC, "Plant", 3)}}, {}, factory);
    ASSERT_EQ(Bundles_ProcessFile(factory.c_str(), master_, nullptr), Bundles_OK);
    BundleUpload* update = BundleUpload_Create(("http://x/named" + std::to_string(++n)).c_str(), 0, kC);
    uploads_.push_back(update);
    Make({{"manifest.json", ManifestOf(kC, "2.0.0")}, {"Plant.logic", Logic(kLogicC, "Plant", 3)}}, c.options,
         update->stagingPath);
    BundleUpload_Install(update);
    EXPECT_EQ(update->state, c.version == "2.0.0" ? BundleUpload_READY : BundleUpload_FAILED);
    const Bundle* bundle = Bundles_FindByID(kC);
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(bundle->version, c.version);
    EXPECT_EQ(bundle->path, c.path);
    EXPECT_NE(App(kLogicC), nullptr);
    EXPECT_TRUE(vorn_test::Exists(c.path));
    EXPECT_EQ(vorn_test::Exists(factory), c.path == factory);
    EXPECT_EQ(vorn_test::Exists(named), c.path == named);
    EXPECT_FALSE(vorn_test::Exists(named + ".prev"));
    Bundles_UnregisterLogicsAndRemove(Bundles_FindByID(kC));
    std::filesystem::remove(c.path);
  }
}

std::vector<std::vector<std::string>> s_synced;  // the open folders at each folder sync

// Every rename of an update reaches storage: the folder of each name is synced after it.
TEST_F(BundleUploadTest, AnUpdateSyncsTheFolderOfEveryRename)
{
  BundleUpload* update = Staged("http://x/synced", ManifestOf(kA, "2.0.0"), kA);
  s_synced.clear();
  g_File_AtomicStepHook = [](int step) {
    if (step == File_AtomicStep_FolderSync) s_synced.push_back(vorn_test::OpenFolders());
  };
  BundleUpload_Install(update);
  g_File_AtomicStepHook = nullptr;
  ASSERT_EQ(Version(kA), "2.0.0");
  const std::string bundles = std::filesystem::canonical("bundles"),
                    staging = std::filesystem::canonical(Bundles_STAGING_FOLDER);
  // Set aside, moved in, moved out of the staging folder.
  const std::vector<std::string> expected{bundles, bundles, staging};
  ASSERT_EQ(s_synced.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NE(std::find(s_synced[i].begin(), s_synced[i].end(), expected[i]), s_synced[i].end()) << i;
}

int s_cutAt = 0;

// An update cut at each of its file steps, then a new start: the new or the old version is
// installed, never neither.
TEST_F(BundleUploadTest, AnUpdateCutAtAnyFileStepLeavesAVersionInstalled)
{
  for (const bool newFails : {false, true}) {
    for (const int step : {File_AtomicStep_Demote, File_AtomicStep_Rename, File_AtomicStep_DropBackup}) {
      SCOPED_TRACE(std::to_string(step) + (newFails ? " failing new version" : ""));
      BundleUpload* update =
          Staged("http://x/cut", ManifestOf(kA, "2.0.0"), kA,
                 newFails ? std::vector<std::string>{"--tamper-manifest"} : std::vector<std::string>{});
      s_cutAt = step;
      const int status = vorn_test::RunInChild([&] {
        g_File_AtomicStepHook = [](int at) {
          if (at == s_cutAt) _exit(100);
        };
        BundleUpload_Install(update);
        return 0;
      });
      EXPECT_EQ(status, newFails && step == File_AtomicStep_DropBackup ? 0 : 100);
      Bundles_Dispose();
      ASSERT_EQ(Bundles_Initialize(), 0);
      const std::string version = Version(kA);
      EXPECT_TRUE(version == (newFails ? "1.0.0" : "2.0.0") || (!newFails && version == "1.0.0")) << version;
      EXPECT_FALSE(vorn_test::Exists(std::string("bundles/") + kA + ".bundle.prev"));
      // Back to the old version for the next round.
      Bundles_Dispose();
      Archive(kA, "1.0.0", std::string("bundles/") + kA + ".bundle");
      ASSERT_EQ(Bundles_Initialize(), 0);
      ASSERT_EQ(Version(kA), "1.0.0");
    }
  }
}

}  // namespace
