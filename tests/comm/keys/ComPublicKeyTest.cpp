#include "Libs/Buffer.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/MD5.h"
#include "TestKeys.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include <filesystem>

using namespace keys_test;

namespace {

constexpr const char* kDeviceId = "a3d1e733-06cb-4741-8570-15393e262402";
constexpr const char* kMasterId = "0f0e0d0c-0b0a-4908-8706-050403020100";

uuid Id(const char* text)
{
  uuid u{};
  EXPECT_EQ(uuid_Parse(&u, text), 0);
  return u;
}

// A record for a key's public half, unsigned.
struct Record {
  ComPublicKey r{};
  Record() { EXPECT_EQ(ComPublicKey_Initialize(&r, nullptr, 0), 0); }
  Record(ComKey* priv, const char* id, int version, const char* mail, uint8_t type) : Record()
  {
    const uuid u = Id(id);
    uuid_Set(&r.id, u.bytes);
    EXPECT_EQ(ComPublicKey_SetVersion(&r, version), 0);
    EXPECT_EQ(ComPublicKey_SetMail(&r, mail), 0);
    r.keyType = type;
    r.key = PublicOf(priv);
    r.keySize = PublicDer(priv).size() == 270 ? 2 : 1;
    r.keyLength = static_cast<uint16_t>(PublicDer(priv).size());
  }
  ~Record() { ComPublicKey_Dispose(&r); }
  Bytes Blob()
  {
    Bytes out(4096);
    size_t length = out.size();
    EXPECT_GT(ComPublicKey_ToBytes(&r, out.data(), &length), 0);
    out.resize(length);
    return out;
  }
  int Read(const Bytes& blob)
  {
    size_t length = blob.size();
    return ComPublicKey_FromBytes(&r, blob.data(), &length);
  }
};

uint8_t* IdBytes(const char* text)
{
  static uuid u;
  u = Id(text);
  return u.bytes;
}

// The test master: a self-signed 2048-bit version 3 record written to the master key file.
Bytes MasterBlob()
{
  Record master(OtherPrivate2048(), kMasterId, 3, "root@vorn.io", 0);
  EXPECT_EQ(ComPublicKey_Sign(&master.r, 0, IdBytes(kMasterId), OtherPrivate2048()), 0);
  return master.Blob();
}

void InstallMaster(const vorn_test::TempRoot& root)
{
  vorn_test::WriteFile(root.device(ComPublicKey_DefaultMasterKeyPath), ToString(MasterBlob()));
  ComPublicKey_SetMasterKeyPath(nullptr);
}

}  // namespace

TEST(ComPublicKey, BlobsRoundTripByteExactlyWithTheirCrc)
{
  struct Case {
    ComKey* key;
    int version;
    const char* mail;
    uint8_t type;
    bool sign;
    size_t size;
  };
  const Case cases[] = {
      {Private2048(), 3, "root@vorn.io", 0, true, 591},  // the size of the maker's master record
      {Private2048(), 2, "", 0, false, 306},
      {Private1024(), 3, "owner@example.org", 2, true, 466},
      {Private1024(), 2, "a@b.c", 0, true, 453},
  };
  for (const auto& c : cases) {
    Record rec(c.key, kDeviceId, c.version, c.mail, c.type);
    if (c.sign) {
      ASSERT_EQ(ComPublicKey_Sign(&rec.r, 1767225600000, IdBytes(kMasterId), Private2048()), 0);
    }
    const Bytes blob = rec.Blob();
    EXPECT_EQ(blob.size(), c.size) << c.mail;
    EXPECT_EQ(static_cast<size_t>(ComPublicKey_GetBytesSize(&rec.r)) + 5, blob.size());
    EXPECT_EQ(blob[0], c.version);
    const uint16_t crc = static_cast<uint16_t>(blob[blob.size() - 2] << 8 | blob.back());
    EXPECT_EQ(crc, Crc16(0xAFAF, blob.data() + 3, blob.size() - 5));

    Record back;
    EXPECT_EQ(back.Read(blob), static_cast<int>(blob.size()));
    EXPECT_EQ(back.Blob(), blob);
    EXPECT_STREQ(back.r.mail, c.mail);
    EXPECT_EQ(back.r.keyType, c.version == 3 ? c.type : 0);
    EXPECT_EQ(back.r.isSigned, c.sign ? 1 : 0);
    EXPECT_EQ(back.r.isSelfSigned, 0);
    EXPECT_EQ(back.r.time, c.sign ? 1767225600000u : 0u);
  }
}

