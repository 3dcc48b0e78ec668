#include "Libs/BNS/BNSProtocol.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "Libs/CivilTime.h"
#include "Libs/DateTimeMS.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/sha1.h"

namespace {

constexpr const char* kTag = "BNSProtocol";
constexpr size_t kMaxKeyBytes = 256;
constexpr size_t kMaxSignedBytes = 148;
constexpr size_t kMaxMethodBytes = 64;
constexpr size_t kMaxFetchFromBytes = 32;
constexpr int32_t kHeatLimit = 1000;
constexpr uint64_t kMinuteMS = 60000;
constexpr uint64_t kHourMS = 3600000;
constexpr uint64_t kDayMS = 86400000;
constexpr uint64_t kWeekMS = 604800000;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int32_t ClampHeat(int64_t value, int index)
{
  if (value < -kHeatLimit || value > kHeatLimit) {
    const int32_t clamped = value < 0 ? -kHeatLimit : kHeatLimit;
    VLOG(VLOG_LEVEL_WRN, kTag, "booking #%d: heat out of range, clamped to %d", index, clamped);
    return clamped;
  }
  return static_cast<int32_t>(value);
}

int32_t ReadHeat(const json_t* heat, int index)
{
  if (json_is_integer(heat)) return ClampHeat(json_integer_value(heat), index);
  if (json_is_real(heat)) {
    const double value = json_real_value(heat);
    if (std::isnan(value)) {
      VLOG(VLOG_LEVEL_WRN, kTag, "booking #%d: heat is not a number, using 0", index);
      return 0;
    }
    const double rounded = std::trunc(value < 0 ? value - 0.5 : value + 0.5);
    if (rounded < -kHeatLimit) return ClampHeat(-kHeatLimit - 1, index);
    if (rounded > kHeatLimit) return ClampHeat(kHeatLimit + 1, index);
    return static_cast<int32_t>(rounded);
  }
  VLOG(VLOG_LEVEL_WRN, kTag, "booking #%d: heat missing or not a number, using 0", index);
  return 0;
}

// The caller's resource entry the text names (ASCII case ignored), or nullptr.
const char* MatchResource(const char* resource, const char* const* resources, size_t count)
{
  for (size_t i = 0; i < count; ++i)
    if (resources[i] && BNSProtocol_IsUUID(resources[i]) && BNSProtocol_EqualsNoCase(resources[i], resource))
      return resources[i];
  return nullptr;
}

uint64_t ShiftMS(uint64_t base, bool backwards, uint64_t amount)
{
  if (backwards) return amount > base ? 0 : base - amount;
  return amount > UINT64_MAX - base ? UINT64_MAX : base + amount;
}

struct FetchFrom {
  int kind;  // 0 now, else a BNSProtocol_Anchor
  bool hasShift;
  bool backwards;
  uint64_t count;
  char unit;
};

bool ParseFetchFromText(const char* text, FetchFrom* out)
{
  *out = FetchFrom{};
  if (!text) return false;
  const size_t length = strnlen(text, kMaxFetchFromBytes + 1);
  if (length == 0 || length > kMaxFetchFromBytes) return false;
  static const struct {
    const char* word;
    int kind;
  } kKeywords[] = {{"now", 0},
                   {"day", BNSProtocol_ANCHOR_DAY},
                   {"week", BNSProtocol_ANCHOR_WEEK},
                   {"month", BNSProtocol_ANCHOR_MONTH}};
  const char* rest = nullptr;
  for (const auto& keyword : kKeywords) {
    const size_t n = strlen(keyword.word);
    if (strncmp(text, keyword.word, n) == 0) {
      out->kind = keyword.kind;
      rest = text + n;
      break;
    }
  }
  if (!rest) return false;
  if (*rest == '\0') return true;
  if (*rest != '+' && *rest != '-') return false;
  out->backwards = *rest == '-';
  ++rest;
  int digits = 0;
  while (*rest >= '0' && *rest <= '9') {
    if (++digits > 5) return false;
    out->count = out->count * 10 + static_cast<uint64_t>(*rest - '0');
    ++rest;
  }
  if (digits == 0) return false;
  if (*rest != 'd' && *rest != 'h' && *rest != 'm' && *rest != 'w') return false;
  out->unit = *rest;
  if (rest[1] != '\0') return false;
  out->hasShift = true;
  return true;
}

uint64_t UnitMS(char unit)
{
  switch (unit) {
    case 'm': return kMinuteMS;
    case 'h': return kHourMS;
    case 'd': return kDayMS;
    default: return kWeekMS;
  }
}

}  // namespace

