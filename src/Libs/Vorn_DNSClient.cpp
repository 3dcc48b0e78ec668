#include "Libs/Vorn_DNSClient.h"

#include "Libs/DNS/Vorn_MDNS_Record.h"
#include "Libs/Encryption/EMC_RSA.h"
#include "Libs/Memory.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static const char* const TAG = "Vorn_DNSClient";
constexpr uint16_t DNS_FLAGS_RECURSION_DESIRED = 0x0100;
constexpr uint32_t LOCALHOST = 0x7F000001;

static Vorn_DNSClient* s_client = nullptr;

static void Vorn_DNSClient_Work(StateMachineTask* task, uint64_t now);

int Vorn_DNSClient_Initialize(uint32_t serverAddress, uint16_t port)
{
  if (s_client != nullptr) Vorn_DNSClient_Dispose();
  auto* client = static_cast<Vorn_DNSClient*>(std::calloc(1, sizeof(Vorn_DNSClient)));
  if (client == nullptr) return -1;
  client->serverAddress = serverAddress;
  client->serverPort = port;
  client->server.sin_family = AF_INET;
  client->server.sin_addr.s_addr = htonl(serverAddress);
  client->server.sin_port = htons(port);
  client->socket = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  s_client = client;
  if (client->socket < 0) {
    client->socket = -1;
    return -2;
  }
  client->task = StateMachineWorker_CreateTask(client, Vorn_DNSClient_Work, TAG, nullptr);
  if (client->task == nullptr) {
    // Without a task no reply would ever be read: the resolver must not exist.
    close(client->socket);
    std::free(client);
    s_client = nullptr;
    return -1;
  }
  return 0;
}

void Vorn_DNSClient_Dispose()
{
  Vorn_DNSClient* client = s_client;
  if (client == nullptr) return;
  if (client->task != nullptr) StateMachineWorker_DeleteTask(client->task);
  for (auto& entry : client->entries) {
    std::free(entry.host);
    std::memset(&entry, 0, sizeof(entry));
  }
  if (client->socket >= 0) close(client->socket);
  std::free(client);
  s_client = nullptr;
}

// A fresh random id that no waiting entry uses, so a late reply cannot be taken for another host.
static uint16_t Vorn_DNSClient_NewId(const Vorn_DNSClient* client)
{
  while (true) {
    uint16_t id = 0;
    s_read_EMC_ChosenRandomFunc(&id, sizeof(id));
    bool used = false;
    for (const auto& entry : client->entries)
      if (entry.host != nullptr && entry.queryId == id) used = true;
    if (!used) return id;
  }
}

static int Vorn_DNSClient_SendQuery(Vorn_DNSClient* client, Vorn_DNSClient_Entry* entry, uint64_t now)
{
  entry->queryId = Vorn_DNSClient_NewId(client);
  client->nextId = entry->queryId;
  if (std::strlen(entry->host) > VORN_DNS_HOST_MAX) return -1;
  uint8_t message[VORN_DNS_QUERY_SIZE];
  DNS_Builder builder;
  if (DNS_Builder_BeginQuery(&builder, message, sizeof(message), entry->queryId) != 0) return -1;
  if (DNS_AppendQuestion(&builder, entry->host, DNS_TYPE_A, DNS_CLASS_IN, 0) != 0) return -1;
  int length = DNS_Builder_Finish(&builder);
  if (length < 0) return -1;
  uint16_t flags = DNS_FLAGS_RECURSION_DESIRED;
  Memory_UInt16ToBuffer(&flags, message + 2);
  if (client->socket < 0) return -1;
  ssize_t sent = sendto(client->socket, message, size_t(length), 0, reinterpret_cast<const sockaddr*>(&client->server),
                        sizeof(client->server));
  if (sent != length) return -1;
  if (!entry->stale) entry->time = now;
  entry->state = VORN_DNS_ENTRY_SENT;
  return 0;
}

int Vorn_DNSClient_Resolve(const char* host, uint32_t* address)
{
  if (host == nullptr) return VORN_DNS_FAILED;
  if (std::strcmp(host, "localhost") == 0) {
    if (address) *address = LOCALHOST;
    return VORN_DNS_RESOLVED;
  }
  in_addr literal{};
  if (inet_pton(AF_INET, host, &literal) == 1) {
    if (address) *address = ntohl(literal.s_addr);
    return VORN_DNS_RESOLVED;
  }
  Vorn_DNSClient* client = s_client;
  if (client == nullptr) return VORN_DNS_FAILED;
  uint64_t now = uint64_t(Platform_MonotonicMS());

  Vorn_DNSClient_Entry* entry = nullptr;
  for (auto& candidate : client->entries)
    if (candidate.host != nullptr && std::strcmp(candidate.host, host) == 0) entry = &candidate;

  if (entry != nullptr) {
    if (entry->state == VORN_DNS_ENTRY_RESOLVED) {
      if (now < entry->time + uint64_t(entry->ttl) * 1000) {
        if (address) *address = entry->address;
        return VORN_DNS_RESOLVED;
      }
      if (entry->stale && address) *address = entry->address;
    } else if (entry->state == VORN_DNS_ENTRY_SENT) {
      return VORN_DNS_IN_PROGRESS;
    }
  } else {
    for (auto& candidate : client->entries)
      if (candidate.host == nullptr) {
        entry = &candidate;
        break;
      }
    if (entry == nullptr) return VORN_DNS_FAILED;
    char* copy = strdup(host);
    if (copy == nullptr) return VORN_DNS_FAILED;
    std::memset(entry, 0, sizeof(*entry));
    entry->host = copy;
    entry->state = VORN_DNS_ENTRY_NEW;
    entry->time = now;
  }

  if (Vorn_DNSClient_SendQuery(client, entry, now) != 0) return entry->stale ? VORN_DNS_STALE : VORN_DNS_FAILED;
  if (client->task != nullptr) StateMachineWorker_ResumeTask(client->task);
  return entry->stale ? VORN_DNS_STALE : VORN_DNS_IN_PROGRESS;
}

