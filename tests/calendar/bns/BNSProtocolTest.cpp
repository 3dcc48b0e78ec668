#include "Libs/BNS/BNSProtocol.h"
#include "Libs/WAllocator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "LocalZone.h"
#include "LogCapture.h"

namespace {

constexpr const char* kClient = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kKey = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kResource = "11111111-2222-4333-8444-555555555555";
constexpr const char* kOtherResource = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";

// HMAC-SHA1 by the openssl command line, as a reference for the token.
std::string OpensslHmac(const std::string& key, const std::string& text)
{
  const std::string command = "printf '%s' '" + text + "' | openssl dgst -sha1 -hmac '" + key + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[256] = {};
  const bool read = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  if (!read) return {};
  std::string out = line;
  out = out.substr(out.rfind(' ') + 1);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  return out;
}

struct JsonHolder {
  json_t* value;
  explicit JsonHolder(json_t* v) : value(v) {}
  ~JsonHolder() { json_decref(value); }
};

json_t* Parse(const std::string& text) { return json_loads(text.c_str(), JSON_DECODE_ANY, nullptr); }

std::string Booking(const std::string& id, const std::string& start, const std::string& end,
                    const std::string& extra = "", const char* resource = kResource)
{
  return "{\"id\":\"" + id + "\",\"resource\":\"" + resource + "\",\"start\":" + start + ",\"end\":" + end +
         ",\"heat\":1" + extra + "}";
}

std::string Id(int n)
{
  char id[40];
  snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

struct Bookings {
  BNSBookingList list{};
  int result = 0;
  explicit Bookings(const std::string& payload, std::vector<const char*> resources = {kResource})
  {
    JsonHolder json(Parse(payload));
    result = BNSProtocol_ParseBookings(json.value, resources.data(), resources.size(), &list);
  }
  ~Bookings() { BNSProtocol_BookingList_Dispose(&list); }
};

}  // namespace

TEST(BNSProtocolToken, EqualsOpensslHmacOfTimeClientAndMethod)
{
  char token[BNSProtocol_TOKEN_SIZE];
  ASSERT_EQ(0, BNSProtocol_Token(kKey, kClient, "GetCustomerData", 1767225600, token));
  EXPECT_EQ(OpensslHmac(kKey, std::string("1767225600") + kClient + "GetCustomerData"), token);

  char later[BNSProtocol_TOKEN_SIZE];
  ASSERT_EQ(0, BNSProtocol_Token(kKey, kClient, "GetCustomerData", 1767225601, later));
  EXPECT_STRNE(token, later);
  ASSERT_EQ(0, BNSProtocol_Token(kKey, kClient, "GetResourceData", 0, later));
  EXPECT_EQ(OpensslHmac(kKey, std::string("0") + kClient + "GetResourceData"), later);
}

TEST(BNSProtocolToken, RefusesMissingArgumentsBadKeysAndLongTexts)
{
  char token[BNSProtocol_TOKEN_SIZE];
  EXPECT_EQ(-1, BNSProtocol_Token(nullptr, kClient, "m", 1, token));
  EXPECT_EQ(-1, BNSProtocol_Token(kKey, kClient, "m", 1, nullptr));
  EXPECT_EQ(-2, BNSProtocol_Token("", kClient, "m", 1, token));
  EXPECT_EQ(-2, BNSProtocol_Token(std::string(257, 'k').c_str(), kClient, "m", 1, token));
  EXPECT_EQ(0, BNSProtocol_Token(std::string(256, 'k').c_str(), kClient, "m", 1, token));
  // 10 digits + 36 + 102 = 148 bytes fit, one more does not.
  EXPECT_EQ(0, BNSProtocol_Token(kKey, kClient, std::string(102, 'm').c_str(), 1767225600, token));
  EXPECT_EQ(-3, BNSProtocol_Token(kKey, kClient, std::string(103, 'm').c_str(), 1767225600, token));
}

TEST(BNSProtocolRequest, EnvelopeHasMembersInOrder)
{
  json_t* payload = json_pack("{s:[s]}", "customers", kResource);
  JsonHolder request(BNSProtocol_BuildRequest("GetCustomerData", kClient, kKey, 1767225600, payload));
  ASSERT_NE(nullptr, request.value);
  char token[BNSProtocol_TOKEN_SIZE];
  ASSERT_EQ(0, BNSProtocol_Token(kKey, kClient, "GetCustomerData", 1767225600, token));
  char* text = json_dumps(request.value, JSON_COMPACT | JSON_PRESERVE_ORDER);
  EXPECT_EQ(std::string("{\"method\":\"GetCustomerData\",\"client\":{\"api\":\"1.1.13\",\"id\":\"") + kClient +
                "\",\"time\":1767225600,\"token\":\"" + token + "\"},\"payload\":{\"customers\":[\"" + kResource +
                "\"]}}",
            text);
  free(text);
  EXPECT_EQ(payload, json_object_get(request.value, "payload"));  // referenced, not copied
  json_decref(payload);

  JsonHolder empty(BNSProtocol_BuildRequest("GetResourceData", kClient, kKey, 0, nullptr));
  ASSERT_NE(nullptr, empty.value);
  EXPECT_EQ(0u, json_object_size(json_object_get(empty.value, "payload")));
}

TEST(BNSProtocolRequest, RefusesBadArguments)
{
  const struct {
    const char* name;
    std::string method;
    const char* client;
    const char* key;
    uint64_t time;
  } kCases[] = {
      {"method of 65 characters", std::string(65, 'm'), kClient, kKey, 1},
      {"empty method", "", kClient, kKey, 1},
      {"client id not a UUID", "GetCustomerData", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4", kKey, 1},
      {"key not a UUID", "GetCustomerData", kClient, "0a1b2c3d_4e5f-4a6b-8c7d-9e0f1a2b3c4d", 1},
      {"time beyond the year 3000", "GetCustomerData", kClient, kKey, BNSProtocol_MAX_EPOCH_S + 1},
  };
  for (const auto& c : kCases) {
    json_t* request = BNSProtocol_BuildRequest(c.method.c_str(), c.client, c.key, c.time, nullptr);
    EXPECT_EQ(nullptr, request) << c.name;
    json_decref(request);
  }
  JsonHolder limit(
      BNSProtocol_BuildRequest(std::string(64, 'm').c_str(), kClient, kKey, BNSProtocol_MAX_EPOCH_S, nullptr));
  EXPECT_NE(nullptr, limit.value);
}

TEST(BNSProtocolResponse, ReadsEnvelopesAndRefusesBadOnes)
{
  const struct {
    const char* text;
    int result;
    int code;
    const char* msg;
    bool payload;
  } kCases[] = {
      {R"({"status":{"code":204}})", 0, 204, "", false},
      {R"({"status":{"code":200,"msg":"ok"},"payload":{"list":[]}})", 0, 200, "ok", true},
      {R"({"status":{"code":503,"msg":7},"payload":null})", 0, 503, "", false},
      {R"({"status":{"code":0}})", 0, 0, "", false},
      {R"({"status":{"code":9999}})", 0, 9999, "", false},
      {R"({"status":{"code":10000}})", -4, 0, nullptr, false},
      {R"({"status":{"code":-1}})", -4, 0, nullptr, false},
      {R"({"status":{"code":200.0}})", -4, 0, nullptr, false},
      {R"({"status":{"code":"200"}})", -4, 0, nullptr, false},
      {R"({"status":{}})", -4, 0, nullptr, false},
      {R"({"status":[]})", -3, 0, nullptr, false},
      {R"({"payload":{}})", -3, 0, nullptr, false},
      {R"([1,2])", -2, 0, nullptr, false},
      {R"(<html>500</html>)", -2, 0, nullptr, false},
      {"", -2, 0, nullptr, false},
  };
  for (const auto& c : kCases) {
    int code = -7;
    char* msg = nullptr;
    json_t* payload = nullptr;
    EXPECT_EQ(c.result, BNSProtocol_ParseResponse(c.text, &code, &msg, &payload)) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(c.code, code) << c.text;
      ASSERT_NE(nullptr, msg) << c.text;
      EXPECT_STREQ(c.msg, msg) << c.text;
      EXPECT_EQ(c.payload, payload != nullptr) << c.text;
    } else {
      EXPECT_EQ(nullptr, msg) << c.text;
      EXPECT_EQ(nullptr, payload) << c.text;
    }
    WAllocator_Free(msg);
    json_decref(payload);
  }
  int code = 0;
  EXPECT_EQ(-1, BNSProtocol_ParseResponse(nullptr, &code, nullptr, nullptr));
  EXPECT_EQ(-1, BNSProtocol_ParseResponse("{}", nullptr, nullptr, nullptr));
}

TEST(BNSProtocolResponse, MessageIsCutOnACharacterBoundary)
{
  const std::string text = R"({"status":{"code":200,"msg":")" + std::string(255, 'a') + "\xc3\xa9" + "\"}}";
  int code = 0;
  char* msg = nullptr;
  ASSERT_EQ(0, BNSProtocol_ParseResponse(text.c_str(), &code, &msg, nullptr));
  EXPECT_EQ(std::string(255, 'a'), msg);
  WAllocator_Free(msg);
}

