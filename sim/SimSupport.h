// What the stand-ins on our stack share: value texts, files named on their command line,
// their key pair, the cloud client to the stand-in router, a session on a cloud network,
// the pass of their main loop, and the app clients' keys folder and encrypted, signed
// requests to a controller's session.
#pragma once

#include <fcntl.h>
#include <jansson.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComSession.h"
#include "SharedClock.h"

namespace sim {

// The value of a text form such as "STRING(Core)"; NONE when it does not parse.
inline ComValue Value(const std::string& text)
{
  ComValue v;
  ComValue_Clear(&v);
  ComValue_Parse(text.c_str(), &v);
  return v;
}

// The UUID value of a bare uuid text.
inline ComValue Uuid(const std::string& id) { return Value("UUID(" + id + ")"); }

// A port argument: 1 to 65535, else 0.
inline uint16_t Port(const char* text)
{
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

// A whole file named on the command line (a path of this machine, not a device path).
inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The device key pair of the id in the device root's key store, made on first use (1024 bits
// unless `size` says otherwise); the new public record goes to the store through `store` (a
// save, or a signing save).
inline bool EnsureKeyPair(const char* id, int (*store)(ComPublicKey*), int size = ComKey_Size_1024)
{
  ComPrivateKey* priv = nullptr;
  const int loaded = ComPrivateKey_InitializePtr(id, 0, &priv);
  bool ok = loaded >= 0;
  if (loaded == 0) {
    ComPublicKey* pub = nullptr;
    ok = ComPrivateKey_Generate(priv, size, id, ComKey_KeyType_Device) == 0 && ComPrivateKey_Save(priv) == 0 &&
         ComPublicKey_InitializePtr(nullptr, 0, &pub) >= 0 && ComPrivateKey_ExportPublicKey(priv, pub) == 0 &&
         store(pub) == 0;
    ComPublicKey_DisposePtr(&pub);
  }
  ComPrivateKey_DisposePtr(&priv);
  return ok;
}

// The master private key of a server stand-in from its DER file: true when read.
inline bool LoadMasterKey(const std::string& path, ComKey* master)
{
  const std::vector<uint8_t> der = ReadBytes(path);
  return !der.empty() && ComKey_Initialize(master) == 0 && ComKey_FromBytes(master, der.data(), der.size()) == 0;
}

// Lifetime of the certificates the server stand-ins sign; their time is the expiry (wall-clock ms).
inline constexpr uint64_t kCertLifetimeMS = 365ull * 24 * 3600 * 1000;

// Signs a public record with the master key, expiring a year from now, and saves it to the
// key store: 0, or negative.
inline int SignAndSave(ComPublicKey* record, ComKey* master)
{
  uint8_t masterId[16];
  if (ComPublicKey_GetMasterUUID(masterId) != 0) return -1;
  if (ComPublicKey_SetVersion(record, 3) != 0) return -2;
  if (ComPublicKey_Sign(record, SystemTimeMS(nullptr) + kCertLifetimeMS, masterId, master) != 0) return -3;
  return ComPublicKey_Save(record);
}

// The process's cloud client to the router at host:port under that device uuid. The router's
// clock message moves the stand-in's own wall clock, never the machine's: every stand-in keeps
// the machine's clock from its start (sim/CMakeLists.txt).
inline bool ConnectRouter(const std::string& host, uint16_t port, const std::string& deviceId)
{
  const ComValue id = Uuid(deviceId);
  return CloudClient_InitializeGlobal(host.c_str(), port, &id) == 0;
}

// A session on the cloud network of that uuid (opened when the client has none yet); none
// on failure.
inline CloudClientSession* OpenSession(const std::string& networkId, const ComValue& identity, const ComValue* channel,
                                       const ComValue* remote)
{
  const ComValue id = Uuid(networkId);
  CloudClientNetwork* network = nullptr;
  CloudClientSession* session = nullptr;
  if (CloudClient_GetNetwork(nullptr, &id, &network) != 0 && CloudClient_NewNetwork(nullptr, &id, &network) != 0)
    return nullptr;
  if (CloudClientNetwork_OpenSession(network, &identity, channel, remote, &session) != 0) return nullptr;
  return session;
}

// A server stand-in's session "Core" on the channel of the network, answering through the
// binary handler, with standard input made non-blocking for its commands; none on failure.
inline wComSession* ServeSession(const std::string& networkId, const std::string& channelText,
                                 wComSession_BinaryHandlerFn handler)
{
  const ComValue identity = Value("STRING(Core)"), channel = Value(channelText);
  CloudClientSession* session = OpenSession(networkId, identity, &channel, nullptr);
  if (session == nullptr) return nullptr;
  session->session->binaryHandler = handler;
  fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
  return session->session;
}

// The program's own output alone on standard output: the returned stream is the real one,
// and what the library prints there itself (message dumps) goes to standard error when
// `verbose`, else nowhere. Null when the descriptors cannot be set up.
inline FILE* TakeStandardOutput(bool verbose)
{
  std::fflush(stdout);
  const int own = ::dup(STDOUT_FILENO);
  const int sink = verbose ? ::dup(STDERR_FILENO) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (own < 0 || sink < 0 || ::dup2(sink, STDOUT_FILENO) < 0) return nullptr;
  ::close(sink);
  return ::fdopen(own, "w");
}

// 0 when a TCP connection to host:port opens within timeoutMS (closed at once), else the
// errno of the failure (ECONNREFUSED at once for a port nobody listens on).
inline int ProbeTcp(const std::string& host, uint16_t port, uint64_t timeoutMS)
{
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return EHOSTUNREACH;
  int error = ECONNREFUSED;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    error = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      socklen_t length = sizeof error;
      error = ::poll(&p, 1, int(timeoutMS)) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0
                  ? error
                  : ETIMEDOUT;
    }
    ::close(fd);
    if (error == 0) break;
  }
  ::freeaddrinfo(found);
  return error;
}