TEST(ComPublicKey, ParseResultCodes)
{
  const Bytes der = PublicDer(Private1024());
  // A version 2 or 3 body with the given fields.
  auto body = [&](int version, size_t mailLength, uint16_t keyBits, uint16_t signBits) {
    BlobBuilder b;
    b.Raw(Bytes(16, 7)).U8(static_cast<uint8_t>(mailLength)).Fill(mailLength, 'm');
    if (version == 3) b.U8(1);
    b.U64(42).U16(keyBits).U16(static_cast<uint16_t>(der.size())).Raw(der).U16(signBits);
    if (signBits) b.Fill(16, 9).Fill(signBits / 8, 0x33);
    return b;
  };
  const Bytes good = body(3, 5, 1024, 0).Finish(3, 0xAFAF);
  Bytes badCrc = good;
  badCrc[20] ^= 1;
  Bytes tooLong = good;
  tooLong[2] += 1;
  BlobBuilder shortBody = body(3, 5, 1024, 0);
  shortBody.body.pop_back();
  BlobBuilder badDer = body(2, 0, 1024, 0);
  badDer.body[16 + 1 + 8 + 4] ^= 0xFF;

  struct Case {
    const char* what;
    Bytes blob;
    int expected;
  };
  const Case cases[] = {
      {"well formed", good, static_cast<int>(good.size())},
      {"4 bytes", Bytes(good.begin(), good.begin() + 4), -1},
      {"version 0", body(3, 5, 1024, 0).Finish(0, 0xAFAF), -2},
      {"version 4", body(3, 5, 1024, 0).Finish(4, 0xAFAF), -2},
      {"N beyond the bytes", tooLong, -3},
      {"one body byte changed", badCrc, -4},
      {"wrong seed", body(3, 5, 1024, 0).Finish(3, 0xFAFA), -4},
      {"body one byte short", shortBody.Finish(3, 0xAFAF), -10},
      {"key size 4096", body(3, 5, 4096, 0).Finish(3, 0xAFAF), -5},
      {"signature size 512", body(3, 5, 1024, 512).Finish(3, 0xAFAF), -8},
      {"mail of 65 in version 3", body(3, 65, 1024, 0).Finish(3, 0xAFAF), -11},
      {"mail of 65 in version 2", body(2, 65, 1024, 0).Finish(2, 0xAFAF), 0},
      {"DER refused", badDer.Finish(2, 0xAFAF), -7},
  };
  for (const auto& c : cases) {
    Record rec;
    const int rc = rec.Read(c.blob);
    if (c.expected == 0) {
      EXPECT_GT(rc, 0) << c.what;
      EXPECT_STREQ(rec.r.mail, "") << c.what;
    } else {
      EXPECT_EQ(rc, c.expected) << c.what;
    }
  }
}

TEST(ComPublicKey, VersionOneIsReadAndWrittenBackAsVersionTwo)
{
  const Bytes der = PublicDer(Private1024());
  const Bytes v1 = BlobBuilder()
                       .Raw(Bytes(16, 7))
                       .U64(5)
                       .U16(1024)
                       .U16(static_cast<uint16_t>(der.size()))
                       .Raw(der)
                       .U16(0)
                       .Finish(1, 0xAFAF);
  Record rec;
  ASSERT_EQ(rec.Read(v1), static_cast<int>(v1.size()));
  const Bytes v2 = rec.Blob();
  EXPECT_EQ(v2[0], 2);
  EXPECT_EQ(v2.size(), v1.size() + 1) << "an empty mail field is added";
  EXPECT_STREQ(rec.r.mail, "");
}

