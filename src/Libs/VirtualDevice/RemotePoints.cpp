#include "Libs/VirtualDevice/RemotePoints.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Libs/Communication/ComMessage.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Random.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"

namespace {

constexpr const char* kTag = "RemotePoints";

RemotePointsState* s_state = nullptr;

uint64_t Now() { return SystemMonotonicMS(nullptr); }

ComValue UuidValue(const uuid& id)
{
  ComValue value;
  ComValue_Clear(&value);
  value.type = ComValue_Type_UUID;
  value.length = 16;
  std::memcpy(value.data, id.bytes, 16);
  return value;
}

// The uuid of a UUID value; false for any other type.
bool UuidOf(const ComValue& value, uuid* out)
{
  if (value.type != ComValue_Type_UUID) return false;
  uuid_Set(out, value.data);
  return true;
}

bool SameUuid(const uuid& a, const uuid& b) { return std::memcmp(a.bytes, b.bytes, 16) == 0; }

const ComValue* OwnNode(const RemotePointsState* state)
{
  return state->session && state->session->device ? &state->session->device->ownId : nullptr;
}

// A hexadecimal text of 1 to 8 digits; 0 for anything else.
uint32_t HexOf(const json_t* value)
{
  const char* text = json_string_value(value);
  if (!text || !*text || std::strlen(text) > 8) return 0;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 16);
  return *end == '\0' && std::isxdigit(static_cast<unsigned char>(text[0])) ? uint32_t(parsed) : 0;
}

std::string HashText(uint32_t hash)
{
  char text[9];
  std::snprintf(text, sizeof text, "%08x", hash);
  return text;
}

// The trust rule of every message and answer: the sender is a uuid other than ours, our
// network value is a uuid and the message carries the same one, and "v" is at most 1.
bool Admissible(const RemotePointsState* state, const ComMessage* message, const json_t* body, uuid* sender)
{
  const ComValue* own = OwnNode(state);
  if (!own || !UuidOf(message->src, sender)) return false;
  if (own->type == ComValue_Type_UUID && std::memcmp(own->data, sender->bytes, 16) == 0) return false;
  const ComValue& ours = state->session->device->network;
  if (ours.type != ComValue_Type_UUID || message->network.type != ComValue_Type_UUID ||
      std::memcmp(ours.data, message->network.data, 16) != 0)
    return false;
  const json_t* version = json_object_get(body, "v");
  return (json_is_integer(version) ? json_integer_value(version) : 0) <= RemotePoints_VERSION;
}

// A point path "<uuid>.<name>": the device, and the name after the first full stop.
bool ParsePath(const char* path, uuid* device, const char** name)
{
  if (!path) return false;
  const char* stop = std::strchr(path, '.');
  if (!stop || !stop[1] || !uuid_tryParse(device, path)) return false;
  *name = stop + 1;
  return true;
}

// The local point of a path, or none.
VirtualPoint* LocalPoint(const char* path)
{
  uuid device;
  const char* name = nullptr;
  VirtualDevice* host = nullptr;
  VirtualPoint* point = nullptr;
  if (!ParsePath(path, &device, &name) || VirtualManager_GetDeviceByID(device.text, &host) != 0 ||
      VirtualDevice_GetPoint(host, name, &point) != 0)
    return nullptr;
  return point;
}

// The "data" of an admissible answer, borrowed from the parsed response (released by the
// caller), or none.
json_t* AnswerData(RemotePointsState* state, ComMessage* response, json_t** parsed, uuid* sender)
{
  *parsed = nullptr;
  if (!response) return nullptr;
  const uint32_t at = Buffer_GetReadAddress(&response->body);
  *parsed = ComMessage_ReadJSON(response);
  Buffer_SetReadAddress(&response->body, at);
  json_t* data = json_object_get(*parsed, "data");
  return json_is_object(data) && Admissible(state, response, data, sender) ? data : nullptr;
}

// A request's own body, parsed (the caller releases it).
json_t* RequestBody(ComMessage* request)
{
  const uint32_t at = Buffer_GetReadAddress(&request->body);
  json_t* body = ComMessage_ReadJSON(request);
  Buffer_SetReadAddress(&request->body, at);
  return body;
}

// ---------------------------------------------------------------- tables

RemotePeer* FindPeer(RemotePointsState* state, const uuid& node)
{
  for (RemotePeer& peer : state->peers)
    if (peer.used && SameUuid(peer.node, node)) return &peer;
  return nullptr;
}