int BNSProtocol_Token(const char* clientKey, const char* clientID, const char* method, uint64_t timeS, char* out)
{
  if (!clientKey || !clientID || !method || !out) return -1;
  const size_t keyLength = strnlen(clientKey, kMaxKeyBytes + 1);
  if (keyLength == 0 || keyLength > kMaxKeyBytes) return -2;
  char text[kMaxSignedBytes + 1];
  const int length = snprintf(text, sizeof text, "%llu%s%s", static_cast<unsigned long long>(timeS), clientID, method);
  if (length < 1 || static_cast<size_t>(length) > kMaxSignedBytes) return -3;
  uint8_t digest[SHA1_DIGEST_SIZE];
  VornCore_hmac_sha1(reinterpret_cast<const uint8_t*>(clientKey), keyLength, reinterpret_cast<const uint8_t*>(text),
                     static_cast<size_t>(length), digest, sizeof digest);
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < SHA1_DIGEST_SIZE; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  out[2 * SHA1_DIGEST_SIZE] = '\0';
  return 0;
}

json_t* BNSProtocol_BuildRequest(const char* method, const char* clientID, const char* clientKey, uint64_t timeS,
                                 json_t* payload)
{
  if (!method) return nullptr;
  const size_t methodLength = strnlen(method, kMaxMethodBytes + 1);
  if (methodLength == 0 || methodLength > kMaxMethodBytes) return nullptr;
  if (!BNSProtocol_IsUUID(clientID) || !BNSProtocol_IsUUID(clientKey)) return nullptr;
  if (timeS > BNSProtocol_MAX_EPOCH_S) return nullptr;
  char token[BNSProtocol_TOKEN_SIZE];
  if (BNSProtocol_Token(clientKey, clientID, method, timeS, token) != 0) return nullptr;

  json_t* client = json_object();
  json_t* request = json_object();
  json_t* body = payload ? json_incref(payload) : json_object();
  bool ok = client && request && body;
  ok = ok && json_object_set_new(client, "api", json_string(BNSProtocol_API)) == 0;
  ok = ok && json_object_set_new(client, "id", json_string(clientID)) == 0;
  ok = ok && json_object_set_new(client, "time", json_integer(static_cast<json_int_t>(timeS))) == 0;
  ok = ok && json_object_set_new(client, "token", json_string(token)) == 0;
  ok = ok && json_object_set_new(request, "method", json_string(method)) == 0;
  ok = ok && json_object_set(request, "client", client) == 0;
  ok = ok && json_object_set(request, "payload", body) == 0;
  json_decref(client);
  json_decref(body);
  if (!ok) {
    json_decref(request);
    return nullptr;
  }
  return request;
}

int BNSProtocol_IsSuccess(int code) { return code == 200 || code == 201 || code == 202 || code == 204 || code == 299; }

