// vorn-app: a command-line stand-in for the maker's app, built on our stack. It sends one
// request to a session of a controller through the cloud router, encrypted and signed with a
// local test key, and prints the reply {"code": <int>, "data": <value>} as one line of JSON.
//
//   vorn-app [options] <method> [<JSON body>]
//
//   --router <host:port>   the cloud router (default 127.0.0.1:8080)
//   --device <uuid>        the controller's device id (required)
//   --network <uuid>       the controller's network id (its "config.json" "network"); when not
//                          given, the controller's home network (named by its device id)
//                          tells it ("Network")
//   --session <name>       the controller's session: "Core" (the core session, default),
//                          a service UUID (that service's session), a service's name from
//                          "Services" "list" such as "Metrics" (that service's session), or
//                          the name of one of the controller's own sessions such as
//                          "Services", "VirtualDevice" or "Replay" (the session with that
//                          channel text)
//   --identity <value>     the session given by its identity values instead: its function
//   --channel <value>      and channel as value texts, e.g. "STRING(Hardware)" and "UI8(1)"
//   --binary               the body is hexadecimal bytes (default none) and the request goes
//                          as a binary message; the reply prints as {"bytes":"<hex>"}, for
//                          "Discover" ([u8 1][16-byte id][name, NUL][area, NUL]) with
//                          "version", "id", "name" and "area" besides
//   --keys <folder>        the app's own files (default "vorn-app-keys"): "id" (its node id,
//                          made on first use) and the key store under "root/etc/vorn/certs"
//                          (a pair made on first use, of 1024 bits unless --bits says 2048:
//                          an owner's key has 2048)
//   --master <file>        the master public key (PublicKeyBlob) the key server signs with;
//                          copied to "root/etc/vorn/master.public" under the keys folder
//   --timeout <seconds>    how long to try (default 30)
//   --unsigned             the request itself goes unsigned (the encrypted session is still
//                          opened with the app's signature)
//   --replay <uuid>        replay mode (with --session Replay, no method): asks the replay
//                          service for a session ("NewSession"), then drives it on its own
//                          channel with the binary requests "load" and "SetFrame" for that
//                          series (and "Heartbeat" every 20 s), and prints one JSON line per
//                          answer and frame until "EndFrame":
//                            {"load":{"code":0,"start":ms,"end":ms,"interval":ms,"type":n,"unit":s}}
//                            {"setFrame":code}
//                            {"frame":{"count":n,"entries":[{"time":ms,"value":"I32(5)"},...]}}
//                            {"endFrame":true}
//   --from <ms>, --to <ms> the stretch to replay (default: the series' start to its end)
//   --then <method> <JSON body>
//                          once the reply is in, a further request on the same encrypted
//                          session, signed as the first (may repeat); each reply is printed
//                          on a line of its own, in order
//   --verbose              the stack's log lines go to standard error
//
// Examples, with the local run (./scripts/app fills in these options):
//   vorn-app --device <uuid> --session Services list
//   vorn-app --device <uuid> Discover
//   vorn-app --device <uuid> --session VirtualDevice point '{"cmd":"get","id":"<device>.<point>"}'
//   vorn-app --device <uuid> --session Replay --replay <series uuid>
//   vorn-app --device <uuid> --identity 'STRING(Hardware)' --channel 'UI8(1)' --binary Discover 01
//
// How it gets there: the app's authentication client goes online with the key server, which
// asks for the app's public key and keeps a master-signed copy; the controller's public key
// comes from the key server ("GetKey"). The app then asks the controller's session for an
// encrypted session ("Encrypt", signed with the app's key); while the controller has not yet
// fetched the app's key from the key server it answers that it needs it, and the session
// asks again a second later. The request goes through the encrypted session, signed, and
// so does the answer. Without --network the app first asks the home network's session
// "Core" for "Network" the same way.
//
// Exit status: 0 a reply was printed; 3 a reply was printed whose "code" (or a replay answer's
// code) is negative; 1 no reply in time, or the router refused the connection (the step that
// failed goes to standard error); 2 bad arguments. --help prints this usage and --version the
// version, both ending with 0; options also take the form --opt=value.
//
// Standard output holds the replies alone: the stack's message dumps go to standard error
// with --verbose and are dropped without it. Calls that share a keys folder run one after the
// other (a lock in the folder; the waiting call says which process holds it), so two calls
// at once each get their own answer.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../SimOptions.h"
#include "../SimSupport.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Scheduler.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComSession.h"

