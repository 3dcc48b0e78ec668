// cloud-router: a local stand-in for the maker's cloud message router, built on our stack.
//
//   cloud-router [--clock] [--answer] <port> [flag]
//
// Listens on 127.0.0.1:<port> for TCP connections that speak link frames and the network
// header. Every data frame that arrives on one connection is forwarded to every other
// connection (the connections are interfaces of one bus, which floods), in the same pass and
// first to the connection heard from most recently (the other side of the conversation), so
// that bystanders are woken after it. The data links send their keepalive frames. The
// router also hosts the central service (node
// 53455256-0000-0000-0000-345a606ee010 on network 0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38,
// session "Central", channel UI8(0)): it answers "Heartbeat" with [1][0][flag] (flag 0 by
// default, 1 asks for "Data") and confirms "Data" (an Ack). With --clock every connection
// gets this machine's clock message as it connects, as the cloud gives its nodes the time.
// With --answer a connection heard in a pass gets a keepalive frame back at once, and no other:
// a peer on a driven clock then hears the router whenever it speaks, however fast its clock
// runs against this machine's, and never at a time that depends on when the router's pass came.
//
// Under VORN_SIM_CLOCK its clock follows that simulated clock (sim/SharedClock.h).
//
// Commands on standard input, one per line:
//   flag <0|1>     the heartbeat answer's flag
//   utc <ms>       sends the clock message "UTC" (format 2, u64 ms) on every connection
//   silent <0|1>   1: nothing is forwarded and the central service gets nothing (the frames
//                  and keepalives of the links go on); 0: back to normal
//   drop           closes every connection
//   quit           ends the program
// Events on standard output, one per line: "listening <port>" (the port taken, when <port>
// is 0), "connected <n>",
// "closed <n>", "heartbeat", "data <json>", and "dropped <n> <count> <total>" when the
// queue towards connection n overflowed and lost count messages.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "../SharedClock.h"
#include "../SimEntropy.h"
#include "../SimOptions.h"
#include "../SimSupport.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Bridge/BridgeInterface.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"

namespace {

struct Connection {
  int fd = -1;
  int number = 0;
  bool closed = false;
  DataLink link{};
  wComNetwork net{};
  BridgeInterface* interface = nullptr;
  uint64_t utcPending = 0;  // ms to announce, 0 none
  uint32_t dropped = 0;     // the interface's drops already reported
  bool readable = false;    // the last wait reported input (or the peer's end): read it
  bool heard = false;       // bytes came in this pass
};

struct Router {
  Bridge* bus = nullptr;
  bool busy = false;                 // bytes moved in this pass
  int stillPasses = 0;               // passes in a row that moved nothing and left nothing to send
  std::map<std::string, int> nodes;  // --answer: the connection each node was last heard on
  // Most recently heard first: a frame goes out first to the connection that spoke last
  // besides its sender (the other side of the conversation), bystanders after it.
  std::list<Connection> connections;
  std::vector<pollfd> fds;         // the wait's descriptors: listener, standard input, connections
  std::vector<Connection*> order;  // a pass's order over the connections
  int listener = -1;
  int nextNumber = 1;
  uint8_t flag = 0;
  bool silent = false;
  bool clock = false;   // each new connection gets the machine's clock
  bool answer = false;  // a connection heard gets a keepalive at once
  bool quit = false;
  std::string input;
};

Router s_router;
// The longest wait of a pass that moved nothing: the links' timers (keepalive, silence) are
// seconds long, so they are served in time; input and room end the wait at once.
constexpr int kIdleWaitMs = 100;
constexpr int kSettlePasses = 3;

int ReadFd(void* user, uint8_t* buffer, int size)
{
  auto* c = static_cast<Connection*>(user);
  ssize_t n = ::read(c->fd, buffer, static_cast<size_t>(size));
  sim::followed::g_traffic.Read(n);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) c->closed = true;
  if (n > 0) s_router.busy = c->heard = true;
  return n > 0 ? static_cast<int>(n) : 0;
}