int BNSProtocol_ParseResponse(const char* text, int* code, char** msg, json_t** payload)
{
  if (msg) *msg = nullptr;
  if (payload) *payload = nullptr;
  if (!text || !code) return -1;
  *code = 0;
  const size_t length = strnlen(text, BNSProtocol_MAX_RESPONSE_BYTES + 1);
  if (length > BNSProtocol_MAX_RESPONSE_BYTES) return -2;
  json_t* root = json_loadb(text, length, 0, nullptr);
  if (!json_is_object(root)) {
    json_decref(root);
    return -2;
  }
  const json_t* status = json_object_get(root, "status");
  if (!json_is_object(status)) {
    json_decref(root);
    return -3;
  }
  const json_t* codeValue = json_object_get(status, "code");
  if (!json_is_integer(codeValue) || json_integer_value(codeValue) < 0 || json_integer_value(codeValue) > 9999) {
    json_decref(root);
    return -4;
  }
  if (msg) {
    const json_t* msgValue = json_object_get(status, "msg");
    *msg =
        BNSProtocol_StrdupBounded(json_is_string(msgValue) ? json_string_value(msgValue) : "", BNSProtocol_MSG_LIMIT);
    if (!*msg) {
      json_decref(root);
      return -1;
    }
  }
  *code = static_cast<int>(json_integer_value(codeValue));
  if (payload) {
    json_t* body = json_object_get(root, "payload");
    if (body && !json_is_null(body)) *payload = json_incref(body);
  }
  json_decref(root);
  return 0;
}

int BNSProtocol_ParseBookings(const json_t* payload, const char* const* resources, size_t resourceCount,
                              BNSBookingList* list)
{
  if (!list) return -1;
  *list = BNSBookingList{};
  if (!resources && resourceCount != 0) return -1;
  if (!payload || json_is_null(payload)) return 0;
  if (!json_is_object(payload)) return -2;
  const json_t* array = json_object_get(payload, "list");
  if (!array || json_is_null(array)) return 0;
  if (!json_is_array(array)) return -2;
  uint32_t skipped = 0, capped = 0;
  if (BNSProtocol_FillList(array, resources, resourceCount, nullptr, list, &skipped, &capped) != 0) return -3;
  if (capped > 0)
    VLOG(VLOG_LEVEL_WRN, kTag, "booking cap %u reached: %u bookings with the latest starts dropped",
         BNSProtocol_MAX_BOOKINGS, capped);
  return 0;
}

