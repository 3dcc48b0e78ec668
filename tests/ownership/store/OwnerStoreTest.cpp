// The ownership store file: images written by the Python writer (sim/ownertrust, its own
// CRC code) for every reader code, the writer's version rule and layout read back by the
// Python reader, the newest-copy choice with its repairs, and a save cut at every step.
#include <gtest/gtest.h>
#include <jansson.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../OwnershipPeer.h"
#include "ChildProcess.h"
#include "LogCapture.h"
#include "Libs/File.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Store.h"
#include "Libs/Platform.h"
#include "TestSupport.h"

namespace {

using ownership_test::Bytes;
using ownership_test::Peer;

constexpr const char* kOwner0 = "0a000000-0000-4000-8000-0000000000a0";
constexpr const char* kOwner1 = "0a000000-0000-4000-8000-0000000000a1";
constexpr const char* kOwner2 = "0a000000-0000-4000-8000-0000000000a2";
constexpr const char* kZero = "00000000-0000-0000-0000-000000000000";

// Blob files made once for the suite, by name.
std::string s_blobs;

class OwnerStoreTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    std::string folder = (std::filesystem::temp_directory_path() / "vorn-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    s_blobs = folder;
    ownership_test::MakeKey(s_blobs + "/k.pem", 1024);
    struct Plan {
      const char* name;
      const char* id;
      std::vector<std::string> more;
    };
    const Plan plans[] = {
        {"owner0", kOwner0, {"--type", "2"}},    {"account0", kOwner0, {"--type", "3"}},
        {"owner1", kOwner1, {"--type", "2"}},    {"account1", kOwner1, {"--type", "3"}},
        {"team2", kOwner2, {"--type", "5"}},     {"device1", kOwner1, {"--type", "1"}},
        {"format2", kOwner1, {"--format", "2"}}, {"zero", kZero, {"--type", "2"}},
        {"dup0", kOwner0, {"--type", "3"}},
    };
    for (const Plan& s : plans) {
      std::vector<std::string> args = {"blob",          "--key", s_blobs + "/k.pem", "--id", s.id, "--mail",
                                       "o@example.com", "--out", BlobPath(s.name)};
      args.insert(args.end(), s.more.begin(), s.more.end());
      Peer(args);
    }
    vorn_test::WriteFile(BlobPath("garbage"), std::string(24, '\x03'));
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(s_blobs); }
  static std::string BlobPath(const std::string& name) { return s_blobs + "/" + name + ".blob"; }

  void SetUp() override { std::filesystem::create_directories(root_.device("/etc/vorn")); }
  void TearDown() override
  {
    g_File_AtomicStepHook = nullptr;
    g_OwnerTrust_StoreReadHook = nullptr;
    OwnerTrust_Dispose();
  }

  std::string Device(const char* path) const { return root_.device(path); }

  // The bytes of the primary, the .bak and the .tmp; "(none)" for a missing one.
  std::vector<std::string> Copies() const
  {
    std::vector<std::string> copies;
    for (const char* path : {OwnerTrust_STORE_PATH, OwnerTrust_STORE_BAK_PATH, OwnerTrust_STORE_TMP_PATH})
      copies.push_back(vorn_test::Exists(Device(path)) ? vorn_test::ReadFile(Device(path)) : "(none)");
    return copies;
  }
  // A load as at a start (memory's sequence and save error cleared first): its result, the
  // record and the buffer to dispose.
  struct Loaded {
    int result;
    OwnerTrustStoreRecord record;
    uint8_t* buffer = nullptr;
  };
  static Loaded LoadAnew()
  {
    g_OwnerTrust = OwnerTrustRecord{};
    Loaded loaded{};
    loaded.result = OwnerTrust_Store_Load(&loaded.record, &loaded.buffer);
    return loaded;
  }

  // An image from a JSON plan of the Python writer, at a device path; its bytes.
  std::vector<uint8_t> Write(const std::string& plan, const char* devicePath = OwnerTrust_STORE_PATH)
  {
    const std::string planPath = root_.base() + "/plan.json";
    vorn_test::WriteFile(planPath, plan);
    Peer({"store-write", planPath, Device(devicePath)});
    return Bytes(Device(devicePath));
  }

  // The record of a loaded image, for building stores in memory.
  static OwnerTrustStoreRecord Read(const std::vector<uint8_t>& image)
  {
    OwnerTrustStoreRecord record;
    EXPECT_EQ(OwnerTrust_Store_Deserialize(&record, image.data(), image.size()), 0);
    return record;
  }

  vorn_test::TempRoot root_;
};

// Plan texts: a Pending owner 0 and two further owners, and variations of one field.
std::string Owners(const std::string& entries, const std::string& header = "")
{
  return R"({"version":3,"state":1,"sequence":4,"ownerId":")" + std::string(kOwner0) + R"(","key":")" + s_blobs +
         R"(/owner0.blob","owners":[)" + entries + "]" + header + "}";
}
std::string Entry(const std::string& blob, int state = 1, const std::string& more = "")
{
  return R"({"state":)" + std::to_string(state) + R"(,"blob":")" + s_blobs + "/" + blob + R"(.blob")" + more + "}";
}