// The longest wait after a pass that did nothing: the tasks' turns come at least this often.
constexpr int64_t kPassRestMS = 1;

// The worker's idle function in the stand-ins: nothing, since Pass does the waiting (without
// one, every pass of an unthrottled worker ends in a zero sleep that gives the processor away).
inline void PassWaitsItself(uint64_t) {}

// The worker's next timed work after now: the earliest resumption of a task (its monotonic
// time, or its wall time as monotonic), the wake asked for, or a time of the bus or the cloud
// link; INT64_MAX without any. What is due now has had its turn when the follower goes still:
// what stays due then waits for input or for a later time.
inline int64_t WorkerNextDue()
{
  const uint64_t now = SystemMonotonicMS(nullptr);
  const int64_t wallAhead = int64_t(SystemTimeMS(nullptr)) - int64_t(now);
  uint64_t due = UINT64_MAX;
  auto take = [&](uint64_t at) {
    if (at > now) due = std::min(due, at);
  };
  for (const LinkedList* list : {&g_StateMachineWorker.tasks, &g_StateMachineWorker.prio_tasks})
    for (const LinkedListNode* n = list->first; n != nullptr; n = n->next) {
      const auto* task = static_cast<const StateMachineTask*>(n->item);
      if (task->deleted) continue;
      if (task->resume_ms != STATEMACHINE_SUSPENDED) take(task->resume_ms);
      if (task->resume_wall_ms != 0) take(uint64_t(int64_t(task->resume_wall_ms) - wallAhead) + 1);
    }
  take(g_StateMachineWorker.wake_at);
  // What the tasks run on every turn do at their times: the bus's transports, devices and
  // sessions (keepalives, retries, time-outs), and the cloud link.
  take(BridgeHandler_NextDue(now));
  if (g_CloudClient != nullptr) take(CloudClient_NextDue(g_CloudClient, now));
  return due >= uint64_t(INT64_MAX) ? INT64_MAX : int64_t(due);
}

// One pass of the worker. A pass after which work waits (a message queued or received asks
// the worker to run again) is followed at once by the next; otherwise the next waits for input
// on the watched descriptors, at most kPassRestMS.
inline void Pass()
{
  // On a followed clock the worker has answered what came once two rounds of its tasks moved
  // nothing, and its timed work is its tasks' next resumption.
  followed::g_stillPasses = [] { return 2 * int(g_StateMachineWorker.tasks.count) + 3; };
  followed::g_nextDue = WorkerNextDue;
  if (g_StateMachineWorker.idle_func == nullptr) StateMachineWorker_SetIdleFunc(PassWaitsItself);
  uint64_t now = SystemMonotonicMS(nullptr);
  StateMachineWorker_Work(&now);
  uint64_t& wake = g_StateMachineWorker.wake_at;
  now = SystemMonotonicMS(nullptr);
  if (wake != 0 && wake <= now) {
    wake = 0;
    return;
  }
  const int64_t rest = wake != 0 ? std::min<int64_t>(int64_t(wake - now), kPassRestMS) : kPassRestMS;
  Platform_Wait(rest);
}

