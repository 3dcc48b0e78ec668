// What Shelly devices answer, over arbitrary input: the first line is a JSON path, the
// second a URL template, the rest the body. The body is read as an identity (and matched
// against the built-in catalog) and as a status answer at the path in every input type; the
// template is expanded with each extracted value into a small and a full buffer.
#include <jansson.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Libs/Communication/ComValue.h"
#include "Libs/Shelly/ShellyDescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool loaded = ShellyDescriptor_Load() == 0;
  (void)loaded;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\n');
  const size_t second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
  const std::string path = input.substr(0, first);
  const std::string templ = first == std::string::npos ? "" : input.substr(first + 1, second - first - 1);
  const std::string body = second == std::string::npos ? "" : input.substr(second + 1);

  ShellyIdentity identity;
  if (ShellyIdentity_Parse(body.c_str(), &identity) == 0) {
    if (std::strlen(identity.mac) > ShellyIdentity_MAC_MAX) std::abort();
    if (!ShellyDescriptor_Match(&identity)) std::abort();
  }
  json_t* json = json_loads(body.c_str(), JSON_DECODE_ANY, nullptr);
  const int types[] = {ComValue_Type_UI8,   ComValue_Type_I64,    ComValue_Type_BOOL,
                       ComValue_Type_FLOAT, ComValue_Type_DOUBLE, ComValue_Type_STRING};
  for (const int type : types) {
    ComValue value;
    ComValue_Clear(&value);
    if (json && ShellyDescriptor_ExtractValue(json, path.c_str(), type, &value) != 0) continue;
    char small[16], full[256];
    ShellyDescriptor_FormatURL(small, sizeof small, templ.c_str(), &value);
    ShellyDescriptor_FormatURL(full, sizeof full, templ.c_str(), &value);
    if (std::strlen(small) >= sizeof small || std::strlen(full) >= sizeof full) std::abort();
  }
  json_decref(json);
  return 0;
}