// The key library accepts bytes behind the DER key; the record writes the key's own form.
TEST(ComPublicKey, AKeyWithTrailingBytesWritesBackInItsOwnForm)
{
  Bytes der = PublicDer(Private1024());
  const size_t canonical = der.size();
  der.insert(der.end(), {1, 2, 3});
  const Bytes blob = BlobBuilder()
                         .Raw(Bytes(16, 7))
                         .U8(0)
                         .U64(5)
                         .U16(1024)
                         .U16(static_cast<uint16_t>(der.size()))
                         .Raw(der)
                         .U16(0)
                         .Finish(2, 0xAFAF);
  Record rec;
  ASSERT_EQ(rec.Read(blob), static_cast<int>(blob.size()));
  EXPECT_EQ(rec.r.keyLength, canonical);
  const Bytes written = rec.Blob();
  EXPECT_EQ(written.size(), blob.size() - 3);
  Record again;
  EXPECT_EQ(again.Read(written), static_cast<int>(written.size()));
}

TEST(ComPublicKey, SignaturesCoverTheFactsOfTheirVersion)
{
  ComKey* masterPub = PublicOf(Private2048());
  ComKey* otherPub = PublicOf(OtherPrivate2048());

  Record v3(Private1024(), kDeviceId, 3, "owner@example.org", 2);
  EXPECT_EQ(ComPublicKey_Verify(&v3.r, masterPub), -5) << "unsigned";
  ASSERT_EQ(ComPublicKey_Sign(&v3.r, 99, IdBytes(kMasterId), Private2048()), 0);
  EXPECT_EQ(v3.r.isSelfSigned, 0);
  EXPECT_EQ(ComPublicKey_Verify(&v3.r, otherPub), -6);
  EXPECT_EQ(v3.r.isVerified, 0);
  EXPECT_EQ(ComPublicKey_Verify(&v3.r, masterPub), 0);
  EXPECT_EQ(v3.r.isVerified, 1);

  struct Change {
    const char* what;
    void (*apply)(ComPublicKey*);
    int v3Result;
    int v2Result;
  };
  const Change changes[] = {
      {"mail", [](ComPublicKey* r) { ComPublicKey_SetMail(r, "thief@example.org"); }, -6, 0},
      {"key type", [](ComPublicKey* r) { r->keyType = 5; }, -6, 0},
      {"time", [](ComPublicKey* r) { r->time += 1; }, -6, -6},
      {"id", [](ComPublicKey* r) { r->id.bytes[0] ^= 1; }, -6, -6},
  };
  for (const auto& c : changes) {
    for (int version : {3, 2}) {
      Record rec(Private1024(), kDeviceId, version, "owner@example.org", 2);
      ASSERT_EQ(ComPublicKey_Sign(&rec.r, 99, IdBytes(kMasterId), Private2048()), 0);
      c.apply(&rec.r);
      EXPECT_EQ(ComPublicKey_Verify(&rec.r, masterPub), version == 3 ? c.v3Result : c.v2Result)
          << c.what << " v" << version;
    }
  }

  // Signing needs a private signer key and a key in the record.
  Record rec(Private1024(), kDeviceId, 3, "", 1);
  EXPECT_EQ(ComPublicKey_Sign(&rec.r, 1, IdBytes(kMasterId), masterPub), -3);
  Record empty;
  EXPECT_EQ(ComPublicKey_Sign(&empty.r, 1, IdBytes(kMasterId), Private2048()), -1);
  EXPECT_EQ(ComPublicKey_Verify(&empty.r, masterPub), -1);
  ComKey_DisposePtr(&masterPub);
  ComKey_DisposePtr(&otherPub);
}

TEST(ComPublicKey, ReadingSetsSelfSignedOnlyWhenTheOwnSignatureVerifies)
{
  Record self(Private1024(), kDeviceId, 3, "me@example.org", 1);
  ASSERT_EQ(ComPublicKey_Sign(&self.r, 7, IdBytes(kDeviceId), Private1024()), 0);
  EXPECT_EQ(self.r.isSelfSigned, 1);
  Bytes blob = self.Blob();

  Record good;
  ASSERT_GT(good.Read(blob), 0);
  EXPECT_EQ(good.r.isSelfSigned, 1);
  EXPECT_EQ(good.r.isVerified, 1);

  // A broken signature with a repaired CRC still reads, but is not self-signed.
  blob[blob.size() - 3] ^= 0x40;
  const uint16_t crc = Crc16(0xAFAF, blob.data() + 3, blob.size() - 5);
  blob[blob.size() - 2] = static_cast<uint8_t>(crc >> 8);
  blob[blob.size() - 1] = static_cast<uint8_t>(crc);
  Record broken;
  ASSERT_GT(broken.Read(blob), 0);
  EXPECT_EQ(broken.r.isSigned, 1);
  EXPECT_EQ(broken.r.isSelfSigned, 0);
  EXPECT_EQ(broken.r.isVerified, 0);

  // An unsigned blob read into the signed record leaves it unsigned.
  Record unsignedRec(Private1024(), kDeviceId, 3, "", 1);
  ASSERT_GT(good.Read(unsignedRec.Blob()), 0);
  EXPECT_EQ(good.r.isSigned, 0);
  EXPECT_EQ(good.r.isSelfSigned, 0);
}