TEST(BNSProtocolResponse, TextBeyondTheCapIsRefusedUnparsed)
{
  // A valid envelope padded with blanks: only its length can refuse it.
  std::string text = R"({"status":{"code":200}})";
  text.resize(BNSProtocol_MAX_RESPONSE_BYTES, ' ');
  int code = 0;
  EXPECT_EQ(0, BNSProtocol_ParseResponse(text.c_str(), &code, nullptr, nullptr));
  text.push_back(' ');
  EXPECT_EQ(-2, BNSProtocol_ParseResponse(text.c_str(), &code, nullptr, nullptr));
}

TEST(BNSProtocolResponse, SuccessCodes)
{
  for (int code : {200, 201, 202, 204, 299})
    EXPECT_EQ(1, BNSProtocol_IsSuccess(code)) << code;
  for (int code : {0, 199, 203, 205, 298, 300, 404, 500, 503})
    EXPECT_EQ(0, BNSProtocol_IsSuccess(code)) << code;
}

TEST(BNSProtocolEpoch, ReadsIntegersAndDigitStrings)
{
  const struct {
    const char* json;
    int result;
    uint64_t seconds;
  } kCases[] = {
      {"0", 0, 0},
      {"1767225600", 0, 1767225600},
      {"\"1767225600\"", 0, 1767225600},
      {"32503680000", 0, 32503680000ULL},
      {"\"32503680000\"", 0, 32503680000ULL},
      {"32503680001", -6, 0},
      {"\"99999999999\"", -6, 0},
      {"-1", -2, 0},
      {"\"\"", -3, 0},
      {"\"176722560000\"", -3, 0},
      {"\"+1767225600\"", -4, 0},
      {"\"17672 5600\"", -4, 0},
      {"1767225600.0", -5, 0},
      {"true", -5, 0},
      {"null", -5, 0},
  };
  for (const auto& c : kCases) {
    JsonHolder json(Parse(c.json));
    ASSERT_NE(nullptr, json.value) << c.json;
    uint64_t seconds = 12345;
    EXPECT_EQ(c.result, BNSProtocol_ReadEpochS(json.value, &seconds)) << c.json;
    EXPECT_EQ(c.seconds, seconds) << c.json;
  }
  uint64_t seconds = 1;
  EXPECT_EQ(-1, BNSProtocol_ReadEpochS(nullptr, &seconds));
  EXPECT_EQ(0u, seconds);
}

