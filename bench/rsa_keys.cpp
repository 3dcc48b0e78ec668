// RSA-2048 key generation, signature and verification per second of processor time: our
// keys (LibTomCrypt over LibTomMath) against Mbed TLS in the same run, then against
// `openssl speed rsa2048` (sign and verify, processor time) and `openssl genpkey` runs
// (key generation; the processor time of one process per key) on this machine, with the
// ratios. Processor time keeps the figures comparable on a loaded machine.
#include "Libs/Communication/ComKey.h"

#include <benchmark/benchmark.h>

#include "BenchSupport.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr size_t kDigestBytes = 32;
const uint8_t kData[] = "a certificate's facts, hashed and signed";

// One shared Mbed TLS generator.
struct MbedRandom {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  MbedRandom()
  {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
  }
  ~MbedRandom()
  {
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
};

MbedRandom& Random()
{
  static MbedRandom random;
  return random;
}

struct MbedKey {
  mbedtls_rsa_context rsa;
  MbedKey()
  {
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
    if (mbedtls_rsa_gen_key(&rsa, mbedtls_ctr_drbg_random, &Random().drbg, 2048, 65537) != 0) std::abort();
  }
  ~MbedKey() { mbedtls_rsa_free(&rsa); }
};

ComKey* OurKey()
{
  static ComKey* key = [] {
    ComKey* k = nullptr;
    if (ComKey_InitializePtr(&k) != 0 || ComKey_Generate(k, ComKey_Size_2048) != 0) std::abort();
    return k;
  }();
  return key;
}

ComKey* OurPublicKey()
{
  static ComKey* key = [] {
    uint8_t der[512];
    size_t length = 0;
    ComKey* k = nullptr;
    if (ComKey_ToBytes(OurKey(), ComKey_Form_Public, der, sizeof der, &length) != 0 || ComKey_InitializePtr(&k) != 0 ||
        ComKey_FromBytes(k, der, length) != 0)
      std::abort();
    return k;
  }();
  return key;
}

void ComKey_Generate2048(benchmark::State& state)
{
  ComKey* key = nullptr;
  ComKey_InitializePtr(&key);
  for (auto _ : state)
    if (ComKey_Generate(key, ComKey_Size_2048) != 0) state.SkipWithError("generation failed");
  ComKey_DisposePtr(&key);
}

void ComKey_Sign2048(benchmark::State& state)
{
  uint8_t signature[256];
  for (auto _ : state) {
    size_t length = sizeof signature;
    if (ComKey_CreateSignature(OurKey(), kData, sizeof kData, signature, &length) != 0)
      state.SkipWithError("signing failed");
  }
}

void ComKey_Verify2048(benchmark::State& state)
{
  uint8_t signature[256];
  size_t length = sizeof signature;
  ComKey_CreateSignature(OurKey(), kData, sizeof kData, signature, &length);
  for (auto _ : state)
    if (ComKey_VerifySignature(OurPublicKey(), kData, sizeof kData, signature, length) != 0)
      state.SkipWithError("verification failed");
}

// Mbed TLS signs the same bare digest (MBEDTLS_MD_NONE: no DigestInfo).
void Digest(uint8_t out[kDigestBytes]) { mbedtls_sha256_ret(kData, sizeof kData, out, 0); }

void MbedTLS_Generate2048(benchmark::State& state)
{
  for (auto _ : state) {
    MbedKey key;
    benchmark::DoNotOptimize(key.rsa.len);
  }
}

void MbedTLS_Sign2048(benchmark::State& state)
{
  static MbedKey key;
  uint8_t digest[kDigestBytes], signature[256];
  for (auto _ : state) {
    Digest(digest);
    if (mbedtls_rsa_rsassa_pkcs1_v15_sign(&key.rsa, mbedtls_ctr_drbg_random, &Random().drbg, MBEDTLS_RSA_PRIVATE,
                                          MBEDTLS_MD_NONE, kDigestBytes, digest, signature) != 0)
      state.SkipWithError("signing failed");
  }
}

void MbedTLS_Verify2048(benchmark::State& state)
{
  static MbedKey key;
  uint8_t digest[kDigestBytes], signature[256];
  Digest(digest);
  mbedtls_rsa_rsassa_pkcs1_v15_sign(&key.rsa, mbedtls_ctr_drbg_random, &Random().drbg, MBEDTLS_RSA_PRIVATE,
                                    MBEDTLS_MD_NONE, kDigestBytes, digest, signature);
  for (auto _ : state) {
    Digest(digest);
    if (mbedtls_rsa_rsassa_pkcs1_v15_verify(&key.rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_NONE,
                                            kDigestBytes, digest, signature) != 0)
      state.SkipWithError("verification failed");
  }
}

BENCHMARK(ComKey_Generate2048)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(MbedTLS_Generate2048)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(ComKey_Sign2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(MbedTLS_Sign2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(ComKey_Verify2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(MbedTLS_Verify2048)->Unit(benchmark::kMicrosecond);

double ChildrenCpuSeconds()
{
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double OpensslKeygenPerSecond(int keys)
{
  const double start = ChildrenCpuSeconds();
  for (int i = 0; i < keys; ++i)
    bench::CommandOutput("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out /dev/null 2>/dev/null");
  const double spent = ChildrenCpuSeconds() - start;
  return spent > 0 ? keys / spent : 0;
}

}  // namespace

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  bench::CpuReporter capture;
  benchmark::RunSpecifiedBenchmarks(&capture);
  benchmark::Shutdown();

  auto& ours = capture.perSecond;
  double sign = 0, verify = 0;
  const bool speed = bench::OpensslRsa2048Speed(&sign, &verify);
  const double keygen = OpensslKeygenPerSecond(20);
  std::printf("\nRSA-2048 operations per processor second (ratio = ours / other)\n");
  std::printf("%-10s %12s %12s %12s %10s %10s\n", "", "ComKey", "Mbed TLS", "OpenSSL", "vs Mbed", "vs OpenSSL");
  struct Row {
    const char* what;
    const char* our;
    const char* mbed;
    double openssl;
  };
  const Row rows[] = {
      {"generate", "ComKey_Generate2048", "MbedTLS_Generate2048", keygen},
      {"sign", "ComKey_Sign2048", "MbedTLS_Sign2048", speed ? sign : 0},
      {"verify", "ComKey_Verify2048", "MbedTLS_Verify2048", speed ? verify : 0},
  };
  for (const Row& r : rows) {
    const double a = ours[r.our], b = ours[r.mbed];
    std::printf("%-10s %12.1f %12.1f %12.1f %10.2f %10.2f\n", r.what, a, b, r.openssl, b > 0 ? a / b : 0,
                r.openssl > 0 ? a / r.openssl : 0);
  }
  std::printf("(OpenSSL generation: 20 runs of `openssl genpkey`, one process each, their processor time)\n");
  return 0;
}
