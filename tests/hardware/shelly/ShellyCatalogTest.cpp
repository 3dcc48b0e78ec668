// The built-in catalog and its rules: the entries, their counts and the telling rows; the
// identity of a "/shelly" answer; matching by score; URL templates; values at JSON paths.
#include <gtest/gtest.h>
#include <jansson.h>

#include <map>
#include <set>
#include <string>

#include "Libs/Communication/ComValue.h"
#include "Libs/Shelly/ShellyDescriptor.h"
#include "LogCapture.h"

namespace {

std::string Compact(const json_t* v)
{
  char* text = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
  std::string s = text ? text : "none";
  free(text);
  return s;
}

json_t* Json(const char* text) { return json_loads(text, JSON_DECODE_ANY, nullptr); }

class Catalog : public ::testing::Test {
protected:
  vorn_test::LogCapture log_;
  json_t* document_ = nullptr;
  void SetUp() override
  {
    ASSERT_EQ(0, ShellyDescriptor_Load());
    document_ = json_loads(ShellyCatalog_JSON, 0, nullptr);
    ASSERT_NE(nullptr, document_);
  }
  void TearDown() override
  {
    json_decref(document_);
    ShellyDescriptor_Dispose();
  }
  const json_t* Devices() const { return json_object_get(document_, "devices"); }

