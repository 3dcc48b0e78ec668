// Reads arbitrary text as a rights list, as it comes from an owner's "SetRights": every entry
// is read, matched and put into the normal form, and the normal form reads back to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Libs/OwnerTrust/OwnerTrust_Rights.h"

namespace {

// The normal form as the stored rights take it; false when it does not fit.
bool Normalise(const char* text, std::string* out)
{
  char work[OwnerTrust_RIGHTS_MAX] = "";
  uuid id;
  char perms[OwnerTrust_RIGHTS_PERMS + 1];
  const char* at = text;
  while (const char* next = Rights_GetNext(at, &id, perms)) {
    if (next <= at || next > text + std::strlen(text)) std::abort();
    if (std::strlen(perms) != size_t(OwnerTrust_RIGHTS_PERMS)) std::abort();
    if (Rights_Set(work, sizeof work, id.text, perms) != 0) return false;
    at = next;
  }
  *out = work;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();  // cut at the first NUL, as a C text is
  uuid someone, everyone{};
  uuid_Parse(&someone, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  uuid_Update(&everyone);
  for (int index = 0; index < OwnerTrust_RIGHTS_PERMS; ++index) {
    for (const uuid* who : {&someone, &everyone}) {
      const int decided = Rights_Match(who, c, index);
      if (decided < Rights_DENIED || decided > Rights_GRANTED) std::abort();
    }
  }
  std::string normal, again;
  if (Normalise(c, &normal)) {
    if (!Normalise(normal.c_str(), &again) || again != normal) std::abort();
    std::string copy = normal;
    Rights_Remove(copy.data(), someone.text);
    if (copy.size() < std::strlen(copy.c_str())) std::abort();
  }
  return 0;
}