RemotePeer* FindOrAddPeer(RemotePointsState* state, const uuid& node, uint64_t now)
{
  if (RemotePeer* peer = FindPeer(state, node)) return peer;
  RemotePeer* slot = nullptr;
  for (RemotePeer& peer : state->peers)
    if (!peer.used) {
      slot = &peer;
      break;
    }
  if (!slot)
    slot = &*std::min_element(std::begin(state->peers), std::end(state->peers),
                              [](const RemotePeer& a, const RemotePeer& b) { return a.lastHeard < b.lastHeard; });
  *slot = RemotePeer{};
  slot->used = 1;
  slot->node = node;
  slot->lastHeard = now;
  return slot;
}

RemotePeer* PeerOfDestination(RemotePointsState* state, const ComMessage* message)
{
  uuid node;
  return UuidOf(message->dst, &node) ? FindPeer(state, node) : nullptr;
}

RemoteDirectoryEntry* FindEntry(RemotePointsState* state, const uuid& device)
{
  for (RemoteDirectoryEntry& entry : state->directory)
    if (entry.used && SameUuid(entry.device, device)) return &entry;
  return nullptr;
}

RemoteQuery* FindQuery(RemotePointsState* state, const uuid& device)
{
  for (RemoteQuery& query : state->queries)
    if (query.used && SameUuid(query.device, device)) return &query;
  return nullptr;
}

RemoteSource* FindSource(RemotePointsState* state, const char* text)
{
  for (RemoteSource& source : state->sources)
    if (source.used && std::strcmp(source.source, text) == 0) return &source;
  return nullptr;
}

void ForgetPeer(RemotePointsState* state, RemotePeer* peer)
{
  for (RemoteDirectoryEntry& entry : state->directory)
    if (entry.used && SameUuid(entry.host, peer->node)) entry = RemoteDirectoryEntry{};
  *peer = RemotePeer{};
}

// Takes a peer's device list: entries of this peer that it leaves out are removed.
void Merge(RemotePointsState* state, const uuid& node, const json_t* answer, uint64_t now)
{
  RemotePeer* peer = FindOrAddPeer(state, node, now);
  for (RemoteDirectoryEntry& entry : state->directory)
    if (entry.used) entry.keep = SameUuid(entry.host, node) ? 0 : 1;
  const json_t* ids = json_object_get(answer, "ids");
  for (size_t i = 0; i < json_array_size(ids); ++i) {
    uuid device;
    const char* text = json_string_value(json_array_get(ids, i));
    if (!text || !uuid_tryParse(&device, text) || VirtualManager_GetDeviceByID(device.text, nullptr) == 0) continue;
    RemoteDirectoryEntry* entry = FindEntry(state, device);
    if (!entry) {
      for (RemoteDirectoryEntry& free : state->directory)
        if (!free.used) {
          entry = &free;
          break;
        }
      if (!entry)
        entry = &*std::min_element(
            std::begin(state->directory), std::end(state->directory),
            [](const RemoteDirectoryEntry& a, const RemoteDirectoryEntry& b) { return a.lastSeen < b.lastSeen; });
      *entry = RemoteDirectoryEntry{};
      entry->used = 1;
      entry->device = device;
    }
    entry->host = node;
    entry->lastSeen = now;
    entry->keep = 1;
    if (RemoteQuery* query = FindQuery(state, device)) *query = RemoteQuery{};
  }
  for (RemoteDirectoryEntry& entry : state->directory)
    if (entry.used && !entry.keep && SameUuid(entry.host, node)) entry = RemoteDirectoryEntry{};
  peer->lastHeard = now;
  const json_t* hash = json_object_get(answer, "hash");
  if (json_is_string(hash) && json_string_length(hash) > 0) {
    peer->hash = HexOf(hash);
    peer->hashKnown = 1;
  }
}

bool FlowAllows(const RemotePeer& peer, uint64_t now)
{
  return peer.inFlight < RemotePoints_MAX_IN_FLIGHT &&
         (peer.lastSend == 0 || now >= peer.lastSend + RemotePoints_SEND_SPACING_MS);
}

void Sent(RemotePeer* peer, uint64_t now)
{
  peer->inFlight++;
  peer->lastSend = now;
}

void Landed(RemotePeer* peer)
{
  if (peer && peer->inFlight > 0) peer->inFlight--;
}

