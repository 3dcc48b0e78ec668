// The setup code and its verifier: normalisation, the derivation against the Python peer
// (sim/enroll/spake2p.py), the verifier file (its image, mode, every load code and inner code,
// the refusals, the write cut at every step and a failing write), the session verifier, and
// the passcode session with the Python prover: its states, poisoning and the wiping of its
// secrets on success and on failure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "ChildProcess.h"
#include "EnrollPeer.h"
#include "Libs/Communication/ComID.h"
#include "Libs/File.h"
#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/crc.h"
#include "LogCapture.h"
#include "OwnerRecords.h"
#include "TestSupport.h"
#include "core/VornCore.h"

namespace {

using namespace enroll_test;

constexpr const char* kCode = "ABCDEFGHJKMNPQRS";
constexpr const char* kOtherCode = "ABCDEFGHJKMNPQRT";
constexpr uint8_t kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// ---- Code text ----

TEST(PasscodeText, NormalizeReadsTypedCodes)
{
  struct Case {
    const char* typed;
    const char* canonical;  // null: fails
  };
  const Case cases[] = {
      {"abcd-efgh-jkmn-pqrs", "ABCDEFGHJKMNPQRS"},
      {" ABCD\tEFGH\r\nJKMN PQRS\n", "ABCDEFGHJKMNPQRS"},
      {"oOiI-lL01-2345-6789", "0011110123456789"},
      {"0123456789ABCDEF", "0123456789ABCDEF"},
      {"ABCDEFGHJKMNPQRU", nullptr},   // U is never part of a code
      {"uBCDEFGHJKMNPQRS", nullptr},   // nor u
      {"ABCDEFGHJKMNPQR", nullptr},    // 15 significant characters
      {"ABCDEFGHJKMNPQRS0", nullptr},  // 17
      {"ABCD-EFGH-JKMN-PQRS-", "ABCDEFGHJKMNPQRS"},
      {"ABCD_EFGH_JKMN_PQRS", nullptr},      // other separators are not skipped
      {"ABCDEFGHJKMNPQR\xc3\x89", nullptr},  // outside ASCII
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    char out[17];
    std::memset(out, 0x5a, sizeof out);
    const int rc = OwnerTrust_Passcode_Normalize(c.typed, out);
    if (c.canonical) {
      ASSERT_EQ(rc, 0);
      EXPECT_STREQ(out, c.canonical);
      EXPECT_EQ(OwnerTrust_Passcode_IsCanonical(out), 1);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(AllZero(out, sizeof out));
    }
  }
  char out[17];
  std::memset(out, 0x5a, sizeof out);
  EXPECT_EQ(OwnerTrust_Passcode_Normalize(nullptr, out), -1);
  EXPECT_TRUE(AllZero(out, sizeof out));
  EXPECT_EQ(OwnerTrust_Passcode_Normalize(kCode, nullptr), -1);
}

TEST(PasscodeText, CanonicalIsExactlySixteenAlphabetCharacters)
{
  const std::pair<const char*, int> cases[] = {
      {"ABCDEFGHJKMNPQRS", 1},  {"0123456789XYZVWT", 1}, {"abcdefghjkmnpqrs", 0},
      {"ABCD-EFGH-JKMN-PQ", 0}, {"ABCDEFGHJKMNPQR", 0},  {"ABCDEFGHJKMNPQRSA", 0},
      {"ABCDEFGHJKMNPQRI", 0},  {"ABCDEFGHJKMNPQRO", 0}, {"", 0},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(OwnerTrust_Passcode_IsCanonical(text), expected) << text;
  EXPECT_EQ(OwnerTrust_Passcode_IsCanonical(nullptr), 0);
}

// ---- Derivation and the verifier record ----

OwnerTrustPasscodeVerifier Record(const char* code, const Bytes& salt, uint32_t iterations = 10000)
{
  OwnerTrustPasscodeVerifier record{};
  record.version = record.version2 = 1;
  record.saltLength = uint8_t(salt.size());
  record.iterations = iterations;
  std::memcpy(record.salt, salt.data(), salt.size());
  EXPECT_EQ(OwnerTrust_Passcode_Derive(code, salt.data(), salt.size(), iterations, record.w0, record.L), 0);
  return record;
}

Bytes RandomBytes(size_t len)
{
  Bytes out(len);
  EXPECT_EQ(MatterCrypto_RandomBytes(out.data(), len), 0);
  return out;
}

TEST(PasscodeDerive, MatchesThePythonDerivationAndRefusesBadArguments)
{
  const Bytes salt = RandomBytes(32);
  const OwnerTrustPasscodeVerifier record = Record(kCode, salt, 10001);
  auto ref = Peer("derive-code", {{"code", kCode}, {"salt", ToHex(salt)}, {"iterations", "10001"}});
  EXPECT_EQ(ToHex(record.w0), ref["w0"]);
  EXPECT_EQ(ToHex(record.L), ref["L"]);

  uint8_t w0[32], L[65];
  const Bytes salt15(15, 1), salt33(33, 1);
  struct Case {
    const char* name;
    const char* code;
    const uint8_t* salt;
    size_t saltLen;
    uint32_t iterations;
    uint8_t *w0, *L;
  };
  const Case cases[] = {
      {"null code", nullptr, salt.data(), 16, 10000, w0, L},
      {"null salt", kCode, nullptr, 16, 10000, w0, L},
      {"null w0", kCode, salt.data(), 16, 10000, nullptr, L},
      {"null L", kCode, salt.data(), 16, 10000, w0, nullptr},
      {"salt of 15", kCode, salt15.data(), 15, 10000, w0, L},
      {"salt of 33", kCode, salt33.data(), 33, 10000, w0, L},
      {"9999 iterations", kCode, salt.data(), 16, 9999, w0, L},
      {"typed code", "abcd-efgh-jkmn-pqrs", salt.data(), 16, 10000, w0, L},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OwnerTrust_Passcode_Derive(c.code, c.salt, c.saltLen, c.iterations, c.w0, c.L), -1) << c.name;
}

TEST(PasscodeDerive, ValidateChecksEachFieldInOrder)
{
  const OwnerTrustPasscodeVerifier good = Record(kCode, Bytes(16, 3));
  struct Case {
    const char* name;
    std::function<void(OwnerTrustPasscodeVerifier&)> change;
    int expected;
  };
  const Case cases[] = {
      {"valid", [](auto&) {}, 0},
      {"version 2", [](auto& r) { r.version = r.version2 = 2; }, -2},
      {"second byte 0", [](auto& r) { r.version2 = 0; }, -3},
      {"salt 15", [](auto& r) { r.saltLength = 15; }, -4},
      {"salt 33", [](auto& r) { r.saltLength = 33; }, -4},
      {"9999 iterations", [](auto& r) { r.iterations = 9999; }, -5},
      {"w0 zero", [](auto& r) { std::memset(r.w0, 0, sizeof r.w0); }, -6},
      {"L off the curve", [](auto& r) { r.L[64] ^= 1; }, -7},
      {"L compressed tag", [](auto& r) { r.L[0] = 2; }, -7},
      {"second byte and salt", [](auto& r) { r.version2 = 3, r.saltLength = 0; }, -3},
  };
  for (const Case& c : cases) {
    OwnerTrustPasscodeVerifier record = good;
    c.change(record);
    EXPECT_EQ(OwnerTrust_Passcode_Validate(&record), c.expected) << c.name;
  }
  EXPECT_EQ(OwnerTrust_Passcode_Validate(nullptr), -1);
}

// ---- The verifier file ----

class PasscodeFile : public ::testing::Test {
protected:
  vorn_test::TempRoot root;
  Bytes salt = RandomBytes(32);
  OwnerTrustPasscodeVerifier record = Record(kCode, salt);
  std::string path = root.device(OwnerTrust_Passcode_PATH);

  void SetUp() override { VornCore_ResetRecord(kMac); }
  void TearDown() override
  {
    g_File_AtomicStepHook = nullptr;
    OwnerTrust_Passcode_DisarmSessionVerifier();
  }

  void Put(const Bytes& bytes)
  {
    std::filesystem::create_directories(root.device(OwnerTrust_Passcode_FOLDER));
    vorn_test::WriteFile(path, std::string(bytes.begin(), bytes.end()));
  }
  Bytes FileBytes() { return ownership_test::Bytes(path); }
  static void RepairCrc(Bytes& image)
  {
    const uint16_t crc = crc16(CRC16_SEED_VERIFIER, image.data(), image.size() - 2);
    image[image.size() - 2] = uint8_t(crc);
    image[image.size() - 1] = uint8_t(crc >> 8);
  }
};

TEST_F(PasscodeFile, WritesThePythonImageWithMode0600AndLoadsIt)
{
  ASSERT_EQ(OwnerTrust_Passcode_WriteVerifier(&record), 0);
  const auto ref = Peer("verifier-file", {{"code", kCode}, {"salt", ToHex(salt)}, {"iterations", "10000"}});
  EXPECT_EQ(ToHex(FileBytes()), ref.at("file"));
  EXPECT_EQ(FileBytes().size(), 139u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(vorn_test::Exists(path + ".tmp"));

  OwnerTrustPasscodeVerifier loaded;
  std::memset(&loaded, 0xab, sizeof loaded);
  ASSERT_EQ(OwnerTrust_Passcode_LoadVerifier(&loaded), 0);
  EXPECT_EQ(0, std::memcmp(&loaded, &record, sizeof loaded));
  EXPECT_EQ(OwnerTrust_Passcode_IsProvisioned(), 1);

  // The shortest salt gives the shortest file.
  const OwnerTrustPasscodeVerifier small = Record(kOtherCode, Bytes(16, 9));
  ASSERT_EQ(OwnerTrust_Passcode_WriteVerifier(&small), 0);
  EXPECT_EQ(FileBytes().size(), 123u);
  ASSERT_EQ(OwnerTrust_Passcode_LoadVerifier(&loaded), 0);
  EXPECT_EQ(0, std::memcmp(&loaded, &small, sizeof loaded));
}

TEST_F(PasscodeFile, EveryLoadCodeAndInnerCode)
{
  ASSERT_EQ(OwnerTrust_Passcode_WriteVerifier(&record), 0);
  const Bytes good = FileBytes();
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;  // of the 139-byte image
    bool repairCrc;
    int result;
    const char* log;  // null: nothing logged
  };
  const Case cases[] = {
      {"122 bytes", [](Bytes& b) { b.resize(122); }, false, -3,
       "Commissioning verifier has an impossible size (122 bytes)"},
      {"140 bytes", [](Bytes& b) { b.push_back(0); }, false, -3,
       "Commissioning verifier has an impossible size (140 bytes)"},
      {"empty", [](Bytes& b) { b.clear(); }, false, -3, "impossible size (0 bytes)"},
      {"salt length 15", [](Bytes& b) { b[2] = 15; }, false, -3, "Commissioning verifier is invalid (-3)"},
      {"salt length 33", [](Bytes& b) { b[2] = 33; }, false, -3, "is invalid (-3)"},
      {"size not 107 + S", [](Bytes& b) { b[2] = 31; }, false, -3, "is invalid (-4)"},
      {"one byte of L", [](Bytes& b) { b[70] ^= 1; }, false, -3, "is invalid (-5)"},
      {"CRC byte", [](Bytes& b) { b[138] ^= 1; }, false, -3, "is invalid (-5)"},
      {"version 2", [](Bytes& b) { b[0] = b[1] = 2; }, true, -3, "is invalid (-12)"},
      {"second byte", [](Bytes& b) { b[1] = 0; }, true, -3, "is invalid (-13)"},
      {"9999 iterations", [](Bytes& b) { b[4] = 0x0f, b[5] = 0x27, b[6] = b[7] = 0; }, true, -3,
       "Commissioning verifier is invalid (-15) — this unit cannot be enrolled"},
      {"w0 zero", [](Bytes& b) { std::fill(b.begin() + 8, b.begin() + 40, 0); }, true, -3, "is invalid (-16)"},
      {"L off the curve", [](Bytes& b) { b[104] ^= 1; }, true, -3, "is invalid (-17)"},
      {"reserved byte set", [](Bytes& b) { b[3] = 0x77; }, true, 0, nullptr},
      {"iterations little-endian", [](Bytes& b) { b[4] = 0x11, b[5] = 0x27, b[6] = 1; }, true, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = good;
    c.change(image);
    if (c.repairCrc) RepairCrc(image);
    Put(image);
    vorn_test::LogCapture log;
    OwnerTrustPasscodeVerifier loaded;
    std::memset(&loaded, 0xab, sizeof loaded);
    EXPECT_EQ(OwnerTrust_Passcode_LoadVerifier(&loaded), c.result);
    if (c.log) {
      EXPECT_TRUE(log.has(c.log));
    }
    if (c.result != 0) {
      EXPECT_TRUE(AllZero(&loaded, sizeof loaded));
      EXPECT_EQ(OwnerTrust_Passcode_IsProvisioned(), 0);
    } else {
      EXPECT_EQ(loaded.iterations, uint32_t(image[4] | image[5] << 8 | image[6] << 16));
    }
  }

  std::filesystem::remove(path);
  OwnerTrustPasscodeVerifier loaded;
  std::memset(&loaded, 0xab, sizeof loaded);
  EXPECT_EQ(OwnerTrust_Passcode_LoadVerifier(&loaded), -2);
  EXPECT_TRUE(AllZero(&loaded, sizeof loaded));
  EXPECT_EQ(OwnerTrust_Passcode_LoadVerifier(nullptr), -1);
  EXPECT_EQ(OwnerTrust_Passcode_IsProvisioned(), 0);
}

TEST_F(PasscodeFile, RefusesInvalidRecordsAndReplacementOnAnOwnedDevice)
{
  {
    vorn_test::LogCapture log;
    OwnerTrustPasscodeVerifier bad = record;
    bad.iterations = 9999;
    EXPECT_EQ(OwnerTrust_Passcode_WriteVerifier(&bad), -1);
    EXPECT_TRUE(log.has("Refusing to provision an invalid commissioning verifier (-5)"));
    EXPECT_EQ(OwnerTrust_Passcode_WriteVerifier(nullptr), -1);
    EXPECT_FALSE(vorn_test::Exists(path));
  }
  // Unowned: provisioning again replaces the file.
  ASSERT_EQ(OwnerTrust_Passcode_WriteVerifier(&record), 0);
  const OwnerTrustPasscodeVerifier other = Record(kOtherCode, Bytes(16, 1));
  ASSERT_EQ(OwnerTrust_Passcode_WriteVerifier(&other), 0);
  EXPECT_EQ(FileBytes().size(), 123u);

  vorn_test::OwnershipRecord ownership;
  ownership.OwnedByAStranger();
  ASSERT_NE(OwnerTrust_GetState(), OwnerTrust_State_UNOWNED);
  {
    vorn_test::LogCapture log;
    EXPECT_EQ(OwnerTrust_Passcode_WriteVerifier(&record), -7);
    EXPECT_TRUE(log.has("Refusing to replace the commissioning verifier: the device is owned (state 1)"));
    EXPECT_EQ(FileBytes().size(), 123u);
  }
  // Owned but nothing provisioned (the file is corrupt): the write goes ahead.
  Bytes corrupt = FileBytes();
  corrupt[50] ^= 1;
  Put(corrupt);
  EXPECT_EQ(OwnerTrust_Passcode_WriteVerifier(&record), 0);
  EXPECT_EQ(FileBytes().size(), 139u);
}

TEST_F(PasscodeFile, FailedWritesNameTheStepAndLeaveNoScratchFile)
{
  struct Case {
    const char* name;
    std::string blocker;  // made a folder so the step fails
    const char* log;
  };
  const Case cases[] = {
      {"scratch name taken by a folder", path + ".tmp", "Could not open the verifier scratch file: File exists"},
      {"target name taken by a folder", path, "Could not promote the verifier scratch file: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(c.blocker + "/inside");
    vorn_test::LogCapture log;
    EXPECT_EQ(OwnerTrust_Passcode_WriteVerifier(&record), -8);
    EXPECT_TRUE(log.has(c.log));
    if (c.blocker != path + ".tmp") {
      EXPECT_FALSE(vorn_test::Exists(path + ".tmp"));
    }
    std::filesystem::remove_all(c.blocker);
  }
}

int s_cutAt = 0;

TEST_F(PasscodeFile, SaveCutAtEveryStepLoadsTheOldOrTheNewVerifierNeverATornOne)
{
  const OwnerTrustPasscodeVerifier old = Record(kOtherCode, Bytes(16, 1));
  for (const bool first : {true, false}) {
    for (int step = File_AtomicStep_Open; step <= File_AtomicStep_Done; ++step) {
      SCOPED_TRACE((first ? "first save cut at step " : "replacement cut at step ") + std::to_string(step));
      std::filesystem::remove(path);
      std::filesystem::remove(path + ".tmp");
      if (!first) {
        ASSERT_EQ(OwnerTrust_Passcode_WriteVerifier(&old), 0);
      }
      s_cutAt = step;
      ASSERT_EQ(vorn_test::RunInChild([&] {
                  g_File_AtomicStepHook = [](int at) {
                    if (at == s_cutAt) _exit(100);
                  };
                  OwnerTrust_Passcode_WriteVerifier(&record);
                  return 0;
                }),
                100);

      vorn_test::LogCapture log;
      OwnerTrustPasscodeVerifier loaded;
      const int rc = OwnerTrust_Passcode_LoadVerifier(&loaded);
      // From the sync on the scratch file is complete: a first save is recovered from it.
      const bool renamed = step > File_AtomicStep_Rename;
      const bool written = step >= File_AtomicStep_Sync;
      if (first && !written) {
        EXPECT_EQ(rc, -2);
      } else {
        ASSERT_EQ(rc, 0);
        const bool isNew = renamed || first;
        EXPECT_EQ(0, std::memcmp(&loaded, isNew ? &record : &old, sizeof loaded));
      }
      EXPECT_FALSE(log.has("Commissioning verifier is invalid"));
      if (first) {
        EXPECT_EQ(log.has("promoted its complete scratch copy"), written && !renamed);
      }
      if (vorn_test::Exists(path)) {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
      if (first) {
        EXPECT_FALSE(vorn_test::Exists(path + ".tmp"));
      }
    }
  }
}

TEST_F(PasscodeFile, ScratchCheckTakesOnlyWholeImages)
{
  ASSERT_EQ(OwnerTrust_Passcode_WriteVerifier(&record), 0);
  const Bytes good = FileBytes();
  Bytes torn = good, zeros(good.size(), 0), flipped = good;
  torn.resize(100);
  flipped[20] ^= 4;
  EXPECT_TRUE(OwnerTrust_Passcode_FileComplete(good.data(), good.size()));
  EXPECT_FALSE(OwnerTrust_Passcode_FileComplete(torn.data(), torn.size()));
  EXPECT_FALSE(OwnerTrust_Passcode_FileComplete(good.data(), good.size() - 1));
  EXPECT_FALSE(OwnerTrust_Passcode_FileComplete(zeros.data(), zeros.size()));
  EXPECT_FALSE(OwnerTrust_Passcode_FileComplete(flipped.data(), flipped.size()));
  EXPECT_FALSE(OwnerTrust_Passcode_FileComplete(nullptr, 0));
}

// ---- Session verifier and passcode session ----

class PasscodeSession : public PasscodeFile {
protected:
  OwnerTrustPasscodeSession session{};
  uint8_t out[OwnerTrust_Passcode_STEP_OUTPUT];
  size_t outLen = 99;

  void TearDown() override
  {
    OwnerTrust_Passcode_EndSession(&session);
    PasscodeFile::TearDown();
  }

  std::string Device() { return ComID_ToShortString(&g_VornCore.deviceId); }

  // The Python prover's share for a code against the session's salt and count, with x.
  Bytes ProverShare(const char* code, const Bytes& x, std::map<std::string, std::string>* keys)
  {
    const Bytes salt(session.verifier.salt, session.verifier.salt + session.verifier.saltLength);
    *keys = Peer("derive-code",
                 {{"code", code}, {"salt", ToHex(salt)}, {"iterations", std::to_string(session.verifier.iterations)}});
    return Hex(Peer("prover-share", {{"w0", (*keys)["w0"]}, {"x", ToHex(x)}})["X"]);
  }
  // The prover's answer to Y || cB: cA, Ke, cb_ok.
  std::map<std::string, std::string> ProverFinish(std::map<std::string, std::string>& keys, const Bytes& x,
                                                  const uint8_t* answer)
  {
    return Peer("prover-finish", {{"context", ToHex(session.context)},
                                  {"w0", keys["w0"]},
                                  {"w1", keys["w1"]},
                                  {"x", ToHex(x)},
                                  {"Y", ToHex(answer, 65)},
                                  {"cB", ToHex(answer + 65, 32)}});
  }
  Bytes RandomScalar()
  {
    Bytes s(32);
    EXPECT_EQ(MatterCrypto_P256_RandomScalar(s.data()), 0);
    return s;
  }
};

TEST_F(PasscodeSession, ArmedCodeRunsTheWholeExchangeWithThePythonProver)
{
  ASSERT_EQ(OwnerTrust_Passcode_ArmFromCode("abcd-efgh-jkmn-pqrs", 10000), 0);
  EXPECT_EQ(OwnerTrust_Passcode_SessionVerifierArmed(), 1);
  EXPECT_EQ(OwnerTrust_Passcode_IsProvisioned(), 1);
  ASSERT_EQ(OwnerTrust_Passcode_BeginSession(&session), 0);
  EXPECT_EQ(session.state, OwnerTrust_Passcode_BEGUN);
  EXPECT_EQ(session.verifier.saltLength, 16);
  EXPECT_EQ(session.verifier.iterations, 10000u);
  const Bytes salt(session.verifier.salt, session.verifier.salt + 16);
  EXPECT_EQ(ToHex(session.context),
            Peer("session-context", {{"device", Device()}, {"salt", ToHex(salt)}, {"iterations", "10000"}})["context"]);
  EXPECT_EQ(Device().size(), 21u);

  std::map<std::string, std::string> keys;
  const Bytes x = RandomScalar();
  const Bytes X = ProverShare(kCode, x, &keys);
  EXPECT_EQ(ToHex(session.verifier.L), keys["L"]);
  ASSERT_EQ(OwnerTrust_Passcode_Step(&session, X.data(), 65, out, &outLen), 0);
  ASSERT_EQ(outLen, 97u);
  EXPECT_EQ(session.state, OwnerTrust_Passcode_SHARE_ANSWERED);
  auto client = ProverFinish(keys, x, out);
  ASSERT_EQ(client["cb_ok"], "01");

  uint8_t key[32];
  EXPECT_EQ(OwnerTrust_Passcode_SessionKey(&session, key), -4);
  const Bytes cA = Hex(client["cA"]);
  ASSERT_EQ(OwnerTrust_Passcode_Step(&session, cA.data(), 32, out, &outLen), 0);
  EXPECT_EQ(outLen, 0u);
  EXPECT_EQ(session.state, OwnerTrust_Passcode_CONFIRMED);
  ASSERT_EQ(OwnerTrust_Passcode_SessionKey(&session, key), 0);
  EXPECT_EQ(ToHex(key, 32), Peer("session-key", {{"ke", client["Ke"]}, {"context", ToHex(session.context)}})["key"]);

  // Confirmed is final: another step is refused without poisoning.
  EXPECT_EQ(OwnerTrust_Passcode_Step(&session, cA.data(), 32, out, &outLen), -4);
  EXPECT_EQ(session.state, OwnerTrust_Passcode_CONFIRMED);
  OwnerTrust_Passcode_EndSession(&session);
  EXPECT_TRUE(AllZero(&session, sizeof session));
  EXPECT_EQ(OwnerTrust_Passcode_SessionKey(&session, key), -4);
}

TEST_F(PasscodeSession, ArmedVerifierComesBeforeTheFile)
{
  ASSERT_EQ(OwnerTrust_Passcode_WriteVerifier(&record), 0);  // 32-byte salt
  ASSERT_EQ(OwnerTrust_Passcode_ArmFromCode(kOtherCode, 12000), 0);
  ASSERT_EQ(OwnerTrust_Passcode_BeginSession(&session), 0);
  EXPECT_EQ(session.verifier.saltLength, 16);
  EXPECT_EQ(session.verifier.iterations, 12000u);
  EXPECT_NE(0, std::memcmp(session.verifier.salt, salt.data(), 16));

  OwnerTrust_Passcode_DisarmSessionVerifier();
  EXPECT_EQ(OwnerTrust_Passcode_SessionVerifierArmed(), 0);
  ASSERT_EQ(OwnerTrust_Passcode_BeginSession(&session), 0);
  EXPECT_EQ(0, std::memcmp(&session.verifier, &record, sizeof record));

  // Neither: the load code, the session wiped.
  std::filesystem::remove(path);
  std::memset(&session, 0x5c, sizeof session);
  EXPECT_EQ(OwnerTrust_Passcode_BeginSession(&session), -2);
  EXPECT_TRUE(AllZero(&session, sizeof session));
  EXPECT_EQ(OwnerTrust_Passcode_IsProvisioned(), 0);
}

TEST_F(PasscodeSession, ArmingRefusals)
{
  vorn_test::LogCapture log;
  EXPECT_EQ(OwnerTrust_Passcode_ArmFromCode(nullptr, 10000), -1);
  EXPECT_EQ(OwnerTrust_Passcode_ArmFromCode(kCode, 9999), -1);
  EXPECT_EQ(OwnerTrust_Passcode_ArmFromCode("ABCD-EFGH-JKMN-PQRU", 10000), -1);
  OwnerTrustPasscodeVerifier bad = record;
  bad.version2 = 2;
  EXPECT_EQ(OwnerTrust_Passcode_ArmSessionVerifier(&bad), -1);
  EXPECT_TRUE(log.has("Refusing to arm an invalid session verifier (-3)"));
  EXPECT_EQ(OwnerTrust_Passcode_SessionVerifierArmed(), 0);

  // No random salt: -5, nothing armed.
  MatterCrypto_Dispose();
  MatterCrypto_SetEntropySource([](void*, unsigned char*, size_t) { return -1; });
  EXPECT_EQ(OwnerTrust_Passcode_ArmFromCode(kCode, 10000), -5);
  MatterCrypto_SetEntropySource(nullptr);
  MatterCrypto_Dispose();
  EXPECT_EQ(OwnerTrust_Passcode_SessionVerifierArmed(), 0);

  bad = record;
  EXPECT_EQ(OwnerTrust_Passcode_BeginSessionWith(&session, &bad), 0);
  bad.iterations = 1;
  std::memset(&session, 0x5c, sizeof session);
  EXPECT_EQ(OwnerTrust_Passcode_BeginSessionWith(&session, &bad), -3);
  EXPECT_TRUE(AllZero(&session, sizeof session));
  EXPECT_EQ(OwnerTrust_Passcode_BeginSession(nullptr), -1);
}

// Failed steps: the code, whether the session is poisoned, and its log line.
TEST_F(PasscodeSession, FailedStepsPoisonTheSessionAndWipeItsSecrets)
{
  ASSERT_EQ(OwnerTrust_Passcode_ArmSessionVerifier(&record), 0);
  std::map<std::string, std::string> keys;
  const Bytes x = RandomScalar();

  enum Kind { kShortShare, kOffCurveShare, kWrongCode, kLongConfirmation };
  struct Case {
    const char* name;
    Kind kind;
    int result;
    const char* log;
  };
  const Case cases[] = {
      {"64-byte share", kShortShare, -4, nullptr},
      {"share off the curve", kOffCurveShare, -5, "PAKE: the prover share was rejected"},
      {"prover of another code", kWrongCode, -6, "PAKE: prover confirmation mismatch — session refused"},
      {"33-byte confirmation", kLongConfirmation, -4, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(OwnerTrust_Passcode_BeginSession(&session), 0);
    Bytes X = ProverShare(c.kind == kWrongCode ? kOtherCode : kCode, x, &keys);
    vorn_test::LogCapture log;
    int rc = 0;
    Bytes cA;
    if (c.kind == kShortShare) {
      rc = OwnerTrust_Passcode_Step(&session, X.data(), 64, out, &outLen);
    } else if (c.kind == kOffCurveShare) {
      X[64] ^= 1;
      rc = OwnerTrust_Passcode_Step(&session, X.data(), 65, out, &outLen);
    } else {
      ASSERT_EQ(OwnerTrust_Passcode_Step(&session, X.data(), 65, out, &outLen), 0);
      auto client = ProverFinish(keys, x, out);
      cA = Hex(client["cA"]);
      if (c.kind == kLongConfirmation) cA.push_back(0);
      rc = OwnerTrust_Passcode_Step(&session, cA.data(), int32_t(cA.size()), out, &outLen);
    }
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(outLen, 0u);
    EXPECT_EQ(session.state, OwnerTrust_Passcode_POISONED);
    if (c.log) {
      EXPECT_TRUE(log.has(c.log));
    }
    EXPECT_TRUE(AllZero(&session.pake, sizeof session.pake));
    EXPECT_TRUE(AllZero(session.verifier.w0, sizeof session.verifier.w0));
    EXPECT_TRUE(AllZero(session.verifier.L, sizeof session.verifier.L));

    // Nothing succeeds afterwards, not even the right confirmation; nothing more is poisoned.
    if (cA.empty()) {
      cA.assign(32, 0);
    }
    cA.resize(32);
    EXPECT_EQ(OwnerTrust_Passcode_Step(&session, cA.data(), 32, out, &outLen), -4);
    EXPECT_EQ(OwnerTrust_Passcode_Step(&session, X.data(), 65, out, &outLen), -4);
    uint8_t key[32];
    EXPECT_EQ(OwnerTrust_Passcode_SessionKey(&session, key), -4);
    OwnerTrust_Passcode_EndSession(&session);
  }

  // A 64-byte share followed by the right prover's confirmation still fails.
  ASSERT_EQ(OwnerTrust_Passcode_BeginSession(&session), 0);
  const Bytes X = ProverShare(kCode, x, &keys);
  EXPECT_EQ(OwnerTrust_Passcode_Step(&session, X.data(), 64, out, &outLen), -4);
  EXPECT_EQ(OwnerTrust_Passcode_Step(&session, X.data(), 65, out, &outLen), -4);
  EXPECT_EQ(outLen, 0u);

  // Idle sessions refuse without poisoning; bad arguments are -1.
  OwnerTrust_Passcode_EndSession(&session);
  EXPECT_EQ(OwnerTrust_Passcode_Step(&session, X.data(), 65, out, &outLen), -4);
  EXPECT_EQ(session.state, OwnerTrust_Passcode_IDLE);
  EXPECT_EQ(OwnerTrust_Passcode_Step(nullptr, X.data(), 65, out, &outLen), -1);
  EXPECT_EQ(OwnerTrust_Passcode_Step(&session, nullptr, 65, out, &outLen), -1);
  EXPECT_EQ(OwnerTrust_Passcode_Step(&session, X.data(), -1, out, &outLen), -1);
  EXPECT_EQ(OwnerTrust_Passcode_Step(&session, X.data(), 65, out, nullptr), -1);
  EXPECT_EQ(OwnerTrust_Passcode_SessionKey(nullptr, out), -1);
}

}  // namespace
