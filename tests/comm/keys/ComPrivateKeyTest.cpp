#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/wrap_key.h"
#include "TestKeys.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

using namespace keys_test;

namespace {

constexpr const char* kId = "a3d1e733-06cb-4741-8570-15393e262402";

Bytes IdBytes()
{
  uuid u{};
  EXPECT_EQ(uuid_Parse(&u, kId), 0);
  return Bytes(u.bytes, u.bytes + 16);
}

// A plain version 3 blob of a key (lock type 255).
Bytes PlainBlob(ComKey* key, uint8_t keyType = 1, const std::string& mail = "")
{
  const Bytes der = PrivateDer(key);
  return BlobBuilder()
      .Raw(IdBytes())
      .U8(static_cast<uint8_t>(mail.size()))
      .Raw(ToBytes(mail))
      .U8(keyType)
      .U8(255)
      .U16(der.size() > 700 ? 2048 : 1024)
      .U16(static_cast<uint16_t>(der.size()))
      .Raw(der)
      .Finish(3, 0xFAFA);
}

struct Record {
  ComPrivateKey r{};
  Record() { EXPECT_EQ(ComPrivateKey_Initialize(&r, nullptr, 0), 0); }
  explicit Record(ComKey* key, uint8_t keyType = 1) : Record() { EXPECT_GT(Read(PlainBlob(key, keyType)), 0); }
  ~Record() { ComPrivateKey_Dispose(&r); }
  int Read(const Bytes& blob)
  {
    size_t length = blob.size();
    return ComPrivateKey_FromBytes(&r, blob.data(), &length);
  }
  Bytes Blob()
  {
    Bytes out(4096);
    size_t length = out.size();
    EXPECT_GT(ComPrivateKey_ToBytes(&r, out.data(), &length), 0);
    out.resize(length);
    return out;
  }
  Bytes UnlockedDer()
  {
    ComKey* key = ComPrivateKey_SoftUnlock(&r);
    return key ? PrivateDer(key) : Bytes();
  }
};

unsigned ModeOf(const std::string& path)
{
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

void WriteWrapKey(const vorn_test::TempRoot& root, uint8_t fill)
{
  std::filesystem::create_directories(root.device("/etc"));
  const Bytes key(32, fill);
  ASSERT_EQ(wrap_key_write(kId, key.data()), 0);
}

std::string Peer()
{
  return std::string("/usr/bin/python3 ") + VORN_SOURCE_DIR + "/tests/comm/keys/private_key_peer.py";
}

}  // namespace

TEST(ComPrivateKey, GenerationResultCodes)
{
  struct Case {
    const char* what;
    int size;
    const char* id;
    uint8_t type;
    int expected;
  };
  const Case cases[] = {
      {"size code 3", 3, nullptr, 1, -1},
      {"no key type", 1, nullptr, 0, -5},
      {"size code 0", 0, nullptr, 1, -3},
      {"bad id", 1, "nope", 1, -1},
  };
  for (const auto& c : cases) {
    Record rec;
    EXPECT_EQ(ComPrivateKey_Generate(&rec.r, c.size, c.id, c.type), c.expected) << c.what;
    EXPECT_EQ(ComPrivateKey_IsValid(&rec.r), 0) << c.what;
  }

  Record rec;
  ASSERT_EQ(ComPrivateKey_Generate(&rec.r, 1, nullptr, 2), 0);
  EXPECT_EQ(uuid_IsEmpty(&rec.r.id), 0) << "a random id is taken";
  EXPECT_EQ(rec.r.lockType, 255);
  EXPECT_EQ(rec.r.keyType, 2);
  EXPECT_EQ(ComPrivateKey_IsValid(&rec.r), 1);
  EXPECT_EQ(ComPrivateKey_IsUnlocked(&rec.r), 1);
  EXPECT_EQ(Bytes(rec.r.keyData, rec.r.keyData + rec.r.keyDataLength), PrivateDer(rec.r.unlockedKey));

  ComPublicKey pub{};
  ASSERT_EQ(ComPublicKey_Initialize(&pub, nullptr, 0), 0);
  ASSERT_EQ(ComPrivateKey_ExportPublicKey(&rec.r, &pub), 0);
  EXPECT_EQ(pub.version, 3);
  EXPECT_EQ(pub.keyType, 2);
  EXPECT_EQ(pub.keySize, 1);
  EXPECT_EQ(pub.keyLength, 140);
  EXPECT_EQ(0, std::memcmp(pub.id.bytes, rec.r.id.bytes, 16));
  EXPECT_EQ(PublicDer(pub.key), PublicDer(rec.r.unlockedKey));
  ComPublicKey_Dispose(&pub);

  // Generating into a locked record leaves a plain one, not plain bytes labelled locked.
  ASSERT_EQ(ComPrivateKey_LockWithPassphrase(&rec.r, "pw"), 0);
  ASSERT_EQ(ComPrivateKey_Generate(&rec.r, 1, nullptr, 2), 0);
  EXPECT_EQ(rec.r.lockType, 255);
  Record again;
  EXPECT_GT(again.Read(rec.Blob()), 0);
  EXPECT_EQ(again.UnlockedDer(), PrivateDer(rec.r.unlockedKey));
}

TEST(ComPrivateKey, BlobsRoundTripByteExactlyInEveryLockType)
{
  vorn_test::TempRoot root;
  WriteWrapKey(root, 0x42);
  for (int lock : {255, 1, 2}) {
    Record rec(Private2048());
    ASSERT_EQ(ComPrivateKey_SetMail(&rec.r, "dev@vorn.io"), 0);
    if (lock == 1) {
      ASSERT_EQ(ComPrivateKey_Lock(&rec.r), 0);
    } else if (lock == 2) {
      ASSERT_EQ(ComPrivateKey_LockWithPassphraseType(&rec.r, "pw", 2, 10000), 0);
    }
    const Bytes blob = rec.Blob();
    const size_t extra = lock == 1 ? 80 : lock == 2 ? 84 : 0;
    EXPECT_EQ(blob.size(), rec.r.keyDataLength + 11u + 23u + extra + 5u) << lock;
    EXPECT_EQ(blob[0], 3);
    const uint16_t crc = static_cast<uint16_t>(blob[blob.size() - 2] << 8 | blob.back());
    EXPECT_EQ(crc, Crc16(0xFAFA, blob.data() + 3, blob.size() - 5));

    Record back;
    EXPECT_EQ(back.Read(blob), static_cast<int>(blob.size())) << lock;
    EXPECT_EQ(back.Blob(), blob) << lock;
    EXPECT_EQ(back.r.lockType, lock);
    EXPECT_EQ(ComPrivateKey_IsUnlocked(&back.r), lock == 255 ? 1 : 0);
  }
}

TEST(ComPrivateKey, ParseResultCodes)
{
  const Bytes der = PrivateDer(Private1024());
  auto body = [&](int version, size_t mailLength, uint8_t lock, uint16_t bits, uint16_t dataLength, size_t extra,
                  uint32_t iterations) {
    BlobBuilder b;
    b.Raw(IdBytes());
    if (version >= 2) b.U8(static_cast<uint8_t>(mailLength)).Fill(mailLength, 'm');
    if (version == 3) b.U8(1);
    b.U8(lock).U16(bits).U16(dataLength);
    if (dataLength == der.size())
      b.Raw(der);
    else
      b.Fill(dataLength, 0xAB);
    b.Fill(extra, 0x11);
    if (extra == 84) b.body.resize(b.body.size() - 4), b.U32(iterations);
    return b;
  };
  const uint16_t plain = static_cast<uint16_t>(der.size());
  const Bytes good = body(3, 0, 255, 1024, plain, 0, 0).Finish(3, 0xFAFA);
  Bytes badCrc = good;
  badCrc[30] ^= 1;
  Bytes tooLong = good;
  tooLong[2] += 1;

  struct Case {
    const char* what;
    Bytes blob;
    int expected;
  };
  const Case cases[] = {
      {"plain", good, static_cast<int>(good.size())},
      {"version 1 without mail", body(1, 0, 0, 1024, plain, 0, 0).Finish(1, 0xFAFA), 1},
      {"version 2 mail of 65 skipped", body(2, 65, 0, 1024, plain, 0, 0).Finish(2, 0xFAFA), 1},
      {"4 bytes", Bytes(good.begin(), good.begin() + 4), -1},
      {"version 0", body(3, 0, 255, 1024, plain, 0, 0).Finish(0, 0xFAFA), -2},
      {"version 4", body(3, 0, 255, 1024, plain, 0, 0).Finish(4, 0xFAFA), -2},
      {"N beyond the bytes", tooLong, -3},
      {"one body byte changed", badCrc, -4},
      {"public seed", body(3, 0, 255, 1024, plain, 0, 0).Finish(3, 0xAFAF), -4},
      {"key size 4096", body(3, 0, 255, 4096, plain, 0, 0).Finish(3, 0xFAFA), -5},
      {"key data of 1225", body(3, 0, 1, 2048, 1225, 80, 0).Finish(3, 0xFAFA), -6},
      {"plain key data not DER", body(3, 0, 0, 1024, 100, 0, 0).Finish(3, 0xFAFA), -7},
      {"lock 1 without IV and salt", body(3, 0, 1, 1024, 608, 40, 0).Finish(3, 0xFAFA), -8},
      {"lock 2 without iterations", body(3, 0, 2, 1024, 608, 80, 0).Finish(3, 0xFAFA), -8},
      {"lock 2 with 9999 iterations", body(3, 0, 2, 1024, 608, 84, 9999).Finish(3, 0xFAFA), -9},
      {"lock 2 with 10000 iterations", body(3, 0, 2, 1024, 608, 84, 10000).Finish(3, 0xFAFA), 1},
  };
  for (const auto& c : cases) {
    Record rec;
    const int rc = rec.Read(c.blob);
    if (c.expected == 1) {
      EXPECT_EQ(rc, static_cast<int>(c.blob.size())) << c.what;
      EXPECT_STREQ(rec.r.mail, "") << c.what;
    } else {
      EXPECT_EQ(rc, c.expected) << c.what;
    }
  }
}

TEST(ComPrivateKey, WrapKeyLockAndUnlock)
{
  vorn_test::TempRoot root;
  Record rec(Private1024());
  const Bytes der = PrivateDer(Private1024());
  EXPECT_EQ(ComPrivateKey_Lock(&rec.r), -3) << "no wrap key";
  EXPECT_EQ(rec.r.lockType, 255);
  EXPECT_EQ(ComPrivateKey_IsUnlocked(&rec.r), 1);

  WriteWrapKey(root, 0x42);
  ASSERT_EQ(ComPrivateKey_Lock(&rec.r), 0);
  EXPECT_EQ(rec.r.lockType, 1);
  EXPECT_EQ(ComPrivateKey_IsUnlocked(&rec.r), 0);
  EXPECT_NE(Bytes(rec.r.keyData, rec.r.keyData + rec.r.keyDataLength), der);
  EXPECT_EQ(rec.r.keyDataLength % 16, 0);
  EXPECT_EQ(ComPrivateKey_Lock(&rec.r), -1);

  // Soft: the key in memory, the stored form unchanged and still locked.
  const Bytes locked = rec.Blob();
  EXPECT_EQ(rec.UnlockedDer(), der);
  EXPECT_EQ(rec.Blob(), locked);
  EXPECT_EQ(ComPrivateKey_Lock(&rec.r), -1) << "already locked, even with the key in memory";
  EXPECT_EQ(ComPrivateKey_LockWithPassphrase(&rec.r, "x"), -1);
  ComPrivateKey_SoftLock(&rec.r);
  EXPECT_EQ(ComPrivateKey_IsUnlocked(&rec.r), 0);

  // Hard: the record becomes plain.
  ASSERT_NE(ComPrivateKey_Unlock(&rec.r), nullptr);
  EXPECT_EQ(rec.r.lockType, 0);
  EXPECT_EQ(Bytes(rec.r.keyData, rec.r.keyData + rec.r.keyDataLength), der);

  // Another wrap key cannot open it.
  Record other;
  ASSERT_GT(other.Read(locked), 0);
  std::filesystem::remove(root.device("/etc/wrap.key"));
  WriteWrapKey(root, 0x43);
  EXPECT_EQ(ComPrivateKey_SoftUnlock(&other.r), nullptr);
  EXPECT_EQ(other.Blob(), locked);

  Record empty;
  EXPECT_EQ(ComPrivateKey_Lock(&empty.r), -2);
  EXPECT_EQ(ComPrivateKey_LockWithPassphrase(&rec.r, ""), -3);
}

TEST(ComPrivateKey, PassphraseLocksAndTheIterationFloor)
{
  vorn_test::TempRoot root;
  const Bytes der = PrivateDer(Private1024());
  struct Case {
    int type;
    uint32_t iterations;
    int expected;
    uint32_t stored;
  };
  const Case cases[] = {
      {2, 9999, -6, 0}, {2, 10000, 0, 10000}, {2, 0, 0, 200000}, {3, 10000, -6, 0}, {0, 10000, -6, 0}, {1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Record rec(Private1024());
    EXPECT_EQ(ComPrivateKey_LockWithPassphraseType(&rec.r, "secret", c.type, c.iterations), c.expected)
        << c.type << "/" << c.iterations;
    if (c.expected != 0) {
      EXPECT_EQ(rec.r.lockType, 255);
      continue;
    }
    EXPECT_EQ(rec.r.lockType, c.type);
    EXPECT_EQ(rec.r.iterations, c.stored);
    EXPECT_EQ(ComPrivateKey_UnlockWithPassphrase(&rec.r, "wrong", 0), nullptr);
    ComKey* key = ComPrivateKey_UnlockWithPassphrase(&rec.r, "secret", 0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(PrivateDer(key), der);
    EXPECT_EQ(rec.r.lockType, c.type) << "soft";
  }

  // The floor also holds on unlock, for a record whose count was lowered in memory.
  Record rec(Private1024());
  ASSERT_EQ(ComPrivateKey_LockWithPassphraseType(&rec.r, "secret", 2, 10000), 0);
  rec.r.iterations = 9999;
  EXPECT_EQ(ComPrivateKey_UnlockWithPassphrase(&rec.r, "secret", 0), nullptr);
  rec.r.iterations = 10000;
  EXPECT_EQ(ComPrivateKey_LockWithPassphraseType(&rec.r, "secret", 2, 10000), -1);
  EXPECT_EQ(ComPrivateKey_LockWithPassphraseType(&rec.r, "", 2, 10000), -1);

  // Lock type 2 unlocks from "<id>.pwd"; the file's line end is not part of the passphrase.
  EXPECT_EQ(ComPrivateKey_SoftUnlock(&rec.r), nullptr) << "no passphrase file";
  vorn_test::WriteFile(root.work() + "/" + kId + ".pwd", "secret\n");
  ASSERT_NE(ComPrivateKey_Unlock(&rec.r), nullptr);
  EXPECT_EQ(rec.r.lockType, 0);
  EXPECT_EQ(Bytes(rec.r.keyData, rec.r.keyData + rec.r.keyDataLength), der);

  // Lock type 1 with a passphrase: without a wrap key, "<id>.pwd" opens it.
  Record one(Private1024());
  ASSERT_EQ(ComPrivateKey_LockWithPassphrase(&one.r, "secret"), 0);
  EXPECT_EQ(one.UnlockedDer(), der);
}

TEST(ComPrivateKey, KeyStoreFilesAreOwnerOnly)
{
  vorn_test::TempRoot root;
  WriteWrapKey(root, 0x42);
  Record rec(Private2048());
  ASSERT_EQ(ComPrivateKey_Lock(&rec.r), 0);
  ASSERT_EQ(ComPrivateKey_Save(&rec.r), 0);
  EXPECT_STREQ(ComPrivateKey_GetPath(kId), (std::string("/etc/vorn/certs/") + kId + ".private").c_str());
  const std::string file = root.device(ComPrivateKey_GetPath(kId));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(root.device("/etc/vorn/certs")), 0700u);
  EXPECT_FALSE(vorn_test::Exists(file + ".tmp"));
  EXPECT_EQ(ToBytes(vorn_test::ReadFile(file)), rec.Blob());

  // A stale world-readable scratch file does not pass its mode on.
  vorn_test::WriteFile(file + ".tmp", "stale");
  chmod((file + ".tmp").c_str(), 0666);
  std::filesystem::remove(file);
  ASSERT_EQ(ComPrivateKey_Save(&rec.r), 0);
  EXPECT_EQ(ModeOf(file), 0600u);

  ComPrivateKey* loaded = nullptr;
  ASSERT_EQ(ComPrivateKey_InitializePtr(kId, 1, &loaded), 1);
  EXPECT_EQ(loaded->lockType, 1);
  ASSERT_NE(ComPrivateKey_SoftUnlock(loaded), nullptr);
  EXPECT_EQ(PrivateDer(loaded->unlockedKey), PrivateDer(Private2048()));
  ComPrivateKey_DisposePtr(&loaded);
  EXPECT_EQ(ComPrivateKey_InitializePtr(kId, 2, &loaded), -2) << "type mismatch";

  uint8_t hash[16];
  EXPECT_EQ(ComPrivateKey_GetHash(&rec.r, hash), 0);
  uint8_t none[16];
  Record empty;
  EXPECT_EQ(ComPrivateKey_GetHash(&empty.r, none), -1);
  EXPECT_EQ(Bytes(none, none + 16), Bytes(16, 0));
}

TEST(ComPrivateKey, UnreadableFilesAreKeptAndReadWithACap)
{
  vorn_test::TempRoot root;
  ASSERT_EQ(ComKey_CreateKeyStore(), 0);
  const std::string device = ComPrivateKey_GetPath(kId);
  const std::string file = root.device(device);
  Record rec;
  EXPECT_EQ(ComPrivateKey_LoadFromFile(&rec.r, device.c_str()), -1);
  vorn_test::WriteFile(file, "");
  EXPECT_EQ(ComPrivateKey_LoadFromFile(&rec.r, device.c_str()), -2);
  EXPECT_TRUE(vorn_test::Exists(file));
  vorn_test::WriteFile(file, "garbage");
  EXPECT_EQ(ComPrivateKey_LoadFromFile(&rec.r, device.c_str()), -5);
  EXPECT_TRUE(vorn_test::Exists(file));

  // A file that claims a huge size is read only up to the cap.
  vorn_test::WriteFile(file, ToString(PlainBlob(Private1024())));
  std::filesystem::resize_file(file, 1ull << 34);
  EXPECT_EQ(ComPrivateKey_LoadFromFile(&rec.r, device.c_str()), 0);
  EXPECT_EQ(rec.UnlockedDer(), PrivateDer(Private1024()));
  EXPECT_EQ(ComPrivateKey_SaveToFile(&rec.r, (std::string(250, 'p') + "/x.private").c_str()), -4);

  // A failed save leaves the stored file as it was.
  const std::string stored = ToString(PlainBlob(Private1024()));
  vorn_test::WriteFile(file, stored);
  Record empty;
  EXPECT_EQ(ComPrivateKey_SaveToFile(&empty.r, device.c_str()), -2) << "no key to write";
  EXPECT_EQ(ComPrivateKey_SaveToFile(&rec.r, "no-such-folder/x.private"), -3);
  EXPECT_EQ(vorn_test::ReadFile(file), stored);
}

// Files locked by an independent script (python's hashlib and openssl) unlock here, and
// files locked here decrypt there.
TEST(ComPrivateKey, LocksInteroperateWithAnIndependentScript)
{
  vorn_test::TempRoot root;
  ASSERT_EQ(ComKey_CreateKeyStore(), 0);
  WriteWrapKey(root, 0x42);
  const Bytes der = PrivateDer(Private2048());
  vorn_test::WriteFile(root.work() + "/key.der", ToString(der));
  vorn_test::WriteFile(root.work() + "/pass.txt", "correct horse");
  vorn_test::WriteFile(root.work() + std::string("/") + kId + ".pwd", "correct horse");
  const std::string wrap = root.device("/etc/wrap.key");
  const std::string file = root.device(ComPrivateKey_GetPath(kId));

  struct Case {
    int lock;
    std::string secret;
  };
  for (const Case& c : {Case{1, wrap}, Case{2, root.work() + "/pass.txt"}}) {
    ASSERT_EQ(Shell(Peer() + " lock " + file + " " + kId + " key.der " + std::to_string(c.lock) + " " + c.secret +
                    (c.lock == 2 ? " 10000" : "")),
              0)
        << c.lock;
    ComPrivateKey* theirs = nullptr;
    ASSERT_EQ(ComPrivateKey_InitializePtr(kId, 1, &theirs), 1) << c.lock;
    EXPECT_EQ(theirs->lockType, c.lock);
    ComKey* key = ComPrivateKey_SoftUnlock(theirs);
    ASSERT_NE(key, nullptr) << c.lock;
    EXPECT_EQ(PrivateDer(key), der);
    ComPrivateKey_DisposePtr(&theirs);

    Record ours(Private2048());
    ASSERT_EQ(c.lock == 1 ? ComPrivateKey_Lock(&ours.r)
                          : ComPrivateKey_LockWithPassphraseType(&ours.r, "correct horse", 2, 10000),
              0);
    ASSERT_EQ(ComPrivateKey_Save(&ours.r), 0);
    std::filesystem::remove(root.work() + "/out.der");
    ASSERT_EQ(Shell(Peer() + " unlock " + file + " " + c.secret + " out.der"), 0) << c.lock;
    EXPECT_EQ(ToBytes(vorn_test::ReadFile(root.work() + "/out.der")), der) << c.lock;
  }
}
