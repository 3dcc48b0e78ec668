#include "Libs/BNS/BNSService.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "Libs/BNS/BNSProtocol.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/DateTimeMS.h"
#include "Libs/DeviceCalendar/DeviceCalendarService.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Services/ServiceModule.h"
#include "Libs/Settings.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wString.h"

BNSService* g_BNSService = nullptr;

namespace {

constexpr const char* kTag = "BNSService";
constexpr uint64_t kDefaultPoll = 300000;
constexpr uint64_t kDefaultOnline = 900000;
constexpr uint64_t kDefaultRequest = 20000;
constexpr uint64_t kFetchFromCheckMS = 1728000000000ULL;
constexpr size_t kResponseStart = 1024;
constexpr const char* kMethods[] = {"", "GetCustomerData", "GetResourceData"};

int BNSService_OnSend(void* user, SimpleHTTPClient* client, uint8_t* buffer, uint32_t room);
int BNSService_OnReceive(void* user, SimpleHTTPClient* client, const uint8_t* bytes, uint32_t count);
void BNSService_OnHTTP(void* user, int event, SimpleHTTPClient* client);

const char* Method(int kind) { return kMethods[kind == BNSService_CUSTOMER ? 1 : 2]; }

bool IsURL(const char* url)
{
  const size_t length = strnlen(url, 513);
  if (length < 1 || length > 512) return false;
  for (size_t i = 0; i < length; ++i)
    if (static_cast<unsigned char>(url[i]) < 33 || url[i] == 127) return false;
  if (strncasecmp(url, "http://", 7) == 0) return length > 7;
  if (strncasecmp(url, "https://", 8) == 0) return length > 8;
  return false;
}

// Configure runs for every "write_config", which a sender may repeat at will: the warnings of
// one call come as one burst, and bursts are paced by one log site. The first warning of a
// call decides for the whole call (1 written, -1 dropped); 0 none decided yet.
VLog_Site s_configSite{};
int s_configBurst = 0;

bool ConfigBurstPasses(unsigned line)
{
  if (s_configBurst == 0) s_configBurst = VLog_SitePass(&s_configSite, VLOG_LEVEL_WRN, kTag, VLOG_FILE, line) ? 1 : -1;
  return s_configBurst > 0;
}

#define BNS_CONFIG_WARN(...)                                                 \
  do {                                                                       \
    if (VLog_ShouldLog(VLOG_LEVEL_WRN, kTag) && ConfigBurstPasses(__LINE__)) \
      VLog_Write(VLOG_LEVEL_WRN, kTag, VLOG_FILE, __LINE__, __VA_ARGS__);    \
  } while (0)

bool IsDefaultID(const json_t* clientID)
{
  return !clientID || json_is_null(clientID) || (json_is_string(clientID) && json_string_length(clientID) == 0);
}

// The start-up check of one provider element: none when its texts pass, else the reason. A
// missing clientKey passes only when keyRequired is false (written back without it).
const char* ProviderProblem(const json_t* element, bool keyRequired)
{
  if (!json_is_object(element)) return "not an object";
  const char* id = json_string_value(json_object_get(element, "id"));
  const char* url = json_string_value(json_object_get(element, "url"));
  const json_t* key = json_object_get(element, "clientKey");
  const json_t* clientID = json_object_get(element, "clientID");
  if (!id || !DeviceCalendar_IsProviderID(id)) return "id is not [A-Za-z0-9._-]{1,64}";
  if (!url || !IsURL(url)) return "url is not an http(s) url";
  if ((key || keyRequired) && !BNSProtocol_IsUUID(json_string_value(key))) return "clientKey is not a uuid";
  if (!IsDefaultID(clientID) && !BNSProtocol_IsUUID(json_string_value(clientID))) return "clientID is not a uuid";
  return nullptr;
}

const BNSProvider* FindProvider(const BNSService* bns, const char* id)
{
  for (int i = 0; i < bns->providerCount; ++i)
    if (std::strcmp(bns->providers[i].id, id) == 0) return &bns->providers[i];
  return nullptr;
}

void FreeNames(BNSLink* link)
{
  WAllocator_Free(link->customerName);
  link->customerName = nullptr;
  for (char*& name : link->resourceNames) {
    WAllocator_Free(name);
    name = nullptr;
  }
  link->namesTime = 0;
}

void FreeRequestBuffers(BNSRequest* request)
{
  WAllocator_Free(request->body);
  WAllocator_Free(request->response);
  *request = BNSRequest{};
}

// Forgets the request in flight, aborting its HTTP client.
void BNSService_DropRequest(BNSService* bns)
{
  if (bns->request.client) SimpleHTTPClient_Abort(bns->request.client);
  FreeRequestBuffers(&bns->request);
}

// Forgets the link's request (its result is dropped later) and continuation.
void ForgetLinkWork(BNSService* bns, const BNSLink* link)
{
  if (bns->request.link == link) bns->request.link = nullptr;
  if (bns->continuation == link) {
    bns->continuation = nullptr;
    bns->resync = false;
  }
}

bool IsLinked(const BNSService* bns, const BNSLink* link)
{
  for (int i = 0; i < bns->linkCount; ++i)
    if (bns->links[i] == link) return true;
  return false;
}

void BNSService_LoadLink(BNSLink* link)
{
  link->generation = link->calendar->basGeneration;
  link->valid = DeviceCalendar_GetBas(link->calendar, &link->connection) == 0;
}

void RemoveLink(BNSService* bns, int index)
{
  BNSLink* link = bns->links[index];
  ForgetLinkWork(bns, link);
  FreeNames(link);
  delete link;
  std::memmove(&bns->links[index], &bns->links[index + 1], (bns->linkCount - index - 1) * sizeof(BNSLink*));
  --bns->linkCount;
  if (index < bns->cursor) --bns->cursor;
  if (bns->cursor >= bns->linkCount) bns->cursor = 0;
}

void BNSService_Reconcile(BNSService* bns)
{
  for (int i = 0; i < bns->linkCount;) {
    BNSLink* link = bns->links[i];
    DeviceCalendar* open = DeviceCalendarService_Find(link->id);
    if (!open || open != link->calendar || !open->bas) {
      RemoveLink(bns, i);
      continue;
    }
    if (open->basGeneration != link->generation) {
      const DeviceCalendarBasConnection old = link->connection;
      const bool wasValid = link->valid;
      BNSService_LoadLink(link);
      const bool sameSource = wasValid && link->valid && DeviceCalendar_BasSameSource(&old, &link->connection);
      if (!sameSource || old.daysAhead != link->connection.daysAhead) {
        ForgetLinkWork(bns, link);
        if (bns->resync && bns->request.link == nullptr) bns->resync = false;
        link->failures = 0;
        link->nextDue = 0;
        if (!sameSource) FreeNames(link);
        if (!link->valid) DeviceCalendar_SetBasStatus(open, -8, "invalid connection in calendar.json");
      }
    }
    ++i;
  }
  if (!g_DeviceCalendar) return;
  for (int c = 0; c < g_DeviceCalendar->count; ++c) {
    DeviceCalendar* calendar = g_DeviceCalendar->open[c];
    calendar->onlineTimeout = bns->onlineTimeout;
    if (!calendar->bas || bns->linkCount >= BNSService_MAX_LINKS) continue;
    bool linked = false;
    for (int i = 0; i < bns->linkCount && !linked; ++i)
      linked = bns->links[i]->calendar == calendar;
    if (linked) continue;
    auto* link = new (std::nothrow) BNSLink{};
    if (!link) return;
    std::memcpy(link->id, calendar->id, sizeof link->id);
    link->calendar = calendar;
    BNSService_LoadLink(link);
    if (!link->valid) DeviceCalendar_SetBasStatus(calendar, -8, "invalid connection in calendar.json");
    bns->links[bns->linkCount++] = link;
  }
}

void BNSService_SyncFailed(BNSService* bns, BNSLink* link, uint64_t wall, int status, const char* text)
{
  DeviceCalendar_SetBasStatus(link->calendar, status, text);
  if (link->failures < UINT32_MAX) ++link->failures;
  uint64_t delay = bns->pollInterval;
  if (link->failures == 1 && delay > BNSService_FIRST_RETRY_MS) delay = BNSService_FIRST_RETRY_MS;
  link->nextDue = wall + delay;
  VLOG(VLOG_LEVEL_WRN, kTag, "sync %s failed (status %i: %s; %u in a row), retry in %llu s", link->id, status, text,
       link->failures, static_cast<unsigned long long>(delay / 1000));
}

void NotStarted(BNSService* bns, BNSLink* link, uint64_t wall, int code)
{
  FreeRequestBuffers(&bns->request);
  char text[64];
  std::snprintf(text, sizeof text, "request not started (%i)", code);
  BNSService_SyncFailed(bns, link, wall, -4, text);
}

json_t* Payload(const BNSService* bns, const BNSLink* link, int kind, uint64_t wall, BNSRequest* request)
{
  if (kind == BNSService_CUSTOMER) return json_pack("{s:[s]}", "customers", link->connection.customer);
  uint64_t start = wall;
  BNSProtocol_ParseFetchFrom(bns->fetchFrom, wall, &start);
  request->windowStart = start;
  request->windowEnd = wall + static_cast<uint64_t>(link->connection.daysAhead) * 86400000ULL;
  json_t* resources = json_array();
  for (uint32_t i = 0; resources && i < link->connection.count; ++i)
    if (json_array_append_new(resources, json_string(link->connection.resources[i])) != 0) {
      json_decref(resources);
      resources = nullptr;
    }
  if (!resources) return nullptr;
  return json_pack("{s:s,s:I,s:I,s:o}", "dateFormat", "epoch", "start", static_cast<json_int_t>(start / 1000), "end",
                   static_cast<json_int_t>((request->windowEnd + 999) / 1000), "resources", resources);
}

void BNSService_Start(BNSService* bns, BNSLink* link, int kind, uint64_t wall, uint64_t monotonic)
{
  const BNSProvider* provider = FindProvider(bns, link->connection.provider);
  if (!provider || !link->valid) {
    char text[128];
    std::snprintf(text, sizeof text, "the provider \"%s\" is not configured", link->connection.provider);
    BNSService_SyncFailed(bns, link, wall, -6, text);
    return;
  }
  BNSRequest& request = bns->request;
  request = BNSRequest{};
  json_t* payload = Payload(bns, link, kind, wall, &request);
  if (!payload) return NotStarted(bns, link, wall, -1);
  json_t* envelope =
      BNSProtocol_BuildRequest(Method(kind), provider->clientID, provider->clientKey, wall / 1000, payload);
  json_decref(payload);
  if (!envelope) return NotStarted(bns, link, wall, -2);
  char* text = json_dumps(envelope, JSON_COMPACT | JSON_PRESERVE_ORDER);
  json_decref(envelope);
  if (!text) return NotStarted(bns, link, wall, -3);
  request.bodyLength = std::strlen(text);
  request.body = static_cast<char*>(WAllocator_Alloc(request.bodyLength + 1));
  if (!request.body) {
    free(text);
    return NotStarted(bns, link, wall, -3);
  }
  std::memcpy(request.body, text, request.bodyLength + 1);
  free(text);

  SimpleHTTPClient_Config config{};
  if (std::snprintf(config.url, sizeof config.url, "%s", provider->url) >= static_cast<int>(sizeof config.url))
    return NotStarted(bns, link, wall, -4);
  config.user = bns;
  config.callback = BNSService_OnHTTP;
  config.timeout = bns->requestTimeout;
  config.quiet = 1;
  config.ioChunkSize = BNSService_IO_CHUNK;
  config.sendCallback = BNSService_OnSend;
  config.receiveCallback = BNSService_OnReceive;
  config.headers[0].name = strdup_("Content-Type");
  config.headers[0].value = strdup_("application/json");
  if (!config.headers[0].name || !config.headers[0].value) {
    WAllocator_Free(config.headers[0].name);
    WAllocator_Free(config.headers[0].value);
    return NotStarted(bns, link, wall, -4);
  }
  request.active = true;
  request.kind = kind;
  request.link = link;
  request.generation = link->calendar->basGeneration;
  request.startMonotonic = monotonic;
  request.startWall = wall;
  SimpleHTTPClient* client = nullptr;
  if (SimpleHTTPClient_STREAM(&config, "POST", static_cast<uint32_t>(request.bodyLength), &client) != 0 || !client)
    return NotStarted(bns, link, wall, -5);
  request.client = client;
}

void MakeDue(BNSLink* link)
{
  link->failures = 0;
  link->nextDue = 0;
}

// Names from a "GetCustomerData" payload: 0 stored; -2 the customer is not in it; -4 no memory.
int StoreNames(BNSLink* link, const json_t* payload)
{
  const json_t* found = nullptr;
  const json_t* customers = json_object_get(payload, "customers");
  char id[BNSProtocol_UUID_SIZE];
  for (size_t i = 0; json_is_object(payload) && i < json_array_size(customers) && !found; ++i) {
    const json_t* customer = json_array_get(customers, i);
    if (json_is_object(customer) && BNSProtocol_CopyUUID(json_object_get(customer, "id"), id) >= -2 &&
        std::strlen(id) == 36 && BNSProtocol_EqualsNoCase(id, link->connection.customer))
      found = customer;
  }
  if (!found) return -2;
  char* customerName =
      BNSProtocol_StrdupBounded(json_string_value(json_object_get(found, "name")), BNSService_NAME_LIMIT);
  char* names[DeviceCalendar_MAX_RESOURCES] = {};
  bool ok = customerName != nullptr;
  const json_t* resources = json_object_get(found, "resources");
  for (uint32_t r = 0; ok && r < link->connection.count; ++r) {
    const char* name = nullptr;
    for (size_t i = 0; i < json_array_size(resources); ++i) {
      const json_t* resource = json_array_get(resources, i);
      char rid[BNSProtocol_UUID_SIZE];
      if (json_is_object(resource) && BNSProtocol_CopyUUID(json_object_get(resource, "id"), rid) == 0 &&
          BNSProtocol_EqualsNoCase(rid, link->connection.resources[r])) {
        name = json_string_value(json_object_get(resource, "name"));
        break;
      }
    }
    names[r] = BNSProtocol_StrdupBounded(name, BNSService_NAME_LIMIT);
    ok = names[r] != nullptr;
  }
  if (!ok) {
    WAllocator_Free(customerName);
    for (char* name : names)
      WAllocator_Free(name);
    return -4;
  }
  const uint64_t namesTime = link->namesTime;
  FreeNames(link);
  link->namesTime = namesTime;
  link->customerName = customerName;
  std::memcpy(link->resourceNames, names, sizeof names);
  BNSService_AutoName(link->calendar, customerName, link->resourceNames, link->connection.count);
  return 0;
}

void BNSService_FinishRequest(BNSService* bns, BNSRequest* request, bool transportError, const char* errorText,
                              int httpCode)
{
  BNSLink* link = request->link;
  if (!link || !IsLinked(bns, link) || !link->calendar->bas || link->calendar->basGeneration != request->generation)
    return;
  const char* method = Method(request->kind);
  const uint64_t wall = request->startWall;
  char text[512];
  if (transportError) {
    if (request->overflow) {
      std::snprintf(text, sizeof text, "%s: response above %u bytes", method,
                    static_cast<unsigned>(BNSProtocol_MAX_RESPONSE_BYTES));
      return BNSService_SyncFailed(bns, link, wall, -5, text);
    }
    std::snprintf(text, sizeof text, "%s: transport error: %s (HTTP %i)", method,
                  errorText && *errorText ? errorText : "unknown", httpCode);
    return BNSService_SyncFailed(bns, link, wall, -1, text);
  }
  int code = 0;
  char* msg = nullptr;
  json_t* payload = nullptr;
  const int parsed = BNSProtocol_ParseResponse(request->response ? request->response : "", &code, &msg, &payload);
  if (parsed == 0 && code == 299) VLOG(VLOG_LEVEL_WRN, kTag, "%s: status 299 (deprecated) from the BAS", method);
  if (request->kind == BNSService_CUSTOMER) {
    if (parsed != 0) {
      VLOG(VLOG_LEVEL_WRN, kTag, "%s for %s: invalid response (%i)", method, link->id, parsed);
    } else if (!BNSProtocol_IsSuccess(code)) {
      VLOG(VLOG_LEVEL_WRN, kTag, "%s for %s: status %i", method, link->id, code);
    } else {
      const int stored = StoreNames(link, payload);
      if (stored == -2) VLOG(VLOG_LEVEL_WRN, kTag, "%s: the customer is not in the GetCustomerData response", link->id);
      if (stored != 0) VLOG(VLOG_LEVEL_WRN, kTag, "%s for %s: names not stored (%i)", method, link->id, stored);
      link->namesTime = wall;
    }
    bns->continuation = link;
    bns->continuationWall = wall;
  } else if (parsed != 0) {
    std::snprintf(text, sizeof text, "%s: invalid response (%i)", method, parsed);
    BNSService_SyncFailed(bns, link, wall, -2, text);
  } else if (!BNSProtocol_IsSuccess(code)) {
    std::snprintf(text, sizeof text, "status %i: %s", code, msg);
    BNSService_SyncFailed(bns, link, wall, code, text);
  } else {
    const char* resources[DeviceCalendar_MAX_RESOURCES];
    for (uint32_t i = 0; i < link->connection.count; ++i)
      resources[i] = link->connection.resources[i];
    BNSBookingList list{};
    const int listed = BNSProtocol_ParseBookings(payload, resources, link->connection.count, &list);
    if (listed != 0) {
      std::snprintf(text, sizeof text, "%s: invalid booking list (%i)", method, listed);
      BNSService_SyncFailed(bns, link, wall, -3, text);
    } else {
      const DeviceCalendarBasList view{list.count, BNSService_GetBooking, &list};
      const int replaced = DeviceCalendar_ReplaceBasEvents(link->calendar, &view, request->windowStart,
                                                           request->windowEnd, wall, nullptr);
      if (replaced != 0) {
        std::snprintf(text, sizeof text, "the bookings could not be stored in the calendar (%i); nothing was changed",
                      replaced);
        BNSService_SyncFailed(bns, link, wall, -7, text);
      } else {
        DeviceCalendar_SetBasStatus(link->calendar, code, "");
        link->failures = 0;
        link->nextDue = wall + bns->pollInterval;
      }
    }
    BNSProtocol_BookingList_Dispose(&list);
  }
  WAllocator_Free(msg);
  json_decref(payload);
}

void BNSService_Finish(BNSService* bns, bool transportError, const char* errorText, int httpCode)
{
  BNSRequest request = bns->request;
  bns->request = BNSRequest{};
  BNSLink* link = request.link;
  BNSService_FinishRequest(bns, &request, transportError, errorText, httpCode);
  FreeRequestBuffers(&request);
  if (bns->continuation) return;
  if (bns->resync && link && IsLinked(bns, link)) MakeDue(link);
  bns->resync = false;
}

int BNSService_OnSend(void* user, SimpleHTTPClient*, uint8_t* buffer, uint32_t room)
{
  auto* bns = static_cast<BNSService*>(user);
  BNSRequest& request = bns->request;
  const size_t left = request.bodyLength - request.sent;
  const size_t count = left < room ? left : room;
  std::memcpy(buffer, request.body + request.sent, count);
  request.sent += count;
  return static_cast<int>(count);
}

int BNSService_OnReceive(void* user, SimpleHTTPClient* client, const uint8_t* bytes, uint32_t count)
{
  auto* bns = static_cast<BNSService*>(user);
  BNSRequest& request = bns->request;
  if (client != request.client) return -1;
  if (request.length + count > BNSProtocol_MAX_RESPONSE_BYTES) {
    request.overflow = true;
    return -1;
  }
  const size_t needed = request.length + count + 1;
  if (needed > request.capacity) {
    size_t capacity = request.capacity ? request.capacity : kResponseStart;
    while (capacity < needed)
      capacity *= 2;
    if (capacity > BNSProtocol_MAX_RESPONSE_BYTES + 1) capacity = BNSProtocol_MAX_RESPONSE_BYTES + 1;
    void* grown = request.response;
    if (WAllocator_Realloc(&grown, request.capacity, capacity) != 0) return -1;
    request.response = static_cast<char*>(grown);
    request.capacity = capacity;
  }
  std::memcpy(request.response + request.length, bytes, count);
  request.length += count;
  request.response[request.length] = '\0';
  return 0;
}

void BNSService_OnHTTP(void* user, int event, SimpleHTTPClient* client)
{
  auto* bns = static_cast<BNSService*>(user);
  if (event == SIMPLEHTTP_STATUS_PROGRESS || bns != g_BNSService || client != bns->request.client) return;
  bns->request.client = nullptr;  // frees itself after this callback
  const int code = SimpleHTTPClient_GetCode(client);
  bool response = event == SIMPLEHTTP_STATUS_SUCCESS && code >= 200 && code <= 299;
  BNSRequest& request = bns->request;
  if (!response && request.length == 0 && !request.overflow && client->response.unread > 1 && code > 0) {
    // A refused exchange may still carry a response envelope.
    const size_t length = client->response.unread - 1;
    if (length <= BNSProtocol_MAX_RESPONSE_BYTES) {
      char* text = static_cast<char*>(WAllocator_Alloc(length + 1));
      if (text) {
        std::memcpy(text, client->response.readCursor, length);
        text[length] = '\0';
        int parsedCode = 0;
        if (BNSProtocol_ParseResponse(text, &parsedCode, nullptr, nullptr) == 0) {
          WAllocator_Free(request.response);
          request.response = text;
          request.length = length;
          request.capacity = length + 1;
          response = true;
        } else {
          WAllocator_Free(text);
        }
      }
    }
  }
  if (response) return BNSService_Finish(bns, false, nullptr, code);
  BNSService_Finish(bns, true, SimpleHTTPClient_GetErrorString(client), code);
}

bool ClockSet() { return g_SystemTimeMS_IsSet != 0; }

void BNSService_QueueSync(BNSService* bns, BNSLink* link, int* queued, int* inFlight)
{
  if ((bns->request.active && bns->request.link == link) || bns->continuation == link) {
    bns->resync = true;
    ++*inFlight;
    return;
  }
  MakeDue(link);
  ++*queued;
}

int Fail(json_t** reply, int code, const char* text)
{
  *reply = json_pack("{s:s}", "error", text);
  return code;
}

int Done(json_t** reply, json_t* value)
{
  if (!value) return -4;
  *reply = value;
  return 0;
}

json_t* ListJSON(const BNSService* bns, uint64_t wall)
{
  json_t* list = json_array();
  for (int i = 0; list && i < bns->linkCount; ++i) {
    const BNSLink* link = bns->links[i];
    if (DeviceCalendarService_Find(link->id) != link->calendar) continue;
    json_t* resources = json_array();
    for (uint32_t r = 0; resources && r < link->connection.count; ++r) {
      const char* name = link->resourceNames[r] ? link->resourceNames[r] : "";
      if (json_array_append_new(resources, json_pack("{s:s,s:s}", "id", link->connection.resources[r], "name", name)) !=
          0) {
        json_decref(resources);
        resources = nullptr;
      }
    }
    const DeviceCalendar* calendar = link->calendar;
    json_t* entry =
        resources ? json_pack("{s:s,s:s,s:s,s:s,s:o,s:i,s:I,s:b,s:i,s:s}", "id", link->id, "provider",
                              link->connection.provider, "customer", link->connection.customer, "customerName",
                              link->customerName ? link->customerName : "", "resources", resources, "daysAhead",
                              link->connection.daysAhead, "synced", static_cast<json_int_t>(calendar->synced), "online",
                              DeviceCalendar_IsOnline(calendar, wall, ClockSet() ? 1 : 0) ? 1 : 0, "lastStatus",
                              calendar->basStatus, "lastError", calendar->basError ? calendar->basError : "")
                  : nullptr;
    if (!entry || json_array_append_new(list, entry) != 0) {
      json_decref(list);
      return nullptr;
    }
  }
  return list;
}

int HandleSync(BNSService* bns, json_t* body, json_t** reply)
{
  int queued = 0, inFlight = 0;
  const json_t* id = json_object_get(body, "id");
  if (id && !json_is_null(id)) {
    if (!json_is_string(id) || !DeviceCalendar_IsUUID(json_string_value(id)))
      return Fail(reply, -1, "id is not a uuid");
    BNSLink* link = nullptr;
    for (int i = 0; i < bns->linkCount && !link; ++i)
      if (BNSProtocol_EqualsNoCase(bns->links[i]->id, json_string_value(id))) link = bns->links[i];
    if (!link) return Fail(reply, -2, "no connected open calendar with that id");
    BNSService_QueueSync(bns, link, &queued, &inFlight);
  } else {
    for (int i = 0; i < bns->linkCount; ++i)
      BNSService_QueueSync(bns, bns->links[i], &queued, &inFlight);
  }
  return Done(reply, json_pack("{s:i,s:i,s:b,s:b}", "queued", queued, "inFlight", inFlight, "configured",
                               bns->configured, "clockSet", ClockSet()));
}

// Appends text to out (at most limit bytes) unit by unit: control bytes dropped, a UTF-8
// character kept whole; stops at the first unit that does not fit.
void AppendUnits(char* out, size_t* length, size_t limit, const char* text)
{
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; bytes[i];) {
    const unsigned char lead = bytes[i];
    size_t unit = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    for (size_t k = 1; k < unit; ++k)
      if (!bytes[i + k]) return;  // cut short by the end of the text
    if (lead < 32 || lead == 127) {
      i += unit;
      continue;
    }
    if (*length + unit > limit) return;
    std::memcpy(out + *length, bytes + i, unit);
    *length += unit;
    out[*length] = '\0';
    i += unit;
  }
}