// ---------------------------------------------------------------- answers to our requests

void QueryBackOff(RemotePointsState* state, const uuid& device, uint64_t now)
{
  RemoteQuery* query = FindQuery(state, device);
  if (!query || !query->inFlight) return;
  query->inFlight = 0;
  if (query->attempts < RemotePoints_QUERY_ATTEMPTS) {
    query->nextQuery =
        now + (query->attempts == 2 ? RemotePoints_QUERY_SECOND_BACKOFF_MS : RemotePoints_QUERY_BACKOFF_MS);
    return;
  }
  query->negativeUntil = now + RemotePoints_NEGATIVE_CACHE_MS;
  VLOG(VLOG_LEVEL_WRN, kTag, "RemotePoints: %s unresolved after %d queries, negative-cached for %llus",
       query->device.text, int(query->attempts),
       static_cast<unsigned long long>(RemotePoints_NEGATIVE_CACHE_MS / 1000));
  query->attempts = 0;
}

int OnQuery(void* user, int event, ComMessage* request, ComMessage* response, uint64_t now)
{
  auto* state = static_cast<RemotePointsState*>(user);
  if (state != s_state) return ComMessage_EventResult_PASS;
  json_t* body = RequestBody(request);
  uuid device;
  const bool named = uuid_tryParse(&device, json_string_value(json_object_get(body, "id")));
  json_decref(body);
  int result = ComMessage_EventResult_PASS;
  if (event == ComMessage_Event_RESPONSE) {
    json_t* parsed = nullptr;
    uuid sender;
    const json_t* data = AnswerData(state, response, &parsed, &sender);
    const char* cmd = json_string_value(json_object_get(data, "cmd"));
    if (cmd && std::strcmp(cmd, "resolved") == 0) {
      if (json_is_array(json_object_get(data, "ids"))) Merge(state, sender, data, now);
      if (named) QueryBackOff(state, device, now);
      result = ComMessage_EventResult_FINISH;
    }
    json_decref(parsed);
  } else if ((event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_REMOVED) && named) {
    // A query the transport drops without an answer or a time-out backs off as one that timed out.
    QueryBackOff(state, device, now);
  }
  return result;
}

int OnRefresh(void* user, int event, ComMessage* request, ComMessage* response, uint64_t now)
{
  auto* state = static_cast<RemotePointsState*>(user);
  if (state != s_state) return ComMessage_EventResult_PASS;
  RemotePeer* peer = PeerOfDestination(state, request);
  if (event == ComMessage_Event_RESPONSE) {
    if (peer) peer->resolveInFlight = 0;
    json_t* parsed = nullptr;
    uuid sender;
    const json_t* data = AnswerData(state, response, &parsed, &sender);
    const char* cmd = json_string_value(json_object_get(data, "cmd"));
    if (cmd && std::strcmp(cmd, "resolved") == 0 && json_is_array(json_object_get(data, "ids")))
      Merge(state, sender, data, now);
    json_decref(parsed);
  } else if (event == ComMessage_Event_TIMEOUT && peer) {
    peer->resolveInFlight = 0;
    peer->nextResolve = now + RemotePoints_REFRESH_RETRY_MS;
  } else if (event == ComMessage_Event_REMOVED && peer && peer->resolveInFlight) {
    peer->resolveInFlight = 0;
    peer->nextResolve = now + RemotePoints_REFRESH_RETRY_MS;
  }
  return ComMessage_EventResult_PASS;
}

int OnGet(void* user, int event, ComMessage* request, ComMessage* response, uint64_t now)
{
  auto* state = static_cast<RemotePointsState*>(user);
  if (state != s_state || (event != ComMessage_Event_RESPONSE && event != ComMessage_Event_REMOVED))
    return ComMessage_EventResult_PASS;
  json_t* body = RequestBody(request);
  const char* asked = json_string_value(json_object_get(body, "src"));
  RemoteSource* source = asked ? FindSource(state, asked) : nullptr;
  json_decref(body);
  if (event == ComMessage_Event_REMOVED) {
    if (source) source->inFlight = 0;
    Landed(PeerOfDestination(state, request));
    return ComMessage_EventResult_PASS;
  }
  json_t* parsed = nullptr;
  uuid sender;
  const json_t* data = AnswerData(state, response, &parsed, &sender);
  const char* cmd = json_string_value(json_object_get(data, "cmd"));
  const json_t* text = json_object_get(data, "value");
  ComValue value;
  ComValue_Clear(&value);
  if (source && cmd && std::strcmp(cmd, "value") == 0 && json_is_string(text) &&
      json_string_length(text) <= RemotePoints_VALUE_MAX && ComValue_Parse(json_string_value(text), &value) > 0 &&
      value.type != ComValue_Type_NONE) {
    source->cached = value;
    source->valueTime = now;
    source->staleReported = 0;
  }
  json_decref(parsed);
  return ComMessage_EventResult_PASS;
}

