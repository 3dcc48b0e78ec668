// json-parser documents through the member getters, over arbitrary input.
#include "Libs/JSON/json_extend.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  json_value* doc = json_parse(reinterpret_cast<const json_char*>(data), size);
  if (!doc) return 0;
  const json_value* containers[] = {doc, nullptr};
  for (const json_value* object : containers) {
    const unsigned count = object && object->type == json_object ? object->u.object.length : 1;
    for (unsigned i = 0; i < count; ++i) {
      const char* name = object && object->type == json_object ? object->u.object.values[i].name : "x";
      const json_value* node;
      int32_t n;
      uint32_t u;
      double d;
      uint8_t b;
      const char* s;
      json_extend_getNodeByName(object, name, &node);
      json_extend_getIntValueByName(object, name, &n);
      json_extend_getUIntValueByName(object, name, &u);
      json_extend_getDblValueByName(object, name, &d);
      json_extend_getBoolValueByName(object, name, &b);
      json_extend_getStringValueByName(object, name, &s);
      json_extend_getArrayByName(object, name, &node);
    }
  }
  json_value_free(doc);
  return 0;
}
