// Requests of the service "BNS" ("status", "list", "sync", "read_config", "write_config"):
// input lines "<method>\t<JSON body>" reach the service through the framework as encrypted
// requests of an unowned device (a line starting "!" arrives unencrypted); a line "@<method>
// \t<JSON body>" goes to the service "Calendar" instead, so an input can connect a calendar
// to a provider it configured. Both services start once; after each input the calendars are
// set back and the configuration is stored as it was when the input began. Every admitted
// request that succeeds is answered, a configuration's reply never shows a client key, and the providers
// and links stay within their limits. No request ever leaves the process: nothing here runs
// the service's scheduling pass.
#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "CalendarFixture.h"
#include "Libs/BNS/BNSService.h"
#include "Libs/Services/Service.h"

namespace {

void Check(bool holds)
{
  if (!holds) std::abort();
}

// Whether the configuration as a reply shows a client key: the old single provider's or one
// of the providers'.
bool ShowsKey(const json_t* reply)
{
  if (json_object_get(reply, "clientKey")) return true;
  size_t i;
  json_t* provider;
  json_array_foreach(json_object_get(reply, "providers"), i, provider)
  {
    if (json_object_get(provider, "clientKey")) return true;
  }
  return false;
}

// The configuration the service started with, or none when it did not start.
json_t* Initial()
{
  static json_t* const initial = [] {
    if (!fuzz_calendar::Started() || BNSService_Initialize() != 0) return static_cast<json_t*>(nullptr);
    return Service_GetConfig(g_BNSService->service);
  }();
  return initial;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  json_t* initial = Initial();
  if (!initial) return 0;
  fuzz_points::ForEachRequest(data, size, 24, [&](ComMessage& message, json_t* body, bool plain) {
    const std::string_view method = reinterpret_cast<const char*>(message.method.data);
    const bool calendar = !method.empty() && method.front() == '@';
    if (calendar) ComValue_SetString(&message.method, std::string(method.substr(1)).c_str(), 1);
    Service* service = calendar ? g_DeviceCalendar->service : g_BNSService->service;
    json_t* reply = nullptr;
    const int code = Service_MessageReceived(service, &message, body, &reply, fuzz_points::Bus::Now());
    if (plain)
      Check(code == -1 && !reply);
    else
      Check(reply != nullptr || code != 0);  // "write_config" without an object fails bare
    if (!calendar && (method == "read_config" || method == "write_config")) Check(!ShowsKey(reply));
    json_decref(reply);
  });
  Check(g_BNSService->providerCount <= BNSService_MAX_PROVIDERS && g_BNSService->linkCount <= BNSService_MAX_LINKS);
  fuzz_calendar::Reset();
  json_t* now = Service_GetConfig(g_BNSService->service);
  if (!json_equal(now, initial)) Service_SetConfig(g_BNSService->service, json_deep_copy(initial));
  json_decref(now);
  return 0;
}