int OnSet(void* user, int event, ComMessage* request, ComMessage*, uint64_t)
{
  auto* state = static_cast<RemotePointsState*>(user);
  if (state == s_state && event == ComMessage_Event_REMOVED) Landed(PeerOfDestination(state, request));
  return ComMessage_EventResult_PASS;
}

// ---------------------------------------------------------------- requests we answer

json_t* ResolvedAnswer(const char* id)
{
  json_t* answer = RemotePoints_Body("resolved");
  if (id) json_object_set_new(answer, "id", json_string(id));
  json_t* ids = json_array();
  for (LinkedListNode* node = g_VirtualManager ? g_VirtualManager->devices.first : nullptr; node; node = node->next)
    json_array_append_new(ids, json_string(static_cast<VirtualDevice*>(node->item)->id.text));
  json_object_set_new(answer, "ids", ids);
  json_object_set_new(answer, "hash", json_string(HashText(VirtualManager_GetHash()).c_str()));
  json_object_set_new(answer, "count", json_integer(json_int_t(json_array_size(ids))));
  return answer;
}

void ReceiveSet(RemotePointsState* state, const uuid& sender, const json_t* request, uint64_t now)
{
  const char* destination = json_string_value(json_object_get(request, "dst"));
  const json_t* text = json_object_get(request, "value");
  if (!destination || !text) return;
  VirtualPoint* point = LocalPoint(destination);
  if (!point) return;
  ComValue value;
  ComValue_Clear(&value);
  if (!json_is_string(text) || json_string_length(text) > RemotePoints_VALUE_MAX ||
      ComValue_Parse(json_string_value(text), &value) <= 0 || value.type == ComValue_Type_NONE) {
    if (now >= state->badValueQuietUntil) {
      state->badValueQuietUntil = now + RemotePoints_BAD_VALUE_QUIET_MS;
      VLOG(VLOG_LEVEL_WRN, kTag, "RemotePoints: set from %s: bad value for %s, dropped", sender.text, destination);
    }
    return;
  }
  VirtualPoint_ReceivedValue(point, &value);
  // The lab reader takes the value as it arrives, not in the manager's next turn.
  RemotePointsLab_Watch(state);
}

void ReceiveGet(RemotePointsState* state, const json_t* request, json_t** reply)
{
  const char* source = json_string_value(json_object_get(request, "src"));
  VirtualPoint* point = LocalPoint(source);
  ComValue value;
  if (!point || VirtualPoint_PeekValue(point, &value) != 0) return;
  const char* text = ComValue_ToString(&value);
  if (std::strlen(text) > RemotePoints_VALUE_MAX) return;
  json_t* answer = RemotePoints_Body("value");
  json_object_set_new(answer, "src", json_string(state->lab.evilEcho ? RemotePoints_LAB_EVIL_SOURCE : source));
  json_object_set_new(answer, "value", json_string(text));
  *reply = answer;
}

void ReceiveResolve(const json_t* request, json_t** reply)
{
  const json_t* id = json_object_get(request, "id");
  if (!id || (json_is_string(id) && json_string_length(id) == 0)) {
    *reply = ResolvedAnswer(nullptr);
    return;
  }
  const char* text = json_string_value(id);
  if (text && VirtualManager_GetDeviceByID(text, nullptr) == 0) *reply = ResolvedAnswer(text);
}

void ReceiveAnnounce(RemotePointsState* state, const uuid& sender, const json_t* request, uint64_t now)
{
  const uint32_t hash = HexOf(json_object_get(request, "hash"));
  RemotePeer* peer = FindOrAddPeer(state, sender, now);
  peer->lastHeard = now;
  for (RemoteDirectoryEntry& entry : state->directory)
    if (entry.used && SameUuid(entry.host, sender)) entry.lastSeen = now;
  if (peer->hashKnown && peer->hash == hash) return;
  if (peer->resolveInFlight || now < peer->nextResolve) return;
  if (RemotePoints_SendBody(state, RemotePoints_Body("resolve"), &sender, ComMessage_Type_Request,
                            RemotePoints_REFRESH_TIMEOUT_MS, OnRefresh) != 0)
    peer->nextResolve = now + RemotePoints_REFRESH_RETRY_MS;
  else
    peer->resolveInFlight = 1;
}

