// A catalog text (arbitrary input) loaded, matched against identities of every generation
// and released; the built-in catalog is loaded again afterwards.
#include <cstdlib>
#include <string>

#include "Libs/Shelly/ShellyDescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int loaded = ShellyDescriptor_LoadString(text.c_str());
  if (loaded != 0 && loaded != -1 && loaded != -2) std::abort();
  const char* answers[] = {R"({"type":"SHSW-1"})", R"({"gen":2,"model":"SNSW-002P16EU","profile":"cover"})",
                           R"({"gen":3,"app":"x"})", R"({"gen":4})"};
  for (const char* answer : answers) {
    ShellyIdentity identity;
    ShellyIdentity_Parse(answer, &identity);
    if (!ShellyDescriptor_Match(&identity)) std::abort();
  }
  ShellyDescriptor_Dispose();
  return 0;
}
