// Checking and installing bundle archives: the chain of signatures, every failure code from a
// crafted archive, payloads that are skipped while the bundle installs, the caps on member
// sizes, the resolution of page points to the bundle's logics, and the folder scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../BundleFixture.h"
#include "Libs/Bundles/BundleArchive.h"
#include "Libs/Settings.h"
#include "Libs/WAllocator.h"

namespace {

using bundles_test::FontBytes;
using bundles_test::Logic;

constexpr const char* kId = "0b1d2c3e-0000-4000-8000-000000000001";
constexpr const char* kLogicA = "1a000000-0000-4000-8000-00000000000a";
constexpr const char* kLogicB = "1b000000-0000-4000-8000-00000000000b";
constexpr const char* kLogicC = "1c000000-0000-4000-8000-00000000000c";
constexpr const char* kDevice = "d0000000-0000-4000-8000-0000000000d0";

class BundleFormatTest : public bundles_test::BundleBus {
protected:
  static const OledPageEntry* Page(const char* id)
  {
    for (LinkedListNode* node = g_OledService->pages.first; node; node = node->next) {
      auto* entry = static_cast<OledPageEntry*>(node->item);
      if (std::strcmp(entry->id, id) == 0) return entry;
    }
    return nullptr;
  }
  static std::vector<std::string> Points(const OledPageEntry* page)
  {
    std::vector<std::string> points;
    const json_t* elements = json_object_get(page->page, "elements");
    for (size_t i = 0; i < json_array_size(elements); ++i)
      if (const char* point = json_string_value(json_object_get(json_array_get(elements, i), "point")))
        points.push_back(point);
    return points;
  }
  // A bundle of one logic and one page, besides the files given.
  std::map<std::string, std::string> Small(std::map<std::string, std::string> more = {})
  {
    more.emplace("manifest.json", Manifest(kId));
    more.emplace("Plant.logic", Logic(kLogicA, "Plant", 1));
    more.emplace("home.oled", R"({"id":"home","elements":[{"point":"Plant.Out"}]})");
    return more;
  }
  void ExpectNothingInstalled()
  {
    EXPECT_EQ(Installed(), 0);
    EXPECT_EQ(Pages(), 0);
    EXPECT_EQ(Fonts(), 0);
    EXPECT_EQ(App(kLogicA), nullptr);
  }
};

TEST_F(BundleFormatTest, InstallsLogicsFontsAndPagesWithPagePointsResolvedToTheLogics)
{
  const std::string page = std::string(R"({"id":"home","pinnedToHome":true,"icon":{},"elements":[)") +
                           R"({"point":"Plant.Out"},{"point":"Plant.Sub.Out"},{"point":")" + kDevice +
                           R"(.Out"},{"point":"Pump.Out"},{"text":"label"}]})";
  const std::string path = Make({{"manifest.json", Manifest(kId, R"("description":"d","entry":"main","autostart":true,)"
                                                                 R"("authors":["Ann","",7,"Bo"])")},
                                 {"a/Plant.logic", Logic(kLogicA, "", 1)},  // unnamed: takes its asset name
                                 {"b/Plant.logic", Logic(kLogicB, "Second", 2)},
                                 {"Plant.Sub.logic", Logic(kLogicC, "Third", 3)},
                                 {"fonts/Big.font", FontBytes()},
                                 {"home.oled", page},
                                 {"readme.txt", "ignored"}});
  Bundle* bundle = nullptr;
  ASSERT_EQ(Bundles_ProcessFile(path.c_str(), master_, &bundle), Bundles_OK);
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(Bundles_FindByID(kId), bundle);

  for (const char* id : {kLogicA, kLogicB, kLogicC})
    EXPECT_NE(App(id), nullptr) << id;
  EXPECT_STREQ(json_string_value(json_object_get(Device(kLogicA)->json, "name")), "Plant");
  EXPECT_EQ(bundle->logicIds.count, 3);
  ASSERT_EQ(Fonts(), 1);
  auto* font = static_cast<OledFontEntry*>(LinkedList_GetFirst(&g_OledService->fonts));
  EXPECT_STREQ(font->name, "Big");
  EXPECT_STREQ(font->bundle, kId);
  const OledPageEntry* home = Page("home");
  ASSERT_NE(home, nullptr);
  EXPECT_STREQ(home->bundle, kId);
  EXPECT_EQ(home->pinned, 1);
  // The first logic of an asset name wins it; the longer asset name wins over its prefix; a
  // device address stays; an unknown prefix stays with its warning.
  EXPECT_EQ(Points(home), (std::vector<std::string>{std::string(kLogicA) + ".Out", std::string(kLogicC) + ".Out",
                                                    std::string(kDevice) + ".Out", "Pump.Out"}));
  EXPECT_TRUE(log_.has("bundle " + path + ": .oled point 'Pump.Out' \xE2\x80\x94 no .logic named matching its prefix"));

  json_t* summary = Bundle_ToSummaryJSON(bundle);
  EXPECT_EQ(points_test::Compact(summary),
            std::string(R"({"authors":["Ann","Bo"],"autostart":true,"description":"d","entry":"main","id":")") + kId +
                R"(","name":"Heating","version":"1.2.3"})");
  json_decref(summary);
  EXPECT_STREQ(bundle->path, path.c_str());

  // Withdrawing removes every logic, page and font at once.
  Bundles_UnregisterLogicsAndRemove(bundle);
  EXPECT_EQ(Installed(), 0);
  EXPECT_EQ(Pages(), 0);
  EXPECT_EQ(Fonts(), 0);
  for (const char* id : {kLogicA, kLogicB, kLogicC})
    EXPECT_EQ(App(id), nullptr) << id;
}

