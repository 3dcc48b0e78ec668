// The two costs of enrolling a device, in processor time: PBKDF2-HMAC-SHA-256 with 10000
// iterations over a 16-character setup code (80 bytes, as the verifier derivation takes it),
// the whole arming of a session verifier from a code (PBKDF2, two reductions and L = w1·G),
// and one SPAKE2+ verifier Process (five P-256 scalar multiplications). In the same run:
// `openssl kdf ... PBKDF2` with the same code, salt and count (one process per derivation,
// its start-up measured with one iteration and taken off) and `openssl speed ecdhp256`, with
// the ratios. The board arms the verifier on its single main loop within a 1500 ms budget.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include <sys/resource.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "Libs/OwnerTrust/MatterCrypto.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/OwnerTrust/Spake2p.h"
#include "Libs/VLog/VLog.h"

namespace {

constexpr const char* kCode = "ABCDEFGHJKMNPQRS";
constexpr uint8_t kSalt[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr uint32_t kIterations = 10000;
constexpr size_t kOutput = 80;
constexpr double kBoardBudgetMs = 1500;

void Pbkdf2_10000(benchmark::State& state)
{
  uint8_t out[kOutput];
  for (auto _ : state) {
    if (MatterCrypto_PBKDF2_HMAC_SHA256(reinterpret_cast<const uint8_t*>(kCode), 16, kSalt, sizeof kSalt, kIterations,
                                        out, sizeof out) != 0)
      state.SkipWithError("PBKDF2 failed");
    benchmark::DoNotOptimize(out);
  }
}

void ArmFromCode_10000(benchmark::State& state)
{
  for (auto _ : state) {
    if (OwnerTrust_Passcode_ArmFromCode(kCode, kIterations) != 0) state.SkipWithError("arming failed");
    OwnerTrust_Passcode_DisarmSessionVerifier();
  }
}

void Spake2pProcess(benchmark::State& state)
{
  uint8_t w0[32], w1[32], L[65], X[65], Y[65], cB[32], context[32] = {};
  Spake2p_DeriveW0W1(20202021, kSalt, sizeof kSalt, 1000, w0, w1);
  MatterCrypto_P256_MulG(w1, L);
  Spake2pProver prover;
  Spake2p_Prover_Begin(&prover, context, w0, w1);
  Spake2p_Prover_MakeShare(&prover, nullptr, X);
  Spake2pVerifier verifier;
  for (auto _ : state) {
    Spake2p_Verifier_Begin(&verifier, context, w0, L);
    if (Spake2p_Verifier_Process(&verifier, X, nullptr, Y, cB) != 0) state.SkipWithError("Process failed");
  }
}

BENCHMARK(Pbkdf2_10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ArmFromCode_10000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(Spake2pProcess)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

double ChildrenCpuSeconds()
{
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string KdfCommand(uint32_t iterations)
{
  std::string salt;
  char hex[3];
  for (uint8_t b : kSalt) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    salt += hex;
  }
  return "openssl kdf -keylen " + std::to_string(kOutput) + " -kdfopt digest:SHA256 -kdfopt pass:" + kCode +
         " -kdfopt hexsalt:" + salt + " -kdfopt iter:" + std::to_string(iterations) + " PBKDF2 2>/dev/null";
}

// Processor milliseconds of one `openssl kdf` process with this count (mean of runs).
double OpensslKdfMs(uint32_t iterations, int runs, std::string* lastOutput)
{
  const double start = ChildrenCpuSeconds();
  for (int i = 0; i < runs; ++i)
    *lastOutput = bench::CommandOutput(KdfCommand(iterations));
  return (ChildrenCpuSeconds() - start) * 1e3 / runs;
}

// ECDH operations per second from the "256 bits ecdh (nistp256) <s> <op/s>" line.
double OpensslEcdhPerSecond()
{
  const std::string text = bench::CommandOutput("openssl speed -seconds 3 ecdhp256 2>/dev/null");
  const size_t at = text.rfind("ecdh (nistp256)");
  double seconds = 0, perSecond = 0;
  if (at == std::string::npos || std::sscanf(text.c_str() + at, "ecdh (nistp256) %lfs %lf", &seconds, &perSecond) != 2)
    return 0;
  return perSecond;
}

// The colon-separated hex of openssl against our derivation of the same inputs.
bool SameDerivation(const std::string& opensslText)
{
  uint8_t ours[kOutput];
  MatterCrypto_PBKDF2_HMAC_SHA256(reinterpret_cast<const uint8_t*>(kCode), 16, kSalt, sizeof kSalt, kIterations, ours,
                                  sizeof ours);
  std::string hex;
  for (char c : opensslText)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  std::string expected;
  char digits[3];
  for (uint8_t b : ours) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    expected += digits;
  }
  return hex == expected;
}

}  // namespace

int main(int argc, char** argv)
{
  VLog_Initialize();
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR);
  benchmark::Initialize(&argc, argv);
  bench::CpuReporter capture;
  benchmark::RunSpecifiedBenchmarks(&capture);
  benchmark::Shutdown();

  std::string text;
  const double startup = OpensslKdfMs(1, 20, &text);
  const double kdf = OpensslKdfMs(kIterations, 20, &text);
  const double kdfNet = kdf > startup ? kdf - startup : kdf;
  const bool same = SameDerivation(text);
  const double ecdhPerSecond = OpensslEcdhPerSecond();
  const double ecdhMs = ecdhPerSecond > 0 ? 1e3 / ecdhPerSecond : 0;

  auto& ms = capture.ms;
  const double pbkdf2 = ms["Pbkdf2_10000"], arm = ms["ArmFromCode_10000"], process = ms["Spake2pProcess"];
  std::printf("\nProcessor milliseconds per operation (ratio = ours / OpenSSL; above 1 is slower)\n");
  std::printf("%-34s %10s %10s %8s\n", "", "ours", "OpenSSL", "ratio");
  std::printf("%-34s %10.2f %10.2f %8.2f\n", "PBKDF2-SHA256 10000 it., 80 bytes", pbkdf2, kdfNet,
              kdfNet > 0 ? pbkdf2 / kdfNet : 0);
  std::printf("%-34s %10.3f %10.3f %8.2f\n", "SPAKE2+ Process / one ECDH", process, ecdhMs,
              ecdhMs > 0 ? process / ecdhMs : 0);
  std::printf("%-34s %10.2f\n", "arming from a code (10000 it.)", arm);
  std::printf(
      "(openssl kdf: %.2f ms a process, less %.2f ms of start-up measured with one iteration; same "
      "bytes as ours: %s)\n",
      kdf, startup, same ? "yes" : "NO");
  std::printf("(SPAKE2+ Process is five P-256 scalar multiplications; one ECDH is one)\n");
  std::printf("Board budget for arming: %.0f ms; this machine uses %.1f%% of it.\n", kBoardBudgetMs,
              arm * 100 / kBoardBudgetMs);
  return same ? 0 : 1;
}
