// Report output files rendered as the notification table: any JSON renders, and the markup
// keeps its frame.
#include <jansson.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Libs/Notification/NotificationReport.h"
#include "Libs/wString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  json_error_t error;
  json_t* json = json_loadb(reinterpret_cast<const char*>(data), size, JSON_DECODE_ANY, &error);
  if (!json) return 0;
  wString text{};
  if (wString_Initialize(&text, 64) == 0) {
    if (NotificationReport_RenderHtmlTable(json, &text) != 0) std::abort();
    const std::string_view markup(text.text, text.length);
    if (markup.substr(markup.size() - 22) != "</tbody></table></div>") std::abort();
    wString_Dispose(&text);
  }
  json_decref(json);
  return 0;
}