TEST_F(OwnerStoreTest, EveryReaderCodeFromImagesWrittenOutside)
{
  const std::string owner0 = s_blobs + "/owner0.blob";
  const std::string v2 = R"({"version":2,"state":1,"sequence":3,"ownerId":")" + std::string(kOwner0) + R"(","key":")" +
                         owner0 + R"(","rights":"x")";
  struct Case {
    const char* what;
    std::string plan;
    int result;
  };
  const std::vector<Case> cases = {
      {"empty version 2", R"({"version":2})", 0},
      {"version 1 with an owner",
       R"({"version":1,"state":1,"ownerId":")" + std::string(kOwner0) + R"(","key":")" + owner0 + R"("})", 0},
      {"version 2 with an owner", v2 + "}", 0},
      {"version 3 with three owners", Owners(Entry("account1", 2) + "," + Entry("team2"), R"(,"state":2)"), 0},
      {"41 bytes", R"({"version":1,"module":"","truncate":1})", -2},
      {"above 16384 bytes", R"({"version":2,"shares":")" + std::string(2 * 16400, 'a') + R"("})", -2},
      {"magic", R"({"version":2,"magic":"OTR2"})", -3},
      {"version 0", R"({"version":0})", -4},
      {"version 4", R"({"version":4})", -4},
      {"state 3", R"({"version":2,"state":3})", -5},
      {"M of 65", R"({"version":2,"M":65})", -6},
      {"K of 1025", R"({"version":2,"K":1025})", -7},
      {"C of 1025", R"({"version":2,"C":1025})", -7},
      {"version 2, one byte more", v2 + R"(,"extra":"00"})", -8},
      {"version 1, one byte more", R"({"version":1,"extra":"00"})", -8},
      {"version 3, one byte more", Owners(Entry("account1"), R"(,"extra":"00")"), -8},
      {"version 3 unowned, one byte more", R"({"version":3,"extra":"00"})", -8},
      {"K beyond the image", v2 + R"(,"K":600})", -8},
      {"CRC", v2 + R"(,"crc":"bad"})", -9},
      {"R of 1025", R"({"version":2,"R":1025})", -10},
      {"N of 9", Owners(Entry("account1"), R"(,"N":9)"), -12},
      {"N of 0 while Pending", Owners("", R"(,"N":0)"), -13},
      {"owners while Unowned",
       R"({"version":3,"state":0,"N":1,"ownerId":")" + std::string(kOwner0) + R"(","key":")" + owner0 + R"("})", -13},
      {"Verified without a Verified owner", Owners(Entry("account1"), R"(,"state":2)"), -13},
      {"no key and no cert", R"({"version":3,"state":1,"N":1,"ownerId":")" + std::string(kOwner0) + R"("})", -14},
      {"owner 0 id zero", R"({"version":3,"state":1,"N":1,"key":")" + owner0 + R"("})", -15},
      {"an entry missing", Owners(Entry("account1"), R"(,"N":3)"), -16},
      {"an entry longer than the image", Owners(Entry("account1", 1, R"(,"length":900)")), -16},
      {"reserved byte", Owners(Entry("account1", 1, R"(,"reserved":1)")), -17},
      {"entry state 3", Owners(Entry("account1", 3)), -18},
      {"entry state 0", Owners(Entry("account1", 0)), -18},
      {"entry length 0", Owners(Entry("account1", 1, R"(,"length":0)")), -19},
      {"entry head unreadable", Owners(Entry("garbage")), -24},
      {"entry of format 2", Owners(Entry("format2")), -25},
      {"entry of a Device key", Owners(Entry("device1")), -25},
      {"entry with a zero id", Owners(Entry("zero")), -25},
      {"entry repeats owner 0", Owners(Entry("dup0")), -26},
      {"entry repeats an entry", Owners(Entry("account1") + "," + Entry("owner1")), -26},
  };
  // All images in one run of the writer, each to its own file.
  std::string batch = "[";
  for (size_t i = 0; i < cases.size(); ++i) {
    json_error_t error;
    json_t* plan = json_loads(cases[i].plan.c_str(), 0, &error);
    ASSERT_NE(plan, nullptr) << cases[i].what << ": " << error.text;
    json_object_set_new(plan, "out", json_string((root_.base() + "/image" + std::to_string(i)).c_str()));
    char* text = json_dumps(plan, JSON_COMPACT);
    batch += (i ? "," : "") + std::string(text);
    free(text);
    json_decref(plan);
  }
  vorn_test::WriteFile(root_.base() + "/batch.json", batch + "]");
  Peer({"store-write", root_.base() + "/batch.json"});
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::vector<uint8_t> image = Bytes(root_.base() + "/image" + std::to_string(i));
    OwnerTrustStoreRecord record;
    EXPECT_EQ(OwnerTrust_Store_Deserialize(&record, image.data(), image.size()), cases[i].result);
  }
  OwnerTrustStoreRecord record;
  EXPECT_EQ(OwnerTrust_Store_Deserialize(nullptr, nullptr, 100), -1);
  EXPECT_EQ(OwnerTrust_Store_Deserialize(&record, nullptr, 100), -1);
}

