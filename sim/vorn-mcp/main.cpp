// vorn-mcp: an MCP stdio bridge to a controller's "MCP" service, built on our stack with the
// app client's router connection, key pair and encrypted requests (sim/SimSupport.h).
// It reads JSON-RPC messages, one per line, on standard input, wraps each in the request
// envelope {"v":2,"token":...,"manifestVersion":...,"rpc":...}, sends it as "mcp" to the
// service's session and writes the "rpc" answers, one per line, to standard output.
//
//   vorn-mcp [options] --device <uuid> --token <file>
//
//   --router, --device, --network, --keys, --master   as for vorn-app
//   --session <uuid>        the service's session (default the "MCP" service's)
//   --token <file>          the bearer token (its first line)
//   --manifest <file>       the access manifest (JSON), attached when the controller asks
//                           for it ("manifestNeeded") and then sent again
//   --manifest-version <n>  the manifest version the envelope claims (default: the
//                           manifest's "version", else 1)
//   --timeout <seconds>     how long one message may take (default 30)
//   --verbose               the stack's log lines go to standard error
//
// A refusal (code -403) of a request is written as a JSON-RPC error with code -32001, the
// "reason" as its message and {"reason", "manifestId", "have"} as its data, so that the
// client sees it instead of waiting; other failures give code -32603. Notifications get no
// answer. The bridge ends at the end of its input (status 0), or with status 1 when the
// controller cannot be reached at all.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../SimOptions.h"
#include "../SimSupport.h"
#include "Libs/Mcp/McpService.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/VLog/VLog.h"

namespace {

struct Options : sim::LinkOptions {
  Options() { session = McpService_UUID; }
  std::string token, manifest;
  long manifestVersion = -1;
  bool verbose = false;
};

constexpr const char* kUsage =
    "usage: vorn-mcp [--router host:port] --device <uuid> [--network <uuid>] [--session <uuid>]\n"
    "                [--keys <folder>] [--master <master.public>] --token <file> [--manifest <file>]\n"
    "                [--manifest-version <n>] [--timeout <s>] [--verbose]\n"
    "       vorn-mcp --help | --version\n";

int Usage(const char* why)
{
  std::fprintf(stderr, "vorn-mcp: %s\n%s", why, kUsage);
  return 2;
}

int ParseArgs(int argc, char** argv, Options* o)
{
  std::string tokenFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--verbose") {
      o->verbose = true;
      continue;
    }
    if (i + 1 >= argc) return Usage(("missing value of " + arg).c_str());
    const std::string value = argv[++i];
    std::string why;
    if (const int taken = sim::TakeLinkOption(arg, value, o, &why); taken != 0) {
      if (taken < 0) return Usage(why.c_str());
    } else if (arg == "--token") {
      tokenFile = value;
    } else if (arg == "--manifest") {
      if (!sim::ReadAll(value, &o->manifest)) return Usage("cannot read the manifest");
    } else if (arg == "--manifest-version") {
      char* end = nullptr;
      o->manifestVersion = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || o->manifestVersion < 0 || o->manifestVersion > 0xFFFFFFFFL)
        return Usage("--manifest-version needs an unsigned 32-bit number");
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }
  if (uuid_Validate(o->device.c_str()) != 1) return Usage("--device needs the controller's UUID");
  if (!o->network.empty() && uuid_Validate(o->network.c_str()) != 1) return Usage("--network needs a UUID");
  if (uuid_Validate(o->session.c_str()) != 1) return Usage("--session needs the service's UUID");
  if (tokenFile.empty() || !sim::ReadAll(tokenFile, &o->token)) return Usage("--token needs the token's file");
  o->token = o->token.substr(0, o->token.find_first_of("\r\n"));
  if (o->manifestVersion < 0) {
    json_t* manifest = json_loads(o->manifest.c_str(), 0, nullptr);
    const json_t* version = json_object_get(manifest, "version");
    o->manifestVersion = json_is_integer(version) ? long(json_integer_value(version)) : 1;
    json_decref(manifest);
  }
  return 0;
}

// Writes one JSON value as a line of standard output; takes the reference.
void WriteLine(json_t* value)
{
  if (char* text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY)) {
    std::printf("%s\n", text);
    std::fflush(stdout);
    std::free(text);
  }
  json_decref(value);
}

// The JSON-RPC error answering the request id (none for a notification).
void WriteError(const json_t* id, int code, const char* message, json_t* data)
{
  if (!id) {
    json_decref(data);
    return;
  }
  json_t* error = json_pack("{s:i, s:s}", "code", code, "message", message);
  if (data) json_object_set_new(error, "data", data);
  WriteLine(json_pack("{s:s, s:O, s:o}", "jsonrpc", "2.0", "id", id, "error", error));
}

class Bridge {
public:
  Bridge(const Options& o, CloudClientSession* session) : o_(o), session_(session) {}

