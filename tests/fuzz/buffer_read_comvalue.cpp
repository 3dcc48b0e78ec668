// Reads wire-form typed values from arbitrary bytes, then writes each one back and reads
// it again: the reader must never read outside the bytes nor leave a value it cannot print.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComValue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::vector<uint8_t> bytes(data, data + size);
  Buffer in{};
  if (Buffer_Set(&in, bytes.data(), uint32_t(bytes.size())) != 0) return 0;
  Buffer_ForwardWrite(&in, uint32_t(bytes.size()));

  for (;;) {
    ComValue value;
    int result = Buffer_ReadComValue(&in, &value);
    if (result != 0) break;
    ComValue_ToString(&value);
    ComValue_GetSize(&value);

    Buffer out{};
    if (Buffer_Allocate(&out, 8, 1) != 0) break;
    ComValue copy = value;
    if (Buffer_AddComValue(&out, &copy) != 0) std::abort();
    ComValue again;
    if (Buffer_ReadComValue(&out, &again) != 0 || again.type != value.type || out.unread != 0) std::abort();
    Buffer_Free(&out);

    uint8_t raw[ComValue_DataSize];
    int written = ComValue_WriteToBuffer(&value, raw, sizeof raw);
    if (written < 0 || ComValue_ReadFromBuffer(&again, raw, uint32_t(written)) != written) std::abort();
  }
  return 0;
}