TEST_F(OwnerStoreTest, ImagesWrittenOutsideReadAsTheyWereWritten)
{
  const std::vector<uint8_t> three =
      Write(Owners(Entry("account1", 2) + "," + Entry("team2"), R"(,"state":2,"rights":"r","shares":"0102")"));
  const OwnerTrustStoreRecord record = Read(three);
  EXPECT_EQ(record.state, 2);
  EXPECT_EQ(record.sequence, 4u);
  EXPECT_STREQ(record.ownerId.text, kOwner0);
  EXPECT_EQ(record.ownerCount, 3);
  EXPECT_EQ(record.owner0State, 1);  // a key and no cert
  EXPECT_EQ(record.owners[0].state, 2);
  EXPECT_EQ(record.owners[1].state, 1);
  EXPECT_EQ(std::vector<uint8_t>(record.owners[1].blob, record.owners[1].blob + record.owners[1].length),
            Bytes(BlobPath("team2")));
  EXPECT_EQ(record.sharesLength, 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(record.rights), "r");

  // Version 1: a 40-byte header, no rights; owner 0 takes the stored state.
  const OwnerTrustStoreRecord v1 = Read(Write(
      R"({"version":1,"state":2,"sequence":9,"ownerId":")" + std::string(kOwner0) + R"(","key":")" +
      BlobPath("owner0") + R"(","cert":")" + BlobPath("owner0") + R"(","module":")" + std::string(40, 'a') + R"("})"));
  EXPECT_EQ(v1.ownerCount, 1);
  EXPECT_EQ(v1.owner0State, 2);
  EXPECT_EQ(v1.rightsLength, 0);
  EXPECT_EQ(v1.moduleState[19], 0xAA);  // 20 module bytes read, the rest zero
  EXPECT_EQ(v1.moduleState[20], 0);
}

TEST_F(OwnerStoreTest, TheWriterChoosesTheVersionAndThePythonReaderReadsIt)
{
  const std::vector<uint8_t> owner0 = Bytes(BlobPath("owner0")), account0 = Bytes(BlobPath("account0")),
                             account1 = Bytes(BlobPath("account1"));
  auto owned = [](const std::vector<uint8_t>& key, uint8_t state) {
    OwnerTrustStoreRecord r;
    OwnerTrust_Store_RecordDefault(&r);
    r.state = state;
    r.ownerCount = 1;
    r.owner0State = state;
    uuid_Parse(&r.ownerId, kOwner0);
    r.key = key.data();
    r.keyLength = uint16_t(key.size());
    if (state == 2) {
      r.cert = key.data();
      r.certLength = uint16_t(key.size());
    }
    return r;
  };
  struct Case {
    const char* what;
    OwnerTrustStoreRecord record;
    int version;
    int n;  // the N the Python reader reports
    int length;
  };
  OwnerTrustStoreRecord empty;
  OwnerTrust_Store_RecordDefault(&empty);
  OwnerTrustStoreRecord two = owned(owner0, 1);
  two.ownerCount = 2;
  two.owners[0] = {2, account1.data(), uint16_t(account1.size())};
  two.state = 2;
  const int blob = int(owner0.size());
  const std::vector<Case> cases = {
      {"empty", empty, 2, 0, 108},
      {"one Owner key", owned(owner0, 1), 2, 1, 108 + blob},
      {"one Verified Owner", owned(owner0, 2), 2, 1, 108 + 2 * blob},
      {"one Account key", owned(account0, 1), 3, 1, 110 + blob},
      {"two owners", two, 3, 2, 110 + blob + 4 + int(account1.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OwnerTrust_Store_VersionFor(&c.record), c.version);
    EXPECT_EQ(OwnerTrust_Store_RecordSize(&c.record), c.length);
    g_OwnerTrust.sequence = 41;
    ASSERT_EQ(OwnerTrust_Store_Save(&c.record), 0);
    EXPECT_EQ(g_OwnerTrust.sequence, 42u);
    json_t* read = ownership_test::ReadStore(Device(OwnerTrust_STORE_PATH));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(read, "version")), c.version);
    EXPECT_EQ(json_integer_value(json_object_get(read, "length")), c.length);
    EXPECT_EQ(json_integer_value(json_object_get(read, "sequence")), 42);
    EXPECT_EQ(json_integer_value(json_object_get(read, "N")), c.n);
    EXPECT_EQ(json_integer_value(json_object_get(read, "M")), 64);
    EXPECT_EQ(json_integer_value(json_object_get(read, "state")), c.record.state);
    EXPECT_STREQ(json_string_value(json_object_get(read, "ownerId")), c.record.ownerCount ? kOwner0 : kZero);
    if (c.record.ownerCount == 2) {
      const json_t* entry = json_array_get(json_object_get(read, "owners"), 0);
      EXPECT_STREQ(json_string_value(json_object_get(entry, "id")), kOwner1);
      EXPECT_EQ(json_integer_value(json_object_get(entry, "state")), 2);
    }
    json_decref(read);
  }
}