// ---------------------------------------------------------------- work

void Announce(RemotePointsState* state, uint64_t now)
{
  const uint32_t hash = VirtualManager_GetHash();
  json_t* body = RemotePoints_Body("announce");
  json_object_set_new(body, "hash", json_string(HashText(hash).c_str()));
  json_object_set_new(body, "count", json_integer(g_VirtualManager ? json_int_t(g_VirtualManager->devices.count) : 0));
  if (RemotePoints_SendBody(state, body, nullptr, ComMessage_Type_UnAck, 0, nullptr) != 0) {
    state->nextAnnounce = now + RemotePoints_ANNOUNCE_RETRY_MS;
    return;
  }
  state->announced = 1;
  state->announcedHash = hash;
  state->nextAnnounce = now + RemotePoints_ANNOUNCE_MS + getRandomUInt16(0, RemotePoints_ANNOUNCE_JITTER_MS);
}

// One queued send: sent and freed when its peer is known and its flow allows, dropped when its
// device cannot be resolved, left queued otherwise.
void PumpSend(RemotePointsState* state, RemoteSend& record, uint64_t now)
{
  uuid host;
  const int resolved = RemotePoints_Resolve(record.device.text, &host);
  if (resolved == RemotePoints_UNRESOLVED) return;
  if (resolved != RemotePoints_RESOLVED) {
    record = RemoteSend{};
    return;
  }
  RemotePeer* peer = FindOrAddPeer(state, host, now);
  if (!FlowAllows(*peer, now)) return;
  json_t* body = RemotePoints_Body("set");
  if (body) {
    json_object_set_new(body, "dst", json_string(record.destination));
    json_object_set_new(body, "value", json_string(record.value));
  }
  if (RemotePoints_SendBody(state, body, &host, ComMessage_Type_UnAck, 0, OnSet) != 0) return;
  Sent(peer, now);
  record = RemoteSend{};
}

void PumpSends(RemotePointsState* state, uint64_t now)
{
  if (!state->sendsQueued) return;
  state->sendsQueued = 0;
  for (RemoteSend& record : state->sends) {
    if (!record.used) continue;
    PumpSend(state, record, now);
    if (record.used) state->sendsQueued = 1;
  }
}

void Pull(RemotePointsState* state, uint64_t now)
{
  if (!state->sourcesHeld) return;
  state->sourcesHeld = 0;
  for (RemoteSource& source : state->sources) {
    if (!source.used) continue;
    state->sourcesHeld = 1;
    if (source.inFlight) continue;
    if (source.lastRequest != 0 && now < source.lastRequest + RemotePoints_PULL_MS) continue;
    uuid host;
    if (RemotePoints_Resolve(source.device.text, &host) != RemotePoints_RESOLVED) continue;
    RemotePeer* peer = FindOrAddPeer(state, host, now);
    if (!FlowAllows(*peer, now)) continue;
    json_t* body = RemotePoints_Body("get");
    if (!body) break;
    json_object_set_new(body, "src", json_string(source.source));
    if (RemotePoints_SendBody(state, body, &host, ComMessage_Type_Request, RemotePoints_GET_TIMEOUT_MS, OnGet) != 0)
      continue;
    source.inFlight = 1;
    source.lastRequest = now;
    Sent(peer, now);
  }
}

void Housekeeping(RemotePointsState* state, uint64_t now)
{
  for (RemotePeer& peer : state->peers)
    if (peer.used && now > peer.lastHeard + RemotePoints_PEER_EXPIRY_MS) ForgetPeer(state, &peer);
  for (RemoteDirectoryEntry& entry : state->directory)
    if (entry.used && now > entry.lastSeen + RemotePoints_PEER_EXPIRY_MS) entry = RemoteDirectoryEntry{};
  for (RemoteSource& source : state->sources) {
    if (!source.used) continue;
    if (source.valueTime && now > source.valueTime + RemotePoints_FRESH_MS && !source.staleReported) {
      source.staleReported = 1;
      VLOG(VLOG_LEVEL_WRN, kTag,
           "RemotePoints: source %s stale (no value for %llus), points hold their last committed value", source.source,
           static_cast<unsigned long long>((now - source.valueTime) / 1000));
    }
    if (now > source.lastUsed + RemotePoints_SOURCE_UNUSED_MS) source = RemoteSource{};
  }
  for (RemoteQuery& query : state->queries)
    if (query.used && !query.inFlight && now > query.lastUsed + RemotePoints_QUERY_UNUSED_MS &&
        (query.negativeUntil == 0 || now >= query.negativeUntil))
      query = RemoteQuery{};
}

}  // namespace

