// URL splitting over arbitrary text; checks the record's promises on success.
#include "Libs/yuarel.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string text(reinterpret_cast<const char*>(data), size);
  yuarel url;
  const int result = yuarel_init(&url, text.c_str());
  if (result == YUAREL_OK) {
    if (url.port < 1 || url.port > YUAREL_PORT_MAX) std::abort();
    if (url.scheme && (!url.host || !*url.host)) std::abort();
  } else if (result < YUAREL_NOT_A_URL || result > YUAREL_NO_TEXT) {
    std::abort();
  }
  yuarel_dispose(&url);
  return 0;
}