constexpr uint64_t kServiceWorkAgain = 1;

constexpr ServiceModuleTable kTable{BNSService_UUID,
                                    BNSService_NAME,
                                    "0000000",
                                    1,
                                    kTag,
                                    "Services_Register failed: %i",
                                    nullptr,
                                    BNSService_Configure,
                                    BNSService_Received,
                                    BNSService_WorkCallback,
                                    BNSService_StopCallback,
                                    nullptr};

void ClearHooks()
{
  if (g_DeviceCalendar_SyncHook == BNSService_RequestSync) g_DeviceCalendar_SyncHook = nullptr;
  if (g_DeviceCalendarService_ProvidersHook == BNSService_ProvidersJSON)
    g_DeviceCalendarService_ProvidersHook = nullptr;
  if (g_DeviceCalendar_MigrateHook == BNSService_MigrateBlock) g_DeviceCalendar_MigrateHook = nullptr;
  if (g_DeviceCalendarService_OnlineTimeoutHook == BNSService_OnlineTimeout)
    g_DeviceCalendarService_OnlineTimeoutHook = nullptr;
}

}  // namespace

uint64_t BNSService_ConfigMs(json_t* object, const char* key, uint64_t fallback, uint64_t minimum, uint64_t maximum)
{
  const json_t* value = json_object_get(object, key);
  uint64_t result = fallback;
  if (!json_is_integer(value) || json_integer_value(value) < 0) {
    if (value)
      BNS_CONFIG_WARN("config: \"%s\" is not a non-negative integer, using %llu", key,
                      static_cast<unsigned long long>(fallback));
  } else {
    result = static_cast<uint64_t>(json_integer_value(value));
    if (result < minimum) {
      BNS_CONFIG_WARN("config: \"%s\" below %llu ms, clamped", key, static_cast<unsigned long long>(minimum));
      result = minimum;
    } else if (maximum != 0 && result > maximum) {
      BNS_CONFIG_WARN("config: \"%s\" above %llu ms, clamped", key, static_cast<unsigned long long>(maximum));
      result = maximum;
    }
  }
  if (!json_is_integer(value) || static_cast<uint64_t>(json_integer_value(value)) != result)
    json_object_set_new(object, key, json_integer(static_cast<json_int_t>(result)));
  return result;
}

