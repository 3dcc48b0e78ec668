// Vorn_DNSClient: the process's asynchronous resolver of host names to IPv4 addresses.
//
// Queries (type A, class IN, recursion desired) go over UDP to one configured resolver;
// answers are kept in a 16-entry cache. Vorn_DNSClient_Resolve never blocks: the first
// call sends a query and says so, a later call finds the answer. The resolver's worker
// task "Vorn_DNSClient" reads the replies and times queries out.
#pragma once

#include <cstdint>
#include <netinet/in.h>

struct StateMachineTask;

// Results of Vorn_DNSClient_Resolve.
enum {
  VORN_DNS_IN_PROGRESS = 1,  // a query is in progress: ask again later
  VORN_DNS_RESOLVED = 2,     // the address is given
  VORN_DNS_STALE = 3,        // an old address is given while a new query runs
  VORN_DNS_FAILED = 4,       // cache full, out of memory, or the query could not be sent
};

// Entry states.
enum {
  VORN_DNS_ENTRY_NEW = 0,
  VORN_DNS_ENTRY_SENT = 1,
  VORN_DNS_ENTRY_RESOLVED = 2,
  VORN_DNS_ENTRY_FAILED = 4,
};

constexpr int VORN_DNS_ENTRIES = 16;
constexpr uint16_t VORN_DNS_DEFAULT_PORT = 53;
constexpr uint64_t VORN_DNS_STEP_MS = 100;             // the task reads at most one reply per step
constexpr uint64_t VORN_DNS_QUERY_TIMEOUT_MS = 10000;  // a query without answer, and a failed entry's keep time
constexpr int64_t VORN_DNS_TTL_MIN_S = 10;
constexpr int64_t VORN_DNS_TTL_MAX_S = 86400;
constexpr int VORN_DNS_QUERY_SIZE = 1024;
constexpr int VORN_DNS_REPLY_SIZE = 2048;
constexpr int VORN_DNS_HOST_MAX = 254;

struct Vorn_DNSClient_Entry {
  uint8_t stale;     // 1: the address is an old one kept after a refresh failed
  char* host;        // NULL marks a free entry
  int state;         // VORN_DNS_ENTRY_*
  uint16_t queryId;  // id of the last query sent for this entry
  uint64_t time;     // monotonic ms of creation, query sent, answer or failure
  int ttl;           // seconds, 10 .. 86400
  uint32_t address;  // host order; 0 when none
};

struct Vorn_DNSClient {
  uint32_t serverAddress;  // host order
  uint16_t serverPort;
  int socket;
  sockaddr_in server;
  uint16_t nextId;  // id of the last query sent; ids are drawn at random
  StateMachineTask* task;
  uint64_t nextWork;
  Vorn_DNSClient_Entry entries[VORN_DNS_ENTRIES];
};

// Creates the resolver for the given server (host-order IPv4) and port. 0; -1 out of
// memory (or no task could be made); -2 the socket could not be opened (the resolver stays,
// and every later query fails to send).
int Vorn_DNSClient_Initialize(uint32_t serverAddress, uint16_t port);
// Resolves host to an IPv4 address in host order; one of the VORN_DNS_* results.
int Vorn_DNSClient_Resolve(const char* host, uint32_t* address);
// Deletes the task, frees the cache and the resolver.
void Vorn_DNSClient_Dispose();
