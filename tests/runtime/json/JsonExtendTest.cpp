// json-parser documents; Jansson's header may not be included here.
#include "Libs/JSON/json_extend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

struct ValueDeleter {
  void operator()(json_value* v) const { json_value_free(v); }
};
using Doc = std::unique_ptr<json_value, ValueDeleter>;

Doc Parse(const char* text)
{
  Doc doc(json_parse(text, std::strlen(text)));
  EXPECT_TRUE(doc) << text;
  return doc;
}

const char* kDoc = R"({"num": "42", "blank": "42 ", "empty": "", "flag": true, "d": -2.9, "i": 7,
                       "neg": -1, "half": 0.5, "w": "TRUE", "T": "True", "F": "false",
                       "arr": [1, 2], "dup": 1, "dup": 2, "huge": 1e300, "sbig": "99999999999",
                       "sneg": "-5", "snegbig": "-99999999999"})";

}  // namespace

TEST(JsonExtend, IntegerGettersReadNumbersAndWholeTexts)
{
  const Doc doc = Parse(kDoc);
  struct Case {
    const char* name;
    int code;
    int32_t value;
  };
  const Case cases[] = {
      {"num", 0, 42},      {"blank", -4, -5}, {"empty", 0, 0}, {"flag", -3, -5},
      {"missing", -2, -5}, {"d", 0, -2},      {"i", 0, 7},     {"dup", 0, 1},  // the first match wins
      {"huge", 0, -1},                                                         // saturated, then the low 32 bits
  };
  for (const auto& c : cases) {
    int32_t out = -5;
    EXPECT_EQ(json_extend_getIntValueByName(doc.get(), c.name, &out), c.code) << c.name;
    EXPECT_EQ(out, c.value) << c.name;
  }
  int32_t out = -5;
  EXPECT_EQ(json_extend_getIntValueByName(doc->u.object.values[11].value, "x", &out), -1);  // an array
  EXPECT_EQ(json_extend_getIntValueByName(nullptr, "x", &out), -3);

  uint32_t u = 0;
  EXPECT_EQ(json_extend_getUIntValueByName(doc.get(), "neg", &u), 0);
  EXPECT_EQ(u, 0xFFFFFFFFu);
  EXPECT_EQ(json_extend_getUIntValueByName(doc.get(), "num", &u), 0);
  EXPECT_EQ(u, 42u);
  EXPECT_EQ(json_extend_getUIntValueByName(doc.get(), "d", &u), 0);
  EXPECT_EQ(u, 0xFFFFFFFEu);  // -2 in 32 bits
}

TEST(JsonExtend, TextsReadAsOnTheThirtyTwoBitDevice)
{
  const Doc doc = Parse(kDoc);
  int32_t i = 0;
  EXPECT_EQ(json_extend_getIntValueByName(doc.get(), "sbig", &i), 0);
  EXPECT_EQ(i, INT32_MAX);  // strtol saturates at 32 bits there
  EXPECT_EQ(json_extend_getIntValueByName(doc.get(), "snegbig", &i), 0);
  EXPECT_EQ(i, INT32_MIN);

  struct Case {
    const char* name;
    uint32_t value;
  };
  const Case cases[] = {{"sbig", UINT32_MAX}, {"sneg", 0xFFFFFFFBu}, {"snegbig", UINT32_MAX}, {"num", 42}};
  for (const auto& c : cases) {
    uint32_t u = 0;
    EXPECT_EQ(json_extend_getUIntValueByName(doc.get(), c.name, &u), 0) << c.name;
    EXPECT_EQ(u, c.value) << c.name;
  }
}

TEST(JsonExtend, DoubleAndBoolGetters)
{
  const Doc doc = Parse(kDoc);
  double d = 0;
  EXPECT_EQ(json_extend_getDblValueByName(doc.get(), "num", &d), 0);
  EXPECT_EQ(d, 42.0);
  EXPECT_EQ(json_extend_getDblValueByName(doc.get(), "blank", &d), -4);
  EXPECT_EQ(json_extend_getDblValueByName(doc.get(), "i", &d), 0);
  EXPECT_EQ(d, 7.0);

  struct Case {
    const char* name;
    int code;
    uint8_t value;
  };
  const Case cases[] = {
      {"w", -4, 9},  {"T", 0, 1}, {"F", 0, 0},    {"half", 0, 1},
      {"neg", 0, 0}, {"i", 0, 1}, {"flag", 0, 1}, {"arr", -3, 9},
  };
  for (const auto& c : cases) {
    uint8_t b = 9;
    EXPECT_EQ(json_extend_getBoolValueByName(doc.get(), c.name, &b), c.code) << c.name;
    EXPECT_EQ(b, c.value) << c.name;
  }
}

TEST(JsonExtend, NodeStringAndArrayGetters)
{
  const Doc doc = Parse(kDoc);
  const char* s = "stale";
  EXPECT_EQ(json_extend_getStringValueByName(doc.get(), "i", &s), -3);
  EXPECT_EQ(s, nullptr) << "out is cleared first when an object is given";
  EXPECT_EQ(json_extend_getStringValueByName(doc.get(), "num", &s), 0);
  EXPECT_STREQ(s, "42");
  s = "stale";
  EXPECT_EQ(json_extend_getStringValueByName(nullptr, "num", &s), -3);
  EXPECT_STREQ(s, "stale");

  const json_value* node = doc.get();
  EXPECT_EQ(json_extend_getNodeByName(doc.get(), "missing", &node), -2);
  EXPECT_EQ(node, nullptr);
  EXPECT_EQ(json_extend_getNodeByName(doc.get(), "flag", &node), 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->type, json_boolean);

  const json_value* arr = nullptr;
  EXPECT_EQ(json_extend_getArrayByName(doc.get(), "arr", &arr), 0);
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(arr->u.array.length, 2u);
  EXPECT_EQ(json_extend_getArrayByName(doc.get(), "i", &arr), -3);
}