namespace {

// The old single-provider form ("url", "clientID", "clientKey" at the top) becomes the provider
// "default" unless one of that id exists; the old members go either way.
void MigrateOldForm(json_t* app)
{
  json_t* oldURL = json_object_get(app, "url");
  json_t* oldID = json_object_get(app, "clientID");
  json_t* oldKey = json_object_get(app, "clientKey");
  if (!oldURL && !oldID && !oldKey) return;
  const bool usable = (json_is_string(oldURL) && json_string_length(oldURL) > 0) ||
                      (json_is_string(oldKey) && json_string_length(oldKey) > 0);
  if (usable) {
    json_t* providers = json_object_get(app, "providers");
    if (!json_is_array(providers)) {
      providers = json_array();
      json_object_set_new(app, "providers", providers);
    }
    bool exists = false;
    for (size_t i = 0; i < json_array_size(providers) && !exists; ++i) {
      const char* id = json_string_value(json_object_get(json_array_get(providers, i), "id"));
      exists = id && std::strcmp(id, "default") == 0;
    }
    if (exists) {
      BNS_CONFIG_WARN("config: the old url/clientID/clientKey are dropped: a provider \"%s\" exists already",
                      "default");
    } else {
      json_t* provider = json_pack("{s:s,s:s,s:O,s:O}", "id", "default", "name", "Default", "url",
                                   oldURL ? oldURL : json_null(), "clientKey", oldKey ? oldKey : json_null());
      const char* id = json_string_value(oldID);
      if (provider && BNSProtocol_IsUUID(id) && !BNSProtocol_EqualsNoCase(id, g_Settings.bnsDefaultClientID))
        json_object_set(provider, "clientID", oldID);
      json_array_append_new(providers, provider);
      BNS_CONFIG_WARN("config: the old url/clientID/clientKey are now the provider \"%s\" (P13)", "default");
    }
  }
  json_object_del(app, "url");
  json_object_del(app, "clientID");
  json_object_del(app, "clientKey");
}

// Reads the "providers" array into the service's table (a provider written back without its key
// keeps the stored key of the same id and url); an unusable provider is left out with a warning.
void ReadProviders(BNSService* bns, json_t* app, const BNSProvider* old, int oldCount)
{
  json_t* providers = json_object_get(app, "providers");
  if (!json_is_array(providers)) {
    if (providers) BNS_CONFIG_WARN("config: \"providers\" is not an array, reset to []");
    providers = json_array();
    json_object_set_new(app, "providers", providers);
  }
  for (size_t i = 0; i < json_array_size(providers); ++i) {
    json_t* element = json_array_get(providers, i);
    const char* reason = nullptr;
    const char* id = json_string_value(json_object_get(element, "id"));
    const char* url = json_string_value(json_object_get(element, "url"));
    // A provider written back without its key keeps the stored key of the same id and url.
    if (json_is_object(element) && !json_object_get(element, "clientKey") && id && url)
      for (int k = 0; k < oldCount; ++k)
        if (std::strcmp(old[k].id, id) == 0 && std::strcmp(old[k].url, url) == 0)
          json_object_set_new(element, "clientKey", json_string(old[k].clientKey));
    const json_t* clientID = json_object_get(element, "clientID");
    const char* key = json_string_value(json_object_get(element, "clientKey"));
    const bool defaultID = IsDefaultID(clientID);
    if ((reason = ProviderProblem(element, true)))
      ;
    else if (FindProvider(bns, id))
      reason = "the id is used twice";
    else if (bns->providerCount >= BNSService_MAX_PROVIDERS)
      reason = "more than 8 providers";
    if (reason) {
      BNS_CONFIG_WARN("config: provider #%u is not used: %s", static_cast<unsigned>(i), reason);
      continue;
    }
    BNSProvider& provider = bns->providers[bns->providerCount++];
    std::snprintf(provider.id, sizeof provider.id, "%s", id);
    const char* name = json_string_value(json_object_get(element, "name"));
    std::snprintf(provider.name, sizeof provider.name, "%s",
                  name && std::strlen(name) <= BNSService_NAME_LIMIT && DeviceCalendar_IsDisplayName(name) ? name : id);
    std::snprintf(provider.url, sizeof provider.url, "%s", url);
    std::snprintf(provider.clientID, sizeof provider.clientID, "%s",
                  defaultID ? g_Settings.bnsDefaultClientID : json_string_value(clientID));
    std::snprintf(provider.clientKey, sizeof provider.clientKey, "%s", key);
  }
}

// Reads "fetchFrom" ("day" when missing or invalid).
void ReadFetchFrom(BNSService* bns, json_t* app)
{
  const json_t* fetchFrom = json_object_get(app, "fetchFrom");
  if (!json_is_string(fetchFrom)) {
    json_object_set_new(app, "fetchFrom", json_string("day"));
    fetchFrom = json_object_get(app, "fetchFrom");
  }
  const char* text = json_string_value(fetchFrom);
  uint64_t ignored = 0;
  if (std::strlen(text) <= 32 && BNSProtocol_ParseFetchFrom(text, kFetchFromCheckMS, &ignored) != -1) {
    std::snprintf(bns->fetchFrom, sizeof bns->fetchFrom, "%s", text);
  } else {
    BNS_CONFIG_WARN("config: fetchFrom is invalid, using \"%s\"", "day");
    std::snprintf(bns->fetchFrom, sizeof bns->fetchFrom, "day");
  }
}

}  // namespace