TEST(BNSProtocolText, UUIDsTrimmingAndBoundedCopies)
{
  EXPECT_EQ(1, BNSProtocol_IsUUID(kClient));
  EXPECT_EQ(1, BNSProtocol_IsUUID(kOtherResource));
  EXPECT_EQ(0, BNSProtocol_IsUUID("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b0"));
  EXPECT_EQ(0, BNSProtocol_IsUUID("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4g"));
  EXPECT_EQ(0, BNSProtocol_IsUUID("6f1c2a3b4-d5e-4f60-8a7b-9c0d1e2f3a4b"));
  EXPECT_EQ(0, BNSProtocol_IsUUID(nullptr));

  const struct {
    const char* json;
    int result;
    const char* out;
  } kCases[] = {
      {"\" \\t6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b\\t \"", 0, kClient},
      {"\"\\n6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b\"", -2, ""},
      {"\"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4\"", -2, ""},
      {"\"6f1c2a3b-4d5e-4f60-8a7b 9c0d1e2f3a4b\"", -3, ""},
      {"42", -1, ""},
  };
  for (const auto& c : kCases) {
    JsonHolder json(Parse(c.json));
    char out[BNSProtocol_UUID_SIZE] = "x";
    EXPECT_EQ(c.result, BNSProtocol_CopyUUID(json.value, out)) << c.json;
    EXPECT_STREQ(c.out, out) << c.json;
  }

  const struct {
    const char* text;
    size_t limit;
    const char* copy;
  } kCuts[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"ab\xc3\xa9", 3, "ab"},  // two-byte character split at the limit
      {"a\xe2\x82\xac"
       "b",
       3, "a"},  // three-byte character
      {"a\xe2\x82\xac"
       "b",
       4, "a\xe2\x82\xac"},
      {nullptr, 5, ""},
  };
  for (const auto& c : kCuts) {
    char* copy = BNSProtocol_StrdupBounded(c.text, c.limit);
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ(c.copy, copy) << (c.text ? c.text : "(null)");
    WAllocator_Free(copy);
  }

  EXPECT_EQ(1, BNSProtocol_EqualsNoCase("aBc-1", "AbC-1"));
  EXPECT_EQ(0, BNSProtocol_EqualsNoCase("abc", "abcd"));
  EXPECT_EQ(0, BNSProtocol_EqualsNoCase("\xc3\xa9", "\xc3\x89"));
  EXPECT_EQ(0, BNSProtocol_ControlHeat(-4));
  EXPECT_EQ(-3, BNSProtocol_ControlHeat(-3));
  EXPECT_EQ(1000, BNSProtocol_ControlHeat(1000));
}