json_t* RemotePoints_Body(const char* cmd) { return json_pack("{s:i, s:s}", "v", RemotePoints_VERSION, "cmd", cmd); }

int RemotePoints_SendBody(RemotePointsState* state, json_t* body, const uuid* to, uint32_t type, uint64_t timeout,
                          ComMessage_EventCallbackFn callback)
{
  if (!body) return -1;
  const ComValue destination = to ? UuidValue(*to) : ComValue{};
  ComMessage* message = nullptr;
  const int created = wComSession_CreateJSONMessage(state->session, to ? &destination : nullptr, type,
                                                    RemotePoints_METHOD, body, &message);
  json_decref(body);
  if (created != 0) return -1;
  if (wComSession_SendMessage(state->session, message, timeout, 1, callback, callback ? state : nullptr) != 0) {
    wComSession_DestroyMessage(state->session, message);
    return -2;
  }
  return 0;
}

int RemotePoints_Initialize(wComSession* session)
{
  RemotePoints_Dispose();
  if (!session) return -1;
  auto* state = static_cast<RemotePointsState*>(WAllocator_Calloc(sizeof(RemotePointsState)));
  if (!state) {
    VLOG(VLOG_LEVEL_ERR, kTag, "RemotePoints: out of memory (%u bytes), module disabled",
         unsigned(sizeof(RemotePointsState)));
    return -2;
  }
  state->session = session;
  state->lab.resolveResult = RemotePoints_LAB_RESOLVE_NONE;
  session->jsonHandler = RemotePoints_JSON_Received;
  session->user = nullptr;
  session->binaryHandler = nullptr;
  session->nextMessage = nullptr;
  s_state = state;
  return 0;
}

void RemotePoints_Dispose()
{
  RemotePointsState* state = s_state;
  if (!state) return;
  if (wComSession* session = state->session) {
    wComSession_RemoveCallbacks(session, state);
    session->jsonHandler = nullptr;
    session->user = nullptr;
    session->binaryHandler = nullptr;
    session->nextMessage = nullptr;
  }
  s_state = nullptr;
  WAllocator_Free(state);
}

RemotePointsState* RemotePoints_GetState() { return s_state; }

void RemotePoints_Work(uint64_t now)
{
  RemotePointsState* state = s_state;
  if (!state) return;
  if (!state->started) {
    state->started = 1;
    state->nextAnnounce = now + RemotePoints_FIRST_ANNOUNCE_MS;
    RemotePointsLab_ReadArguments(state->lab);
  }
  if (state->localChange) {
    state->localChange = 0;
    state->nextAnnounce = std::min(state->nextAnnounce, now + RemotePoints_CHANGE_ANNOUNCE_MS);
  }
  if (now >= state->nextAnnounce) Announce(state, now);
  PumpSends(state, now);
  Pull(state, now);
  RemotePointsLab_Pass(state, now);
  if (state->lastHousekeeping == 0 || now >= state->lastHousekeeping + RemotePoints_HOUSEKEEPING_MS) {
    state->lastHousekeeping = now;
    Housekeeping(state, now);
    RemotePointsLab_Tick(state, now);
  }
}

uint64_t RemotePoints_NextDue(uint64_t now)
{
  const RemotePointsState* state = s_state;
  if (!state) return UINT64_MAX;
  const RemotePointsLab& lab = state->lab;
  const bool labRuns = *lab.name || *lab.connect || *lab.connectPull || *lab.ping || *lab.resolve || *lab.fuzz ||
                       lab.driveMs || lab.pullDropMs || lab.watch || lab.evilEcho;
  if (!state->started || state->localChange || labRuns) return now;
  for (const RemoteSend& record : state->sends)
    if (record.used) return now;
  for (const RemoteSource& source : state->sources)
    if (source.used) return now;
  return std::min(state->nextAnnounce, state->lastHousekeeping + RemotePoints_HOUSEKEEPING_MS);
}