namespace {

using sim::kRequestRetries;
using sim::kRequestTimeoutMS;

struct Options : sim::LinkOptions {
  Options() { session = "Core"; }
  std::string method, body = "{}";
  bool verbose = false;
  bool unsignedRequest = false;
  std::string identity, channel;  // value texts of the session's identity; empty: --session
  bool binary = false;
  int keySize = ComKey_Size_1024;  // of a pair made on first use
  std::string replay;              // series uuid of the replay mode
  uint64_t from = 0, to = 0;
  bool fromGiven = false, toGiven = false;
  std::vector<std::pair<std::string, std::string>> then;  // further requests: method and body
};

constexpr const char* kUsage =
    "usage: vorn-app [--router host:port] --device <uuid> [--network <uuid>] [--session Core|Services|<name>|<uuid>]\n"
    "                [--keys <folder> [--bits 1024|2048]] [--master <master.public>] [--timeout <s>] [--unsigned] "
    "[--verbose]\n"
    "                [--identity <value> [--channel <value>] --binary] <method> [<JSON body> | <hex body>]\n"
    "                [--then <method> <JSON body>]...\n"
    "       vorn-app ... --session Replay --replay <series uuid> [--from <ms>] [--to <ms>]\n"
    "       vorn-app --help | --version\n"
    "exit status: 0 replied, 3 replied with a negative code, 1 no reply, 2 bad arguments\n";

// The replies' stream (the real standard output).
FILE* g_out = stdout;

int Usage(const char* why)
{
  std::fprintf(stderr, "vorn-app: %s\n%s", why, kUsage);
  return 2;
}

// True when the reply's "code" is a negative integer.
bool Refused(const std::string& reply)
{
  json_t* answer = json_loads(reply.c_str(), 0, nullptr);
  const json_t* code = json_object_get(answer, "code");
  const bool refused = json_is_integer(code) && json_integer_value(code) < 0;
  json_decref(answer);
  return refused;
}

// The controller's own sessions named by a channel text; any other name given to --session
// is looked up among the services' names ("Services" "list") and stands for that service's id.
bool IsSessionChannel(const std::string& name)
{
  static const char* const kChannels[] = {"Core",         "Services", "VirtualDevice", "Replay", "ALARMS",
                                          "OwnerTrust",   "OTA",      "BASH",          "Logics", "Bundles",
                                          "wSchedulesV2", "VLog",     "Progress"};
  return std::find(std::begin(kChannels), std::end(kChannels), name) != std::end(kChannels);
}

// The id of the service of that name from a "Services" "list" reply; empty when none.
std::string ServiceIdByName(const std::string& reply, const std::string& name)
{
  json_t* answer = json_loads(reply.c_str(), 0, nullptr);
  std::string id;
  size_t i;
  json_t* entry;
  json_array_foreach(json_object_get(answer, "data"), i, entry)
  {
    const char* entryName = json_string_value(json_object_get(entry, "name"));
    const char* entryId = json_string_value(json_object_get(entry, "id"));
    if (entryName && entryId && name == entryName) id = entryId;
  }
  json_decref(answer);
  return id;
}

// Holds the keys folder's lock for the life of the process; another call waits for it.
bool LockKeysFolder(const std::string& keys)
{
  ::mkdir(keys.c_str(), 0700);
  const std::string path = keys + "/lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char holder[32] = "";
    const ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
    holder[n > 0 ? n : 0] = '\0';
    std::fprintf(stderr, "vorn-app: another call (pid %s) is using %s; waiting for it\n", *holder ? holder : "?",
                 keys.c_str());
    if (::flock(fd, LOCK_EX) != 0) return false;
  }
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) return false;
  return true;  // the descriptor stays open: the lock goes with the process
}