  static ShellyIdentity Identity(const char* answer)
  {
    ShellyIdentity identity;
    EXPECT_EQ(0, ShellyIdentity_Parse(answer, &identity)) << answer;
    return identity;
  }
  static std::string MatchName(const char* answer)
  {
    const ShellyIdentity identity = Identity(answer);
    return json_string_value(json_object_get(ShellyDescriptor_Match(&identity), "name"));
  }
};

TEST_F(Catalog, EntriesInOrderWithTheirCounts)
{
  const std::string expected =
      "Shelly 1; Shelly 1L; Shelly 1PM; Shelly 2; Shelly 2.5; Shelly 4Pro; Shelly Plug S; Shelly Plug; Shelly Plug US; "
      "Shelly Uni; Shelly Dimmer; Shelly Dimmer 2; Shelly GU10 Dimmer; Shelly Vintage; Shelly Duo (2); Shelly RGBW2; "
      "Shelly Color Bulb; Shelly Bulb (2); Shelly EM; Shelly 3EM; Shelly i3; Shelly Button1 (2); Shelly H&T; Shelly "
      "Flood; Shelly Door/Window; Shelly Door/Window 2; Shelly Motion; Shelly Motion 2; Shelly Gas; Shelly Smoke; "
      "Shelly Sense; Shelly TRV; Shelly Plus 1 (2); Shelly Plus 1 Mini; Shelly Plus 1PM (2); Shelly Plus 1PM Mini; "
      "Shelly Plus 2PM (3); Shelly Plus 2PM (Cover) (3); Shelly Plus Plug S (2); Shelly Plus Plug IT; Shelly Plus Plug "
      "UK; Shelly Plus Plug US; Shelly Plus PM Mini; Shelly Plus I4 (2); Shelly Plus H&T; Shelly Plus Smoke; Shelly "
      "Plus Uni; Shelly Plus RGBW PM; Shelly Plus Wall Dimmer; Shelly Plus 0-10V Dimmer; Shelly Plus 10V; Shelly Pro 1 "
      "(4); Shelly Pro 1PM (4); Shelly Pro 2 (4); Shelly Pro 2 (Cover) (4); Shelly Pro 2PM (3); Shelly Pro 2PM (Cover) "
      "(3); Shelly Pro 3; Shelly Pro 4PM (3); Shelly Pro Dimmer 1PM; Shelly Pro Dimmer 2PM; Shelly Pro Dimmer 0/1-10V "
      "PM; Shelly Pro Dual Cover PM (2); Shelly Pro EM; Shelly Pro 3EM (4); Shelly Pro RGBWW PM; Shelly Wall Display "
      "(4); Shelly 1 Gen3; Shelly 1L Gen3; Shelly 1 Mini Gen3; Shelly 1PM Gen3; Shelly 1PM Mini Gen3; Shelly 2L Gen3; "
      "Shelly 2L Gen3 (Cover); Shelly 2PM Gen3; Shelly 2PM Gen3 (Cover); Shelly 3EM-63 Gen3; Shelly EM Gen3; Shelly "
      "H&T Gen3; Shelly AZ H&T; Shelly I4 Gen3; Shelly Dimmer Gen3; Shelly DALI Dimmer Gen3; Shelly Dimmer 0/1-10V PM "
      "Gen3; Shelly Plug S Gen3; Shelly AZ Plug; Shelly Outdoor Plug S Gen3; Shelly Plug M Gen3; Shelly Plug PM Gen3; "
      "Shelly PM Mini Gen3; Shelly Shutter; Shelly Duo Bulb Gen3; Shelly Multicolor Bulb Gen3; Shelly 1 Gen4; Shelly "
      "1L Gen4; Shelly 1 Mini Gen4; Shelly 1PM Gen4; Shelly 1PM Mini Gen4; Shelly 2L Gen4; Shelly 2L Gen4 (Cover); "
      "Shelly 2PM Gen4; Shelly 2PM Gen4 (Cover); Shelly EM Mini Gen4; Shelly Dimmer Gen4; Shelly I4 Gen4; Shelly Plug "
      "US Gen4; Shelly Power Strip 4 Gen4 (3); Shelly Flood Gen4; Shelly Flood S Gen4";
  // The listing made from the catalog: runs of one name, counted.
  std::string listing, last;
  int run = 0, names = 0;
  const auto flush = [&] {
    if (run == 0) return;
    listing += (listing.empty() ? "" : "; ") + last + (run > 1 ? " (" + std::to_string(run) + ")" : "");
    ++names;
  };
  std::map<json_int_t, int> generations;
  int models = 0, types = 0, profiles = 0, apps = 0;
  std::set<std::string> matches;
  std::set<json_int_t> inTypes, outTypes, intervals;
  size_t i;
  json_t* entry;
  json_array_foreach(Devices(), i, entry)
  {
    const std::string name = json_string_value(json_object_get(entry, "name"));
    if (name != last) {
      flush();
      last = name;
      run = 0;
    }
    ++run;
    const json_t* match = json_object_get(entry, "match");
    EXPECT_TRUE(matches.insert(Compact(match)).second) << "two entries match " << Compact(match);
    generations[json_integer_value(json_object_get(match, "gen"))]++;
    models += json_object_get(match, "model") != nullptr;
    types += json_object_get(match, "type") != nullptr;
    apps += json_object_get(match, "app") != nullptr;
    if (const json_t* profile = json_object_get(match, "profile")) {
      ++profiles;
      EXPECT_STREQ("cover", json_string_value(profile));
    }
    EXPECT_TRUE(json_is_string(json_object_get(entry, "image"))) << name;
    size_t k;
    json_t* point;
    json_array_foreach(json_object_get(entry, "points"), k, point)
    {
      if (const json_t* in = json_object_get(point, "in")) {
        inTypes.insert(json_integer_value(json_object_get(in, "type")));
        intervals.insert(json_integer_value(json_object_get(in, "interval")));
        EXPECT_TRUE(json_is_string(json_object_get(in, "poll")) && json_is_string(json_object_get(in, "path"))) << name;
      }
      if (const json_t* out = json_object_get(point, "out")) {
        outTypes.insert(json_integer_value(json_object_get(out, "type")));
        EXPECT_TRUE(json_is_string(json_object_get(out, "set"))) << name;
      }
    }
  }
  flush();
  EXPECT_EQ(expected, listing);
  EXPECT_EQ(109, names);
  EXPECT_EQ(147u, json_array_size(Devices()));
  EXPECT_EQ((std::map<json_int_t, int>{{1, 35}, {2, 68}, {3, 26}, {4, 18}}), generations);
  EXPECT_EQ(112, models);
  EXPECT_EQ(35, types);
  EXPECT_EQ(15, profiles);
  EXPECT_EQ(0, apps);
  EXPECT_EQ((std::set<json_int_t>{1, 9, 10, 12}), inTypes);
  EXPECT_EQ((std::set<json_int_t>{1, 9, 10, 12}), outTypes);
  EXPECT_EQ((std::set<json_int_t>{2000, 3000, 5000, 10000, 30000, 60000}), intervals);
}

TEST_F(Catalog, TellingRowsExactly)
{
  const struct {
    const char* match;
    const char* entry;
  } rows[] = {
      {R"({"gen":1,"type":"SHSW-1"})",
       R"({"image":"shelly_1","match":{"gen":1,"type":"SHSW-1"},"name":"Shelly 1","points":[{"in":{"interval":2000,"path":"relays/0/ison","poll":"/status","type":9},"name":"relay0","out":{"set":"/relay/0?turn={on:off}","type":9}}]})"},
      {R"({"gen":2,"model":"SNSW-001P16EU"})",
       R"({"name":"Shelly Plus 1PM","points":[{"in":{"interval":2000,"path":"output","poll":"/rpc/Switch.GetStatus?id=0","type":9},"name":"switch0","out":{"set":"/rpc/Switch.Set?id=0&on={true:false}","type":9}},{"in":{"interval":3000,"path":"apower","poll":"/rpc/Switch.GetStatus?id=0","type":10},"name":"power0"},{"in":{"interval":5000,"path":"voltage","poll":"/rpc/Switch.GetStatus?id=0","type":10},"name":"voltage0"},{"in":{"interval":5000,"path":"current","poll":"/rpc/Switch.GetStatus?id=0","type":10},"name":"current0"},{"in":{"interval":10000,"path":"temperature/tC","poll":"/rpc/Switch.GetStatus?id=0","type":10},"name":"temperature0"},{"in":{"interval":2000,"path":"state","poll":"/rpc/Input.GetStatus?id=0","type":9},"name":"input0"}]})"},
      {R"({"gen":2,"model":"SNSW-002P16EU","profile":"cover"})",
       R"j({"name":"Shelly Plus 2PM (Cover)","points":[{"name":"cover0_cmd","out":{"set":"/rpc/Cover.{value}?id=0","type":12}},{"in":{"interval":2000,"path":"current_pos","poll":"/rpc/Cover.GetStatus?id=0","type":1},"name":"cover0_pos","out":{"set":"/rpc/Cover.GoToPosition?id=0&pos={value}","type":1}},{"in":{"interval":2000,"path":"state","poll":"/rpc/Cover.GetStatus?id=0","type":12},"name":"cover0_state"},{"in":{"interval":3000,"path":"apower","poll":"/rpc/Cover.GetStatus?id=0","type":10},"name":"cover0_power"}]})j"},
      {R"({"gen":1,"type":"SHDW-1"})",
       R"({"name":"Shelly Door/Window","points":[{"in":{"interval":5000,"path":"sensor/state","poll":"/status","type":12},"name":"state"},{"in":{"interval":30000,"path":"lux/value","poll":"/status","type":10},"name":"lux"},{"in":{"interval":60000,"path":"bat/value","poll":"/status","type":1},"name":"battery"}]})"},
      {R"({"gen":1,"type":"SHTRV-01"})", R"({"name":"Shelly TRV","points":[{"in":{"interval":10000,"path":"thermostats/0/target_t/value","poll":"/status","type":10},"name":"target_t","out":{"set":"/thermostats/0?target_t={value}","type":10}},{"in":{"interval":30000,"path":"tmp/value","poll":"/status","type":10},"name":"temperature"},{"in":{"interval":60000,"path":"bat/value","poll":"/status","type":1},"name":"battery"}]})"},
  };
  for (const auto& row : rows) {
    const json_t* found = nullptr;
    size_t i;
    json_t* entry;
    json_array_foreach(Devices(), i, entry) if (Compact(json_object_get(entry, "match")) == row.match) found = entry;
    ASSERT_NE(nullptr, found) << row.match;
    json_t* expected = Json(row.entry);
    // Compared without the keys a row does not show (the image but for Shelly 1, and match).
    json_t* actual = json_deep_copy(found);
    if (!json_object_get(expected, "image")) json_object_del(actual, "image");
    if (!json_object_get(expected, "match")) json_object_del(actual, "match");
    EXPECT_EQ(Compact(expected), Compact(actual)) << row.match;
    json_decref(expected);
    json_decref(actual);
  }
}

TEST_F(Catalog, IdentityOfBothGenerations)
{
  ShellyIdentity id = Identity(R"({"type":"SHSW-1","mac":"a4cf12f45a1b","auth":true,"fw":"x"})");
  EXPECT_EQ(1, id.gen);
  EXPECT_STREQ("SHSW-1", id.type);
  EXPECT_STREQ("A4CF12F45A1B", id.mac);
  EXPECT_EQ(1, id.auth);
  id = Identity(R"({"gen":2,"app":"Plus2PM","model":"SNSW-002P16EU","mac":"aabbccddeeff0011","auth_en":true,
                    "profile":"cover"})");
  EXPECT_EQ(2, id.gen);
  EXPECT_STREQ("Plus2PM", id.app);
  EXPECT_STREQ("SNSW-002P16EU", id.model);
  EXPECT_STREQ("cover", id.profile);
  EXPECT_STREQ("AABBCCDDEEFF", id.mac);  // cut to 12
  EXPECT_EQ(1, id.auth);
  id = Identity(R"({"gen":3,"auth":"yes","auth_en":false,"model":"0123456789012345678901234567890123456789XYZ"})");
  EXPECT_EQ(0, id.auth);
  EXPECT_EQ(std::string(ShellyIdentity_MODEL_MAX, '0').size(), std::string(id.model).size());
  EXPECT_EQ(-1, ShellyIdentity_Parse("not json", &id));
}