// An app request's time-out and retries, and the pause before asking the key server again
// for a controller's key it did not have yet.
// The options every app program takes to reach a device's session through the router.
struct LinkOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 8080;
  std::string device, network, session, keys = "vorn-app-keys", master;
  uint64_t timeoutMS = 30000;
};

// Takes one option with its value: 1 taken, 0 not a link option; otherwise -1 with *why.
inline int TakeLinkOption(const std::string& arg, const std::string& value, LinkOptions* o, std::string* why)
{
  if (arg == "--router") {
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0 || (o->port = Port(value.c_str() + colon + 1)) == 0) {
      *why = "--router needs host:port";
      return -1;
    }
    o->host = value.substr(0, colon);
  } else if (arg == "--device") {
    o->device = value;
  } else if (arg == "--network") {
    o->network = value;
  } else if (arg == "--session") {
    o->session = value;
  } else if (arg == "--keys") {
    o->keys = value;
  } else if (arg == "--master") {
    o->master = value;
  } else if (arg == "--timeout") {
    char* end = nullptr;
    const long seconds = std::strtol(value.c_str(), &end, 10);
    if (*end != '\0' || seconds < 1 || seconds > 3600) {
      *why = "--timeout needs 1 to 3600 seconds";
      return -1;
    }
    o->timeoutMS = static_cast<uint64_t>(seconds) * 1000;
  } else {
    return 0;
  }
  return 1;
}

inline constexpr uint64_t kRequestTimeoutMS = 4000;
inline constexpr int kRequestRetries = 2;
inline constexpr uint64_t kKeyRetryMS = 1000;

inline bool ReadAll(const std::string& path, std::string* out)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

inline bool WriteAll(const std::string& path, const std::string& bytes)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out.flush());
}

// The app's node id: kept in <keys>/id, made on first use.
inline bool NodeId(const std::string& keys, std::string* id)
{
  const std::string path = keys + "/id";
  if (ReadAll(path, id)) {
    while (!id->empty() && (id->back() == '\n' || id->back() == ' '))
      id->pop_back();
    if (uuid_Validate(id->c_str()) == 1) return true;
    std::fprintf(stderr, "%s does not hold a UUID\n", path.c_str());
    return false;
  }
  uuid fresh;
  uuid_Generate(&fresh);
  *id = fresh.text;
  return WriteAll(path, *id + "\n");
}

// The keys folder as an absolute path with its device root and key store.
// The master public key, when given, is copied to the device root.
inline bool PrepareKeys(std::string* keys, const std::string& master)
{
  if (::mkdir(keys->c_str(), 0700) != 0 && errno != EEXIST) return false;
  char absolute[PATH_MAX];
  if (::realpath(keys->c_str(), absolute) == nullptr) return false;
  *keys = absolute;
  const std::string root = *keys + "/root";
  ::mkdir(root.c_str(), 0700);
  setenv("VORN_ROOT", root.c_str(), 1);
  if (ComKey_CreateKeyStore() != 0) return false;
  if (!master.empty()) {
    std::string blob;
    if (!ReadAll(master, &blob) || blob.empty()) {
      std::fprintf(stderr, "cannot read the master key %s\n", master.c_str());
      return false;
    }
    if (!WriteAll(root + ComPublicKey_DefaultMasterKeyPath, blob)) return false;
  }
  return true;
}

inline std::string Hex(const uint8_t* bytes, size_t count)
{
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i)
    text += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return text;
}

