// Parses arbitrary text as a typed value; whatever parses must print and parse again
// to a value of the same type, consuming the whole printed text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Libs/Communication/ComValue.h"
#include "Libs/wString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
  ComValue value;
  std::memset(&value, 0xa5, sizeof value);
  int result = ComValue_Parse(text.c_str(), &value);
  if (result < 0) return 0;
  if (size_t(result) > std::strlen(text.c_str())) std::abort();

  std::string shown = ComValue_ToString(&value);
  ComValue_ToString_ex(&value);
  ComValue again{};
  if (ComValue_Parse(shown.c_str(), &again) != int(shown.size()) || again.type != value.type) std::abort();
  ComValue_ToDouble(&value);
  ComValue_ToUInt64(&value);
  ComValue_ToInt32(&value);
  ComValue_ToBool(&value);
  ComValue target = value;
  ComValue_SetSmart(&target, &again);
  ComValue_Increment(&target, 1e300);
  return 0;
}