TEST_F(Catalog, MatchingByScore)
{
  const struct {
    const char* identity;
    const char* name;
  } cases[] = {
      {R"({"gen":2,"model":"SNSW-002P16EU","profile":"cover"})", "Shelly Plus 2PM (Cover)"},
      {R"({"gen":2,"model":"SNSW-002P16EU","profile":"switch"})", "Shelly Plus 2PM"},
      {R"({"gen":2,"model":"SNSW-002P16EU"})", "Shelly Plus 2PM"},
      {R"({"gen":2,"model":"SNSW-001P16EU"})", "Shelly Plus 1PM"},
      {R"({"type":"SHSW-1","mac":"A"})", "Shelly 1"},
      {R"({"type":"SHDW-1"})", "Shelly Door/Window"},
      {R"({"gen":3,"model":"UNKNOWN"})", "Shelly (generic)"},
      {R"({"type":"SHXX-99"})", "Shelly (generic)"},
      // The model is right, the generation not: no entry qualifies.
      {R"({"gen":3,"model":"SNSW-001P16EU"})", "Shelly (generic)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.name, MatchName(c.identity)) << c.identity;
  ShellyIdentity id = Identity(R"({"gen":3,"model":"UNKNOWN"})");
  EXPECT_EQ(
      R"([{"in":{"interval":2000,"path":"output","poll":"/rpc/Switch.GetStatus?id=0","type":9},"name":"switch0","out":{"set":"/rpc/Switch.Set?id=0&on={true:false}","type":9}}])",
      Compact(json_object_get(ShellyDescriptor_Match(&id), "points")));
  id = Identity(R"({"type":"SHXX-99"})");
  EXPECT_EQ("relay0", std::string(json_string_value(json_object_get(
                          json_array_get(json_object_get(ShellyDescriptor_Match(&id), "points"), 0), "name"))));
  // Equal scores: the first entry; an empty "match" scores 0 and can still win.
  ASSERT_EQ(
      0,
      ShellyDescriptor_LoadString(
          R"({"devices":[{"match":{},"name":"any"},{"match":{"gen":2},"name":"first"},{"match":{"gen":2},"name":"second"},{"name":"no match"}]})"));
  EXPECT_EQ("first", MatchName(R"({"gen":2})"));
  EXPECT_EQ("any", MatchName(R"({"gen":1})"));
  ShellyDescriptor_Dispose();
  EXPECT_EQ("Shelly (generic)", MatchName(R"({"gen":1})"));
}

TEST_F(Catalog, LoadingRefusesWhatIsNoCatalog)
{
  EXPECT_EQ(-1, ShellyDescriptor_LoadString("{\"devices\":["));
  EXPECT_TRUE(log_.has("Failed to parse catalog"));
  EXPECT_EQ(0, ShellyDescriptor_IsLoaded());
  EXPECT_EQ(-2, ShellyDescriptor_LoadString(R"({"devices":{}})"));
  EXPECT_TRUE(log_.has("Catalog has no 'devices' array"));
  EXPECT_EQ(0, ShellyDescriptor_IsLoaded());
  EXPECT_EQ(0, ShellyDescriptor_LoadString(R"({"devices":[]})"));
  EXPECT_EQ(1, ShellyDescriptor_IsLoaded());
}

ComValue Value(const char* text)
{
  ComValue v;
  ComValue_Clear(&v);
  EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
  return v;
}

TEST_F(Catalog, UrlTemplates)
{
  const struct {
    const char* templ;
    const char* value;
    const char* url;
  } cases[] = {
      {"/rpc/Cover.{value}?id=0", "STRING(open)", "/rpc/Cover.open?id=0"},
      {"/light/0?turn=on&brightness={value}", "UI8(40)", "/light/0?turn=on&brightness=40"},
      {"/relay/0?turn={on:off}", "BOOL(true)", "/relay/0?turn=on"},
      {"/relay/0?turn={on:off}", "BOOL(false)", "/relay/0?turn=off"},
      {"/rpc/Switch.Set?id=0&on={true:false}", "BOOL(true)", "/rpc/Switch.Set?id=0&on=true"},
      {"/rpc/Switch.Set?id=0&on={true:false}", "UI8(0)", "/rpc/Switch.Set?id=0&on=false"},
      {"/x?v={value}", "BOOL(true)", "/x?v=true"},
      {"/thermostats/0?target_t={value}", "FLOAT(21.5)", "/thermostats/0?target_t=21.5"},
      {"/x?v={value}", "DOUBLE(0.000001)", "/x?v=1e-06"},
      {"/x?v={value}", "I32(-7)", "/x?v=-7"},
      {"/x?{unknown}v", "UI8(1)", "/x?v"},
      {"/x?{a:b:c}", "BOOL(false)", "/x?b:c"},
      {"/x?{value", "UI8(1)", "/x?{value"},
      {"/x?a}{value}", "UI8(3)", "/x?a}3"},
      // Values are percent-encoded but for unreserved characters.
      {"/rpc/Cover.{value}?id=0", "STRING(open&id=1 #/x)", "/rpc/Cover.open%26id%3D1%20%23%2Fx?id=0"},
      {"/x?v={value}", "STRING(a-b_c.d~e)", "/x?v=a-b_c.d~e"},
  };
  for (const auto& c : cases) {
    char out[256];
    const ComValue value = Value(c.value);
    EXPECT_EQ(0, ShellyDescriptor_FormatURL(out, sizeof out, c.templ, &value));
    EXPECT_STREQ(c.url, out) << c.templ << " " << c.value;
  }
  char small[8];
  const ComValue on = Value("BOOL(true)");
  EXPECT_EQ(0, ShellyDescriptor_FormatURL(small, sizeof small, "/relay/0?turn={on:off}", &on));
  EXPECT_STREQ("/relay/", small);
}

TEST_F(Catalog, ValuesAtJsonPaths)
{
  const struct {
    const char* json;
    const char* path;
    int type;
    int result;
    const char* value;
  } cases[] = {
      {R"({"relays":[{"ison":true}]})", "relays/0/ison", ComValue_Type_BOOL, 0, "BOOL(True)"},
      {R"({"relays":[]})", "relays/0/ison", ComValue_Type_BOOL, -2, nullptr},
      {R"({"temperature":{"tC":21}})", "temperature/tC", ComValue_Type_FLOAT, 0, "FLOAT(21.00)"},
      {R"({"a":1.5})", "a", ComValue_Type_DOUBLE, 0, "DOUBLE(1.5000)"},
      {R"({"a":0.0})", "a", ComValue_Type_BOOL, 0, "BOOL(False)"},
      {R"({"a":2})", "a", ComValue_Type_BOOL, 0, "BOOL(True)"},
      {R"({"a":"x"})", "a", ComValue_Type_BOOL, 0, "BOOL(False)"},
      {R"({"a":-7.9})", "a", ComValue_Type_I32, 0, "I32(-7)"},
      {R"({"a":true})", "a", ComValue_Type_UI8, 0, "UI8(1)"},
      {R"({"a":true})", "a", ComValue_Type_FLOAT, 0, "FLOAT(1.00)"},
      {R"({"a":null})", "a", ComValue_Type_UI16, 0, "UI16(0)"},
      {R"({"state":"open"})", "state", ComValue_Type_STRING, 0, "STRING(open)"},
      {R"({"state":5})", "state", ComValue_Type_STRING, 0, "STRING()"},
      {R"({"a":[[1,2],[3,4]]})", "a/1/0", ComValue_Type_UI8, 0, "UI8(3)"},
      {R"({"a":{"0":9}})", "a/0", ComValue_Type_UI8, 0, "UI8(9)"},
      {R"({"a":1})", "b", ComValue_Type_UI8, -2, nullptr},
  };
  for (const auto& c : cases) {
    json_t* json = Json(c.json);
    ComValue out;
    ComValue_Clear(&out);
    EXPECT_EQ(c.result, ShellyDescriptor_ExtractValue(json, c.path, c.type, &out)) << c.json << " " << c.path;
    if (c.value) {
      EXPECT_EQ(c.value, std::string(ComValue_ToString(&out))) << c.json << " " << c.path;
    }
    json_decref(json);
  }
  ComValue out;
  json_t* json = Json("{}");
  EXPECT_EQ(-1, ShellyDescriptor_ExtractValue(nullptr, "a", ComValue_Type_UI8, &out));
  EXPECT_EQ(-1, ShellyDescriptor_ExtractValue(json, nullptr, ComValue_Type_UI8, &out));
  json_decref(json);
}

}  // namespace