// One reply as read: its id, its question's name and the first A record of the answer
// section (a CNAME chain comes before it).
struct Vorn_DNSClient_Reply {
  uint16_t id;
  char question[DNS_NAME_TEXT_SIZE];
  int hasA;          // an A record was found
  uint16_t aLength;  // its data length
  uint32_t address;
  uint32_t ttl;
};

// 0, or -1 for a malformed reply (which is dropped).
static int Vorn_DNSClient_ParseReply(const uint8_t* bytes, uint32_t length, Vorn_DNSClient_Reply* reply)
{
  DNS_Reader reader;
  if (DNS_Query_Begin(&reader, bytes, length) != 0 || reader.questionCount < 1) return -1;
  reply->id = reader.id;
  char name[DNS_NAME_TEXT_SIZE];
  uint32_t position = reader.position;
  for (uint32_t i = 0; i < reader.questionCount; i++) {
    int used = DNS_ParseName(bytes, length, position, i == 0 ? reply->question : name, DNS_NAME_TEXT_SIZE);
    if (used < 0 || position + uint32_t(used) + 4 > length) return -1;
    position += uint32_t(used) + 4;
  }
  for (uint32_t i = 0; i < reader.answerCount; i++) {
    int used = DNS_ParseName(bytes, length, position, name, sizeof(name));
    if (used < 0 || position + uint32_t(used) + 10 > length) return -1;
    const uint8_t* fixed = bytes + position + used;
    uint16_t type = 0, rrclass = 0, dataLength = 0;
    uint32_t ttl = 0;
    Memory_ParseUInt16(fixed, &type);
    Memory_ParseUInt16(fixed + 2, &rrclass);
    Memory_ParseUInt32(fixed + 4, &ttl);
    Memory_ParseUInt16(fixed + 8, &dataLength);
    uint32_t data = position + uint32_t(used) + 10;
    if (data + dataLength > length) return -1;
    if (type == DNS_TYPE_A && (rrclass & 0x7FFF) == DNS_CLASS_IN) {
      reply->hasA = 1;
      reply->aLength = dataLength;
      reply->ttl = ttl;
      if (dataLength == 4) Memory_ParseUInt32(bytes + data, &reply->address);
      return 0;
    }
    position = data + dataLength;
  }
  return 0;
}

static void Vorn_DNSClient_Receive(Vorn_DNSClient* client, uint64_t now)
{
  uint8_t bytes[VORN_DNS_REPLY_SIZE];
  sockaddr_in from{};
  socklen_t fromLength = sizeof(from);
  ssize_t n = recvfrom(client->socket, bytes, sizeof(bytes), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (n <= 0) return;
  if (fromLength < sizeof(from) || from.sin_family != AF_INET ||
      from.sin_addr.s_addr != client->server.sin_addr.s_addr || from.sin_port != client->server.sin_port)
    return;
  Vorn_DNSClient_Reply reply{};
  if (Vorn_DNSClient_ParseReply(bytes, uint32_t(n), &reply) != 0) return;
  for (auto& entry : client->entries) {
    if (entry.host == nullptr || entry.queryId != reply.id) continue;
    // The reply must answer the question this entry asked (names compare without case).
    if (strcasecmp(reply.question, entry.host) != 0 || !reply.hasA) return;
    if (reply.aLength != 4) {
      VLOG(VLOG_LEVEL_WRN, TAG, "Warning! Wrong A type answer data length! > %u", unsigned(reply.aLength));
      return;
    }
    // 64-bit arithmetic: a TTL with the top bit set is a large number, not a negative one.
    int64_t ttl = std::clamp<int64_t>(int64_t(reply.ttl), VORN_DNS_TTL_MIN_S, VORN_DNS_TTL_MAX_S);
    entry.time = now;
    entry.ttl = int(ttl);
    entry.address = reply.address;
    entry.stale = 0;
    entry.state = VORN_DNS_ENTRY_RESOLVED;
    return;
  }
}

static void Vorn_DNSClient_Work(StateMachineTask* task, uint64_t now)
{
  Vorn_DNSClient* client = s_client;
  if (client == nullptr || client->task != task) return;
  if (now < client->nextWork) return;
  client->nextWork = now + VORN_DNS_STEP_MS;
  if (client->socket >= 0) Vorn_DNSClient_Receive(client, now);

  bool waiting = false;
  for (auto& entry : client->entries) {
    if (entry.host == nullptr) continue;
    switch (entry.state) {
      case VORN_DNS_ENTRY_NEW:
        std::free(entry.host);
        std::memset(&entry, 0, sizeof(entry));
        break;
      case VORN_DNS_ENTRY_SENT:
        if (now < entry.time + VORN_DNS_QUERY_TIMEOUT_MS) {
          waiting = true;
        } else if (entry.address != 0) {
          entry.stale = 1;
          entry.state = VORN_DNS_ENTRY_RESOLVED;
        } else {
          entry.state = VORN_DNS_ENTRY_FAILED;
          entry.time = now;
          waiting = true;
        }
        break;
      case VORN_DNS_ENTRY_FAILED:
        if (now < entry.time + VORN_DNS_QUERY_TIMEOUT_MS) {
          waiting = true;
        } else {
          std::free(entry.host);
          std::memset(&entry, 0, sizeof(entry));
        }
        break;
      default: break;
    }
  }
  if (!waiting) StateMachineWorker_SuspendTask(task, 0);
}
