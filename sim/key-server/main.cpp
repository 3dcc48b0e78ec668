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
//   "SendNotification" [v][uuid][subject][text]...: a line "uuid|subject|text" in
//                   <records>/notifications.log, answered [1][0]
// Its answers to requests that came through an encrypted session go back through that
// session; with --plaintext they go out in plaintext on the plain session, as the maker's
// server answers.
// Prints "ready" once connected and serving, and one line per request handled.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../SimSupport.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"

namespace {

// Lifetime of the certificates the server signs; their time field is the expiry in wall-clock ms.
constexpr uint64_t kCertLifetimeMS = 365ull * 24 * 3600 * 1000;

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

// Signs a public record with the master key, expiring a year from now, and stores it.
int SignAndStore(ComPublicKey* record)
{
  uint8_t master[16];
  if (!MasterId(master)) return -1;
  if (ComPublicKey_SetVersion(record, 3) != 0) return -2;
  if (ComPublicKey_Sign(record, SystemTimeMS(nullptr) + kCertLifetimeMS, master, &s_master) != 0) return -3;
  return ComPublicKey_Save(record);
}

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

int Handle(void*, ComMessage* m, uint64_t)
{
  uint8_t version = 0;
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
    std::string subject = ReadText(m), body = ReadText(m);
    Record("notifications.log", std::string(text) + "|" + subject + "|" + body);
    std::printf("notification %s\n", text);
    Answer(m, {1, 0}, nullptr);
    return 1;
  }
  return 0;
}

bool LoadMasterKey(const char* path)
{
  const std::vector<uint8_t> der = sim::ReadBytes(path);
  return !der.empty() && ComKey_Initialize(&s_master) == 0 && ComKey_FromBytes(&s_master, der.data(), der.size()) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 5 || argc > 6 || (argc == 6 && std::strcmp(argv[5], "--plaintext") != 0)) {
    std::fprintf(stderr,
                 "usage: key-server <router port> <root> <master private DER> <records folder> [--plaintext]\n");
    return 2;
  }
  s_plaintext = argc == 6;
  const uint16_t port = sim::Port(argv[1]);
  setenv("VORN_ROOT", argv[2], 1);
  s_records = argv[4];
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (port == 0) return 2;
  if (!LoadMasterKey(argv[3])) {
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
  const ComValue identity = sim::Value("STRING(Core)");
  const ComValue channel = sim::Value("STRING(Auth)");
  CloudClientSession* session = sim::OpenSession(Auth_Client_CONFIG_NETWORK, identity, &channel, nullptr);
  if (session == nullptr) return 1;
  s_session = session->session;
  s_session->binaryHandler = Handle;
  bool ready = false;
  for (;;) {
    sim::Pass();
    if (!ready && g_CloudClient->linkUpTime != 0) {
      ready = true;
      std::printf("ready\n");
    }
  }
}