json_t* BNSService_Configure(void* context, json_t* app)
{
  auto* bns = static_cast<BNSService*>(context);
  s_configBurst = 0;
  if (!json_is_object(app)) {
    BNS_CONFIG_WARN("config: \"app\" is not an object, reset to the defaults");
    json_decref(app);
    app = json_object();
    if (!app) return nullptr;
  }
  MigrateOldForm(app);

  BNSProvider old[BNSService_MAX_PROVIDERS];
  const int oldCount = bns->providerCount;
  std::memcpy(old, bns->providers, sizeof old);
  char oldFetchFrom[sizeof bns->fetchFrom];
  std::memcpy(oldFetchFrom, bns->fetchFrom, sizeof oldFetchFrom);
  std::memset(bns->providers, 0, sizeof bns->providers);
  bns->providerCount = 0;

  ReadProviders(bns, app, old, oldCount);

  bns->pollInterval = BNSService_ConfigMs(app, "pollInterval", kDefaultPoll, 10000, 0);
  bns->onlineTimeout = BNSService_ConfigMs(app, "onlineTimeout", kDefaultOnline, 1000, 0);
  bns->requestTimeout = BNSService_ConfigMs(app, "requestTimeout", kDefaultRequest, 1000, 600000);

  ReadFetchFrom(bns, app);

  bns->configured = bns->providerCount > 0;
  const bool changed = oldCount != bns->providerCount ||
                       std::memcmp(old, bns->providers, sizeof(BNSProvider) * bns->providerCount) != 0 ||
                       std::strcmp(oldFetchFrom, bns->fetchFrom) != 0;
  if (changed) {
    BNSService_DropRequest(bns);
    for (int i = 0; i < bns->linkCount; ++i)
      MakeDue(bns->links[i]);
  }
  return app;
}