// 0 parsed; otherwise the exit status of a usage error.
int ParseArgs(int argc, char** argv, Options* o)
{
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--verbose") {
      o->verbose = true;
      continue;
    }
    if (arg == "--unsigned") {
      o->unsignedRequest = true;
      continue;
    }
    if (arg == "--binary") {
      o->binary = true;
      continue;
    }
    if (arg == "--then") {
      if (i + 2 >= argc) return Usage("--then needs a method and a JSON body");
      o->then.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
      continue;
    }
    if (i + 1 >= argc) return Usage(("missing value of " + arg).c_str());
    const std::string value = argv[++i];
    std::string why;
    if (const int taken = sim::TakeLinkOption(arg, value, o, &why); taken != 0) {
      if (taken < 0) return Usage(why.c_str());
    } else if (arg == "--identity" || arg == "--channel") {
      if (ComValue_Parse(value.c_str(), nullptr) <= 0) return Usage((arg + " needs a value text").c_str());
      (arg == "--identity" ? o->identity : o->channel) = value;
    } else if (arg == "--bits") {
      if (value != "1024" && value != "2048") return Usage("--bits is 1024 or 2048");
      o->keySize = value == "2048" ? ComKey_Size_2048 : ComKey_Size_1024;
    } else if (arg == "--replay") {
      o->replay = value;
    } else if (arg == "--from" || arg == "--to") {
      char* end = nullptr;
      const unsigned long long ms = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0') return Usage("--from and --to need milliseconds");
      (arg == "--from" ? o->from : o->to) = ms;
      (arg == "--from" ? o->fromGiven : o->toGiven) = true;
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  if (!o->replay.empty()) {
    if (!positional.empty()) return Usage("--replay takes no method");
    if (uuid_Validate(o->replay.c_str()) != 1) return Usage("--replay needs the series UUID");
    positional.push_back("NewSession");
  }
  if (positional.empty() || positional.size() > 2) return Usage("one method and at most one JSON body");
  o->method = positional[0];
  if (o->binary) o->body.clear();
  if (positional.size() == 2) o->body = positional[1];
  if (!o->channel.empty() && o->identity.empty()) return Usage("--channel goes with --identity");
  if (o->binary && !o->replay.empty()) return Usage("--binary does not go with --replay");
  if (!o->then.empty() && (o->binary || !o->replay.empty())) return Usage("--then goes with JSON requests only");
  if (o->binary &&
      (o->body.size() % 2 != 0 || o->body.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos))
    return Usage("a binary body is hexadecimal bytes");
  // A JSON body is read here, before anything is sent: a typing slip is a bad argument.
  if (!o->binary && o->replay.empty()) {
    std::vector<const std::string*> bodies{&o->body};
    for (const auto& then : o->then)
      bodies.push_back(&then.second);
    for (const std::string* body : bodies) {
      json_error_t error;
      json_t* parsed = json_loads(body->c_str(), JSON_DECODE_ANY, &error);
      if (parsed == nullptr) return Usage(("the body is not JSON: " + std::string(error.text) + ": " + *body).c_str());
      json_decref(parsed);
    }
  }
  if (uuid_Validate(o->device.c_str()) != 1) return Usage("--device needs the controller's UUID");
  if (!o->network.empty() && uuid_Validate(o->network.c_str()) != 1) return Usage("--network needs a UUID");
  if (o->method.size() > wComSession_METHOD_MAX) return Usage("the method is too long");
  return 0;
}

// Log lines to standard error, so that standard output holds the reply alone.
// ---- replay mode

constexpr uint64_t kReplayHeartbeatMS = 20000;

// What the replay session brought: answers of our requests and the frames.
struct Replayed {
  bool answered = false;
  std::vector<uint8_t> answer;
  bool ended = false;
  static int Callback(void* user, int event, ComMessage*, ComMessage* response, uint64_t)
  {
    auto* r = static_cast<Replayed*>(user);
    if (event == ComMessage_Event_RESPONSE && response != nullptr && !r->answered) {
      const uint8_t* at = Buffer_GetReadPtr(&response->body);
      r->answer.assign(at, at + response->body.unread);
      r->answered = true;
    }
    return ComMessage_EventResult_PASS;
  }
  // "Frame": [u8 1][u8 count] then [u64 time][value] per stored slot; "EndFrame": [u8 1].
  static int Received(void* user, ComMessage* m, uint64_t)
  {
    auto* r = static_cast<Replayed*>(user);
    const std::string method = m->method.type == ComValue_Type_STRING ? reinterpret_cast<char*>(m->method.data) : "";
    uint8_t version = 0, count = 0;
    if (method == "EndFrame") {
      r->ended = true;
      std::fprintf(g_out, "{\"endFrame\":true}\n");
    } else if (method == "Frame" && Buffer_ReadUInt8(&m->body, &version) == 0 &&
               Buffer_ReadUInt8(&m->body, &count) == 0) {
      std::string entries;
      while (m->body.unread > 0) {
        uint64_t time = 0;
        ComValue value;
        if (Buffer_ReadUInt64(&m->body, &time) != 0 || Buffer_ReadComValue(&m->body, &value) != 0) break;
        json_t* text = json_string(ComValue_ToString(&value));
        char* quoted = json_dumps(text, JSON_ENCODE_ANY);
        entries += std::string(entries.empty() ? "" : ",") + "{\"time\":" + std::to_string(time) +
                   ",\"value\":" + (quoted ? quoted : "null") + "}";
        std::free(quoted);
        json_decref(text);
      }
      std::fprintf(g_out, "{\"frame\":{\"count\":%u,\"entries\":[%s]}}\n", unsigned(count), entries.c_str());
    } else {
      return 0;
    }
    std::fflush(g_out);
    return 1;
  }
};