int ReadableFd(void* user) { return static_cast<Connection*>(user)->readable ? 1 : 0; }

int WriteFd(void* user, const uint8_t* bytes, int count)
{
  auto* c = static_cast<Connection*>(user);
  sim::followed::g_traffic.Writing(size_t(count));
  ssize_t n = ::send(c->fd, bytes, static_cast<size_t>(count), MSG_NOSIGNAL);
  sim::followed::g_traffic.Wrote(size_t(count), n);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c->closed = true;
  if (n > 0) s_router.busy = true;
  return n > 0 ? static_cast<int>(n) : 0;
}

// The link pulls the clock message first, then what the bus has queued.
int NextForLink(void* user, ComMessage* message, uint64_t now)
{
  auto* c = static_cast<Connection*>(user);
  if (c->utcPending != 0) {
    ComMessage utc;
    ComMessage_Initialize(&utc, ComMessage_Type_Service, 16);
    utc.proto = ComMessage_ProtoType_WCOM;
    ComMessage_SetMethodString(&utc, wComNetwork_UTC_METHOD);
    Buffer_AddUInt8(&utc.body, wComNetwork_UTC_FORMAT_UINT64);
    Buffer_AddUInt64(&utc.body, c->utcPending);
    c->utcPending = 0;
    int rc = wComNetwork_BuildMessage(&c->net, message, &utc);
    ComMessage_Dispose(&utc);
    return rc == 0 ? 1 : 0;
  }
  return wComNetwork_NextMessage(&c->net, message, now);
}

// Answering (a peer on a driven clock), the router learns which connection each node speaks
// from, and a frame addressed to a node heard on another connection goes there alone: the peer
// does not hear what other nodes are told (the key server's heartbeat answers, say), at times
// that depend on when those nodes spoke in real time.
std::string NodeText(const ComValue& value)
{
  return value.type == ComValue_Type_NONE ? "" : ComValue_ToString(&value);
}

int HeardFrom(void* user, ComMessage* message, uint64_t now)
{
  auto* c = static_cast<Connection*>(user);
  if (s_router.answer)
    if (const std::string node = NodeText(message->src); !node.empty()) s_router.nodes[node] = c->number;
  return BridgeInterface_MessageReceived(c->interface, message, now);
}

int NextForConnection(void* user, ComMessage* message, uint64_t now)
{
  auto* c = static_cast<Connection*>(user);
  while (s_router.answer && c->interface->queue.head != nullptr) {
    const auto* next = static_cast<const ComMessage*>(c->interface->queue.head->item);
    const auto node = s_router.nodes.find(NodeText(next->dst));
    if (node == s_router.nodes.end() || node->second == c->number) break;
    auto* elsewhere = static_cast<ComMessage*>(Queue_Pop(&c->interface->queue));
    ComMessage_DisposePtr(&elsewhere);
  }
  return BridgeInterface_NextMessage(c->interface, message, now);
}

int ReceivedFromLink(void* user, ComMessage* message, uint64_t now)
{
  return wComNetwork_MessageReceived(&static_cast<Connection*>(user)->net, message, now);
}

void Accept()
{
  int fd = ::accept4(s_router.listener, nullptr, nullptr, SOCK_NONBLOCK);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  Connection& c = s_router.connections.emplace_back();
  c.fd = fd;
  c.number = s_router.nextNumber++;
  std::string name = "Link" + std::to_string(c.number);
  if (Bridge_CreateInterface(s_router.bus, name.c_str(), 0, &c.interface) != 0) {
    ::close(fd);
    s_router.connections.pop_back();
    return;
  }
  DataLink_Initialize(&c.link);
  const Carrier carrier{&c, nullptr, ReadFd, WriteFd, nullptr, nullptr, ReadableFd};
  DataLink_Setup(&c.link, &carrier);
  wComNetwork_Initialize(&c.net);
  c.link.upper.user = &c;
  c.link.upper.next_message = NextForLink;
  c.link.upper.message_received = ReceivedFromLink;
  c.net.lower.lower = &c.link;
  c.net.lower.max_size = DataLink_GetMaxSize;
  c.net.upper.user = &c;
  c.net.upper.next_message = NextForConnection;
  c.net.upper.message_received = HeardFrom;
  c.interface->maxSizeUser = &c.net;
  c.interface->maxSize = wComNetwork_GetMaxSize;
  BridgeInterface_SetEnabled(c.interface, s_router.silent ? 0 : 1);
  if (s_router.clock)
    c.utcPending = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  std::printf("connected %d\n", c.number);
}

