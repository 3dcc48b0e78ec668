#include "Libs/JSON/JSON.h"

#include "Libs/wString.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

struct JsonDeleter {
  void operator()(json_t* v) const { json_decref(v); }
};
using Doc = std::unique_ptr<json_t, JsonDeleter>;

Doc Parse(const char* text)
{
  Doc doc(jansson_parse(text));
  EXPECT_TRUE(doc) << text;
  return doc;
}

std::string Dump(const json_t* v)
{
  char* text = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS);
  std::string out = text;
  free(text);
  return out;
}

}  // namespace

TEST(JSONPath, KeysWithSlashesWinAndEmptySegmentsFindNothing)
{
  const Doc withSlashKey = Parse(R"({"a/b": 1, "a": {"b": 2, "c": {"d": 4}}, "": {"x": 5}})");
  const Doc plain = Parse(R"({"a": {"b": 2, "c": {"d": 4}}})");
  const std::string longSegment(4096, 'k');
  const std::string okSegment(4095, 'k');
  const Doc longKeys = Parse(("{\"" + longSegment + "\": {\"x\": 7}, \"" + okSegment + "\": {\"x\": 8}}").c_str());

  struct Case {
    const json_t* doc;
    std::string path;
    json_int_t expected;
  };  // -1: none
  const Case cases[] = {
      {withSlashKey.get(), "a/b", 1},  // whole key found before splitting
      {plain.get(), "a/b", 2},
      {plain.get(), "/a/b", 2},  // the leading "/" is dropped
      {plain.get(), "a/c/d", 4},
      {plain.get(), "a//b", -1},  // empty segment
      {plain.get(), "a/x", -1},
      {plain.get(), "a/b/c", -1},  // b is not an object
      {plain.get(), "x/b", -1},
      {withSlashKey.get(), "/x", -1},            // the empty key is never a segment
      {longKeys.get(), longSegment + "/x", -1},  // a 4096-character segment
      {longKeys.get(), okSegment + "/x", 8},
  };
  for (const auto& c : cases) {
    const json_t* v = JSON_getObject(c.doc, c.path.c_str());
    if (c.expected < 0)
      EXPECT_EQ(v, nullptr) << c.path.substr(0, 20);
    else
      EXPECT_EQ(json_integer_value(v), c.expected) << c.path.substr(0, 20);
  }
  EXPECT_NE(JSON_getObject(plain.get(), "a"), nullptr);
  EXPECT_EQ(JSON_getObject(nullptr, "a"), nullptr);
  EXPECT_EQ(JSON_getObject(plain.get(), nullptr), nullptr);
}

TEST(JSONPath, SegmentsAreCopiedIntoTheSharedScratchBuffer)
{
  const Doc doc = Parse(R"({"first": {"second": true}})");
  ASSERT_NE(JSON_getObject(doc.get(), "first/second"), nullptr);
  EXPECT_STREQ(g_StringBuffer, "first");
}

TEST(JSONPath, NumericGettersConvertAndReportMissingOrOtherTypes)
{
  const Doc doc = Parse(R"({"n": {"i": 300, "neg": -1, "big": 5000000000, "r": 2.9, "rn": -2.9,
                              "s": "12abc", "sx": "abc", "sbig": "99999999999", "t": true, "o": {}}})");
  struct Case {
    const char* path;
    int value;
    int err;
  };
  const Case ints[] = {
      {"n/i", 300, 0},
      {"n/big", 705032704, 0},  // low 32 bits
      {"n/r", 2, 0},
      {"n/rn", -2, 0},  // truncated toward zero
      {"n/s", 12, 0},
      {"n/sx", 0, 0},             // atoi's reading
      {"n/sbig", 1215752191, 0},  // the low 32 bits of 99999999999
      {"n/t", 77, -2},
      {"n/o", 77, -2},
      {"n/none", 77, -1},
  };
  for (const auto& c : ints) {
    int err = 99;
    EXPECT_EQ(JSON_getInt(doc.get(), c.path, 77, &err), c.value) << c.path;
    EXPECT_EQ(err, c.err) << c.path;
  }

  int err;
  EXPECT_EQ(JSON_getUInt8(doc.get(), "n/i", 7, &err), 44);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(JSON_getUInt8(doc.get(), "n/r", 7, &err), 7);  // reals are another type
  EXPECT_EQ(err, -2);
  EXPECT_EQ(JSON_getUInt32(doc.get(), "n/neg", 7, &err), 0xFFFFFFFFu);
  EXPECT_EQ(JSON_getUInt32(doc.get(), "n/big", 7, nullptr), 705032704u);
  EXPECT_EQ(JSON_getUInt64(doc.get(), "n/big", 7, &err), 5000000000u);
  EXPECT_EQ(JSON_getUInt64(doc.get(), "n/s", 7, &err), 7u);
  EXPECT_EQ(err, -2);

  EXPECT_EQ(JSON_getDouble(doc.get(), "n/r", 0, &err), 2.9);
  EXPECT_EQ(JSON_getDouble(doc.get(), "n/i", 0, &err), 300.0);
  EXPECT_EQ(JSON_getDouble(doc.get(), "n/s", 0, &err), 12.0);  // atof's reading
  EXPECT_EQ(JSON_getDouble(doc.get(), "n/t", 1.5, &err), 1.5);
  EXPECT_EQ(err, -2);
}

