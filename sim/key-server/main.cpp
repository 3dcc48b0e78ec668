// key-server: a local stand-in for the maker's authentication and key server, built on our
// stack and reached through the stand-in cloud router.
//
//   key-server <router port> <root> <master private key DER> <records folder> [--plaintext]
//
// <root> is the server's own device root (its key store is <root>/etc/vorn/certs, the
// master public record <root>/etc/vorn/master.public). The server is node
// 53455256-0000-0000-0000-ba997c1990e9 on network d1a199ae-22d0-47fa-bcff-130f29a76cd5 and
// serves the session "Core", channel "Auth". On first start it makes its own 1024-bit key pair and signs
// its public record with the master key. It answers:
//   "PubKey"        its master-signed public record (the session layer answers it)
//   "Encrypt"       the server side of the handshake (the session layer); when the device's
//                   key is unknown the device is asked for it
//   "SetPublicKey"  [3][PublicKeyBlob]: the device key is signed with the master key (its
//                   time: an expiry one year ahead, wall-clock ms) and stored
//   "GetKey"        [2][id][mode]...: [2][0][0][1][PublicKeyBlob], or [2][-1] for no key
//   "SendMail"      [1][to][subject][text]: a line "to|subject|text" in <records>/mail.log
//   "GetPublicKey"  [1][id]: [1][0][PublicKeyBlob] with the master-signed certificate of a
//                   confirmed account (its time: an expiry one year ahead, wall-clock ms), or
//                   [1][1] while the account is not confirmed
//   "SendNotification" [v][uuid][subject][text]([n][text]... in version 2): the whole request
//                   as one file per request, <records>/notification-<NNNN>.json (numbered
//                   from 0001 in arrival order) holding {"version","recipient","title","body",
//                   "texts","received"} (received: its wall clock, ms), answered [1][0]
// Its answers to requests that came through an encrypted session go back through that
// session; with --plaintext they go out in plaintext on the plain session, as the maker's
// server answers.
// Commands on standard input, one a line, each acknowledged "ok <command>":
//   confirm <uuid> <mail> <key type> <PublicKeyBlob file>   the account is confirmed: its
//                   certificate holds the file's RSA key with that id, mail and key type
// Prints "ready" once connected and serving, and one line per request handled. Under
// VORN_SIM_CLOCK its clocks follow that simulated clock (sim/SharedClock.h).
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../SimEntropy.h"
#include "../SimOptions.h"
#include "../SimSupport.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"

// The server's traffic with the router on a followed clock (sim/SharedClock.h): the library is
// linked statically into this program, so its socket calls come here.
extern "C" ssize_t send(int fd, const void* bytes, size_t length, int flags)
{
  sim::followed::g_traffic.Writing(length);
  const auto result = ssize_t(syscall(SYS_sendto, fd, bytes, length, flags, nullptr, 0));
  sim::followed::g_traffic.Wrote(length, result);
  return result;
}

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags)
{
  const auto result = ssize_t(syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr));
  sim::followed::g_traffic.Read(result);
  return result;
}

