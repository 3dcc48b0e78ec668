// The gate's cost for a share recipient: admissions per second of a recipient holding a live
// grant and a device-issued Share certificate, with the resolve cache warm (one hash of the
// certificate file and a table lookup) and cold (the certificate parsed and its device
// signature verified each time); and the RSA-2048 signature verification that a cold
// admission and every grant check pay, beside `openssl speed rsa2048` run in the same
// program. The files lie in the build tree, on the disk the program's files would be on.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "Libs/OwnerTrust/OwnerTrust_ShareBind.h"
#include "Libs/OwnerTrust/OwnerTrust_ShareJSON.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/VLog/VLog.h"
#include "core/VornCore.h"

namespace {

constexpr const char* kDevice = "a3d1e733-0000-0000-0000-0000000000d0";
constexpr const char* kOwner = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* kRecipient = "0c000000-0000-4000-8000-00000000000c";

std::string Folder() { return std::string(VORN_BINARY_DIR) + "/bench-share-gate"; }

uuid Parse(const char* text)
{
  uuid id;
  uuid_Parse(&id, text);
  return id;
}

// A key store pair of the id and type; its public record saved.
void KeyPair(const char* id, uint8_t type, int sizeCode = ComKey_Size_1024)
{
  ComPrivateKey priv{};
  ComPrivateKey_Initialize(&priv, nullptr, 0);
  if (ComPrivateKey_Generate(&priv, sizeCode, id, type) != 0 || ComPrivateKey_Save(&priv) != 0) std::abort();
  ComPublicKey pub{};
  ComPublicKey_Initialize(&pub, nullptr, 0);
  ComPrivateKey_ExportPublicKey(&priv, &pub);
  if (ComPublicKey_Save(&pub) != 0) std::abort();
  ComPublicKey_Dispose(&pub);
  ComPrivateKey_Dispose(&priv);
}

std::vector<uint8_t> Sign(const char* id, const uint8_t* data, size_t length)
{
  ComPrivateKey* key = nullptr;
  ComPrivateKey_InitializePtr(id, 0, &key);
  std::vector<uint8_t> signature(256);
  size_t size = signature.size();
  if (ComKey_CreateSignature(ComPrivateKey_SoftUnlock(key), data, length, signature.data(), &size) != 0) std::abort();
  signature.resize(size);
  ComPrivateKey_DisposePtr(&key);
  return signature;
}

// A Verified owner, a live grant for the recipient and its enrolled plain key.
void Setup()
{
  static bool done = false;
  if (done) return;
  done = true;
  std::filesystem::remove_all(Folder());
  std::filesystem::create_directories(Folder() + "/root/etc/vorn/certs");
  setenv("VORN_ROOT", (Folder() + "/root").c_str(), 1);
  VLog_Initialize();
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
  g_SystemTimeMS_IsSet = 1;
  ComID_Parse(kDevice, &g_VornCore.deviceId);
  if (ComKey_CreateKeyStore() != 0) std::abort();

  ComPrivateKey master{};
  ComPrivateKey_Initialize(&master, nullptr, 0);
  uuid masterId;
  uuid_Generate(&masterId);
  ComPrivateKey_Generate(&master, ComKey_Size_1024, masterId.text, ComKey_KeyType_Device);
  ComPublicKey masterPublic{};
  ComPublicKey_Initialize(&masterPublic, nullptr, 0);
  ComPrivateKey_ExportPublicKey(&master, &masterPublic);
  ComPublicKey_SaveToFile(&masterPublic, ComPublicKey_DefaultMasterKeyPath);
  ComPublicKey_Dispose(&masterPublic);
  KeyPair(kDevice, ComKey_KeyType_Device);
  KeyPair(kOwner, ComKey_KeyType_Owner);
  KeyPair(kRecipient, ComKey_KeyType_Owner);
  if (OwnerTrust_Initialize() < 0) std::abort();
  ComPublicKey* owner = nullptr;
  ComPublicKey_InitializePtr(kOwner, 0, &owner);
  ComPublicKey_SetVersion(owner, 3);
  owner->keyType = ComKey_KeyType_Owner;
  ComPublicKey_SetMail(owner, "owner@example.com");
  ComPublicKey_Sign(owner, 0, masterId.bytes, ComPrivateKey_SoftUnlock(&master));
  if (OwnerTrust_AddOwner(owner) != 0) std::abort();
  ComPublicKey_DisposePtr(&owner);
  ComPrivateKey_Dispose(&master);

  ShareGrant grant{};
  grant.kind = 1;
  uuid_Generate(&grant.grantId);
  grant.deviceId = Parse(kDevice);
  grant.recipient = Parse(kRecipient);
  std::strcpy(grant.mail, "r@example.com");
  grant.scope = 1;
  grant.issuedAt = SystemTimeMS(nullptr) / 1000;
  grant.scheme = 1;
  uint8_t body[OwnerTrust_Share_GRANT_BODY_SIZE];
  OwnerTrust_Share_GrantSignBody(&grant, body, sizeof body);
  const std::vector<uint8_t> signature = Sign(kOwner, body, sizeof body);
  std::memcpy(grant.signature, signature.data(), signature.size());
  uint8_t bytes[OwnerTrust_Share_GRANT_SIZE];
  OwnerTrust_Share_SerializeGrant(&grant, bytes, sizeof bytes);
  if (OwnerTrust_Share_Install(bytes, sizeof bytes) != 0) std::abort();

  ComPublicKey* key = nullptr;
  ComPublicKey_InitializePtr(kRecipient, 0, &key);
  std::vector<uint8_t> blob(ComKey_FileMax);
  size_t blobLength = blob.size();
  ComPublicKey_ToBytes(key, blob.data(), &blobLength);
  std::vector<uint8_t> covered(16 + 512);
  const uuid recipient = Parse(kRecipient);
  std::memcpy(covered.data(), recipient.bytes, 16);
  size_t formLength = 0;
  ComKey_ToBytes(key->key, ComKey_Form_Public, covered.data() + 16, 512, &formLength);
  ComPublicKey_DisposePtr(&key);
  const std::vector<uint8_t> proof = Sign(kRecipient, covered.data(), 16 + formLength);
  if (OwnerTrust_Share_Enroll(recipient.bytes, blob.data(), blobLength, proof.data(), proof.size()) != 0) std::abort();
}

void GateShareWarm(benchmark::State& state)
{
  Setup();
  const uuid recipient = Parse(kRecipient);
  for (auto _ : state)
    if (OwnerTrust_Authorize(recipient.bytes, 0) != 1) state.SkipWithError("not admitted");
  state.counters["admissions/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void GateShareCold(benchmark::State& state)
{
  Setup();
  const uuid recipient = Parse(kRecipient);
  for (auto _ : state) {
    OwnerTrust_Share_DropResolveCache();
    if (OwnerTrust_Authorize(recipient.bytes, 0) != 1) state.SkipWithError("not admitted");
  }
  state.counters["admissions/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// One RSA-2048 verification of a grant's signed body.
void ComKey_Verify2048(benchmark::State& state)
{
  ComKey* key = nullptr;
  ComKey_InitializePtr(&key);
  if (ComKey_Generate(key, ComKey_Size_2048) != 0) std::abort();
  std::vector<uint8_t> der(2048);
  size_t derLength = 0;
  ComKey_ToBytes(key, ComKey_Form_Public, der.data(), der.size(), &derLength);
  ComKey* pub = nullptr;
  ComKey_InitializePtr(&pub);
  ComKey_FromBytes(pub, der.data(), derLength);
  uint8_t body[OwnerTrust_Share_GRANT_BODY_SIZE] = {1, 2, 3};
  uint8_t signature[256];
  size_t length = sizeof signature;
  ComKey_CreateSignature(key, body, sizeof body, signature, &length);
  for (auto _ : state)
    if (ComKey_VerifySignature(pub, body, sizeof body, signature, length) != 0) state.SkipWithError("no verify");
  state.counters["verify/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  ComKey_DisposePtr(&pub);
  ComKey_DisposePtr(&key);
}

BENCHMARK(GateShareWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(GateShareCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(ComKey_Verify2048)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  bench::CpuReporter capture;
  benchmark::RunSpecifiedBenchmarks(&capture);
  benchmark::Shutdown();
  const double openssl = bench::OpensslRsa2048VerifyPerSecond();
  auto& ours = capture.perSecond;
  std::printf("\nPer processor second\n");
  std::printf("%-34s %14.1f\n", "share admissions, cache warm", ours["GateShareWarm"]);
  std::printf("%-34s %14.1f\n", "share admissions, cache cold", ours["GateShareCold"]);
  std::printf("%-34s %14.1f\n", "RSA-2048 verify, ComKey", ours["ComKey_Verify2048"]);
  std::printf("%-34s %14.1f\n", "RSA-2048 verify, openssl speed", openssl);
  std::printf("%-34s %14.2f\n", "ComKey / openssl", openssl > 0 ? ours["ComKey_Verify2048"] / openssl : 0);
  OwnerTrust_Share_Dispose();
  OwnerTrust_Dispose();
  return 0;
}