void Close(Connection& c)
{
  std::printf("closed %d\n", c.number);
  Bridge_DestroyInterface(s_router.bus, c.interface);
  c.link.carrier.close = nullptr;
  DataLink_Dispose(&c.link);
  ::close(c.fd);
}

int CentralHandler(void*, ComMessage* m, uint64_t)
{
  if (m->method.type != ComValue_Type_STRING) return 0;
  const char* method = reinterpret_cast<const char*>(m->method.data);
  if (std::strcmp(method, "Heartbeat") == 0 && m->type == ComMessage_Type_Request) {
    std::printf("heartbeat\n");
    return 0;  // answered by the caller below
  }
  if (std::strcmp(method, "Data") == 0) {
    const uint8_t* body = Buffer_GetReadPtr(&m->body);
    uint32_t length = m->body.unread;
    if (length > 17 && body[0] == 1 && body[length - 1] == 0)
      std::printf("data %s\n", reinterpret_cast<const char*>(body + 17));
    return 1;
  }
  return 0;
}

wComSession* s_central = nullptr;

int CentralReceive(void* user, ComMessage* m, uint64_t now)
{
  int rc = CentralHandler(user, m, now);
  if (m->type == ComMessage_Type_Request && m->method.type == ComValue_Type_STRING &&
      std::strcmp(reinterpret_cast<const char*>(m->method.data), "Heartbeat") == 0) {
    ComMessage* answer = nullptr;
    if (wComSession_CreateResponseMessage(s_central, 3, m, &answer) != 0) return 0;
    Buffer_AddUInt8(&answer->body, 1);
    Buffer_AddUInt8(&answer->body, 0);
    Buffer_AddUInt8(&answer->body, s_router.flag);
    if (wComSession_SendMessage(s_central, answer, 1000, 1, nullptr, nullptr) != 0)
      wComSession_DestroyMessage(s_central, answer);
    return 1;
  }
  return rc;
}

void Command(const std::string& line)
{
  char word[32] = {0};
  unsigned long long number = 0;
  int fields = std::sscanf(line.c_str(), "%31s %llu", word, &number);
  if (fields < 1) return;
  std::string w = word;
  if (w == "flag" && fields == 2) {
    s_router.flag = number != 0 ? 1 : 0;
  } else if (w == "utc" && fields == 2) {
    for (Connection& c : s_router.connections)
      c.utcPending = number;
  } else if (w == "silent" && fields == 2) {
    s_router.silent = number != 0;
    for (Connection& c : s_router.connections)
      BridgeInterface_SetEnabled(c.interface, s_router.silent ? 0 : 1);
  } else if (w == "drop") {
    for (Connection& c : s_router.connections)
      c.closed = true;
  } else if (w == "quit") {
    s_router.quit = true;
  }
  std::printf("ok %s\n", word);
}

void ReadCommands()
{
  char chunk[256];
  ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
  if (n == 0) s_router.quit = true;
  if (n <= 0) return;
  s_router.input.append(chunk, static_cast<size_t>(n));
  size_t end;
  while ((end = s_router.input.find('\n')) != std::string::npos) {
    Command(s_router.input.substr(0, end));
    s_router.input.erase(0, end + 1);
  }
}