TEST(BNSProtocolBookings, SkipsInvalidBookingsSilently)
{
  vorn_test::LogCapture log;
  const std::string list = "{\"list\":[" + Booking(Id(1), "100", "100") + "," +            // start equals end
                           Booking(Id(2), "\"+100\"", "200") + "," +                       // leading plus
                           Booking(Id(3), "\"\"", "200") + "," +                           // empty string
                           Booking(Id(4), "\"100000000000\"", "\"100000000001\"") + "," +  // twelve digits
                           Booking(Id(5), "100", "200", "", kOtherResource) + "," +        // not requested
                           Booking("not-a-uuid", "100", "200") + "," +                     //
                           "7," +                                                          // not an object
                           Booking(Id(6), "\"1767225600\"", "1767229200") + "," +          // ten-digit string
                           Booking(Id(7), "300", "200") + "]}";
  Bookings bookings(list);
  ASSERT_EQ(0, bookings.result);
  ASSERT_EQ(1u, bookings.list.count);
  EXPECT_STREQ(Id(6).c_str(), bookings.list.items[0].id);
  EXPECT_EQ(1767225600000u, bookings.list.items[0].start);
  EXPECT_EQ(1767229200000u, bookings.list.items[0].end);
  EXPECT_TRUE(log.all().empty());
}