namespace {

ComKey s_master;
std::string s_records;
wComSession* s_session = nullptr;
bool s_plaintext = false;

std::string ReadText(ComMessage* m)
{
  std::string text;
  uint8_t c = 0;
  while (Buffer_ReadUInt8(&m->body, &c) == 0 && c != 0)
    text.push_back(static_cast<char>(c));
  return text;
}

void Record(const char* file, const std::string& line)
{
  std::ofstream out(s_records + "/" + file, std::ios::app);
  out << line << "\n";
}

bool MasterId(uint8_t id[16]) { return ComPublicKey_GetMasterUUID(id) == 0; }

int SignAndStore(ComPublicKey* record) { return sim::SignAndSave(record, &s_master); }

bool MethodIs(ComMessage* m, const char* name)
{
  return m->method.type == ComValue_Type_STRING && std::strcmp(reinterpret_cast<char*>(m->method.data), name) == 0;
}

void Answer(ComMessage* request, const std::vector<uint8_t>& head, ComPublicKey* record)
{
  // In plaintext the answer is made on the device, past the session and its encrypted child.
  wComDevice* device = s_session->device;
  ComMessage* answer = nullptr;
  const int created = s_plaintext ? wComDevice_CreateResponseMessage(device, -1, request, &answer)
                                  : wComSession_CreateResponseMessage(s_session, -1, request, &answer);
  if (created != 0) return;
  Buffer_AddBuffer(&answer->body, head.data(), static_cast<uint32_t>(head.size()));
  if (record != nullptr) ComPublicKey_ToBuffer(record, &answer->body, nullptr);
  const int sent = s_plaintext ? wComDevice_SendMessage(device, answer, 2000, 1)
                               : wComSession_SendMessage(s_session, answer, 2000, 1, nullptr, nullptr);
  if (sent != 0) wComDevice_DestroyMessage(device, answer);
}

// Accounts confirmed by the test: their master-signed certificates, by uuid text.
std::map<std::string, ComPublicKey*> s_confirmed;
std::string s_input;

// "confirm <uuid> <mail> <key type> <blob file>": true when the certificate was made.
bool Confirm(std::istringstream& words)
{
  std::string id, mail, file;
  unsigned keyType = 0;
  if (!(words >> id >> mail >> keyType >> file)) return false;
  const std::vector<uint8_t> blob = sim::ReadBytes(file);
  ComPublicKey* record = nullptr;
  size_t length = blob.size();
  uint8_t master[16];
  if (!MasterId(master) || ComPublicKey_InitializePtr(nullptr, 0, &record) < 0) return false;
  const bool made = ComPublicKey_FromBytes(record, blob.data(), &length) > 0 &&
                    uuid_Parse(&record->id, id.c_str()) == 0 && ComPublicKey_SetVersion(record, 3) == 0 &&
                    ComPublicKey_SetMail(record, mail.c_str()) == 0 &&
                    (record->keyType = static_cast<uint8_t>(keyType), true) &&
                    ComPublicKey_Sign(record, SystemTimeMS(nullptr) + sim::kCertLifetimeMS, master, &s_master) == 0;
  if (!made) {
    ComPublicKey_DisposePtr(&record);
    return false;
  }
  ComPublicKey_DisposePtr(&s_confirmed[id]);
  s_confirmed[id] = record;
  return true;
}

void Command(const std::string& line)
{
  std::istringstream words(line);
  std::string word;
  if (!(words >> word)) return;
  if (word == "confirm" && !Confirm(words)) {
    std::printf("refused %s\n", line.c_str());
    return;
  }
  std::printf("ok %s\n", word.c_str());
}

// Whole lines from the non-blocking standard input; its end stops the reading only.
void ReadCommands()
{
  static bool ended = false;
  char chunk[512];
  const ssize_t n = ended ? 0 : ::read(STDIN_FILENO, chunk, sizeof chunk);
  if (n == 0) ended = true;
  if (n <= 0) return;
  s_input.append(chunk, static_cast<size_t>(n));
  for (size_t end; (end = s_input.find('\n')) != std::string::npos; s_input.erase(0, end + 1))
    Command(s_input.substr(0, end));
}

// "GetPublicKey": the certificate of a confirmed account.
void GetPublicKey(ComMessage* m)
{
  uint8_t version = 0, id[16];
  if (Buffer_ReadUInt8(&m->body, &version) != 0 || version != 1 || Buffer_ReadBuffer(&m->body, id, 16) != 16) return;
  char text[UUID_TEXT_LENGTH + 1];
  uuid_ToString(id, text);
  const auto found = s_confirmed.find(text);
  std::printf("getpublickey %s %s\n", text, found != s_confirmed.end() ? "found" : "none");
  if (found != s_confirmed.end())
    Answer(m, {1, 0}, found->second);
  else
    Answer(m, {1, 1}, nullptr);
}

int Handle(void*, ComMessage* m, uint64_t)
{
  uint8_t version = 0;
  if (MethodIs(m, "GetPublicKey")) {
    GetPublicKey(m);
    return 1;
  }
  if (MethodIs(m, "SetPublicKey")) {
    ComPublicKey* record = nullptr;
    if (Buffer_ReadUInt8(&m->body, &version) == 0 && version == 3 &&
        ComPublicKey_InitializePtr(nullptr, 0, &record) >= 0 && ComPublicKey_FromBuffer(record, &m->body) == 0 &&
        SignAndStore(record) == 0) {
      // The session layer reads signer keys from the key entries: refresh this one.
      Auth_Client_AddKey(record->id.text, wComSession_SIGNER_KEY_TAG, nullptr);
      std::printf("setpublickey %s\n", record->id.text);
    }
    ComPublicKey_DisposePtr(&record);
    return 1;
  }
  if (MethodIs(m, "GetKey")) {
    uint8_t id[16];
    if (Buffer_ReadUInt8(&m->body, &version) != 0 || version != 2 || Buffer_ReadBuffer(&m->body, id, 16) != 16)
      return 1;
    char text[UUID_TEXT_LENGTH + 1];
    uuid_ToString(id, text);
    ComPublicKey* record = nullptr;
    bool found = ComPublicKey_InitializePtr(text, 0, &record) == 1 && ComPublicKey_GetKey(record) != nullptr;
    std::printf("getkey %s %s\n", text, found ? "found" : "none");
    if (found)
      Answer(m, {2, 0, 0, 1}, record);
    else
      Answer(m, {2, static_cast<uint8_t>(-1)}, nullptr);
    ComPublicKey_DisposePtr(&record);
    return 1;
  }
  if (MethodIs(m, "SendMail")) {
    if (Buffer_ReadUInt8(&m->body, &version) != 0 || version != 1) return 1;
    std::string to = ReadText(m), subject = ReadText(m), text = ReadText(m);
    Record("mail.log", to + "|" + subject + "|" + text);
    std::printf("mail %s\n", to.c_str());
    Answer(m, {1, 0}, nullptr);
    return 1;
  }
  if (MethodIs(m, "SendNotification")) {
    uint8_t recipient[16];
    if (Buffer_ReadUInt8(&m->body, &version) != 0 || Buffer_ReadBuffer(&m->body, recipient, 16) != 16) return 1;
    char text[UUID_TEXT_LENGTH + 1];
    uuid_ToString(recipient, text);
    const std::string subject = ReadText(m), body = ReadText(m);
    json_t* texts = json_array();
    uint8_t count = 0;
    if (version == 2 && Buffer_ReadUInt8(&m->body, &count) == 0)
      for (int i = 0; i < count; ++i)
        json_array_append_new(texts, json_string(ReadText(m).c_str()));
    json_t* record =
        json_pack("{s:i,s:s,s:s,s:s,s:o,s:I}", "version", version, "recipient", text, "title", subject.c_str(), "body",
                  body.c_str(), "texts", texts, "received", json_int_t(SystemTimeMS(nullptr)));
    static int s_notifications = 0;
    char name[48];
    std::snprintf(name, sizeof name, "/notification-%04d.json", ++s_notifications);
    json_dump_file(record, (s_records + name).c_str(), JSON_INDENT(2));
    json_decref(record);
    std::printf("notification %s\n", text);
    Answer(m, {1, 0}, nullptr);
    return 1;
  }
  return 0;
}

}  // namespace