int BNSProtocol_FillList(const json_t* array, const char* const* resources, size_t resourceCount,
                         BNSProtocol_MsReader storedMs, BNSBookingList* list, uint32_t* skipped, uint32_t* capped)
{
  *list = BNSBookingList{};
  *skipped = 0;
  *capped = 0;
  const size_t size = json_array_size(array);
  if (size == 0) return 0;
  const uint32_t capacity = size < BNSProtocol_MAX_BOOKINGS ? static_cast<uint32_t>(size) : BNSProtocol_MAX_BOOKINGS;
  list->items = static_cast<BNSBooking*>(WAllocator_Calloc(capacity * sizeof(BNSBooking)));
  if (!list->items) return -3;
  const bool stored = storedMs != nullptr;
  const auto readTime = [storedMs](const json_t* json, uint64_t* ms) {
    if (storedMs) return storedMs(json, ms);
    uint64_t seconds = 0;
    const int read = BNSProtocol_ReadEpochS(json, &seconds);
    *ms = seconds * 1000;
    return read;
  };

  for (size_t i = 0; i < size; ++i) {
    const json_t* element = json_array_get(array, i);
    ++*skipped;  // taken back once the element is kept
    if (!json_is_object(element)) continue;
    BNSBooking booking{};
    if (BNSProtocol_CopyUUID(json_object_get(element, "id"), booking.id) != 0) continue;
    char resource[BNSProtocol_UUID_SIZE];
    if (BNSProtocol_CopyUUID(json_object_get(element, "resource"), resource) != 0) continue;
    const char* matched = MatchResource(resource, resources, resourceCount);
    if (!matched) continue;
    memcpy(booking.resource, matched, BNSProtocol_UUID_SIZE);
    uint64_t start = 0, end = 0;
    if (readTime(json_object_get(element, "start"), &start) != 0) continue;
    if (readTime(json_object_get(element, "end"), &end) != 0) continue;
    if (start >= end) continue;
    bool duplicate = false;
    for (uint32_t k = 0; k < list->count && !duplicate; ++k)
      duplicate = BNSProtocol_EqualsNoCase(list->items[k].id, booking.id);
    if (duplicate) continue;
    --*skipped;

    booking.start = start;
    booking.end = end;
    uint32_t place = list->count;
    while (place > 0 && list->items[place - 1].start > booking.start)
      --place;
    if (list->count == capacity) {
      ++*capped;
      if (place == list->count) continue;
      BNSProtocol_Booking_Dispose(&list->items[--list->count]);
    }

    readTime(json_object_get(element, "created"), &booking.created);
    const json_t* heat = json_object_get(element, "heat");
    if (stored) {
      // Stored heats were checked when fetched: clamped without a word, other kinds are 0.
      const json_int_t value = json_is_integer(heat) ? json_integer_value(heat) : 0;
      booking.heat = static_cast<int32_t>(value < -kHeatLimit ? -kHeatLimit : value > kHeatLimit ? kHeatLimit : value);
    } else {
      booking.heat = ReadHeat(heat, static_cast<int>(i));
      if (booking.heat < -3)
        VLOG(VLOG_LEVEL_WRN, kTag, "booking %s: unknown heat code %d, controlled as 0", booking.id, booking.heat);
    }
    const json_t* title = json_object_get(element, "title");
    const json_t* signature = json_object_get(element, "signature");
    booking.title = BNSProtocol_StrdupBounded(json_string_value(title), BNSProtocol_TITLE_LIMIT);
    booking.signature = BNSProtocol_StrdupBounded(json_string_value(signature), BNSProtocol_SIGNATURE_LIMIT);
    if (!booking.title || !booking.signature) {
      BNSProtocol_Booking_Dispose(&booking);
      BNSProtocol_BookingList_Dispose(list);
      return -3;
    }
    memmove(&list->items[place + 1], &list->items[place], (list->count - place) * sizeof(BNSBooking));
    list->items[place] = booking;
    ++list->count;
  }
  if (list->count == 0) BNSProtocol_BookingList_Dispose(list);
  return 0;
}

void BNSProtocol_Booking_Dispose(BNSBooking* booking)
{
  if (!booking) return;
  WAllocator_Free(booking->title);
  WAllocator_Free(booking->signature);
  booking->title = nullptr;
  booking->signature = nullptr;
}

void BNSProtocol_BookingList_Dispose(BNSBookingList* list)
{
  if (!list) return;
  for (uint32_t i = 0; i < list->count; ++i)
    BNSProtocol_Booking_Dispose(&list->items[i]);
  WAllocator_Free(list->items);
  *list = BNSBookingList{};
}

int BNSProtocol_ParseFetchFrom(const char* text, uint64_t nowMS, uint64_t* startMS)
{
  if (!startMS) return -2;
  *startMS = nowMS;
  FetchFrom parsed;
  int result = 0;
  if (!ParseFetchFromText(text, &parsed)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "fetchFrom \"%.32s\" is invalid, using \"day\"", text ? text : "(null)");
    parsed = FetchFrom{BNSProtocol_ANCHOR_DAY, false, false, 0, 0};
    result = -1;
  }
  uint64_t start = nowMS;
  if (parsed.kind != 0) {
    const bool dayShift = parsed.hasShift && (parsed.unit == 'd' || parsed.unit == 'w');
    int64_t days = 0;
    if (dayShift) {
      days = static_cast<int64_t>(parsed.count) * (parsed.unit == 'w' ? 7 : 1);
      if (parsed.backwards) days = -days;
    }
    if (BNSProtocol_LocalAnchor(parsed.kind, nowMS, days, &start) != 0) {
      VLOG(VLOG_LEVEL_WRN, kTag, "fetchFrom: local time unavailable, window starts now");
      return -3;
    }
    if (parsed.hasShift && !dayShift) start = ShiftMS(start, parsed.backwards, parsed.count * UnitMS(parsed.unit));
  } else if (parsed.hasShift) {
    start = ShiftMS(nowMS, parsed.backwards, parsed.count * UnitMS(parsed.unit));
  }
  *startMS = start > nowMS ? nowMS : start;
  return result;
}