// Older files are written back by the version rule, except where version 3 would read back
// another record: a single owner whose stored state disagrees with its cert, or a zero id,
// stays on version 2 so that the save loads again as it was.
TEST_F(OwnerStoreTest, AnOlderFileIsWrittenBackSoThatItLoadsAgain)
{
  const std::string account = BlobPath("account0");
  struct Case {
    const char* what;
    std::string plan;
    int version;
  } const cases[] = {
      {"Pending Account key", R"("version":1,"state":1,"ownerId":")" + std::string(kOwner0) + R"(")", 3},
      {"Pending with a cert",
       R"("version":1,"state":1,"ownerId":")" + std::string(kOwner0) + R"(","cert":")" + account + R"(")", 2},
      {"Verified without a cert", R"("version":2,"state":2,"ownerId":")" + std::string(kOwner0) + R"(")", 2},
      {"zero owner id", R"("version":2,"state":1,"ownerId":")" + std::string(kZero) + R"(")", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(R"({"sequence":9,"key":")" + account + R"(",)" + c.plan + "}");
    Loaded first = LoadAnew();
    ASSERT_EQ(first.result, 0);
    EXPECT_EQ(g_OwnerTrust.sequence, 9u);
    ASSERT_EQ(OwnerTrust_Store_Save(&first.record), 0);
    json_t* read = ownership_test::ReadStore(Device(OwnerTrust_STORE_PATH));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(read, "version")), c.version);
    EXPECT_EQ(json_integer_value(json_object_get(read, "sequence")), 10);
    json_decref(read);
    Loaded again = LoadAnew();
    ASSERT_EQ(again.result, 0);
    EXPECT_EQ(g_OwnerTrust.sequence, 10u);
    EXPECT_EQ(again.record.state, first.record.state);
    EXPECT_EQ(again.record.owner0State, first.record.owner0State);
    EXPECT_EQ(again.record.certLength, first.record.certLength);
    EXPECT_EQ(std::memcmp(again.record.ownerId.bytes, first.record.ownerId.bytes, UUID_SIZE), 0);
    OwnerTrust_Store_DisposeBuffer(&first.buffer);
    OwnerTrust_Store_DisposeBuffer(&again.buffer);
    EXPECT_EQ(first.buffer, nullptr);
    for (const char* path : {OwnerTrust_STORE_PATH, OwnerTrust_STORE_BAK_PATH, OwnerTrust_STORE_TMP_PATH})
      std::filesystem::remove(Device(path));
  }
}

TEST_F(OwnerStoreTest, TheWritersSizeAndOwnerChecks)
{
  const std::vector<uint8_t> owner0 = Bytes(BlobPath("owner0")), account1 = Bytes(BlobPath("account1")),
                             format2 = Bytes(BlobPath("format2")), dup = Bytes(BlobPath("dup0")),
                             garbage = Bytes(BlobPath("garbage"));
  auto two = [&](uint8_t state, const std::vector<uint8_t>* blob, uint16_t length) {
    OwnerTrustStoreRecord r;
    OwnerTrust_Store_RecordDefault(&r);
    r.state = r.owner0State = 1;
    r.ownerCount = 2;
    uuid_Parse(&r.ownerId, kOwner0);
    r.key = owner0.data();
    r.keyLength = uint16_t(owner0.size());
    r.owners[0] = {state, blob ? blob->data() : nullptr, length};
    return r;
  };
  OwnerTrustStoreRecord bigKey = two(1, &account1, uint16_t(account1.size()));
  bigKey.keyLength = 1025;
  OwnerTrustStoreRecord bigCert = bigKey;
  bigCert.keyLength = uint16_t(owner0.size());
  bigCert.certLength = 1025;
  OwnerTrustStoreRecord bigRights = bigCert;
  bigRights.certLength = 0;
  bigRights.rightsLength = 1025;
  OwnerTrustStoreRecord nine = two(1, &account1, uint16_t(account1.size()));
  nine.ownerCount = 9;
  OwnerTrustStoreRecord stateless = two(1, &account1, uint16_t(account1.size()));
  stateless.state = 0;
  OwnerTrustStoreRecord huge = two(1, &account1, uint16_t(account1.size()));
  std::vector<uint8_t> shares(16000);
  huge.shares = shares.data();
  huge.sharesLength = uint16_t(shares.size());
  struct Case {
    const char* what;
    OwnerTrustStoreRecord record;
    int size;
  };
  const std::vector<Case> cases = {
      {"K of 1025", bigKey, -2},
      {"C of 1025", bigCert, -3},
      {"R of 1025", bigRights, -5},
      {"nine owners", nine, -20},
      {"owners and state 0", stateless, -21},
      {"entry state 0", two(0, &account1, uint16_t(account1.size())), -22},
      {"entry without blob", two(1, nullptr, 10), -23},
      {"entry of 1025 bytes", two(1, &account1, 1025), -23},
      {"entry head unreadable", two(1, &garbage, uint16_t(garbage.size())), -24},
      {"entry of format 2", two(1, &format2, uint16_t(format2.size())), -25},
      {"entry repeats owner 0", two(1, &dup, uint16_t(dup.size())), -26},
      {"above 16384 bytes", huge, -4},
  };
  uint8_t out[OwnerTrust_STORE_MAX];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OwnerTrust_Store_RecordSize(&c.record), c.size);
    EXPECT_EQ(OwnerTrust_Store_Serialize(&c.record, out, sizeof out), -2);
  }
  OwnerTrustStoreRecord good = two(1, &account1, uint16_t(account1.size()));
  const int size = OwnerTrust_Store_RecordSize(&good);
  EXPECT_EQ(OwnerTrust_Store_Serialize(&good, out, size_t(size) - 1), -3);
  OwnerTrustStoreRecord noData = good;
  noData.sharesLength = 3;
  EXPECT_EQ(OwnerTrust_Store_Serialize(&noData, out, sizeof out), -5);
  OwnerTrustStoreRecord state3;
  OwnerTrust_Store_RecordDefault(&state3);
  state3.state = 3;
  EXPECT_EQ(OwnerTrust_Store_Serialize(&state3, out, sizeof out), -4);
  EXPECT_EQ(OwnerTrust_Store_Serialize(nullptr, out, sizeof out), -1);
  EXPECT_EQ(OwnerTrust_Store_RecordSize(nullptr), -1);
  EXPECT_EQ(OwnerTrust_Store_VersionFor(nullptr), 2);
  EXPECT_EQ(OwnerTrust_Store_Serialize(&good, out, sizeof out), size);
  {
    vorn_test::LogCapture log;
    EXPECT_EQ(OwnerTrust_Store_Save(&nine), -2);
    EXPECT_TRUE(log.has("Record refused by the size caps: -20"));
  }
  EXPECT_EQ(OwnerTrust_Store_Save(nullptr), -1);
}