json_t* BNSService_PublicConfig(const json_t* app)
{
  json_t* copy = json_deep_copy(app);
  json_t* providers = json_object_get(copy, "providers");
  for (size_t i = 0; i < json_array_size(providers); ++i)
    json_object_del(json_array_get(providers, i), "clientKey");
  return copy;
}

int BNSService_CheckConfig(const json_t* app, char* why, size_t size)
{
  if (!why || size == 0) return -1;
  // Merged into the stored settings, any other kind would replace every provider with its key.
  const json_t* providers = json_object_get(app, "providers");
  if (providers && !json_is_array(providers)) {
    std::snprintf(why, size, "\"providers\" is not an array");
    return -1;
  }
  // The old single-provider keys become a provider "default": the same texts are checked.
  json_t* old = json_object();
  for (const char* key : {"url", "clientID", "clientKey"})
    if (json_t* value = json_object_get(app, key)) json_object_set(old, key, value);
  const char* reason = nullptr;
  if (json_object_size(old) > 0) {
    json_object_set_new(old, "id", json_string("default"));
    if ((reason = ProviderProblem(old, false))) std::snprintf(why, size, "%s", reason);
  }
  json_decref(old);
  for (size_t i = 0; !reason && i < json_array_size(providers); ++i)
    if ((reason = ProviderProblem(json_array_get(providers, i), false)))
      std::snprintf(why, size, "provider #%u: %s", static_cast<unsigned>(i), reason);
  return reason ? -1 : 0;
}