int BNSProtocol_LocalAnchor(int kind, uint64_t nowMS, int64_t dayOffset, uint64_t* outMS)
{
  DateTimeMS now{};
  if (DateTimeMS_SetEpoch(&now, nowMS) != 0) return -1;
  if (!outMS || dayOffset < INT_MIN / 2 || dayOffset > INT_MAX / 2) return -2;
  struct tm tm = now.localTm;
  int day = tm.tm_mday;
  if (kind == BNSProtocol_ANCHOR_WEEK)
    day -= (tm.tm_wday + 6) % 7;
  else if (kind == BNSProtocol_ANCHOR_MONTH)
    day = 1;
  else if (kind != BNSProtocol_ANCHOR_DAY)
    return -2;
  tm.tm_mday = day + static_cast<int>(dayOffset);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;  // the zone decides daylight saving for the anchor date itself
  const int64_t seconds = CivilTime_FromLocal(&tm);
  if (seconds == -1) return -2;
  *outMS = seconds < 0 ? 0 : static_cast<uint64_t>(seconds) * 1000;
  return 0;
}

int BNSProtocol_ReadEpochS(const json_t* json, uint64_t* seconds)
{
  uint64_t dummy;
  if (!seconds) seconds = &dummy;
  *seconds = 0;
  if (!json) return -1;
  uint64_t value = 0;
  if (json_is_integer(json)) {
    const json_int_t integer = json_integer_value(json);
    if (integer < 0) return -2;
    value = static_cast<uint64_t>(integer);
  } else if (json_is_string(json)) {
    const size_t length = json_string_length(json);
    if (length < 1 || length > 11) return -3;
    const char* text = json_string_value(json);
    for (size_t i = 0; i < length; ++i) {
      if (text[i] < '0' || text[i] > '9') return -4;
      value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
  } else {
    return -5;
  }
  if (value > BNSProtocol_MAX_EPOCH_S) return -6;
  *seconds = value;
  return 0;
}

int BNSProtocol_IsUUID(const char* text)
{
  if (!text || strnlen(text, 37) != 36) return 0;
  for (int i = 0; i < 36; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !IsHex(text[i])) return 0;
  }
  return 1;
}

int BNSProtocol_CopyUUID(const json_t* json, char* out)
{
  if (out) out[0] = '\0';
  if (!json_is_string(json) || !out) return -1;
  const char* text = json_string_value(json);
  size_t begin = 0, end = json_string_length(json);
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
    ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
    --end;
  if (end - begin != 36) return -2;
  char copy[BNSProtocol_UUID_SIZE];
  memcpy(copy, text + begin, 36);
  copy[36] = '\0';
  if (!BNSProtocol_IsUUID(copy)) return -3;
  memcpy(out, copy, BNSProtocol_UUID_SIZE);
  return 0;
}

char* BNSProtocol_StrdupBounded(const char* text, size_t limit)
{
  if (!text) text = "";
  size_t length = strnlen(text, limit + 1);
  if (length > limit) {
    length = limit;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
      --length;
  }
  char* copy = static_cast<char*>(WAllocator_Alloc(length + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

int BNSProtocol_EqualsNoCase(const char* a, const char* b)
{
  if (!a || !b) return 0;
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return 0;
    if (x == '\0') return 1;
  }
}

int32_t BNSProtocol_ControlHeat(int32_t heat) { return heat < -3 ? 0 : heat; }
