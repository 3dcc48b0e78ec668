// Bundle archives as any sender may make them: peeking at the manifest, installing and
// walking the members with their caps never fails hard, and no member is ever extracted
// beyond its cap.
#include <cstdint>
#include <cstdlib>

#include "Libs/Bundles/BundleArchive.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/Communication/ComPublicKey.h"
#include "ScratchFolder.h"

namespace {

constexpr const char* kFile = "fuzz.bundle";
constexpr size_t kCap = 64 * 1024;

// A master key record of a fresh pair: no fuzzed publisher chains to it, so installs stop at
// the chain; the archive reading before it is what is fuzzed.
ComPublicKey* Master()
{
  static ComPublicKey* master = [] {
    ComKey key{};
    ComPublicKey* record = nullptr;
    if (ComKey_Initialize(&key) != 0 || ComKey_Generate(&key, ComKey_Size_1024) != 0 ||
        ComPublicKey_InitializePtr(nullptr, 0, &record) < 0 || ComKey_InitializePtr(&record->key) != 0)
      std::abort();
    uint8_t der[512];
    size_t length = 0;
    if (ComKey_ToBytes(&key, ComKey_Form_Public, der, sizeof der, &length) != 0 ||
        ComKey_FromBytes(record->key, der, length) != 0)
      std::abort();
    ComKey_Dispose(&key);
    return record;
  }();
  return master;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_support::EnterScratchFolder();
  fuzz_support::PutFile(kFile, data, size);
  char id[Bundles_PEEK_ID_MAX + 1], version[Bundles_PEEK_VERSION_MAX + 1];
  Bundles_PeekManifestIdentity(kFile, id, version);
  Bundle* bundle = nullptr;
  if (Bundles_ProcessFile(kFile, Master(), &bundle) == Bundles_OK) std::abort();  // no publisher chains to it
  BundleArchive archive(kFile);
  for (bool more = archive.First(); more; more = archive.Next()) {
    BundleBytes bytes;
    if (archive.ExtractCurrent(kCap, &bytes) && bytes.length > kCap) std::abort();
  }
  return 0;
}
