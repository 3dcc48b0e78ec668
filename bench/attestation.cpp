// RSA-2048 verifications of the ownership layer per second of processor time: a claimer's
// check of an attestation challenge signature, the master-chain check of an owner
// certificate the key server returned (the master key read from its file each time, as the
// check does), and the bare signature check under both; then `openssl speed rsa2048` in the
// same run, with the ratios. Processor time keeps the figures comparable on a loaded machine.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/OwnerTrust/OwnerTrust_Key.h"
#include "Libs/Platform.h"
#include "TestSupport.h"
#include "core/VornCore.h"

namespace {

constexpr const char* kDevice = "a3d1e733-0000-0000-0000-0000000000b1";
constexpr const char* kOwner = "0b000000-0000-4000-8000-0000000000b2";
const uint8_t kChallenge[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void Require(bool condition)
{
  if (!condition) std::abort();
}

// A 2048-bit key pair of the id; its public record in `pub` (format 3, that type).
void MakeKey(const char* id, uint8_t type, ComPrivateKey* priv, ComPublicKey* pub)
{
  Require(ComPrivateKey_Initialize(priv, nullptr, 0) == 0);
  Require(ComPrivateKey_Generate(priv, ComKey_Size_2048, id, type) == 0);
  Require(ComPublicKey_Initialize(pub, nullptr, 0) == 0);
  Require(ComPrivateKey_ExportPublicKey(priv, pub) == 0);
  ComPublicKey_SetVersion(pub, 3);
}

// The device root of the run: a 2048-bit master, the device's key pair (loaded by the
// attestation) and an owner certificate signed by the master.
struct Setup {
  vorn_test::TempRoot root;
  ComPrivateKey master{}, device{}, owner{};
  ComPublicKey masterPublic{}, devicePublic{}, cert{};
  uint8_t signature[256];
  size_t signatureLength = sizeof signature;

  Setup()
  {
    std::filesystem::create_directories(Platform_Path("/etc"));
    Require(ComKey_CreateKeyStore() == 0);
    uuid masterId, deviceId;
    uuid_Generate(&masterId);
    uuid_Parse(&deviceId, kDevice);
    Require(ComID_Unpack(deviceId.bytes, &g_VornCore.deviceId) == 1);
    MakeKey(masterId.text, ComKey_KeyType_Device, &master, &masterPublic);
    Require(ComPublicKey_SaveToFile(&masterPublic, ComPublicKey_DefaultMasterKeyPath) == 0);
    ComPublicKey_SetMasterKeyPath(nullptr);
    MakeKey(kDevice, ComKey_KeyType_Device, &device, &devicePublic);
    Require(ComPrivateKey_Save(&device) == 0);
    OwnerTrust_Attest_Initialize();  // no certificate: the key is loaded all the same
    Require(OwnerTrust_Attest_SignChallenge(kChallenge, sizeof kChallenge, signature, &signatureLength) == 0);
    MakeKey(kOwner, ComKey_KeyType_Owner, &owner, &cert);
    ComPublicKey_SetMail(&cert, "owner@example.com");
    g_SystemTimeMS_IsSet = 1;
    Require(ComPublicKey_Sign(&cert, SystemTimeMS(nullptr) + 3600000, masterId.bytes,
                              ComPrivateKey_SoftUnlock(&master)) == 0);
  }
  ~Setup()
  {
    OwnerTrust_Attest_Dispose();
    for (ComPublicKey* p : {&masterPublic, &devicePublic, &cert})
      ComPublicKey_Dispose(p);
    for (ComPrivateKey* p : {&master, &device, &owner})
      ComPrivateKey_Dispose(p);
  }
};

Setup& S()
{
  static Setup setup;
  return setup;
}

void Attest_VerifyChallenge2048(benchmark::State& state)
{
  Setup& s = S();
  for (auto _ : state)
    if (OwnerTrust_Attest_VerifyChallenge(&s.devicePublic, s.devicePublic.id.bytes, kChallenge, sizeof kChallenge,
                                          s.signature, s.signatureLength) != 0)
      state.SkipWithError("verification failed");
}

void OwnerCert_MasterChain2048(benchmark::State& state)
{
  Setup& s = S();
  for (auto _ : state)
    if (OwnerTrust_VerifyOwnerCert(&s.cert) != 0) state.SkipWithError("verification failed");
}

void ComKey_Verify2048(benchmark::State& state)
{
  Setup& s = S();
  const uint8_t data[] = "a certificate's facts, hashed and signed";
  uint8_t signature[256];
  size_t length = sizeof signature;
  ComKey_CreateSignature(ComPrivateKey_SoftUnlock(&s.owner), data, sizeof data, signature, &length);
  for (auto _ : state)
    if (ComKey_VerifySignature(s.cert.key, data, sizeof data, signature, length) != 0)
      state.SkipWithError("verification failed");
}

BENCHMARK(Attest_VerifyChallenge2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(OwnerCert_MasterChain2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(ComKey_Verify2048)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  bench::CpuReporter capture;
  benchmark::RunSpecifiedBenchmarks(&capture);
  benchmark::Shutdown();

  const double openssl = bench::OpensslRsa2048VerifyPerSecond();
  std::printf("\nRSA-2048 verifications per processor second, beside `openssl speed rsa2048` verify\n");
  std::printf("%-28s %12s %12s\n", "", "per second", "vs OpenSSL");
  for (const char* name : {"Attest_VerifyChallenge2048", "OwnerCert_MasterChain2048", "ComKey_Verify2048"}) {
    const double ours = capture.perSecond[name];
    std::printf("%-28s %12.1f %12.2f\n", name, ours, openssl > 0 ? ours / openssl : 0);
  }
  std::printf("%-28s %12.1f\n", "openssl speed rsa2048", openssl);
  return 0;
}