namespace {

// A value too long to send is dropped (the send still counts as done): reported once per
// destination while it stays among the last ones reported, and paced.
void WarnLongValue(RemotePointsState* state, const char* destination, size_t length)
{
  for (const auto& warned : state->longValueWarned)
    if (std::strcmp(warned, destination) == 0) return;
  auto& slot = state->longValueWarned[state->longValueWarnedNext];
  state->longValueWarnedNext = (state->longValueWarnedNext + 1) % RemotePoints_LONG_VALUE_WARNED;
  std::snprintf(slot, sizeof slot, "%s", destination);
  VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "RemotePoints: value of %u characters for %s too long, dropped", unsigned(length),
               destination);
}

}  // namespace

int RemotePoints_Send(const char* destination, const ComValue* value)
{
  if (!destination || !value) return RemotePoints_SEND_NULL_ARGUMENT;
  RemotePointsState* state = s_state;
  if (!state) return RemotePoints_SEND_NOT_INITIALIZED;
  if (!std::strchr(destination, '.')) {
    VLOG(VLOG_LEVEL_ERR, "VirtualManager",
         "%s: VirtualManager_ParseDestination: Failed to parse destination, missing point name: \"%s\"",
         "RemotePoints_Send", destination);
    return RemotePoints_SEND_BAD_DESTINATION;
  }
  uuid device;
  if (!uuid_tryParse(&device, destination)) {
    VLOG(VLOG_LEVEL_ERR, "VirtualManager",
         "%s: VirtualManager_ParseDestination: Failed to parse device ID from destination: \"%s\"", "RemotePoints_Send",
         destination);
    return RemotePoints_SEND_BAD_DESTINATION;
  }
  // A longer destination would be cut into the name of another point.
  if (std::strlen(destination) > RemotePoints_PATH_MAX) {
    VLOG(VLOG_LEVEL_ERR, kTag, "RemotePoints_Send: destination of %u characters refused",
         unsigned(std::strlen(destination)));
    return RemotePoints_SEND_BAD_DESTINATION;
  }
  const char* text = ComValue_ToString(value);
  if (std::strlen(text) > RemotePoints_VALUE_MAX) {
    WarnLongValue(state, destination, std::strlen(text));
    return RemotePoints_SEND_QUEUED;
  }
  const uint64_t now = Now();
  RemoteSend* record = nullptr;
  for (RemoteSend& queued : state->sends)
    if (queued.used && std::strcmp(queued.destination, destination) == 0) {
      std::snprintf(queued.value, sizeof queued.value, "%s", text);
      record = &queued;
      break;
    }
  if (!record) {
    for (RemoteSend& free : state->sends)
      if (!free.used) {
        record = &free;
        break;
      }
    if (!record)
      record = &*std::min_element(std::begin(state->sends), std::end(state->sends),
                                  [](const RemoteSend& a, const RemoteSend& b) { return a.queuedAt < b.queuedAt; });
    *record = RemoteSend{};
    record->used = 1;
    state->sendsQueued = 1;
    record->device = device;
    std::snprintf(record->destination, sizeof record->destination, "%s", destination);
    std::snprintf(record->value, sizeof record->value, "%s", text);
    record->queuedAt = now;
  }
  PumpSends(state, now);
  return RemotePoints_SEND_QUEUED;
}

int RemotePoints_GetCached(const char* source, ComValue* value)
{
  if (!source || !value) return RemotePoints_CACHED_NULL_ARGUMENT;
  RemotePointsState* state = s_state;
  if (!state) return RemotePoints_CACHED_NO_FRESH_VALUE;
  uuid device;
  const char* name = nullptr;
  if (std::strlen(source) > RemotePoints_PATH_MAX || !ParsePath(source, &device, &name))
    return RemotePoints_CACHED_BAD_SOURCE;
  const uint64_t now = Now();
  RemoteSource* record = FindSource(state, source);
  if (!record) {
    for (RemoteSource& free : state->sources)
      if (!free.used) {
        record = &free;
        break;
      }
    if (!record)
      record = &*std::min_element(std::begin(state->sources), std::end(state->sources),
                                  [](const RemoteSource& a, const RemoteSource& b) { return a.lastUsed < b.lastUsed; });
    *record = RemoteSource{};
    record->used = 1;
    state->sourcesHeld = 1;
    record->device = device;
    std::snprintf(record->source, sizeof record->source, "%s", source);
  }
  record->lastUsed = now;
  if (record->valueTime == 0 || now >= record->valueTime + RemotePoints_FRESH_MS)
    return RemotePoints_CACHED_NO_FRESH_VALUE;
  *value = record->cached;
  return RemotePoints_CACHED_VALUE;
}