TEST(ComPublicKey, SettersAndLimits)
{
  Record rec;
  EXPECT_EQ(ComPublicKey_SetMail(&rec.r, std::string(64, 'm').c_str()), 0);
  EXPECT_EQ(ComPublicKey_SetMail(&rec.r, std::string(65, 'm').c_str()), -1);
  EXPECT_EQ(std::string(rec.r.mail), std::string(64, 'm'));
  for (int v : {0, 1, 4})
    EXPECT_EQ(ComPublicKey_SetVersion(&rec.r, v), -1) << v;
  EXPECT_EQ(ComPublicKey_IsValid(&rec.r), 0);
  uint8_t out[16];
  EXPECT_EQ(ComPublicKey_GetHash(&rec.r, out), -1);
  EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0));
  size_t length = 4096;
  uint8_t bytes[4096];
  EXPECT_EQ(ComPublicKey_ToBytes(&rec.r, bytes, &length), -1);

  Record full(Private1024(), kDeviceId, 3, "", 1);
  length = static_cast<size_t>(ComPublicKey_GetBytesSize(&full.r)) + 4;
  EXPECT_EQ(ComPublicKey_ToBytes(&full.r, bytes, &length), -3);

  struct Reconcile {
    uint8_t stored, expected;
    int result;
    uint8_t after;
  };
  for (const auto c : {Reconcile{0, 2, 0, 2}, Reconcile{2, 0, 0, 2}, Reconcile{3, 3, 0, 3}, Reconcile{2, 4, -1, 2}}) {
    uint8_t stored = c.stored;
    EXPECT_EQ(ComKey_KeyType_Reconcile(&stored, c.expected), c.result);
    EXPECT_EQ(stored, c.after);
  }
}

TEST(ComPublicKey, BufferAppendAndRead)
{
  Record rec(Private1024(), kDeviceId, 3, "x@y.z", 4);
  const Bytes blob = rec.Blob();

  Buffer grow{};
  ASSERT_EQ(Buffer_Allocate(&grow, 8, 1), 0);
  ASSERT_EQ(Buffer_AddUInt8(&grow, 0xEE), 0);
  size_t length = 0;
  ASSERT_EQ(ComPublicKey_ToBuffer(&rec.r, &grow, &length), 0);
  EXPECT_EQ(length, blob.size());
  EXPECT_EQ(Bytes(grow.start + 1, grow.start + grow.written), blob);

  ASSERT_EQ(Buffer_ForwardRead(&grow, 1), 0);
  Record back;
  ASSERT_EQ(ComPublicKey_FromBuffer(&back.r, &grow), 0);
  EXPECT_EQ(grow.unread, 0u);
  EXPECT_EQ(back.Blob(), blob);
  EXPECT_EQ(ComPublicKey_FromBuffer(&back.r, &grow), -1);
  Buffer_Free(&grow);

  uint8_t memory[64];
  Buffer fixed{};
  ASSERT_EQ(Buffer_Set(&fixed, memory, sizeof memory), 0);
  EXPECT_EQ(ComPublicKey_ToBuffer(&rec.r, &fixed, &length), -3);
  Record empty;
  EXPECT_EQ(ComPublicKey_ToBuffer(&empty.r, &fixed, &length), -1);
}