TEST_F(BundleFormatTest, EveryFailureOfTheArchiveTheChainOrTheManifestInstallsNothing)
{
  struct Case {
    std::map<std::string, std::string> files;
    std::vector<std::string> options;
    int code;
    std::string log;  // after 'bundle "<path>": '
  };
  const std::string manifest = Manifest(kId);
  const std::vector<Case> cases = {
      {Small(), {"--omit", "publickey.cpk"}, Bundles_NO_PUBLIC_KEY, "missing publickey.cpk"},
      {Small(), {"--omit", "manifest.json"}, Bundles_NO_MANIFEST, "missing manifest.json"},
      {Small(), {"--omit", "signature.bin"}, Bundles_NO_SIGNATURE, "missing signature.bin"},
      {Small(), {"--garbage", "publickey.cpk"}, Bundles_BAD_PUBLIC_KEY, "ComPublicKey_FromBytes failed: -"},
      {Small(),
       {"--unsigned-publisher"},
       Bundles_KEY_NOT_SIGNED,
       "publisher key is not signed by the VornSystem master key"},
      {Small(),
       {"--foreign-publisher"},
       Bundles_KEY_NOT_VERIFIED,
       "publisher key failed verification against VornSystem master key"},
      {Small(), {"--tamper-manifest"}, Bundles_MANIFEST_NOT_VERIFIED, "manifest.json signature verification failed"},
      {{{"manifest.json", "{\"uuid\":\n"}},
       {"--raw-manifest"},
       Bundles_MANIFEST_NOT_JSON,
       "manifest.json parse failed at line 2: "},
      {{{"manifest.json", manifest}}, {"--raw-manifest"}, Bundles_NO_FILES, "manifest.json missing files[]"},
      {Small({{"manifest.json", R"({"uuid":""})"}}), {}, Bundles_NO_ID, "manifest missing required uuid"},
      // Members over their caps, by the sizes the archive states or by what they inflate to.
      {Small(), {"--oversize", "publickey.cpk", "4097"}, Bundles_NO_PUBLIC_KEY, "missing publickey.cpk"},
      {Small(), {"--oversize", "signature.bin", "513"}, Bundles_NO_SIGNATURE, "missing signature.bin"},
      {Small(), {"--oversize", "manifest.json", "1048577"}, Bundles_NO_MANIFEST, "missing manifest.json"},
  };
  for (const Case& c : cases) {
    log_.clear();
    const std::string path = Make(c.files, c.options);
    SCOPED_TRACE(path + " " + c.log);
    EXPECT_EQ(Bundles_ProcessFile(path.c_str(), master_, nullptr), c.code);
    EXPECT_TRUE(log_.has("bundle \"" + path + "\": " + c.log));
    ExpectNothingInstalled();
  }

  vorn_test::WriteFile("plain.bundle", "not an archive");
  EXPECT_EQ(Bundles_ProcessFile("plain.bundle", master_, nullptr), Bundles_NOT_AN_ARCHIVE);
  EXPECT_TRUE(log_.has("bundle \"plain.bundle\": mz_zip_reader_init_file failed"));
  const std::string good = Make(Small());
  log_.clear();
  EXPECT_EQ(Bundles_ProcessFile(good.c_str(), nullptr, nullptr), Bundles_NO_MASTER_KEY);
  EXPECT_TRUE(log_.all().empty());
  ExpectNothingInstalled();
}

