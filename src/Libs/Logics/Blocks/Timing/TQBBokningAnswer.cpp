#include "Libs/Logics/Blocks/Timing/TQBBokningAnswer.h"

#include "Libs/JSON/json_extend.h"

int Logics_TQBBokning_ParseAnswer(const char* text, size_t length, Logics_TQBBokning_Answer* answer, std::string* error)
{
  *answer = Logics_TQBBokning_Answer{};
  json_settings settings{};
  char message[json_error_max] = {};
  json_value* json = json_parse_ex(&settings, text, length, message);
  if (!json) {
    *error = message;
    return -1;
  }
  answer->hasSuccess = json_extend_getIntValueByName(json, "success", &answer->success) == JSON_EXTEND_OK;
  const char* title = nullptr;
  if (json_extend_getStringValueByName(json, "title", &title) == JSON_EXTEND_OK && title) {
    answer->hasTitle = true;
    answer->title = title;
  }
  answer->hasTimes = json_extend_getUIntValueByName(json, "start", &answer->start) == JSON_EXTEND_OK &&
                     json_extend_getUIntValueByName(json, "end", &answer->end) == JSON_EXTEND_OK;
  if (json_extend_getIntValueByName(json, "heat", &answer->heat) != JSON_EXTEND_OK) answer->heat = 0;
  json_value_free(json);
  return 0;
}