// What the request is waiting for and what came back (a binary reply as hexadecimal).
struct Exchange {
  bool binary = false;
  bool sent = false;
  bool answered = false;
  bool failed = false;
  std::string reply;
  static int Callback(void* user, int event, ComMessage*, ComMessage* response, uint64_t)
  {
    auto* x = static_cast<Exchange*>(user);
    if (event == ComMessage_Event_RESPONSE && response != nullptr && !x->answered && x->binary) {
      x->reply = Hex(Buffer_GetReadPtr(&response->body), response->body.unread);
      x->answered = true;
    } else if (event == ComMessage_Event_RESPONSE && response != nullptr && !x->answered) {
      uint32_t at = Buffer_GetReadAddress(&response->body);
      if (json_t* value = response->content == ComMessage_Content_JSON ? ComMessage_ReadJSON(response) : nullptr) {
        char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
        x->reply = text != nullptr ? text : "";
        std::free(text);
        json_decref(value);
        x->answered = true;
      }
      Buffer_SetReadAddress(&response->body, at);
    } else if ((event == ComMessage_Event_TIMEOUT || event == ComMessage_Event_REMOVED) && !x->answered) {
      x->failed = true;
    }
    return ComMessage_EventResult_PASS;
  }
};

// A binary request with the hexadecimal body: 0, or -1 not created.
inline int CreateBinary(wComSession* session, const std::string& method, const std::string& hex, ComMessage** out)
{
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  // A growing body: the signature block follows the bytes.
  if (wComSession_CreateMessage(session, nullptr, ComMessage_Type_Request, method.c_str(), -1, out) != 0) return -1;
  Buffer_AddBuffer(&(*out)->body, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return 0;
}

// A JSON request with the body text: 0, or -1 not JSON or not created.
inline int CreateJSON(wComSession* session, const std::string& method, const std::string& text, ComMessage** out)
{
  json_error_t error;
  json_t* body = json_loads(text.c_str(), JSON_DECODE_ANY, &error);
  if (body == nullptr) {
    std::fprintf(stderr, "the body is not JSON: %s\n", error.text);
    return -1;
  }
  const int created =
      wComSession_CreateJSONMessage(session, nullptr, ComMessage_Type_Request, method.c_str(), body, out);
  json_decref(body);
  return created == 0 ? 0 : -1;
}

// Sends the request (binary or JSON, as the exchange says), signed with the key (none: unsigned).
inline int Send(wComSession* session, ComPrivateKey* key, const std::string& method, const std::string& text,
                Exchange* x)
{
  ComMessage* m = nullptr;
  if ((x->binary ? CreateBinary(session, method, text, &m) : CreateJSON(session, method, text, &m)) != 0) return -1;
  const int sent =
      key ? wComSession_SendSignedMessage(session, key, m, kRequestTimeoutMS, kRequestRetries, Exchange::Callback, x)
          : wComSession_SendMessage(session, m, kRequestTimeoutMS, kRequestRetries, Exchange::Callback, x);
  if (sent != 0) {
    wComSession_DestroyMessage(session, m);
    return -1;
  }
  x->sent = true;
  x->failed = false;
  return 0;
}

// The controller's session with that identity (default "Core") and channel (NONE for the
// session without one) on that network, as an app opens it; none on failure.
inline CloudClientSession* OpenAppSession(const std::string& deviceId, const std::string& networkText,
                                          const ComValue& channel, const ComValue& identity = Value("STRING(Core)"))
{
  const ComValue remote = Uuid(deviceId);
  CloudClientSession* session =
      OpenSession(networkText, identity, channel.type == ComValue_Type_NONE ? nullptr : &channel, &remote);
  if (session == nullptr) std::fprintf(stderr, "cannot open the session\n");
  return session;
}

// One request on an app session (encrypted first, when it is not yet), signed unless
// `unsignedRequest`: 0 and the reply text; -1 not sent; 1 no reply before the deadline
// (*step names what did not happen).
inline int Ask(CloudClientSession* session, const std::string& deviceId, bool unsignedRequest,
               const std::string& method, const std::string& body, uint64_t deadline, std::string* reply,
               const char** step, bool binary = false)
{
  Auth_ClientKey* self = nullptr;
  Auth_ClientKey* device = nullptr;
  std::string own = ComValue_ToString_ex(&g_CloudClient->deviceId);
  Auth_Client_GetKey(own.c_str(), &self);
  // The controller's key files are read again only while its key is still missing.
  if (Auth_Client_GetKey(deviceId.c_str(), &device) != 0 || device->publicKey == nullptr ||
      ComPublicKey_GetKey(device->publicKey) == nullptr)
    Auth_Client_AddKey(deviceId.c_str(), wComSession_KEY_TAG, &device);

  wComSession* s = session->session;
  Exchange x;
  x.binary = binary;
  bool encryptWanted = false;
  *step = "connect to the router";
  // Each round checks first and passes after, so a request that can go goes in this pass
  // instead of after a pass's wait for input.
  for (; SystemMonotonicMS(nullptr) < deadline && !x.answered; Pass()) {
    if (g_CloudClient->linkUpTime == 0) continue;
    *step = "go online with the key server";
    if (g_AuthClient->encryptedSession == nullptr) continue;
    *step = "get the controller's key from the key server";
    if (device == nullptr || device->publicKey == nullptr || ComPublicKey_GetKey(device->publicKey) == nullptr) {
      // A controller that started with us may not have registered its key yet: ask again
      // a second after the last answer instead of the key entry's minute.
      const uint64_t now = SystemMonotonicMS(nullptr);
      if (device != nullptr && device->state == 0 && device->lastRequest != 0 &&
          now >= device->lastRequest + kKeyRetryMS)
        device->lastRequest = 0;
      continue;
    }
    *step = "open an encrypted session to the controller";
    // The session retries on its own until it is encrypted.
    const bool encrypted =
        s->encryptedChild != nullptr && s->encryptedChild->encryptionState == wComSession_Crypt_ENCRYPTED;
    if (!encrypted && !encryptWanted) encryptWanted = wComSession_Encrypt(s) == 0;
    if (!encrypted) continue;
    *step = "get a reply";
    if ((!x.sent || x.failed) && Send(s, unsignedRequest ? nullptr : self->privateKey, method, body, &x) != 0) {
      std::fprintf(stderr, "the request could not be sent\n");
      wComSession_RemoveCallbacks(s, &x);
      return -1;
    }
  }
  // The request may outlive this record (the replay mode goes on with the stack).
  wComSession_RemoveCallbacks(s, &x);
  if (!x.answered) return 1;
  // What the answer's arrival queued (the confirmation of its last piece) goes out before the
  // caller acts on the reply, not after it.
  uint64_t now = SystemMonotonicMS(nullptr);
  StateMachineWorker_Work(&now);
  *reply = x.reply;
  return 0;
}

// One request on a new app session to the controller (see OpenAppSession and Ask).
inline int Ask(const std::string& deviceId, bool unsignedRequest, const std::string& networkText,
               const ComValue& channel, const std::string& method, const std::string& body, uint64_t deadline,
               std::string* reply, const char** step, const ComValue& identity = Value("STRING(Core)"),
               bool binary = false)
{
  CloudClientSession* session = OpenAppSession(deviceId, networkText, channel, identity);
  if (session == nullptr) return -1;
  return Ask(session, deviceId, unsignedRequest, method, body, deadline, reply, step, binary);
}

// The app's log lines on standard error (--verbose).
inline void LogToStderr()
{
  static VLog_Sink sink{
      "stderr", VLOG_LEVEL_TRC,
      [](VLog_Sink*, const VLogRecord* record) {
        std::fprintf(stderr, "%llu {%s} %.*s\n", static_cast<unsigned long long>(record->monotonic_ms),
                     record->tag != nullptr ? record->tag : "", static_cast<int>(record->length), record->text);
      },
      nullptr, nullptr};
  VLog_Initialize();
  VLog_AddSink(&sink);
}

// An app's end: its output flushed and the stack released.
inline void EndApp()
{
  std::fflush(stdout);
  Auth_Client_DisposeGlobal();
  CloudClient_DisposeGlobal();
  Scheduler_Dispose();
  StateMachineWorker_Dispose();
}

// The controller's network id from its home network (the network named by its device id):
// "Network" answers {"code":0,"data":{"network":"UUID(<uuid>)"}}.
inline bool NetworkFromReply(const std::string& reply, std::string* network)
{
  json_error_t error;
  json_t* value = json_loads(reply.c_str(), 0, &error);
  const char* text = json_string_value(json_object_get(json_object_get(value, "data"), "network"));
  const std::string found = text != nullptr ? text : "";
  json_decref(value);
  if (found.size() != 42 || found.rfind("UUID(", 0) != 0 || uuid_Validate(found.substr(5, 36).c_str()) != 1)
    return false;
  *network = found.substr(5, 36);
  return true;
}

}  // namespace sim