bool FailKeyRecord(size_t size) { return size == sizeof(ComPublicKey); }
bool FailBundleRecord(size_t size) { return size == sizeof(Bundle); }

TEST_F(BundleFormatTest, AllocationFailuresGiveTheirCodesAndASecondInstallOfAnIdIsRefused)
{
  const std::string path = Make(Small(), {"--bits", "2048"});
  g_WAllocator_FailHook = FailKeyRecord;
  EXPECT_EQ(Bundles_ProcessFile(path.c_str(), master_, nullptr), Bundles_KEY_RECORD_FAILED);
  EXPECT_TRUE(log_.has("bundle \"" + path + "\": ComPublicKey_Initialize failed"));
  g_WAllocator_FailHook = FailBundleRecord;
  EXPECT_EQ(Bundles_ProcessFile(path.c_str(), master_, nullptr), Bundles_NO_MEMORY);
  g_WAllocator_FailHook = nullptr;
  ExpectNothingInstalled();

  ASSERT_EQ(Bundles_ProcessFile(path.c_str(), master_, nullptr), Bundles_OK);
  const std::string again = Make(Small());
  EXPECT_EQ(Bundles_ProcessFile(again.c_str(), master_, nullptr), Bundles_ALREADY_INSTALLED);
  EXPECT_TRUE(log_.has("bundle \"" + again + "\": id " + kId + " already installed"));
  EXPECT_EQ(Installed(), 1);
  EXPECT_EQ(Pages(), 1);
}

TEST_F(BundleFormatTest, AFailingPayloadIsSkippedWithItsLineAndTheBundleStillInstalls)
{
  const auto saved = g_Settings;
  g_Settings.bundleMemberMaxBytes = 4096;
  struct Case {
    std::map<std::string, std::string> files;
    std::vector<std::string> options;
    std::string log;  // after 'bundle "<path>": '
    int logics, pages, fonts;
  };
  const std::vector<Case> cases = {
      {Small({{"x.font", FontBytes()}}),
       {"--unlisted", "x.font"},
       ".font file \"x.font\" not listed in manifest",
       1,
       1,
       0},
      {Small(), {"--unlisted", "home.oled"}, ".oled file \"home.oled\" not listed in manifest", 1, 0, 0},
      {Small(), {"--unlisted", "Plant.logic"}, ".logic file \"Plant.logic\" not listed in manifest", 0, 1, 0},
      {Small(), {"--wrong-hash", "Plant.logic"}, "sha256 mismatch for \"Plant.logic\" (expected 0000", 0, 1, 0},
      {Small(), {"--oversize", "home.oled", "4097"}, "failed to extract \"home.oled\"", 1, 0, 0},
      {Small({{"bad.font", "xy"}}), {}, "failed to register font \"bad.font\"", 1, 1, 0},
      {Small({{".font", FontBytes()}}), {}, ".font \".font\" yields an empty name", 1, 1, 0},
      {Small({{"p2.oled", "{\"id\":"}}), {}, "failed to parse \"p2.oled\" as JSON at line 1: ", 1, 1, 0},
      {Small({{"p2.oled", R"({"id":""})"}}), {}, "page \"p2.oled\" missing required id", 1, 1, 0},
      {Small({{"L2.logic", R"({"name":"x"})"}}), {}, "logic \"L2.logic\" missing required id", 1, 1, 0},
      {Small({{"dir/.logic", std::string(R"({"id":")") + kLogicB + "\"}"}}),
       {},
       "logic \"dir/.logic\" has empty name and unusable filename",
       1,
       1,
       0},
      {Small({{"L2.logic", std::string(R"({"id":")") + kLogicB + R"(","name":"n","block":7})"}}),
       {},
       "failed to register \"L2.logic\"",
       1,
       1,
       0},
  };
  for (const Case& c : cases) {
    log_.clear();
    const std::string path = Make(c.files, c.options);
    SCOPED_TRACE(path + " " + c.log);
    Bundle* bundle = nullptr;
    ASSERT_EQ(Bundles_ProcessFile(path.c_str(), master_, &bundle), Bundles_OK);
    const auto* line = log_.find("bundle \"" + path + "\": " + c.log);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, VLOG_LEVEL_ERR);
    EXPECT_EQ(bundle->logicIds.count, c.logics);
    EXPECT_EQ(App(kLogicA) != nullptr, c.logics == 1);
    EXPECT_EQ(Pages(), c.pages);
    EXPECT_EQ(Fonts(), c.fonts);
    Bundles_UnregisterLogicsAndRemove(bundle);
  }
  g_Settings = saved;
}