TEST(JSONPath, RealsOutOfRangeConvertWithoutUndefinedBehaviour)
{
  const Doc doc = Parse(R"({"huge": 1e300, "tiny": -1e300, "neg": -1.0})");
  EXPECT_EQ(JSON_getInt(doc.get(), "huge", 0, nullptr), -1);  // INT64_MAX, low 32 bits
  EXPECT_EQ(JSON_getInt(doc.get(), "tiny", 0, nullptr), 0);   // INT64_MIN, low 32 bits

  uint32_t u = 0;
  uint64_t u64 = 0;
  int32_t i = 0;
  EXPECT_EQ(jansson_extend_getUIntValueByName(doc.get(), "neg", &u), 0);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  EXPECT_EQ(jansson_extend_getUInt64ValueByName(doc.get(), "huge", &u64), 0);
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_EQ(jansson_extend_getIntValueByName(doc.get(), "tiny", &i), 0);
  EXPECT_EQ(i, 0);
  float f = 0;
  EXPECT_EQ(jansson_extend_getFloatValueByName(doc.get(), "huge", &f), 0);
  EXPECT_TRUE(std::isinf(f));
}

TEST(JSONPath, StringBoolAndArrayGettersWantTheirOwnType)
{
  const Doc doc = Parse(R"({"s": "x", "b": true, "f": false, "one": 1, "arr": [1], "o": {}})");
  int err;
  EXPECT_STREQ(JSON_getString(doc.get(), "s", "d", &err), "x");
  EXPECT_STREQ(JSON_getString(doc.get(), "one", "d", &err), "d");
  EXPECT_EQ(err, -2);
  EXPECT_STREQ(JSON_getString(doc.get(), "zz", "d", &err), "d");
  EXPECT_EQ(err, -1);

  EXPECT_EQ(JSON_getBool(doc.get(), "b", 5, &err), 1);
  EXPECT_EQ(JSON_getBool(doc.get(), "f", 5, &err), 0);
  EXPECT_EQ(JSON_getBool(doc.get(), "one", 5, &err), 5);
  EXPECT_EQ(err, -2);

  EXPECT_EQ(JSON_getArray(doc.get(), "arr", nullptr, &err), json_object_get(doc.get(), "arr"));
  EXPECT_EQ(JSON_getArray(doc.get(), "o", nullptr, &err), nullptr);
  EXPECT_EQ(err, -2);
}

TEST(JSONMerge, ObjectsMergeDeeplyOtherValuesReplace)
{
  struct Case {
    const char* source;
    const char* destination;
    const char* merged;
  };
  const Case cases[] = {
      {R"({"x": {"y": 1}})", R"({"x": {"z": 2}, "w": 3})", R"({"w":3,"x":{"y":1,"z":2}})"},
      {R"({"x": [1, 2]})", R"({"x": {"z": 2}})", R"({"x":[1,2]})"},
      {R"({"x": {"y": 1}})", R"({"x": 5})", R"({"x":{"y":1}})"},
      {R"({"a": {"b": {"c": null}}})", R"({"a": {"b": {"c": 1, "d": 2}}})", R"({"a":{"b":{"c":null,"d":2}}})"},
      {R"({})", R"({"k": "v"})", R"({"k":"v"})"},
  };
  for (const auto& c : cases) {
    const Doc source = Parse(c.source);
    const Doc destination = Parse(c.destination);
    EXPECT_EQ(JSON_update(source.get(), destination.get()), 0);
    EXPECT_EQ(Dump(destination.get()), c.merged) << c.source;
  }
}

TEST(JSONMerge, ReplacedValuesAreSharedAndNonObjectsAreRefused)
{
  const Doc source = Parse(R"({"list": [1]})");
  const Doc destination = Parse(R"({})");
  EXPECT_EQ(jansson_update(source.get(), destination.get()), 0);
  EXPECT_EQ(json_object_get(source.get(), "list"), json_object_get(destination.get(), "list"));

  const Doc array = Parse("[1]");
  EXPECT_EQ(JSON_update(array.get(), destination.get()), -1);
  EXPECT_EQ(jansson_update(source.get(), array.get()), -1);
  EXPECT_EQ(JSON_update(nullptr, destination.get()), -1);
}