// A store image with that sequence and rights text, written by this writer: unowned, or
// owned by one Pending owner.
std::string Image(uint64_t sequence, const char* rights, bool owned = false)
{
  OwnerTrustStoreRecord record;
  OwnerTrust_Store_RecordDefault(&record);
  const std::vector<uint8_t> key = Bytes(s_blobs + "/owner0.blob");
  if (owned) {
    record.state = record.owner0State = 1;
    record.ownerCount = 1;
    uuid_Parse(&record.ownerId, kOwner0);
    record.key = key.data();
    record.keyLength = uint16_t(key.size());
  }
  record.sequence = sequence;
  record.rights = reinterpret_cast<const uint8_t*>(rights);
  record.rightsLength = uint16_t(std::strlen(rights) + 1);
  std::string image(size_t(OwnerTrust_Store_RecordSize(&record)), '\0');
  EXPECT_EQ(OwnerTrust_Store_Serialize(&record, reinterpret_cast<uint8_t*>(image.data()), image.size()),
            int(image.size()));
  return image;
}

TEST_F(OwnerStoreTest, LoadingPicksTheNewestValidCopyAndRepairsThePrimary)
{
  struct Case {
    const char* what;
    int primary, bak, tmp;  // sequences; 0 none, -1 a corrupt copy
    uint64_t loaded;        // the sequence memory takes
    uint64_t primaryAfter, bakAfter;
    bool tmpAfter;
    const char* recovered;  // the copy named in the recovery line, or none
  };
  const Case cases[] = {
      {"primary alone", 5, 0, 0, 5, 5, 0, false, nullptr},
      {"the newer .bak", 7, 8, 0, 9, 9, 7, false, "/etc/vorn/owner.trust.bak"},
      {"primary and .tmp equal", 5, 0, 5, 5, 5, 0, false, nullptr},
      {"a newer .tmp", 5, 4, 6, 6, 6, 5, false, "/etc/vorn/owner.trust.tmp"},
      {"an older .tmp", 5, 0, 3, 5, 5, 0, false, nullptr},
      {"corrupt primary, owned .bak", -1, 3, 0, 4, 4, 0, false, "/etc/vorn/owner.trust.bak"},
      {"only a .tmp", 0, 0, 2, 2, 2, 0, false, "/etc/vorn/owner.trust.tmp"},
      {"between the renames", 0, 6, 7, 7, 7, 6, false, "/etc/vorn/owner.trust.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* path : {OwnerTrust_STORE_PATH, OwnerTrust_STORE_BAK_PATH, OwnerTrust_STORE_TMP_PATH})
      std::filesystem::remove(Device(path));
    const std::pair<int, const char*> copies[] = {
        {c.primary, OwnerTrust_STORE_PATH}, {c.bak, OwnerTrust_STORE_BAK_PATH}, {c.tmp, OwnerTrust_STORE_TMP_PATH}};
    for (const auto& [sequence, path] : copies) {
      std::string image = Image(uint64_t(std::abs(sequence)), path, true);
      if (sequence < 0) image.back() ^= 1;  // its CRC
      if (sequence != 0) vorn_test::WriteFile(Device(path), image);
    }
    vorn_test::LogCapture log;
    g_OwnerTrust = OwnerTrustRecord{};
    OwnerTrustStoreRecord record;
    uint8_t* buffer = nullptr;
    ASSERT_EQ(OwnerTrust_Store_Load(&record, &buffer), 0);
    EXPECT_EQ(record.sequence, c.loaded);
    EXPECT_EQ(g_OwnerTrust.sequence, c.loaded);
    EXPECT_EQ(g_OwnerTrust.saveError, 0);
    OwnerTrust_Store_DisposeBuffer(&buffer);
    auto sequenceOf = [&](const char* path) -> uint64_t {
      const std::vector<uint8_t> image = Bytes(Device(path));
      OwnerTrustStoreRecord r;
      return OwnerTrust_Store_Deserialize(&r, image.data(), image.size()) == 0 ? r.sequence : 0;
    };
    EXPECT_EQ(sequenceOf(OwnerTrust_STORE_PATH), c.primaryAfter);
    EXPECT_EQ(sequenceOf(OwnerTrust_STORE_BAK_PATH), c.bakAfter);
    EXPECT_EQ(vorn_test::Exists(Device(OwnerTrust_STORE_TMP_PATH)), c.tmpAfter);
    if (c.recovered) {
      EXPECT_TRUE(log.has(std::string("Recovering the store from \"") + c.recovered + "\""));
    } else {
      EXPECT_FALSE(log.has("Recovering"));
    }
    if (c.primary < 0) {
      EXPECT_TRUE(log.has("Discarding \"/etc/vorn/owner.trust\": invalid record (-9)"));
    }
  }
}

TEST_F(OwnerStoreTest, NoValidCopyAndAFailedRepair)
{
  g_OwnerTrust = OwnerTrustRecord{};
  OwnerTrustStoreRecord record;
  uint8_t* buffer = nullptr;
  EXPECT_EQ(OwnerTrust_Store_Load(&record, &buffer), 1);
  std::string corrupt = Image(2, "x");
  corrupt[20] ^= 1;
  vorn_test::WriteFile(Device(OwnerTrust_STORE_TMP_PATH), corrupt);
  EXPECT_EQ(OwnerTrust_Store_Load(&record, &buffer), 1);  // a cut first save
  EXPECT_EQ(OwnerTrust_Store_Load(nullptr, &buffer), -1);

  // The .bak is newer, but the repair cannot write its scratch copy: retried later.
  vorn_test::WriteFile(Device(OwnerTrust_STORE_PATH), Image(3, "a"));
  vorn_test::WriteFile(Device(OwnerTrust_STORE_BAK_PATH), Image(4, "b"));
  std::filesystem::remove(Device(OwnerTrust_STORE_TMP_PATH));
  g_File_AtomicStepHook = [](int step) {
    if (step == File_AtomicStep_Open)
      std::filesystem::create_directories(Platform_Path(OwnerTrust_STORE_TMP_PATH) + "/in-the-way");
  };
  vorn_test::LogCapture log;
  ASSERT_EQ(OwnerTrust_Store_Load(&record, &buffer), 0);
  EXPECT_EQ(record.sequence, 4u);
  EXPECT_STREQ(reinterpret_cast<const char*>(record.rights), "b");
  EXPECT_EQ(g_OwnerTrust.saveError, -5);
  EXPECT_EQ(g_OwnerTrust.retryDeadline, 0u);
  EXPECT_TRUE(log.has("Self-heal failed: -5 — scheduling a retry"));
  EXPECT_TRUE(log.has("Could not open \"/etc/vorn/owner.trust.tmp\" for writing"));
  OwnerTrust_Store_DisposeBuffer(&buffer);
}

// Which copy may be damaged: a damaged primary (or, with no primary, a damaged .bak) could
// have held the owners, so unless an owned valid copy is left the load fails closed, naming
// the file in one error line and writing, repairing and removing nothing. A cut or damaged
// .tmp, or a damaged .bak beside a valid primary, is discarded as before.
TEST_F(OwnerStoreTest, ADamagedCopyThatMayHideTheOwnersFailsClosed)
{
  enum Kind { None, Unowned, Owned, Flipped, Cut };
  struct Copy {
    Kind kind;
    uint64_t sequence;
  };
  struct Case {
    const char* what;
    Copy primary, bak, tmp;
    int result;
    const char* named;  // the file of the error line
    uint64_t loaded;    // the sequence loaded on 0
  };
  const Case cases[] = {
      {"a flipped byte in an owned primary, the first start's record in the .bak",
       {Flipped, 5},
       {Unowned, 1},
       {None, 0},
       -4,
       OwnerTrust_STORE_PATH,
       0},
      {"a damaged primary alone", {Flipped, 5}, {None, 0}, {None, 0}, -4, OwnerTrust_STORE_PATH, 0},
      {"a primary cut below the smallest record", {Cut, 5}, {Unowned, 1}, {None, 0}, -4, OwnerTrust_STORE_PATH, 0},
      {"a damaged primary beside an unowned .tmp", {Flipped, 5}, {None, 0}, {Unowned, 6}, -4, OwnerTrust_STORE_PATH, 0},
      {"no primary and a damaged .bak", {None, 0}, {Flipped, 5}, {None, 0}, -4, OwnerTrust_STORE_BAK_PATH, 0},
      {"no primary, a damaged .bak and an unowned .tmp",
       {None, 0},
       {Flipped, 5},
       {Unowned, 6},
       -4,
       OwnerTrust_STORE_BAK_PATH,
       0},
      {"a damaged primary beside an owned .bak", {Flipped, 5}, {Owned, 4}, {None, 0}, 0, nullptr, 5},
      {"a damaged primary beside an owned .tmp", {Flipped, 5}, {Unowned, 1}, {Owned, 6}, 0, nullptr, 6},
      {"a damaged .bak beside a valid primary", {Unowned, 3}, {Flipped, 2}, {None, 0}, 0, nullptr, 3},
      {"a claim cut in its .tmp", {Unowned, 1}, {None, 0}, {Cut, 2}, 0, nullptr, 1},
      {"a claim whose .tmp is damaged", {Unowned, 1}, {None, 0}, {Flipped, 2}, 0, nullptr, 1},
      {"a first save cut in its .tmp", {None, 0}, {None, 0}, {Cut, 1}, 1, nullptr, 0},
      {"a first save whose .tmp is damaged", {None, 0}, {None, 0}, {Flipped, 1}, 1, nullptr, 0},
  };
  const char* const paths[] = {OwnerTrust_STORE_PATH, OwnerTrust_STORE_BAK_PATH, OwnerTrust_STORE_TMP_PATH};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Copy copies[] = {c.primary, c.bak, c.tmp};
    for (int i = 0; i < 3; ++i) {
      std::filesystem::remove(Device(paths[i]));
      std::string image = Image(copies[i].sequence, "r", copies[i].kind != Unowned);
      if (copies[i].kind == Flipped) image[20] ^= 0x10;  // a bit of owner 0's id
      if (copies[i].kind == Cut) image.resize(OwnerTrust_STORE_MIN - 1);
      if (copies[i].kind != None) vorn_test::WriteFile(Device(paths[i]), image);
    }
    const std::vector<std::string> before = Copies();
    vorn_test::LogCapture log;
    Loaded loaded = LoadAnew();
    ASSERT_EQ(loaded.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(loaded.record.sequence, c.loaded);
      EXPECT_NE(loaded.buffer, nullptr);
      OwnerTrust_Store_DisposeBuffer(&loaded.buffer);
    }
    EXPECT_EQ(g_OwnerTrust.saveError, 0);
    int errors = 0;
    for (const vorn_test::LogCapture::Line& line : log.all())
      errors += line.level == VLOG_LEVEL_ERR;
    if (c.named) {
      EXPECT_EQ(loaded.buffer, nullptr);
      EXPECT_EQ(errors, 1);
      EXPECT_TRUE(log.has(std::string("\"") + c.named + "\" is damaged and no owned copy is left — failing closed"));
      EXPECT_EQ(Copies(), before);
    } else {
      EXPECT_EQ(errors, 0);
    }
  }
}