int Listen(uint16_t port)
{
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits for input on any socket or standard input, for room on a socket with bytes still to
// write, or for the links' timers; not at all after a pass that moved bytes (a frame takes a
// few passes through the bus and out in pieces), which only learns what is readable. Only
// what the wait reported is read.
void Wait(bool* listenerReady, bool* inputReady)
{
  const bool busy = s_router.busy;
  s_router.busy = false;
  std::vector<pollfd>& fds = s_router.fds;
  fds.assign({{s_router.listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}});
  bool anyPending = false;
  for (const Connection& c : s_router.connections) {
    const bool pending = c.link.tx.message.body.unread > 0;
    anyPending = anyPending || pending || c.interface->queue.count > 0;
    fds.push_back({c.fd, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0});
  }
  fds.push_back({sim::followed::g_wake, POLLIN, 0});  // ignored while -1
  // The router's work for the moment ends with kSettlePasses passes in a row that moved
  // nothing, with nothing queued or left to write (a frame takes a few passes through the bus
  // and out) and, on a followed clock, none of its timed work due; it then waits, on a
  // followed clock until input or the clock's mover wakes it (sim/SharedClock.h).
  s_router.stillPasses = busy || anyPending ? 0 : s_router.stillPasses + 1;
  const bool followed = sim::followed::g_clock != nullptr;
  int ready = ::poll(fds.data(), fds.size(), 0);
  if (ready == 0 && s_router.stillPasses >= kSettlePasses) {
    sim::followed::Idle();
    ready = ::poll(fds.data(), fds.size(), followed ? -1 : kIdleWaitMs);
  }
  if (ready != 0) sim::followed::g_traffic.Working(true);
  if (ready < 0) {
    for (pollfd& p : fds)
      p.revents = p.events;  // no readiness known: everything is tried once
  }
  if (sim::followed::TakeWake()) s_router.stillPasses = 0;
  *listenerReady = fds[0].revents != 0;
  *inputReady = fds[1].revents != 0;
  size_t at = 2;
  for (Connection& c : s_router.connections)
    c.readable = (fds[at++].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// On a followed clock: the router's next timed work after now, its links' (silence, keepalive).
int64_t NextDue()
{
  const uint64_t now = SystemMonotonicMS(nullptr);
  uint64_t due = UINT64_MAX;
  auto take = [&](uint64_t at) {
    if (at > now) due = std::min(due, at);
  };
  for (const Connection& c : s_router.connections)
    take(DataLink_NextDue(&c.link, now));
  take(Bridge_NextDue(s_router.bus, now));  // the central service's session
  return due >= uint64_t(INT64_MAX) ? INT64_MAX : int64_t(due);
}
// The answer to a connection heard in this pass: a keepalive at once, after what it read and
// before anything that goes back later, so that the peer hears one for each pass that heard it.
// In the middle of a frame (the peer does not read) the keepalive follows that frame.
void Answer(Connection& c)
{
  if (c.link.tx.message.body.unread > 0) {
    c.link.keepaliveAt = 0;
    return;
  }
  uint8_t keepalive[LinkFrame_HEADER_SIZE];
  LinkFrame_WriteHeader(keepalive, LinkFrame_MARKER_KEEPALIVE, 0);
  WriteFd(&c, keepalive, int(sizeof keepalive));
}

// One pass over the connections: those with input first (their frames reach the bus), then
// the rest, most recently heard first; a connection that was heard moves to the front.
void Pass(uint64_t now)
{
  std::list<Connection>& all = s_router.connections;
  std::vector<Connection*>& order = s_router.order;
  order.clear();
  for (Connection& c : all)
    if (c.readable) order.push_back(&c);
  for (Connection& c : all)
    if (!c.readable) order.push_back(&c);
  for (Connection* c : order) {
    DataLink_Work(&c->link, now);
    c->readable = false;  // bytes left unread are reported again by the next wait
    if (s_router.answer && c->heard) Answer(*c);
    if (c->interface->dropped != c->dropped) {
      std::printf("dropped %d %u %u\n", c->number, c->interface->dropped - c->dropped, c->interface->dropped);
      c->dropped = c->interface->dropped;
    }
  }
  for (auto it = all.begin(); it != all.end();) {
    auto next = std::next(it);
    if (it->closed) {
      Close(*it);
      all.erase(it);
    } else if (it->heard) {
      it->heard = false;
      all.splice(all.begin(), all, it);
    } else if (s_router.answer) {
      // Answering, the router speaks only when spoken to: a keepalive of its own would reach a
      // peer on a driven clock at whatever time the router's pass came in real time.
      it->link.keepaliveAt = UINT64_MAX;
    }
    it = next;
  }
}

}  // namespace

constexpr const char* kUsage =
    "usage: cloud-router [--clock] [--answer] <port> [flag]\n       cloud-router --help | --version\n";

int main(int argc, char** argv)
{
  sim::CommandLine line;
  if (const int rc = sim::StandardOptions(argc, argv, "cloud-router", kUsage, &line); rc >= 0) return rc;
  argc = line.argc;
  argv = line.argv;
  for (; argc > 1 && std::strncmp(argv[1], "--", 2) == 0; --argc, ++argv) {
    if (std::strcmp(argv[1], "--clock") == 0)
      s_router.clock = true;
    else if (std::strcmp(argv[1], "--answer") == 0)
      s_router.answer = true;
    else
      break;
  }
  if (argc < 2) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  // Port 0: any free port, the one taken named in the "listening" line.
  const bool anyPort = std::strcmp(argv[1], "0") == 0;
  uint16_t port = anyPort ? 0 : sim::Port(argv[1]);
  if (port == 0 && !anyPort) {
    std::fprintf(stderr, "cloud-router: bad port %s\n", argv[1]);
    return 2;
  }
  if (argc > 2) s_router.flag = std::atoi(argv[2]) != 0 ? 1 : 0;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (sim::FollowSharedClock()) {
    sim::entropy::Enable("cloud-router");
    sim::followed::g_nextDue = NextDue;
  }
  signal(SIGPIPE, SIG_IGN);
  fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
  s_router.listener = Listen(port);
  sockaddr_in bound{};
  socklen_t boundLength = sizeof bound;
  if (s_router.listener < 0 || getsockname(s_router.listener, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
    std::fprintf(stderr, "cloud-router: cannot listen on 127.0.0.1:%u: %s\n", port, std::strerror(errno));
    return 1;
  }
  port = ntohs(bound.sin_port);
  ComValue busName = sim::Value("STRING(MainBus)");
  if (Bridge_InitializePtr(&busName, &s_router.bus) != 0) return 1;
  ComValue service = sim::Value(CloudClient_CENTRAL_SERVICE);
  ComValue network = sim::Value(CloudClient_CENTRAL_NETWORK);
  ComValue identity = sim::Value(CloudClient_CENTRAL_IDENTITY);
  ComValue channel = sim::Value(CloudClient_CENTRAL_CHANNEL);
  wComDevice* device = nullptr;
  if (wComTransport_CreateDevice(s_router.bus->transport, &service, &network, &device) != 0 ||
      wComDevice_CreateSession(device, nullptr, &identity, &channel, nullptr, &s_central) != 0)
    return 1;
  s_central->binaryHandler = CentralReceive;
  s_router.nodes[NodeText(service)] = -1;  // the central service is the router's own
  std::printf("listening %u\n", port);

  bool listenerReady = false, inputReady = true;
  while (!s_router.quit) {
    uint64_t now = SystemMonotonicMS(nullptr);
    if (inputReady) ReadCommands();
    if (listenerReady) Accept();
    Bridge_Work(s_router.bus, now);
    Pass(now);
    Wait(&listenerReady, &inputReady);
  }
  for (Connection& c : s_router.connections)
    Close(c);
  s_router.connections.clear();
  wComDevice_DestroySession(device, s_central);
  Bridge_DisposePtr(&s_router.bus);
  ::close(s_router.listener);
  return 0;
}