int BNSService_WorkCallback(void* context, uint64_t)
{
  if (context != g_BNSService || !g_BNSService) return 1;
  BNSService_Tick(SystemTimeMS(nullptr), SystemMonotonicMS(nullptr));
  return kServiceWorkAgain;
}

int BNSService_StopCallback(void* context)
{
  if (context == g_BNSService && g_BNSService) BNSService_DropRequest(g_BNSService);
  return 0;
}

void BNSService_Tick(uint64_t wall, uint64_t monotonic)
{
  BNSService* bns = g_BNSService;
  if (!bns) return;
  BNSService_Reconcile(bns);
  if (bns->request.active) {
    if (monotonic - bns->request.startMonotonic > bns->requestTimeout + 1000) {
      if (bns->request.client) SimpleHTTPClient_Abort(bns->request.client);
      bns->request.client = nullptr;
      BNSService_Finish(bns, true, "request deadline", 0);
    }
    return;
  }
  if (!bns->configured || !ClockSet()) {
    if (bns->continuation && bns->resync) MakeDue(bns->continuation);
    bns->continuation = nullptr;
    bns->resync = false;
    return;
  }
  if (BNSLink* link = bns->continuation) {
    bns->continuation = nullptr;
    if (IsLinked(bns, link)) BNSService_Start(bns, link, BNSService_RESOURCE, bns->continuationWall, monotonic);
    if (!bns->request.active) {
      if (bns->resync && IsLinked(bns, link)) MakeDue(link);
      bns->resync = false;
    }
    return;
  }
  for (int n = 0; n < bns->linkCount; ++n) {
    const int index = (bns->cursor + n) % bns->linkCount;
    BNSLink* link = bns->links[index];
    if (link->nextDue != 0 && link->lastAttempt <= wall && wall < link->nextDue) continue;
    if (!link->valid) continue;
    if (!FindProvider(bns, link->connection.provider)) {
      if (link->calendar->basStatus != -6) {
        char text[128];
        std::snprintf(text, sizeof text, "the provider \"%s\" is not configured", link->connection.provider);
        DeviceCalendar_SetBasStatus(link->calendar, -6, text);
        VLOG(VLOG_LEVEL_WRN, kTag, "calendar %s: %s; not synced", link->id, text);
      }
      continue;
    }
    bns->cursor = (index + 1) % bns->linkCount;
    link->lastAttempt = wall;
    const bool namesFresh =
        link->namesTime != 0 && link->namesTime <= wall && wall - link->namesTime < BNSService_NAMES_MAX_AGE_MS;
    BNSService_Start(bns, link, namesFresh ? BNSService_RESOURCE : BNSService_CUSTOMER, wall, monotonic);
    return;
  }
}