constexpr const char* kUsage =
    "usage: key-server <router port> <root> <master private DER> <records folder> [--plaintext]\n"
    "       key-server --help | --version\n";

int main(int argc, char** argv)
{
  sim::CommandLine line;
  if (const int rc = sim::StandardOptions(argc, argv, "key-server", kUsage, &line); rc >= 0) return rc;
  argc = line.argc;
  argv = line.argv;
  if (argc < 5 || argc > 6 || (argc == 6 && std::strcmp(argv[5], "--plaintext") != 0)) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  s_plaintext = argc == 6;
  const uint16_t port = sim::Port(argv[1]);
  setenv("VORN_ROOT", argv[2], 1);
  s_records = argv[4];
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (port == 0) return 2;
  // On a simulated clock its randomness is the simulation's from the start, keys included.
  if (sim::FollowSharedClock()) sim::entropy::Enable("key-server");
  if (!sim::LoadMasterKey(argv[3], &s_master)) {
    std::fprintf(stderr, "key-server: cannot read the master key %s\n", argv[3]);
    return 1;
  }
  StateMachineWorker_Initialize();
  if (!sim::EnsureKeyPair(Auth_Client_CONFIG_SERVERID, SignAndStore)) {
    std::fprintf(stderr, "key-server: cannot make its own key pair\n");
    return 1;
  }
  if (!sim::ConnectRouter("127.0.0.1", port, Auth_Client_CONFIG_SERVERID)) return 1;
  // The key entries serve the session layer here; the client side of the auth client
  // (its own session to the server) has no place in the server.
  if (Auth_Client_InitializeGlobal() != 0) return 1;
  StateMachineWorker_DeleteTask(g_AuthClient->task);
  g_AuthClient->task = nullptr;
  if ((s_session = sim::ServeSession(Auth_Client_CONFIG_NETWORK, "STRING(Auth)", Handle)) == nullptr) return 1;
  bool ready = false;
  for (;;) {
    sim::Pass();
    ReadCommands();
    if (!ready && g_CloudClient->linkUpTime != 0) {
      ready = true;
      std::printf("ready\n");
    }
  }
}