TEST(JanssonExtend, MemberGettersReportTheirCodes)
{
  const Doc doc = Parse(R"({"i": 42, "r": 2.5, "s": "2.5", "bad": "2.5x", "empty": "",
                           "t": true, "o": {"k": 1}, "a": [1], "neg": -3})");
  int32_t i = -7;
  EXPECT_EQ(jansson_extend_getIntValueByName(doc.get(), "s", &i), -3);  // texts are refused
  EXPECT_EQ(jansson_extend_getIntValueByName(doc.get(), "zz", &i), -2);
  EXPECT_EQ(jansson_extend_getIntValueByName(nullptr, nullptr, &i), -3);
  EXPECT_EQ(i, -7) << "output written on failure";
  EXPECT_EQ(jansson_extend_getIntValueByName(doc.get(), "r", &i), 0);
  EXPECT_EQ(i, 2);
  EXPECT_EQ(jansson_extend_getIntValueByName(json_object_get(doc.get(), "i"), nullptr, &i), 0);
  EXPECT_EQ(i, 42);

  double d = 0;
  struct DblCase {
    const char* name;
    int code;
    double value;
  };
  const DblCase dbls[] = {{"i", 0, 42},    {"r", 0, 2.5}, {"s", 0, 2.5}, {"empty", 0, 0},
                          {"bad", -4, -1}, {"t", -3, -1}, {"zz", -2, -1}};
  for (const auto& c : dbls) {
    d = -1;
    EXPECT_EQ(jansson_extend_getDblValueByName(doc.get(), c.name, &d), c.code) << c.name;
    EXPECT_EQ(d, c.value) << c.name;
  }

  uint8_t b = 9;
  struct BoolCase {
    const char* name;
    int code;
    uint8_t value;
  };
  const BoolCase bools[] = {{"i", 0, 1}, {"neg", 0, 0}, {"r", 0, 1}, {"t", 0, 1}, {"s", -3, 9}};
  for (const auto& c : bools) {
    b = 9;
    EXPECT_EQ(jansson_extend_getBoolValueByName(doc.get(), c.name, &b), c.code) << c.name;
    EXPECT_EQ(b, c.value) << c.name;
  }

  const char* s = nullptr;
  EXPECT_EQ(jansson_extend_getStringValueByName(doc.get(), "i", &s), -1);
  EXPECT_EQ(jansson_extend_getStringValueByName(nullptr, nullptr, &s), -1);
  EXPECT_EQ(jansson_extend_getStringValueByName(doc.get(), "zz", &s), -2);
  EXPECT_EQ(jansson_extend_getStringValueByName(doc.get(), "s", &s), 0);
  EXPECT_STREQ(s, "2.5");

  json_t* node = nullptr;
  EXPECT_EQ(jansson_extend_getNodeByName(doc.get(), "a", &node), -3);
  EXPECT_EQ(jansson_extend_getNodeByName(doc.get(), "o", &node), 0);
  EXPECT_EQ(node, json_object_get(doc.get(), "o"));
  EXPECT_EQ(jansson_extend_getNodeByName(json_object_get(doc.get(), "a"), "k", &node), -2);
}

TEST(JanssonExtend, ArrayGetterIsLenientExceptForAMissingMember)
{
  const Doc doc = Parse(R"({"a": [1], "o": {}})");
  json_t* const marker = reinterpret_cast<json_t*>(0x1);
  json_t* out = marker;
  EXPECT_EQ(jansson_extend_getArrayByName(doc.get(), "o", &out), 0);
  EXPECT_EQ(out, marker);
  EXPECT_EQ(jansson_extend_getArrayByName(nullptr, nullptr, &out), 0);
  EXPECT_EQ(out, marker);
  EXPECT_EQ(jansson_extend_getArrayByName(doc.get(), "zz", &out), -2);
  EXPECT_EQ(jansson_extend_getArrayByName(doc.get(), "a", &out), 0);
  EXPECT_EQ(out, json_object_get(doc.get(), "a"));
}

TEST(JanssonWrappers, ParseFreeAndReadString)
{
  EXPECT_EQ(jansson_parse("{not json"), nullptr);
  EXPECT_EQ(jansson_parse(nullptr), nullptr);
  json_t* doc = jansson_parse(R"({"name": "Central", "n": 1})");
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(jansson_readString(doc, "name"), "Central");
  EXPECT_STREQ(jansson_readString(doc, "n"), "");
  EXPECT_STREQ(jansson_readString(doc, "zz"), "");
  EXPECT_STREQ(jansson_readString(nullptr, "zz"), "");
  jansson_free(doc);
  jansson_free(nullptr);
  jansson_free(json_true());  // not counted: left alone
}
