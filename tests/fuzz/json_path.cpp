// JSON parsing, path getters, member getters and deep merge over arbitrary input.
// Input: a path, a newline, then a JSON text (without a newline, the whole input is the text).
#include "Libs/JSON/JSON.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string path = newline == std::string::npos ? "a/b" : input.substr(0, newline);
  const std::string text = newline == std::string::npos ? input : input.substr(newline + 1);

  json_t* doc = jansson_parse(text.c_str());
  if (!doc) return 0;

  int err;
  JSON_getObject(doc, path.c_str());
  JSON_getString(doc, path.c_str(), "", &err);
  JSON_getUInt8(doc, path.c_str(), 0, &err);
  JSON_getUInt32(doc, path.c_str(), 0, &err);
  JSON_getUInt64(doc, path.c_str(), 0, &err);
  JSON_getInt(doc, path.c_str(), 0, &err);
  JSON_getDouble(doc, path.c_str(), 0, &err);
  JSON_getBool(doc, path.c_str(), 0, &err);
  JSON_getArray(doc, path.c_str(), nullptr, &err);

  // Every member through every member getter, by name and as a bare value.
  const char* key;
  json_t* member;
  json_object_foreach(doc, key, member)
  {
    for (const char* name : {key, static_cast<const char*>(nullptr)}) {
      json_t* target = name ? doc : member;
      json_t* node;
      int32_t i;
      uint32_t u;
      uint64_t u64;
      double d;
      float f;
      uint8_t b;
      const char* s;
      jansson_extend_getNodeByName(target, name, &node);
      jansson_extend_getIntValueByName(target, name, &i);
      jansson_extend_getUIntValueByName(target, name, &u);
      jansson_extend_getUInt64ValueByName(target, name, &u64);
      jansson_extend_getDblValueByName(target, name, &d);
      jansson_extend_getFloatValueByName(target, name, &f);
      jansson_extend_getBoolValueByName(target, name, &b);
      jansson_extend_getStringValueByName(target, name, &s);
      jansson_extend_getArrayByName(target, name, &node);
    }
    jansson_readString(doc, key);
  }

  json_t* copy = json_deep_copy(doc);
  json_t* empty = json_object();
  JSON_update(doc, empty);
  JSON_update(copy, doc);
  jansson_update(doc, copy);
  json_decref(empty);
  json_decref(copy);
  jansson_free(doc);
  return 0;
}
