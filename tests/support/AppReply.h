// Reading the reply that sim/vorn-app printed.
#pragma once

#include <jansson.h>

#include <string>
#include <utility>

namespace vorn_test {

// The reply's "code", or 1000 + the app's exit status when it ended without one, and its
// "data" as a new reference (null when there is none). The app ends with 0 after a reply and
// with 3 after a reply whose code is negative.
inline std::pair<int, json_t*> AppReply(int status, const std::string& output)
{
  json_error_t error;
  json_t* reply = json_loads(output.c_str(), 0, &error);
  const bool replied = (status == 0 || status == 3) && reply;
  const int code = replied ? int(json_integer_value(json_object_get(reply, "code"))) : 1000 + status;
  json_t* data = json_incref(json_object_get(reply, "data"));
  json_decref(reply);
  return {code, data};
}

}  // namespace vorn_test