uint64_t ReadU64(const std::vector<uint8_t>& b, size_t at)
{
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i)
    v = v << 8 | b[at + i];
  return v;
}

void PutU64(std::vector<uint8_t>& b, uint64_t v)
{
  for (int i = 7; i >= 0; --i)
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One binary request on the replay session; its answer, or none before the deadline.
bool ReplayRequest(wComSession* s, const char* method, const std::vector<uint8_t>& body, uint64_t deadline, Replayed* r)
{
  ComMessage* m = nullptr;
  if (wComSession_CreateMessage(s, nullptr, ComMessage_Type_Request, method, static_cast<int>(body.size()) + 1, &m) !=
      0)
    return false;
  Buffer_AddBuffer(&m->body, body.data(), static_cast<uint32_t>(body.size()));
  r->answered = false;
  if (wComSession_SendMessage(s, m, kRequestTimeoutMS, kRequestRetries, Replayed::Callback, r) != 0) {
    wComSession_DestroyMessage(s, m);
    return false;
  }
  while (!r->answered && SystemMonotonicMS(nullptr) < deadline)
    sim::Pass();
  wComSession_RemoveCallbacks(s, r);
  return r->answered;
}

// Drives the replay session `sessionId` for the series: 0 after "EndFrame"; 1 otherwise.
int Replay(const Options& o, const std::string& sessionId, uint64_t deadline)
{
  const ComValue identity = sim::Value("STRING(Core)");
  const ComValue remote = sim::Uuid(o.device);
  const ComValue channel = sim::Uuid(sessionId);
  CloudClientSession* session = sim::OpenSession(o.network, identity, &channel, &remote);
  if (session == nullptr) return 1;
  wComSession* s = session->session;
  Replayed r;
  s->user = &r;
  s->binaryHandler = Replayed::Received;
  uuid series;
  uuid_Parse(&series, o.replay.c_str());
  std::vector<uint8_t> body{1};
  body.insert(body.end(), series.bytes, series.bytes + 16);
  if (!ReplayRequest(s, "load", body, deadline, &r) || r.answer.size() < 2) {
    std::fprintf(stderr, "vorn-app: \"load\" was not answered\n");
    return 1;
  }
  if (r.answer[1] != 0 || r.answer.size() < 2 + 25) {
    const int code = static_cast<int8_t>(r.answer[1]);
    std::fprintf(g_out, "{\"load\":{\"code\":%d}}\n", code);
    return code < 0 ? 3 : 1;
  }
  const uint64_t start = ReadU64(r.answer, 2), end = ReadU64(r.answer, 10), interval = ReadU64(r.answer, 18);
  const std::string unit(reinterpret_cast<const char*>(r.answer.data()) + 27,
                         strnlen(reinterpret_cast<const char*>(r.answer.data()) + 27, r.answer.size() - 27));
  std::fprintf(g_out,
               "{\"load\":{\"code\":0,\"start\":%llu,\"end\":%llu,\"interval\":%llu,\"type\":%u,\"unit\":\"%s\"}}\n",
               static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
               static_cast<unsigned long long>(interval), unsigned(r.answer[26]), unit.c_str());
  body.resize(17);
  PutU64(body, o.fromGiven ? o.from : start);
  PutU64(body, o.toGiven ? o.to : (end > start ? end - 1 : start));
  if (!ReplayRequest(s, "SetFrame", body, deadline, &r) || r.answer.size() < 2) {
    std::fprintf(stderr, "vorn-app: \"SetFrame\" was not answered\n");
    return 1;
  }
  std::fprintf(g_out, "{\"setFrame\":%d}\n", static_cast<int>(static_cast<int8_t>(r.answer[1])));
  std::fflush(g_out);
  if (r.answer[1] != 0) return static_cast<int8_t>(r.answer[1]) < 0 ? 3 : 1;
  uint64_t heartbeat = SystemMonotonicMS(nullptr) + kReplayHeartbeatMS;
  while (!r.ended && SystemMonotonicMS(nullptr) < deadline) {
    sim::Pass();
    if (SystemMonotonicMS(nullptr) >= heartbeat) {
      heartbeat = SystemMonotonicMS(nullptr) + kReplayHeartbeatMS;
      ComMessage* m = nullptr;
      if (wComSession_CreateMessage(s, nullptr, ComMessage_Type_UnAck, "Heartbeat", 1, &m) == 0 &&
          wComSession_SendMessage(s, m, kRequestTimeoutMS, 1, nullptr, nullptr) != 0)
        wComSession_DestroyMessage(s, m);
    }
  }
  return r.ended ? 0 : 1;
}

// The device of a "point" request's "id" ("<device>.<point>"); empty for any other request.
std::string PointDevice(const Options& o)
{
  if (o.method != "point" || o.binary) return "";
  json_t* body = json_loads(o.body.c_str(), 0, nullptr);
  const char* id = json_string_value(json_object_get(body, "id"));
  std::string device = id ? std::string(id).substr(0, std::string(id).find('.')) : "";
  json_decref(body);
  return uuid_Validate(device.c_str()) == 1 ? device : "";
}

// The printed form of a binary reply: {"bytes":"<hex>"}, and for a "Discover" answer
// [u8 1][16-byte id][name, NUL][area, NUL] its fields besides.
std::string BinaryReply(const std::string& method, const std::string& hex)
{
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  json_t* out = json_pack("{s:s}", "bytes", hex.c_str());
  const size_t texts = 17;
  const auto nameEnd = std::find(bytes.begin() + std::min(texts, bytes.size()), bytes.end(), uint8_t(0));
  const auto areaEnd = nameEnd == bytes.end() ? bytes.end() : std::find(nameEnd + 1, bytes.end(), uint8_t(0));
  if (method == "Discover" && bytes.size() > texts && bytes[0] == 1 && areaEnd != bytes.end()) {
    uuid id;
    uuid_Set(&id, bytes.data() + 1);
    json_object_set_new(out, "version", json_integer(1));
    json_object_set_new(out, "id", json_string(id.text));
    json_object_set_new(out, "name",
                        json_stringn(reinterpret_cast<const char*>(&*(bytes.begin() + texts)),
                                     size_t(nameEnd - (bytes.begin() + texts))));
    json_object_set_new(out, "area",
                        json_stringn(reinterpret_cast<const char*>(&*(nameEnd + 1)), size_t(areaEnd - (nameEnd + 1))));
  }
  char* text = json_dumps(out, JSON_COMPACT);
  std::string printed = text ? text : "{}";
  std::free(text);
  json_decref(out);
  return printed;
}

int Run(Options o, const std::string& id)
{
  if (!sim::EnsureKeyPair(id.c_str(), ComPublicKey_Save, o.keySize)) {
    std::fprintf(stderr, "vorn-app: cannot make the key pair in %s\n", o.keys.c_str());
    return 1;
  }
  StateMachineWorker_Initialize();
  Scheduler_Initialize();
  if (!sim::ConnectRouter(o.host, o.port, id) || Auth_Client_InitializeGlobal() != 0 ||
      Auth_Client_AddKey(id.c_str(), 1, nullptr) != 0) {
    std::fprintf(stderr, "vorn-app: cannot set up the cloud client\n");
    return 1;
  }
  const uint64_t deadline = SystemMonotonicMS(nullptr) + o.timeoutMS;
  const char* step = "";
  std::string reply;
  ComValue none;
  ComValue_Clear(&none);
  int rc = 0;
  bool refused = false;
  if (o.network.empty()) {
    rc = sim::Ask(o.device, o.unsignedRequest, o.device, none, "Network", "{}", deadline, &reply, &step);
    if (rc == 0 && !sim::NetworkFromReply(reply, &o.network)) {
      std::fprintf(stderr, "vorn-app: the home network gave no network id: %s\n", reply.c_str());
      return 1;
    }
  }
  if (rc == 0 && o.identity.empty() && uuid_Validate(o.session.c_str()) != 1 && !IsSessionChannel(o.session)) {
    ComValue services;
    ComValue_Clear(&services);
    ComValue_SetString(&services, "Services", 1);
    CloudClientSession* list = sim::OpenAppSession(o.device, o.network, services);
    rc = list == nullptr ? -1 : sim::Ask(list, o.device, o.unsignedRequest, "list", "{}", deadline, &reply, &step);
    if (rc == 0) {
      const std::string id = ServiceIdByName(reply, o.session);
      if (id.empty()) {
        std::fprintf(stderr, "vorn-app: no service is named \"%s\" (./scripts/app list shows them)\n",
                     o.session.c_str());
        return 2;
      }
      o.session = id;
    }
  }
  if (rc == 0) {
    ComValue channel = none;
    if (!o.identity.empty()) {
      if (!o.channel.empty()) channel = sim::Value(o.channel);
    } else if (uuid_Validate(o.session.c_str()) == 1) {
      channel = sim::Uuid(o.session);
    } else if (o.session != "Core") {
      ComValue_SetString(&channel, o.session.c_str(), 1);
    }
    const ComValue identity = sim::Value(o.identity.empty() ? "STRING(Core)" : o.identity);
    CloudClientSession* session = sim::OpenAppSession(o.device, o.network, channel, identity);
    rc = session == nullptr
             ? -1
             : sim::Ask(session, o.device, o.unsignedRequest, o.method, o.body, deadline, &reply, &step, o.binary);
    // Further requests on the same encrypted session, each after the reply before it.
    for (const auto& [method, body] : o.then) {
      if (rc != 0) break;
      std::fprintf(g_out, "%s\n", reply.c_str());
      refused = refused || Refused(reply);
      rc = sim::Ask(session, o.device, o.unsignedRequest, method, body, deadline, &reply, &step);
    }
  }
  if (rc > 0 && std::strcmp(step, "get a reply") == 0 && !PointDevice(o).empty())
    std::fprintf(stderr,
                 "vorn-app: no reply within %llu s: no controller answered for device %s (the controller answers "
                 "nothing for a device it does not hold: a device of a model it has not registered is not loaded, "
                 "and its log names it)\n",
                 static_cast<unsigned long long>(o.timeoutMS / 1000), PointDevice(o).c_str());
  else if (rc > 0)
    std::fprintf(stderr, "vorn-app: no reply within %llu s: could not %s\n",
                 static_cast<unsigned long long>(o.timeoutMS / 1000), step);
  if (rc != 0) return 1;
  if (o.binary) {
    std::fprintf(g_out, "%s\n", BinaryReply(o.method, reply).c_str());
    return 0;
  }
  if (o.replay.empty()) {
    std::fprintf(g_out, "%s\n", reply.c_str());
    return refused || Refused(reply) ? 3 : 0;
  }
  // Replay mode: the reply carries the replay session's id.
  json_t* answer = json_loads(reply.c_str(), 0, nullptr);
  const char* sessionId = json_string_value(json_object_get(json_object_get(answer, "data"), "id"));
  const std::string session = sessionId ? sessionId : "";
  json_decref(answer);
  if (uuid_Validate(session.c_str()) != 1) {
    std::fprintf(g_out, "%s\n", reply.c_str());
    return Refused(reply) ? 3 : 1;
  }
  return Replay(o, session, deadline);
}

}  // namespace