TEST(BNSProtocolBookings, RecordsKeepCallersResourceTextAndFirstOfCaseDuplicates)
{
  std::string lower = kOtherResource;
  for (char& c : lower)
    c = static_cast<char>(tolower(c));
  const std::string id = "abcdef00-0000-4000-8000-000000000001";
  std::string upperId = id;
  for (char& c : upperId)
    c = static_cast<char>(toupper(c));
  const std::string list = "{\"list\":[" +
                           Booking(" " + id + "\\t", "200", "300",
                                   ",\"created\":\"150\",\"title\":\"Room\",\"signature\":\"Anna\"", lower.c_str()) +
                           "," + Booking(upperId, "100", "300", ",\"title\":\"Second\"") + "," +
                           Booking(Id(9), "100", "150", ",\"title\":5,\"created\":-1") + "]}";
  Bookings bookings(list, {kResource, kOtherResource});
  ASSERT_EQ(0, bookings.result);
  ASSERT_EQ(2u, bookings.list.count);
  const BNSBooking& first = bookings.list.items[0];
  const BNSBooking& second = bookings.list.items[1];
  EXPECT_STREQ(Id(9).c_str(), first.id);
  EXPECT_STREQ("", first.title);
  EXPECT_EQ(0u, first.created);
  EXPECT_STREQ(id.c_str(), second.id);
  EXPECT_STREQ(kOtherResource, second.resource);
  EXPECT_EQ(150000u, second.created);
  EXPECT_STREQ("Room", second.title);
  EXPECT_STREQ("Anna", second.signature);
}

TEST(BNSProtocolBookings, SortsByStartKeepingArrivalOrderOfEqualStarts)
{
  const std::string list = "{\"list\":[" + Booking(Id(1), "300", "400") + "," + Booking(Id(2), "100", "400") + "," +
                           Booking(Id(3), "300", "500") + "," + Booking(Id(4), "200", "400") + "]}";
  Bookings bookings(list);
  ASSERT_EQ(4u, bookings.list.count);
  const int order[] = {2, 4, 1, 3};
  for (int i = 0; i < 4; ++i)
    EXPECT_STREQ(Id(order[i]).c_str(), bookings.list.items[i].id) << i;
}

TEST(BNSProtocolBookings, KeepsTheEarliestAtTheCapWithOneWarning)
{
  vorn_test::LogCapture log;
  // 600 bookings arriving latest first: every one after the cap displaces the latest kept.
  std::string list = "{\"list\":[";
  for (int i = 0; i < 600; ++i) {
    if (i) list += ",";
    list += Booking(Id(i), std::to_string(100000 - i * 10), std::to_string(100000 - i * 10 + 5));
  }
  list += "]}";
  Bookings bookings(list);
  ASSERT_EQ(0, bookings.result);
  ASSERT_EQ(512u, bookings.list.count);
  EXPECT_STREQ(Id(599).c_str(), bookings.list.items[0].id);
  EXPECT_STREQ(Id(88).c_str(), bookings.list.items[511].id);
  EXPECT_EQ(1, log.count("booking cap 512 reached: 88 bookings with the latest starts dropped"));
}

TEST(BNSProtocolBookings, HeatIsRoundedClampedAndKept)
{
  vorn_test::LogCapture log;
  const struct {
    const char* heat;
    int32_t value;
    const char* warning;
  } kCases[] = {
      {"2.5", 3, nullptr},
      {"-2.5", -3, nullptr},
      {"2.4", 2, nullptr},
      {"5000", 1000, "heat out of range, clamped to 1000"},
      {"-1000.6", -1000, "heat out of range, clamped to -1000"},
      {"1e300", 1000, "heat out of range, clamped to 1000"},
      {"\"21\"", 0, "heat missing or not a number, using 0"},
      {"-7", -7, "unknown heat code -7, controlled as 0"},
  };
  for (const auto& c : kCases) {
    log.clear();
    Bookings bookings("{\"list\":[{\"id\":\"" + Id(1) + "\",\"resource\":\"" + kResource +
                      "\",\"start\":1,\"end\":2,\"heat\":" + c.heat + "}]}");
    ASSERT_EQ(1u, bookings.list.count) << c.heat;
    EXPECT_EQ(c.value, bookings.list.items[0].heat) << c.heat;
    if (c.warning)
      EXPECT_TRUE(log.has(c.warning)) << c.heat;
    else
      EXPECT_TRUE(log.all().empty()) << c.heat;
  }
  log.clear();
  Bookings missing("{\"list\":[{\"id\":\"" + Id(1) + "\",\"resource\":\"" + kResource + "\",\"start\":1,\"end\":2}]}");
  ASSERT_EQ(1u, missing.list.count);
  EXPECT_TRUE(log.has("booking #0: heat missing or not a number, using 0"));
}

