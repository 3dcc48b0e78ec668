// JSON body reader over arbitrary bodies; whatever it accepts writes and reads back equal.
#include "Libs/Communication/ComMessage.h"
#include "Libs/Settings.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  g_Settings.jsonMaxInflated = 256 * 1024;
  ComMessage message;
  if (ComMessage_Initialize(&message, 0, size ? static_cast<int>(size) : 1) != 0) return 0;
  Buffer_AddBuffer(&message.body, data, static_cast<uint32_t>(size));
  message.content = ComMessage_Content_JSON;
  json_t* value = ComMessage_ReadJSON(&message);
  ComMessage_Dispose(&message);
  if (!value) return 0;

  ComMessage again;
  ComMessage_Initialize(&again, 0, -1);
  if (ComMessage_SetJSON(&again, value) == 0) {
    json_t* back = ComMessage_ReadJSON(&again);
    if (!back || !json_equal(back, value)) std::abort();
    json_decref(back);
  }
  ComMessage_Dispose(&again);
  json_decref(value);
  return 0;
}