int main(int argc, char** argv)
{
  sim::CommandLine line;
  if (const int rc = sim::StandardOptions(argc, argv, "vorn-app", kUsage, &line); rc >= 0) return rc;
  Options o;
  if (int rc = ParseArgs(line.argc, line.argv, &o); rc != 0) return rc;
  if (o.verbose) sim::LogToStderr();
  g_out = sim::TakeStandardOutput(o.verbose);
  if (!g_out) {
    std::fprintf(stderr, "vorn-app: cannot set up standard output\n");
    return 1;
  }
  if (const int error = sim::ProbeTcp(o.host, o.port, o.timeoutMS); error != 0) {
    std::fprintf(stderr, "vorn-app: cannot reach the router at %s:%u: %s\n", o.host.c_str(), unsigned(o.port),
                 std::strerror(error));
    return 1;
  }
  if (!LockKeysFolder(o.keys)) {
    std::fprintf(stderr, "vorn-app: cannot lock the keys folder %s\n", o.keys.c_str());
    return 1;
  }
  std::string id;
  if (!sim::PrepareKeys(&o.keys, o.master) || !sim::NodeId(o.keys, &id)) {
    std::fprintf(stderr, "vorn-app: cannot prepare the keys folder %s\n", o.keys.c_str());
    return 1;
  }
  const int rc = Run(o, id);
  sim::EndApp();
  std::fflush(g_out);
  return rc;
}