size_t s_LargestAllocation = 0;
bool RecordAllocation(size_t size)
{
  s_LargestAllocation = std::max(s_LargestAllocation, size);
  return false;
}

// A member is never inflated beyond the size the archive states, and a stated size over its
// cap is refused before anything is allocated for it.
TEST_F(BundleFormatTest, ZipBombsAreNeverInflated)
{
  const std::string honest = Make(Small(), {"--oversize", "Plant.logic", "60000000"});
  const std::string lying = Make(Small(), {"--bomb", "manifest.json", "60000000", "--bomb", "Plant.logic", "60000000"});
  g_WAllocator_FailHook = RecordAllocation;
  Bundle* bundle = nullptr;
  ASSERT_EQ(Bundles_ProcessFile(honest.c_str(), master_, &bundle), Bundles_OK);
  EXPECT_TRUE(log_.has("bundle \"" + honest + "\": failed to extract \"Plant.logic\""));
  EXPECT_EQ(App(kLogicA), nullptr);
  Bundles_UnregisterLogicsAndRemove(bundle);
  // Members that state their own size but inflate to far more give exactly their stated bytes.
  ASSERT_EQ(Bundles_ProcessFile(lying.c_str(), master_, &bundle), Bundles_OK);
  EXPECT_NE(App(kLogicA), nullptr);
  g_WAllocator_FailHook = nullptr;
  EXPECT_LT(s_LargestAllocation, 1u << 20);
}

// The read system calls this process has made.
long ReadCalls()
{
  const std::string io = vorn_test::ReadFile("/proc/self/io");
  const size_t at = io.find("syscr: ");
  return at == std::string::npos ? -1 : std::stol(io.substr(at + 7));
}

// A directory entry whose extra field runs past the end of the file makes minizip read its
// way through up to 64 KB of nothing, a few bytes at a time, on every walk of the directory;
// none of those reads may reach the system.
TEST_F(BundleFormatTest, ADirectoryRunningPastTheEndOfTheFileCostsNoReadPerByte)
{
  std::string bytes = vorn_test::ReadFile(Make(Small()));
  const size_t entry = bytes.find("PK\x01\x02");
  ASSERT_NE(entry, std::string::npos);
  bytes[entry + 30] = bytes[entry + 31] = '\xFF';  // extra field length
  vorn_test::WriteFile("long-extra.bundle", bytes);
  char id[Bundles_PEEK_ID_MAX + 1], version[Bundles_PEEK_VERSION_MAX + 1];

  const long before = ReadCalls();
  ASSERT_GE(before, 0);
  EXPECT_NE(Bundles_PeekManifestIdentity("long-extra.bundle", id, version), 0);
  EXPECT_NE(Bundles_ProcessFile("long-extra.bundle", master_, nullptr), Bundles_OK);
  BundleArchive archive("long-extra.bundle");
  for (bool more = archive.First(); more; more = archive.Next()) {}
  EXPECT_LT(ReadCalls() - before, 50);
  ExpectNothingInstalled();
}