TEST(ComPublicKey, KeyStoreFilesUnderTheDeviceRoot)
{
  vorn_test::TempRoot root;
  EXPECT_STREQ(ComPublicKey_GetPath(kDeviceId), (std::string("/etc/vorn/certs/") + kDeviceId + ".public").c_str());
  const std::string file = root.device(ComPublicKey_GetPath(kDeviceId));

  ComPublicKey* rec = nullptr;
  EXPECT_EQ(ComPublicKey_InitializePtr(kDeviceId, 1, &rec), 0) << "no file: empty record";
  EXPECT_EQ(ComPublicKey_IsValid(rec), 0);
  ComPublicKey_DisposePtr(&rec);
  EXPECT_EQ(ComPublicKey_InitializePtr("not-a-uuid", 1, &rec), -2);
  EXPECT_EQ(rec, nullptr);

  Record device(Private1024(), kDeviceId, 3, "dev@vorn.io", 1);
  ASSERT_EQ(ComPublicKey_Save(&device.r), 0) << "the key store folder is made on the first save";
  struct stat st {};
  ASSERT_EQ(stat(root.device(ComKey_CertsFolder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ToBytes(vorn_test::ReadFile(file)), device.Blob());
  EXPECT_FALSE(vorn_test::Exists(file + ".tmp"));

  ASSERT_EQ(ComPublicKey_InitializePtr(kDeviceId, 1, &rec), 1);
  EXPECT_STREQ(rec->mail, "dev@vorn.io");
  ComPublicKey_DisposePtr(&rec);
  EXPECT_EQ(ComPublicKey_InitializePtr(kDeviceId, 0, &rec), 1) << "0 expects any type";
  ComPublicKey_DisposePtr(&rec);
  ComPublicKey typed{};
  EXPECT_EQ(ComPublicKey_Initialize(&typed, kDeviceId, 2), -4) << "a device key is not an Owner key";
  EXPECT_EQ(ComPublicKey_IsValid(&typed), 0);
  ComPublicKey_Dispose(&typed);

  uint8_t fromRecord[16], fromFile[16];
  ASSERT_EQ(ComPublicKey_GetHash(&device.r, fromRecord), 0);
  ASSERT_EQ(ComPublicKey_GetHashFromFile(kDeviceId, fromFile), 0);
  EXPECT_EQ(Bytes(fromRecord, fromRecord + 16), Bytes(fromFile, fromFile + 16));

  // A scratch copy left by a power cut is promoted on load.
  std::filesystem::rename(file, file + ".tmp");
  Record loaded;
  EXPECT_EQ(ComPublicKey_LoadFromFile(&loaded.r, file.substr(root.root().size()).c_str()), 0);
  EXPECT_TRUE(vorn_test::Exists(file));
  EXPECT_EQ(ComPublicKey_SaveToFile(&device.r, (std::string(250, 'p') + "/x.public").c_str()), -4);

  // A failed save leaves the stored file as it was.
  const std::string stored = vorn_test::ReadFile(file);
  Record empty;
  uuid_Set(&empty.r.id, IdBytes(kDeviceId));
  EXPECT_EQ(ComPublicKey_Save(&empty.r), -2) << "no key to write";
  EXPECT_EQ(ComPublicKey_SaveToFile(&device.r, "no-such-folder/x.public"), -3);
  EXPECT_EQ(vorn_test::ReadFile(file), stored);
}

TEST(ComPublicKey, BadFilesAreRemovedAndNewerOnesSetAside)
{
  vorn_test::TempRoot root;
  ASSERT_EQ(ComKey_CreateKeyStore(), 0);
  const std::string device = ComPublicKey_GetPath(kDeviceId);
  const std::string file = root.device(device);
  Record good(Private1024(), kDeviceId, 3, "", 1);
  const Bytes blob = good.Blob();

  // Empty: removed, -2; then gone, -1.
  vorn_test::WriteFile(file, "");
  Record rec;
  EXPECT_EQ(ComPublicKey_LoadFromFile(&rec.r, device.c_str()), -2);
  EXPECT_FALSE(vorn_test::Exists(file));
  EXPECT_EQ(ComPublicKey_LoadFromFile(&rec.r, device.c_str()), -1);

  Bytes newerVersion = blob;
  newerVersion[0] = 4;
  const Bytes der = PublicDer(Private1024());
  auto withSizes = [&](uint16_t keyBits, uint16_t signBits) {
    BlobBuilder b;
    b.Raw(Bytes(16, 7)).U8(0).U8(1).U64(0).U16(keyBits).U16(static_cast<uint16_t>(der.size())).Raw(der).U16(signBits);
    if (signBits) b.Fill(16, 1).Fill(signBits / 8, 2);
    return b.Finish(3, 0xAFAF);
  };
  Bytes badCrc = blob;
  badCrc[10] ^= 1;
  struct Case {
    const char* what;
    Bytes content;
    bool setAside;
  };
  const Case cases[] = {
      {"version 4", newerVersion, true},
      {"4096-bit key", withSizes(4096, 0), true},
      {"512-byte signature", withSizes(1024, 4096), true},
      {"bad CRC", badCrc, false},
      {"version 0", Bytes{0, 0, 0, 0, 0}, false},
      {"garbage after a known version", Bytes{2, 'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y'}, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file + ".bad");
    vorn_test::WriteFile(file, ToString(c.content));
    EXPECT_EQ(ComPublicKey_LoadFromFile(&rec.r, device.c_str()), -5) << c.what;
    EXPECT_FALSE(vorn_test::Exists(file)) << c.what;
    EXPECT_EQ(vorn_test::Exists(file + ".bad"), c.setAside) << c.what;
    if (c.setAside) {
      EXPECT_EQ(ToBytes(vorn_test::ReadFile(file + ".bad")), c.content) << c.what;
    }
  }

  // Only the first 4096 bytes of a file are read.
  vorn_test::WriteFile(file, ToString(blob) + std::string(1 << 20, 'z'));
  EXPECT_EQ(ComPublicKey_LoadFromFile(&rec.r, device.c_str()), 0);
}

TEST(ComPublicKey, MasterIdFillsFromTheMasterKeyNeverFromTheStore)
{
  vorn_test::TempRoot root;
  ASSERT_EQ(ComKey_CreateKeyStore(), 0);
  uint8_t id[16];
  EXPECT_EQ(ComPublicKey_GetMasterUUID(id), -1) << "no master key set up";
  InstallMaster(root);
  ASSERT_EQ(ComPublicKey_GetMasterUUID(id), 0);
  const uuid masterId = Id(kMasterId);
  EXPECT_EQ(Bytes(id, id + 16), Bytes(masterId.bytes, masterId.bytes + 16));

  // A store file under the master id is never read.
  Record impostor(Private1024(), kMasterId, 3, "evil@example.org", 0);
  ASSERT_EQ(ComPublicKey_Save(&impostor.r), 0);
  ComPublicKey* master = nullptr;
  ASSERT_EQ(ComPublicKey_InitializePtr(kMasterId, 0, &master), 1);
  EXPECT_STREQ(master->mail, "root@vorn.io");
  EXPECT_EQ(master->isSelfSigned, 1);

  // Chains: a device certificate signed by the master verifies with the master record's key.
  Record cert(Private1024(), kDeviceId, 3, "", 1);
  ASSERT_EQ(ComPublicKey_Sign(&cert.r, 0, master->id.bytes, OtherPrivate2048()), 0);
  EXPECT_EQ(ComPublicKey_Verify(&cert.r, ComPublicKey_GetKey(master)), 0);
  EXPECT_EQ(cert.r.isSelfSigned, 0);
  ComPublicKey_DisposePtr(&master);

  // The path is a setting; a broken master file fails with -3.
  vorn_test::WriteFile(root.device("/etc/vorn/other.public"), ToString(MasterBlob()));
  ComPublicKey_SetMasterKeyPath("/etc/vorn/other.public");
  EXPECT_STREQ(ComPublicKey_GetMasterKeyPath(), "/etc/vorn/other.public");
  Bytes broken = MasterBlob();
  broken[40] ^= 1;
  vorn_test::WriteFile(root.device("/etc/vorn/other.public"), ToString(broken));
  ComPublicKey rec{};
  EXPECT_EQ(ComPublicKey_Initialize(&rec, kMasterId, 0), -3);
  ComPublicKey_Dispose(&rec);
  ComPublicKey_SetMasterKeyPath(nullptr);
}