TEST(BNSProtocolBookings, TitleAndSignatureAreCutOnCharacterBoundaries)
{
  const std::string title = std::string(255, 't') + "\xc3\xa5";
  const std::string signature = std::string(127, 's') + "\xc3\xa5";
  Bookings bookings("{\"list\":[" +
                    Booking(Id(1), "1", "2", ",\"title\":\"" + title + "\",\"signature\":\"" + signature + "\"") +
                    "]}");
  ASSERT_EQ(1u, bookings.list.count);
  EXPECT_EQ(std::string(255, 't'), bookings.list.items[0].title);
  EXPECT_EQ(std::string(127, 's'), bookings.list.items[0].signature);
}

TEST(BNSProtocolBookings, PayloadShapes)
{
  const struct {
    const char* payload;
    int result;
  } kCases[] = {
      {"null", 0}, {"{}", 0}, {"{\"list\":null}", 0}, {"{\"list\":[]}", 0}, {"[]", -2}, {"{\"list\":{}}", -2},
  };
  for (const auto& c : kCases) {
    Bookings bookings(c.payload);
    EXPECT_EQ(c.result, bookings.result) << c.payload;
    EXPECT_EQ(0u, bookings.list.count) << c.payload;
    EXPECT_EQ(nullptr, bookings.list.items) << c.payload;
  }
  BNSBookingList list{};
  EXPECT_EQ(0, BNSProtocol_ParseBookings(nullptr, nullptr, 0, &list));
  EXPECT_EQ(-1, BNSProtocol_ParseBookings(nullptr, nullptr, 1, &list));
  EXPECT_EQ(-1, BNSProtocol_ParseBookings(nullptr, nullptr, 0, nullptr));
}

TEST(BNSProtocolBookings, AllocationFailureLeavesAnEmptyList)
{
  const std::string payload = "{\"list\":[" + Booking(Id(1), "1", "2", ",\"title\":\"x\"") + "," +
                              Booking(Id(2), "3", "4", ",\"title\":\"a long enough title\"") + "]}";
  JsonHolder json(Parse(payload));
  const char* resources[] = {kResource};
  g_WAllocator_FailHook = [](size_t size) { return size == sizeof("a long enough title"); };
  BNSBookingList list{};
  const int result = BNSProtocol_ParseBookings(json.value, resources, 1, &list);
  g_WAllocator_FailHook = nullptr;
  EXPECT_EQ(-3, result);
  EXPECT_EQ(0u, list.count);
  EXPECT_EQ(nullptr, list.items);
}

// Fetch-window starts in the central European zone; now is a local wall time.
class BNSProtocolFetchFrom : public ::testing::Test {
protected:
  vorn_test::LocalZone zone;
  static uint64_t Local(int year, int month, int day, int hour = 0, int minute = 0)
  {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return static_cast<uint64_t>(mktime(&tm)) * 1000;
  }
};

TEST_F(BNSProtocolFetchFrom, KeywordsAndShifts)
{
  const uint64_t sunday = Local(2026, 3, 1, 15, 30);  // Sunday the 1st
  const uint64_t wednesday = Local(2026, 1, 14, 10);
  const struct {
    const char* text;
    uint64_t now;
    uint64_t start;
  } kCases[] = {
      {"now", wednesday, wednesday},
      {"now-2h", wednesday, wednesday - 2 * 3600000},
      {"now+1d", wednesday, wednesday},  // never in the future
      {"now-99999w", wednesday, 0},
      {"day", wednesday, Local(2026, 1, 14)},
      {"day-1d", wednesday, Local(2026, 1, 13)},
      {"day+3d", wednesday, wednesday},
      {"day+2h", wednesday, Local(2026, 1, 14, 2)},
      {"day-30m", wednesday, Local(2026, 1, 13, 23, 30)},
      {"week", wednesday, Local(2026, 1, 12)},
      {"week", sunday, Local(2026, 2, 23)},
      {"week-1w", wednesday, Local(2026, 1, 5)},
      {"month", wednesday, Local(2026, 1, 1)},
      {"month-1w", wednesday, Local(2025, 12, 25)},
      {"month+3d", wednesday, Local(2026, 1, 4)},
      {"month-1d", sunday, Local(2026, 2, 28)},
  };
  for (const auto& c : kCases) {
    uint64_t start = 1;
    EXPECT_EQ(0, BNSProtocol_ParseFetchFrom(c.text, c.now, &start)) << c.text;
    EXPECT_EQ(c.start, start) << c.text;
  }
}

