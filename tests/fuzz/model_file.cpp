// Optimum-start model files ("POSM" with its "PEKF" state and "POSP" planner block) as a
// peer or a damaged card could leave them, in place or as the scratch copy of a cut save.
// The first byte chooses: bit 0 the scratch name, bit 1 a repaired CRC (so the checks behind
// it are reached), bits 2-3 the model's term mask. Loading never fails hard, a loaded model
// is within its bounds, and what it saves reads back the same.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "Libs/Folder.h"
#include "Libs/Memory.h"
#include "Libs/OptimumStart/OptimumStart_Model.h"
#include "Libs/OptimumStart/OptimumStart_Plan.h"
#include "Libs/crc.h"
#include "ScratchFolder.h"

namespace {

constexpr const char* kFile = "POS/f0220000-0000-4000-8000-000000000052.pos";
constexpr const char* kScratch = "POS/f0220000-0000-4000-8000-000000000052.pos.tmp";

OptimumStart_Model s_model, s_again;
OptimumStart_Plan s_plan, s_planAgain;

int Open(OptimumStart_Model* model, OptimumStart_Plan* plan, uint8_t terms)
{
  OptimumStart_Plan_Initialize(plan, nullptr);
  OptimumStart_ExtensionHooks hooks;
  OptimumStart_Plan_Extension(plan, &hooks);
  const OptimumStart_Installer installer{4.0, 1.5, 1};
  return OptimumStart_Model_InitializeEx(model, &installer, terms, kFile, &hooks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_support::EnterScratchFolder();
  Folder_Create("POS");
  std::filesystem::remove(kFile);
  std::filesystem::remove(kScratch);
  const uint8_t selector = size > 0 ? data[0] : 0;
  std::vector<uint8_t> bytes(data + (size > 0 ? 1 : 0), data + size);
  if ((selector & 2) && bytes.size() >= 4) {
    const uint32_t crc = crc32(0, bytes.data(), bytes.size() - 4);
    Memory_UInt32ToBufferLE(&crc, bytes.data() + bytes.size() - 4);
  }
  fuzz_support::PutFile(selector & 1 ? kScratch : kFile, bytes.data(), bytes.size());

  const uint8_t terms = (selector >> 2) & 3;
  const int loaded = Open(&s_model, &s_plan, terms);
  if (loaded != 0 && loaded != 1) std::abort();
  if (!Predict_EKF_InBounds(&s_model.filter)) std::abort();
  const OptimumStart_PlanLearned& l = s_plan.learned;
  if (l.ringCount > 20 || l.ringHead > 19) std::abort();
  for (int i = 0; i < 24; ++i)
    if (!std::isfinite(l.bias[i]) || std::fabs(l.bias[i]) > 10.0f || !(l.weight[i] >= 0.0f)) std::abort();
  if (loaded == 0) return 0;

  if (OptimumStart_Model_Save(&s_model) != 0) std::abort();
  if (Open(&s_again, &s_planAgain, terms) != 1) std::abort();
  if (std::memcmp(s_again.filter.x, s_model.filter.x, sizeof(double) * s_model.filter.n) != 0 ||
      s_again.updates != s_model.updates || s_again.learnedTime != s_model.learnedTime ||
      std::memcmp(&s_planAgain.learned, &s_plan.learned, sizeof s_plan.learned) != 0)
    std::abort();
  return 0;
}