int BNSService_Received(void* context, ComMessage* message, json_t* body, json_t** reply, uint64_t)
{
  if (!reply) return -1;
  auto* bns = static_cast<BNSService*>(context);
  if (!bns || bns != g_BNSService) return Fail(reply, -5, "service not running");
  if (!message || message->method.type != ComValue_Type_STRING) return Fail(reply, -3, "method required");
  if (body && !json_is_object(body)) return Fail(reply, -1, "the request must be an object");
  BNSService_Reconcile(bns);
  const char* method = reinterpret_cast<const char*>(message->method.data);
  if (std::strcmp(method, "status") == 0)
    return Done(reply, json_pack("{s:b,s:b,s:b,s:i,s:i}", "configured", bns->configured, "clockSet", ClockSet(), "busy",
                                 BNSService_IsBusy(), "providers", bns->providerCount, "calendars", bns->linkCount));
  if (std::strcmp(method, "list") == 0) return Done(reply, ListJSON(bns, SystemTimeMS(nullptr)));
  if (std::strcmp(method, "sync") == 0) return HandleSync(bns, body, reply);
  return Fail(reply, -3, "unknown method");
}

int BNSService_RequestSync(DeviceCalendar* calendar, uint64_t, int)
{
  BNSService* bns = g_BNSService;
  if (!bns || !calendar) return -1;
  BNSService_Reconcile(bns);
  for (int i = 0; i < bns->linkCount; ++i) {
    if (bns->links[i]->calendar != calendar) continue;
    int queued = 0, inFlight = 0;
    BNSService_QueueSync(bns, bns->links[i], &queued, &inFlight);
    return inFlight ? 1 : 0;
  }
  return -1;
}