TEST_F(BNSProtocolFetchFrom, InvalidTextsBehaveAsDay)
{
  vorn_test::LogCapture log;
  const uint64_t now = Local(2026, 1, 14, 10);
  const std::string tooLong = "now" + std::string(30, ' ');
  const char* kTexts[] = {"now-123456m", "day+5", "Day", "week-2x", "now+", "day-1dd", " now", "", tooLong.c_str()};
  for (const char* text : kTexts) {
    log.clear();
    uint64_t start = 1;
    EXPECT_EQ(-1, BNSProtocol_ParseFetchFrom(text, now, &start)) << text;
    EXPECT_EQ(Local(2026, 1, 14), start) << text;
    EXPECT_EQ(1, log.count("is invalid, using \"day\"")) << text;
  }
  uint64_t start = 0;
  log.clear();
  EXPECT_EQ(-1, BNSProtocol_ParseFetchFrom(nullptr, now, &start));
  EXPECT_TRUE(log.has("fetchFrom \"(null)\" is invalid, using \"day\""));
  EXPECT_EQ(-2, BNSProtocol_ParseFetchFrom("day", now, nullptr));
}

TEST_F(BNSProtocolFetchFrom, AnchorsAcrossDaylightSavingChangesAreTrueMidnights)
{
  // Spring: Sunday 2026-03-29 02:00 CET -> 03:00 CEST. Autumn: Sunday 2026-10-25 03:00 -> 02:00.
  const struct {
    const char* text;
    uint64_t now;
    uint64_t start;
  } kCases[] = {
      {"day-1d", Local(2026, 3, 30, 12), Local(2026, 3, 29)},  // summer now, winter anchor
      {"week", Local(2026, 4, 1, 12), Local(2026, 3, 30)},
      {"day-2d", Local(2026, 3, 30, 12), Local(2026, 3, 28)},
      {"day-1d", Local(2026, 10, 26, 12), Local(2026, 10, 25)},  // winter now, summer anchor
      {"month", Local(2026, 11, 2, 12), Local(2026, 11, 1)},
      {"day-7d", Local(2026, 10, 26, 12), Local(2026, 10, 19)},
  };
  for (const auto& c : kCases) {
    uint64_t start = 1;
    EXPECT_EQ(0, BNSProtocol_ParseFetchFrom(c.text, c.now, &start)) << c.text;
    EXPECT_EQ(c.start, start) << c.text;
    struct tm local {};
    const time_t seconds = static_cast<time_t>(start / 1000);
    localtime_r(&seconds, &local);
    EXPECT_EQ(0, local.tm_hour) << c.text;
  }
}

TEST(BNSProtocolFetchFromNoZone, OnlyNowWorksBeforeTheZoneIsApplied)
{
  vorn_test::LogCapture log;
  const uint64_t now = 1767225600000;
  for (const char* text : {"day", "week-1w", "month+2h", "Day"}) {
    uint64_t start = 1;
    EXPECT_EQ(-3, BNSProtocol_ParseFetchFrom(text, now, &start)) << text;
    EXPECT_EQ(now, start) << text;
  }
  EXPECT_EQ(4, log.count("fetchFrom: local time unavailable, window starts now"));
  uint64_t start = 1;
  EXPECT_EQ(0, BNSProtocol_ParseFetchFrom("now-1m", now, &start));
  EXPECT_EQ(now - 60000, start);
  EXPECT_EQ(-1, BNSProtocol_LocalAnchor(BNSProtocol_ANCHOR_DAY, now, 0, &start));
}