TEST_F(BundleFormatTest, TheScanInstallsEveryBundleFileOfTheFolderAndNothingElse)
{
  EXPECT_EQ(Bundles_ScanFolder(master_), -1);
  EXPECT_TRUE(log_.has("tinydir_open failed for \"bundles\""));

  const char* other = "0b1d2c3e-0000-4000-8000-000000000002";
  Make(Small(), {}, std::string("bundles/") + kId + ".BUNDLE");
  Make({{"manifest.json", Manifest(other)}}, {}, std::string("bundles/") + other + ".bundle.prev");
  Make({{"manifest.json", Manifest(other)}}, {}, "bundles/notes.txt");
  std::filesystem::create_directories("bundles/folder.bundle");
  vorn_test::WriteFile("bundles/broken.bundle", "x");
  log_.clear();
  EXPECT_EQ(Bundles_ScanFolder(master_), 0);
  EXPECT_EQ(Installed(), 1);
  EXPECT_NE(Bundles_FindByID(kId), nullptr);
  EXPECT_TRUE(log_.has("bundle \"bundles/broken.bundle\": mz_zip_reader_init_file failed"));
}

TEST_F(BundleFormatTest, PeekingReadsTheUnsignedIdentityOrGivesItsCode)
{
  char id[Bundles_PEEK_ID_MAX + 1] = "", version[Bundles_PEEK_VERSION_MAX + 1] = "";
  const std::string longId(80, 'a');
  const std::string good =
      Make({{"manifest.json", R"({"uuid":")" + longId + R"(","version":"2.0.1"})"}}, {"--tamper-manifest"});
  ASSERT_EQ(Bundles_PeekManifestIdentity(good.c_str(), id, version), 0);
  EXPECT_EQ(std::string(id), longId.substr(0, 63));
  EXPECT_STREQ(version, "2.0.1");

  vorn_test::WriteFile("plain.bundle", "x");
  EXPECT_EQ(Bundles_PeekManifestIdentity(nullptr, id, version), -1);
  EXPECT_EQ(Bundles_PeekManifestIdentity("plain.bundle", id, version), -2);
  EXPECT_EQ(Bundles_PeekManifestIdentity(Make(Small(), {"--omit", "manifest.json"}).c_str(), id, version), -3);
  EXPECT_EQ(Bundles_PeekManifestIdentity(Make({{"manifest.json", "{"}}, {"--raw-manifest"}).c_str(), id, version), -4);
  EXPECT_EQ(Bundles_PeekManifestIdentity(Make({{"manifest.json", R"({"uuid":7})"}}).c_str(), id, version), -5);
}

TEST(BundleHelpers, AssetNamesEndingsAndManifestHashes)
{
  struct Case {
    const char* path;
    size_t capacity;
    const char* name;
    int result;
  };
  for (const Case& c : {Case{"a/b/Plant.logic", 256, "Plant", 1}, Case{"Plant.Sub.logic", 256, "Plant.Sub", 1},
                        Case{"noext", 256, "noext", 1}, Case{"dir/.font", 256, "", 0}, Case{"Plant.logic", 3, "Pl", 1},
                        Case{"a.b/c", 256, "c", 1}}) {
    char out[256];
    EXPECT_EQ(Bundles_AssetNameFromPath(c.path, out, c.capacity), c.result) << c.path;
    EXPECT_STREQ(out, c.name) << c.path;
  }
  EXPECT_EQ(Bundles_EndsWithCI("x/Page.OLED", ".oled"), 1);
  EXPECT_EQ(Bundles_EndsWithCI("oled", ".oled"), 0);
  EXPECT_EQ(Bundles_EndsWithCI("a.logic.bak", ".logic"), 0);

  json_t* files = points_test::Json(R"([{"path":"a.logic","sha256":"AB"},{"path":"b.logic"},{"path":"a.logic",)"
                                    R"("sha256":"CD"},"x"])");
  EXPECT_STREQ(Bundles_LookupManifestHash(files, "a.logic"), "AB");
  EXPECT_EQ(Bundles_LookupManifestHash(files, "b.logic"), nullptr);
  EXPECT_EQ(Bundles_LookupManifestHash(files, "A.logic"), nullptr);
  json_decref(files);

  char hex[65];
  Bundles_Sha256Hex(reinterpret_cast<const uint8_t*>("abc"), 3, hex);
  EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