  // One JSON-RPC line: its answer written, when it has one.
  void Handle(const std::string& line)
  {
    json_error_t error;
    json_t* rpc = json_loads(line.c_str(), 0, &error);
    if (!json_is_object(rpc)) {
      json_decref(rpc);
      json_t* null = json_null();
      WriteError(null, -32700, "Parse error", nullptr);
      json_decref(null);
      return;
    }
    const json_t* id = json_object_get(rpc, "id");
    json_t* envelope = json_pack("{s:i, s:s, s:I, s:O}", "v", McpService_ENVELOPE_VERSION, "token", o_.token.c_str(),
                                 "manifestVersion", json_int_t(o_.manifestVersion), "rpc", rpc);
    json_t* reply = Send(envelope);
    int code = reply ? int(json_integer_value(json_object_get(reply, "code"))) : 1;
    json_t* data = json_object_get(reply, "data");
    const char* reason = json_string_value(json_object_get(data, "reason"));
    if (code == -403 && reason && std::strcmp(reason, "manifestNeeded") == 0 && !o_.manifest.empty()) {
      json_t* manifest = json_loads(o_.manifest.c_str(), 0, &error);
      json_object_set_new(envelope, "manifest", manifest ? manifest : json_object());
      json_decref(reply);
      reply = Send(envelope);
      code = reply ? int(json_integer_value(json_object_get(reply, "code"))) : 1;
      data = json_object_get(reply, "data");
      reason = json_string_value(json_object_get(data, "reason"));
    }
    if (code == 0) {
      if (json_t* answer = json_object_get(data, "rpc")) WriteLine(json_incref(answer));
    } else if (code == -403) {
      WriteError(id, -32001, reason ? reason : "refused", json_deep_copy(data));
    } else {
      WriteError(id, -32603, reply ? "controller error" : "no reply from the controller",
                 json_pack("{s:i}", "code", code));
    }
    json_decref(reply);
    json_decref(envelope);
    json_decref(rpc);
  }

private:
  // The controller's reply {"code","data"}, or none.
  json_t* Send(const json_t* envelope)
  {
    char* body = json_dumps(envelope, JSON_COMPACT);
    std::string reply;
    const char* step = "";
    // The token authorises a request, not a signature: "mcp" passes the ownership gate
    // unsigned, so the request goes encrypted only.
    const int rc = sim::Ask(session_, o_.device, true, McpService_OPEN_METHOD, body ? body : "{}",
                            SystemMonotonicMS(nullptr) + o_.timeoutMS, &reply, &step);
    std::free(body);
    if (rc != 0) {
      std::fprintf(stderr, "vorn-mcp: no reply: could not %s\n", step);
      return nullptr;
    }
    json_error_t error;
    return json_loads(reply.c_str(), 0, &error);
  }

  const Options& o_;
  CloudClientSession* session_;
};

int Run(Options o, const std::string& id)
{
  if (!sim::EnsureKeyPair(id.c_str(), ComPublicKey_Save)) {
    std::fprintf(stderr, "vorn-mcp: cannot make the key pair in %s\n", o.keys.c_str());
    return 1;
  }
  StateMachineWorker_Initialize();
  Scheduler_Initialize();
  if (!sim::ConnectRouter(o.host, o.port, id) || Auth_Client_InitializeGlobal() != 0 ||
      Auth_Client_AddKey(id.c_str(), 1, nullptr) != 0) {
    std::fprintf(stderr, "vorn-mcp: cannot set up the cloud client\n");
    return 1;
  }
  const char* step = "";
  if (o.network.empty()) {
    ComValue none;
    ComValue_Clear(&none);
    std::string reply;
    if (sim::Ask(o.device, false, o.device, none, "Network", "{}", SystemMonotonicMS(nullptr) + o.timeoutMS, &reply,
                 &step) != 0 ||
        !sim::NetworkFromReply(reply, &o.network)) {
      std::fprintf(stderr, "vorn-mcp: the controller's network id did not come: could not %s\n", step);
      return 1;
    }
  }
  CloudClientSession* session = sim::OpenAppSession(o.device, o.network, sim::Uuid(o.session));
  if (session == nullptr) return 1;
  Bridge bridge(o, session);

  // Lines of standard input while the stack runs between them; the passes' waits watch it.
  std::string pending;
  const bool watched = Platform_WatchDescriptor(STDIN_FILENO, 0) == 0;
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (watched ? Platform_DescriptorReady(STDIN_FILENO) == 1 : ::poll(&input, 1, 0) > 0) {
      Platform_DescriptorUsed(STDIN_FILENO, 0);
      char chunk[4096];
      const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got <= 0) break;
      pending.append(chunk, size_t(got));
      for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.find_first_not_of(" \t\r") != std::string::npos) bridge.Handle(line);
      }
    }
    sim::Pass();
  }
  if (watched) Platform_UnwatchDescriptor(STDIN_FILENO);
  if (pending.find_first_not_of(" \t\r\n") != std::string::npos) bridge.Handle(pending);
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  sim::CommandLine line;
  if (const int rc = sim::StandardOptions(argc, argv, "vorn-mcp", kUsage, &line); rc >= 0) return rc;
  argc = line.argc;
  argv = line.argv;
  Options o;
  if (int rc = ParseArgs(argc, argv, &o); rc != 0) return rc;
  if (o.verbose) sim::LogToStderr();
  std::string id;
  if (!sim::PrepareKeys(&o.keys, o.master) || !sim::NodeId(o.keys, &id)) {
    std::fprintf(stderr, "vorn-mcp: cannot prepare the keys folder %s\n", o.keys.c_str());
    return 1;
  }
  const int rc = Run(o, id);
  sim::EndApp();
  return rc;
}