json_t* BNSService_ProvidersJSON()
{
  json_t* list = json_array();
  const BNSService* bns = g_BNSService;
  for (int i = 0; list && bns && i < bns->providerCount; ++i) {
    const BNSProvider& p = bns->providers[i];
    if (json_array_append_new(list, json_pack("{s:s,s:s,s:s}", "id", p.id, "name", p.name, "url", p.url)) != 0) {
      json_decref(list);
      return nullptr;
    }
  }
  return list;
}

uint64_t BNSService_OnlineTimeout()
{
  const BNSService* bns = g_BNSService;
  if (!bns || !bns->service || !bns->service->enabled) return 0;
  return bns->onlineTimeout;
}

bool BNSService_IsBusy()
{
  const BNSService* bns = g_BNSService;
  return bns && (bns->request.active || bns->continuation);
}

int BNSService_GetBooking(void* user, uint32_t position, DeviceCalendarBasBooking* view)
{
  const auto* list = static_cast<const BNSBookingList*>(user);
  if (position >= list->count) return -1;
  const BNSBooking& booking = list->items[position];
  *view = DeviceCalendarBasBooking{booking.id,      booking.resource, booking.start, booking.end,
                                   booking.created, booking.heat,     booking.title, booking.signature};
  return 0;
}

bool BNSService_IsConfigured() { return g_BNSService && g_BNSService->configured; }

void BNSService_MakeName(const char* customerName, char* const* resourceNames, uint32_t count,
                         char out[BNSService_NAME_LIMIT + 1])
{
  char joined[BNSService_NAME_LIMIT + 1] = "";
  size_t joinedLength = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = resourceNames[i];
    if (!name || !*name) continue;
    if (joinedLength > 0) {
      if (joinedLength + 2 > BNSService_NAME_LIMIT) break;
      AppendUnits(joined, &joinedLength, BNSService_NAME_LIMIT, ", ");
    }
    if (joinedLength + std::strlen(name) > BNSService_NAME_LIMIT) break;
    AppendUnits(joined, &joinedLength, BNSService_NAME_LIMIT, name);
  }
  out[0] = '\0';
  size_t length = 0;
  if (customerName) AppendUnits(out, &length, BNSService_NAME_LIMIT, customerName);
  if (length > 0 && joinedLength > 0) AppendUnits(out, &length, BNSService_NAME_LIMIT, " \xE2\x80\x93 ");
  AppendUnits(out, &length, BNSService_NAME_LIMIT, joined);
  while (length > 0 && (out[length - 1] == ' ' || out[length - 1] == ','))
    out[--length] = '\0';
}

void BNSService_AutoName(DeviceCalendar* calendar, const char* customerName, char* const* resourceNames, uint32_t count)
{
  char name[BNSService_NAME_LIMIT + 1];
  BNSService_MakeName(customerName, resourceNames, count, name);
  if (!name[0] || !DeviceCalendar_IsDisplayName(name)) return;
  if (const int stored = DeviceCalendar_SetAutoName(calendar, name); stored < 0)
    VLOG(VLOG_LEVEL_WRN, kTag, "%s: the default name could not be stored (%i)", calendar->id, stored);
}

int BNSService_Initialize()
{
  const int created = ServiceModule_Create(&g_BNSService, kTable, [](BNSService* bns) {
    bns->pollInterval = kDefaultPoll;
    bns->onlineTimeout = kDefaultOnline;
    bns->requestTimeout = kDefaultRequest;
    std::snprintf(bns->fetchFrom, sizeof bns->fetchFrom, "day");
  });
  if (created != 0) return created;
  Service* service = g_BNSService->service;
  service->configReply = BNSService_PublicConfig;
  service->checkConfig = BNSService_CheckConfig;
  service->configFileMode = 0600;
  json_t* stored = Service_GetConfig(service);
  if (!json_is_object(stored)) {
    json_decref(stored);
    stored = json_object();
  }
  const int set = Service_SetConfig(service, stored);
  if (set < 0) VLOG(VLOG_LEVEL_ERR, kTag, "could not store the default config: %i", set);
  // An unchanged file is written again so that a key stored with wider permissions gets 0600.
  if (set == 1) Service_SaveConfig(service, 0);
  g_DeviceCalendar_SyncHook = BNSService_RequestSync;
  g_DeviceCalendarService_ProvidersHook = BNSService_ProvidersJSON;
  g_DeviceCalendarService_OnlineTimeoutHook = BNSService_OnlineTimeout;
  g_DeviceCalendar_MigrateHook = BNSService_MigrateBlock;
  if (const int migrated = BNSService_MigrateLegacy(); migrated > 0)
    VLOG(VLOG_LEVEL_WRN, kTag, "%i BNS schedules migrated to device calendars (P14)", migrated);
  return 0;
}

void BNSService_Dispose()
{
  BNSService* bns = g_BNSService;
  if (!bns) return;
  BNSService_DropRequest(bns);
  bns->continuation = nullptr;
  while (bns->linkCount > 0)
    RemoveLink(bns, bns->linkCount - 1);
  ClearHooks();
  ServiceModule_Destroy(&g_BNSService, kTable);
}