// Only a missing copy (ENOENT) is absent. A copy that cannot be opened or read may be the
// newest: the load fails closed whatever the other copies hold, names the file and the
// reason, and writes nothing (no repair of the .bak under the primary's own sequence).
TEST_F(OwnerStoreTest, ACopyThatCannotBeOpenedOrReadFailsClosed)
{
  static const char* s_path;
  static int s_step, s_errno;
  g_OwnerTrust_StoreReadHook = [](const char* path, int step) {
    return std::strcmp(path, s_path) == 0 && step == s_step ? s_errno : 0;
  };
  struct Case {
    const char* path;
    int step, error;
    int result;
  };
  const Case cases[] = {
      {OwnerTrust_STORE_PATH, OwnerTrust_Store_READ_OPEN, EMFILE, -5},
      {OwnerTrust_STORE_PATH, OwnerTrust_Store_READ_READ, EIO, -5},
      {OwnerTrust_STORE_BAK_PATH, OwnerTrust_Store_READ_OPEN, EACCES, -5},
      {OwnerTrust_STORE_BAK_PATH, OwnerTrust_Store_READ_READ, EIO, -5},
      {OwnerTrust_STORE_TMP_PATH, OwnerTrust_Store_READ_OPEN, EMFILE, -5},
      {OwnerTrust_STORE_TMP_PATH, OwnerTrust_Store_READ_READ, EIO, -5},
      {OwnerTrust_STORE_PATH, OwnerTrust_Store_READ_OPEN, ENOENT, 0},  // missing: the .bak is taken
  };
  const char* const paths[] = {OwnerTrust_STORE_PATH, OwnerTrust_STORE_BAK_PATH, OwnerTrust_STORE_TMP_PATH};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.step) + " " + strerror(c.error));
    s_path = c.path;
    s_step = c.step;
    s_errno = c.error;
    // The primary (sequence 7) was the newest change; the .bak holds the owner before it.
    vorn_test::WriteFile(Device(OwnerTrust_STORE_PATH), Image(7, "newest", true));
    vorn_test::WriteFile(Device(OwnerTrust_STORE_BAK_PATH), Image(6, "older", true));
    vorn_test::WriteFile(Device(OwnerTrust_STORE_TMP_PATH), Image(5, "oldest", true));
    const std::vector<std::string> before = Copies();
    vorn_test::LogCapture log;
    Loaded loaded = LoadAnew();
    ASSERT_EQ(loaded.result, c.result);
    if (c.result == 0) {
      EXPECT_STREQ(reinterpret_cast<const char*>(loaded.record.rights), "older");
      OwnerTrust_Store_DisposeBuffer(&loaded.buffer);
      continue;
    }
    EXPECT_EQ(g_OwnerTrust.saveError, 0);
    EXPECT_EQ(log.count(std::string("Could not read \"") + c.path + "\": " + strerror(c.error) + " — failing closed"),
              1);
    EXPECT_EQ(Copies(), before);
  }
  g_OwnerTrust_StoreReadHook = nullptr;

  // Without the seam: a primary that is a link to itself cannot be opened (ELOOP).
  for (const char* path : paths)
    std::filesystem::remove(Device(path));
  vorn_test::WriteFile(Device(OwnerTrust_STORE_BAK_PATH), Image(6, "older", true));
  std::filesystem::create_symlink("owner.trust", Device(OwnerTrust_STORE_PATH));
  vorn_test::LogCapture log;
  EXPECT_EQ(LoadAnew().result, -5);
  EXPECT_TRUE(log.has(std::string("Could not read \"/etc/vorn/owner.trust\": ") + strerror(ELOOP)));
  EXPECT_TRUE(std::filesystem::is_symlink(Device(OwnerTrust_STORE_PATH)));
  EXPECT_EQ(vorn_test::ReadFile(Device(OwnerTrust_STORE_BAK_PATH)), Image(6, "older", true));
}