int RemotePoints_Resolve(const char* deviceUuid, uuid* host)
{
  if (!deviceUuid) return RemotePoints_RESOLVE_NULL;
  RemotePointsState* state = s_state;
  if (!state) return RemotePoints_RESOLVE_NOT_INITIALIZED;
  uuid device;
  if (!uuid_tryParse(&device, deviceUuid)) return RemotePoints_RESOLVE_BAD_UUID;
  if (const RemoteDirectoryEntry* entry = FindEntry(state, device)) {
    if (host) *host = entry->host;
    return RemotePoints_RESOLVED;
  }
  const uint64_t now = Now();
  RemoteQuery* query = FindQuery(state, device);
  if (!query) {
    for (RemoteQuery& free : state->queries)
      if (!free.used) {
        query = &free;
        break;
      }
    if (!query) {
      query = &*std::min_element(std::begin(state->queries), std::end(state->queries),
                                 [](const RemoteQuery& a, const RemoteQuery& b) { return a.lastUsed < b.lastUsed; });
      if (query->inFlight) return RemotePoints_UNRESOLVED;
    }
    *query = RemoteQuery{};
    query->used = 1;
    query->device = device;
  }
  query->lastUsed = now;
  if (query->negativeUntil) {
    if (now < query->negativeUntil) return RemotePoints_UNRESOLVED;
    query->attempts = 0;
    query->negativeUntil = 0;
    query->nextQuery = 0;
  }
  if (query->inFlight || now < query->nextQuery) return RemotePoints_UNRESOLVED;
  json_t* body = RemotePoints_Body("resolve");
  if (body) json_object_set_new(body, "id", json_string(device.text));
  if (RemotePoints_SendBody(state, body, nullptr, ComMessage_Type_Request, RemotePoints_QUERY_TIMEOUT_MS, OnQuery) !=
      0) {
    query->nextQuery = now + RemotePoints_QUERY_RETRY_MS;
  } else {
    query->inFlight = 1;
    query->attempts++;
  }
  return RemotePoints_UNRESOLVED;
}

void RemotePoints_NotifyLocalChange()
{
  if (s_state) s_state->localChange = 1;
}

void RemotePoints_Invalidate(const uuid* peer)
{
  if (!s_state || !peer) return;
  if (RemotePeer* record = FindPeer(s_state, *peer)) {
    ForgetPeer(s_state, record);
  } else {
    for (RemoteDirectoryEntry& entry : s_state->directory)
      if (entry.used && SameUuid(entry.host, *peer)) entry = RemoteDirectoryEntry{};
  }
}

int RemotePoints_JSON_Received(void*, ComMessage* message, json_t* request, json_t** reply, uint64_t now)
{
  RemotePointsState* state = s_state;
  if (!state || !message || message->method.type != ComValue_Type_STRING ||
      std::strcmp(reinterpret_cast<const char*>(message->method.data), RemotePoints_METHOD) != 0)
    return 0;
  uuid sender;
  if (!Admissible(state, message, request, &sender)) return 0;
  if (RemotePeer* peer = FindPeer(state, sender)) {
    if (peer->windowStart == 0 || peer->windowStart + RemotePoints_RATE_WINDOW_MS < now) {
      peer->windowStart = now;
      peer->windowCount = 0;
    }
    if (peer->windowCount >= RemotePoints_RATE_MAX) return 0;
    peer->windowCount++;
  }
  const char* cmd = json_string_value(json_object_get(request, "cmd"));
  if (!cmd) return 0;
  const std::string_view command = cmd;
  if (command == "ping") {
    json_t* answer = RemotePoints_Body("pong");
    json_object_set_new(answer, "id", json_string(ComValue_ToString_ex(OwnNode(state))));
    *reply = answer;
  } else if (command == "set") {
    ReceiveSet(state, sender, request, now);
  } else if (command == "get") {
    ReceiveGet(state, request, reply);
  } else if (command == "resolve") {
    ReceiveResolve(request, reply);
  } else if (command == "announce") {
    ReceiveAnnounce(state, sender, request, now);
  }
  return 0;
}