TEST_F(OwnerStoreTest, AFailedSaveLeavesTheStoreAsItWas)
{
  vorn_test::WriteFile(Device(OwnerTrust_STORE_PATH), Image(3, "old"));
  g_OwnerTrust.sequence = 3;
  const std::vector<uint8_t> before = Bytes(Device(OwnerTrust_STORE_PATH));
  // The .bak's place is taken by a folder: the primary cannot be demoted.
  std::filesystem::create_directories(Device(OwnerTrust_STORE_BAK_PATH) + "/in-the-way");
  OwnerTrustStoreRecord record;
  OwnerTrust_Store_RecordDefault(&record);
  vorn_test::LogCapture log;
  EXPECT_EQ(OwnerTrust_Store_Save(&record), -6);
  EXPECT_TRUE(log.has("Could not demote the primary record: "));
  EXPECT_TRUE(log.has("Rename failed: "));
  EXPECT_EQ(g_OwnerTrust.sequence, 3u);
  EXPECT_EQ(Bytes(Device(OwnerTrust_STORE_PATH)), before);
  // The scratch copy of a failed save does not come back at the next load.
  EXPECT_FALSE(vorn_test::Exists(Device(OwnerTrust_STORE_TMP_PATH)));
}

// A save cut at every step it announces (the process ends there, as in a power cut) leaves
// a store that loads with the old sequence or the new one, and with the new one once the
// scratch copy is complete.
TEST_F(OwnerStoreTest, ASaveCutAtEveryStepLoadsOldOrNew)
{
  const std::vector<uint8_t> account1 = Bytes(BlobPath("account1"));
  const std::vector<uint8_t> owner0 = Bytes(BlobPath("owner0"));
  for (const bool withPrimary : {true, false}) {
    for (int cut = 1;; ++cut) {
      SCOPED_TRACE(std::string(withPrimary ? "over a primary" : "first save") + ", cut at step call " +
                   std::to_string(cut));
      for (const char* path : {OwnerTrust_STORE_PATH, OwnerTrust_STORE_BAK_PATH, OwnerTrust_STORE_TMP_PATH})
        std::filesystem::remove(Device(path));
      if (withPrimary) vorn_test::WriteFile(Device(OwnerTrust_STORE_PATH), Image(10, "old"));
      g_OwnerTrust.sequence = 10;
      static int s_cut, s_calls;
      s_cut = cut;
      s_calls = 0;
      const int exit = vorn_test::RunInChild([&] {
        g_File_AtomicStepHook = [](int step) {
          if (++s_calls == s_cut) _exit(100 + step);
        };
        OwnerTrustStoreRecord record;
        OwnerTrust_Store_RecordDefault(&record);
        record.state = record.owner0State = 1;
        record.ownerCount = 2;
        uuid_Parse(&record.ownerId, kOwner0);
        record.key = owner0.data();
        record.keyLength = uint16_t(owner0.size());
        record.owners[0] = {1, account1.data(), uint16_t(account1.size())};
        return OwnerTrust_Store_Save(&record) == 0 ? 0 : 1;
      });
      ASSERT_TRUE(exit >= 0 && exit < 128) << "ended by signal " << exit - 128;
      ASSERT_NE(exit, 1);
      g_OwnerTrust = OwnerTrustRecord{};
      OwnerTrustStoreRecord loaded;
      uint8_t* buffer = nullptr;
      const int rc = OwnerTrust_Store_Load(&loaded, &buffer);
      const bool isNew = rc == 0 && loaded.sequence == 11 && loaded.ownerCount == 2;
      const bool isOld = withPrimary ? rc == 0 && loaded.sequence == 10 && loaded.rights &&
                                           std::string(reinterpret_cast<const char*>(loaded.rights)) == "old"
                                     : rc == 1;  // nothing was ever stored
      EXPECT_TRUE(isNew || isOld) << rc << " " << loaded.sequence;
      // Cut once the scratch copy is synced, or not cut at all: the new record.
      if (exit == 0 || exit >= 100 + File_AtomicStep_Close) {
        EXPECT_TRUE(isNew);
      }
      OwnerTrust_Store_DisposeBuffer(&buffer);
      if (exit == 0) break;
      ASSERT_LT(cut, 20);
    }
  }
}

}  // namespace
