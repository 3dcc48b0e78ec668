// tolm-server: a local stand-in for the maker's file-transfer server, built on our stack and
// reached through the stand-in cloud router.
//
//   tolm-server <router port> <root> <master private key DER> <store url> <store folder>
//
// <root> is the server's device root; it shares the key server's root, so the key server
// hands out this server's key and this server reads the keys the devices gave it. On first
// start it makes its key pair and signs its public record with the master key. The server is
// node 53455256-0000-0000-0000-544f4c4d0a01 on network 506e99e1-aea1-4ad0-bc63-3a938a01d1eb
// and serves the session "Core", channel "Tolm". It answers "req"
// ([1][u32 size][1][MD5][name NUL]) with [1][0][url NUL][read key][write key] for a new
// file, [1][1][url NUL][read key] for a file the store holds already, or a refusal. Files
// are named by their MD5 in hex: "<store url>/<md5>"; the keys go to "<store folder>/<md5>.keys"
// (write key, read key, one hex line each), where the HTTP store (tests/comm/http/http_peer.py
// --store) checks them.
// Commands on standard input, one a line, each acknowledged "ok <command>":
//   mode ok|refuse|version|truncated|silent   how the next requests are answered: normally,
//                   code -3, a reply of version 2, a reply cut inside the url, no reply
//   store <url>     the store url of the next answers (another scheme or port)
//   offer <md5> <size>  a slot for a file that a user uploads by hand, as an app does after
//                   its "req": prints "offer <md5> <put url> <get url>", the store's urls
//                   with the write and the read key (the keys of a file held already)
// Prints "ready" once connected and online, and "req <name> <code>" per request ("silent"
// when unanswered).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../SimOptions.h"
#include "../SimSupport.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/wCom/wComSession.h"

namespace {

constexpr const char* kServerId = "53455256-0000-0000-0000-544f4c4d0a01";
constexpr const char* kNetwork = "506e99e1-aea1-4ad0-bc63-3a938a01d1eb";

ComKey s_master;
std::string s_storeUrl, s_storeFolder, s_mode = "ok", s_input;
wComSession* s_session = nullptr;

int SignAndStore(ComPublicKey* record) { return sim::SignAndSave(record, &s_master); }

std::vector<uint8_t> RandomKey()
{
  static std::random_device device;
  std::vector<uint8_t> key(16);
  for (uint8_t& byte : key)
    byte = static_cast<uint8_t>(device());
  return key;
}

std::vector<uint8_t> FromHex(const std::string& text)
{
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

void Answer(ComMessage* request, const std::vector<uint8_t>& body)
{
  ComMessage* answer = nullptr;
  if (wComSession_CreateResponseMessage(s_session, -1, request, &answer) != 0) return;
  Buffer_AddBuffer(&answer->body, body.data(), static_cast<uint32_t>(body.size()));
  if (wComSession_SendMessage(s_session, answer, 2000, 1, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(s_session, answer);
}

void Append(std::vector<uint8_t>& body, const std::string& text, bool nul)
{
  body.insert(body.end(), text.begin(), text.end());
  if (nul) body.push_back(0);
}

// The keys of the file named by its MD5 in hex: true when the store holds it already at that
// size (its keys kept), else new keys, written for the store.
bool Slot(const std::string& id, uint32_t size, std::vector<uint8_t>* write, std::vector<uint8_t>* read)
{
  const std::string stored = s_storeFolder + "/" + id, keys = stored + ".keys";
  std::ifstream held(keys);
  std::string writeHex, readHex;
  std::ifstream present(stored, std::ios::binary | std::ios::ate);
  if (held >> writeHex >> readHex && present && static_cast<uint32_t>(present.tellg()) == size) {
    *write = FromHex(writeHex);
    *read = FromHex(readHex);
    return true;
  }
  *write = RandomKey();
  *read = RandomKey();
  std::ofstream(keys) << sim::Hex(write->data(), 16) << "\n" << sim::Hex(read->data(), 16) << "\n";
  return false;
}

// "offer <md5> <size>": the urls of the slot, printed.
void Offer(std::istringstream& words)
{
  std::string id;
  uint32_t size = 0;
  if (!(words >> id >> size) || id.size() != 32 || id.find_first_not_of("0123456789abcdef") != std::string::npos) {
    std::printf("offer: needs <md5 in lower-case hex> <size>\n");
    return;
  }
  std::vector<uint8_t> write, read;
  Slot(id, size, &write, &read);
  const std::string url = s_storeUrl + "/" + id + "?key=";
  std::printf("offer %s %s%s %s%s\n", id.c_str(), url.c_str(), sim::Hex(write.data(), 16).c_str(), url.c_str(),
              sim::Hex(read.data(), 16).c_str());
}

// The reply to one "req": its body, or none for silence; code gets what is printed.
bool Reply(ComMessage* m, std::vector<uint8_t>* body, std::string* name, std::string* code)
{
  uint8_t version = 0, kind = 0, md5[16];
  uint32_t size = 0;
  char* text = nullptr;
  if (Buffer_ReadUInt8(&m->body, &version) != 0 || Buffer_ReadUInt32(&m->body, &size) != 0 ||
      Buffer_ReadUInt8(&m->body, &kind) != 0 || Buffer_ReadBuffer(&m->body, md5, 16) != 16 ||
      Buffer_ReadString(&m->body, &text) != 0 || version != 1 || kind != 1) {
    *code = "-1";
    *body = {1, static_cast<uint8_t>(-1)};
    return true;
  }
  *name = text;
  if (s_mode == "silent") {
    *code = "silent";
    return false;
  }
  if (s_mode == "refuse") {
    *code = "-3";
    *body = {1, static_cast<uint8_t>(-3)};
    return true;
  }
  const std::string id = sim::Hex(md5, 16), url = s_storeUrl + "/" + id;
  *body = {static_cast<uint8_t>(s_mode == "version" ? 2 : 1)};
  std::vector<uint8_t> write, read;
  if (Slot(id, size, &write, &read)) {
    *code = "1";
    body->push_back(1);
    Append(*body, url, true);
    body->insert(body->end(), read.begin(), read.end());
  } else {
    *code = "0";
    body->push_back(0);
    Append(*body, url, true);
    body->insert(body->end(), read.begin(), read.end());
    body->insert(body->end(), write.begin(), write.end());
  }
  if (s_mode == "truncated") body->resize(2 + url.size() / 2);
  return true;
}

int Handle(void*, ComMessage* m, uint64_t)
{
  if (m->method.type != ComValue_Type_STRING || std::strcmp(reinterpret_cast<char*>(m->method.data), "req") != 0)
    return 0;
  std::vector<uint8_t> body;
  std::string name, code;
  if (Reply(m, &body, &name, &code)) Answer(m, body);
  std::printf("req %s %s\n", name.c_str(), code.c_str());
  return 1;
}

void ReadCommands()
{
  static bool ended = false;
  char chunk[256];
  const ssize_t n = ended ? 0 : ::read(STDIN_FILENO, chunk, sizeof chunk);
  if (n == 0) ended = true;
  if (n <= 0) return;
  s_input.append(chunk, static_cast<size_t>(n));
  for (size_t end; (end = s_input.find('\n')) != std::string::npos; s_input.erase(0, end + 1)) {
    std::istringstream words(s_input.substr(0, end));
    std::string word, mode;
    if (!(words >> word)) continue;
    if (word == "offer") {
      Offer(words);
      std::printf("ok %s\n", word.c_str());
      continue;
    }
    if (!(words >> mode)) continue;
    if (word == "mode") s_mode = mode;
    if (word == "store") s_storeUrl = mode;
    std::printf("ok %s\n", word.c_str());
  }
}

}  // namespace

constexpr const char* kUsage =
    "usage: tolm-server <router port> <root> <master private DER> <store url> <store folder>\n"
    "       tolm-server --help | --version\n";

int main(int argc, char** argv)
{
  sim::CommandLine line;
  if (const int rc = sim::StandardOptions(argc, argv, "tolm-server", kUsage, &line); rc >= 0) return rc;
  argc = line.argc;
  argv = line.argv;
  if (argc != 6) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  const uint16_t port = sim::Port(argv[1]);
  if (port == 0) return 2;
  setenv("VORN_ROOT", argv[2], 1);
  s_storeUrl = argv[4];
  s_storeFolder = argv[5];
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!sim::LoadMasterKey(argv[3], &s_master)) {
    std::fprintf(stderr, "tolm-server: cannot read the master key %s\n", argv[3]);
    return 1;
  }
  StateMachineWorker_Initialize();
  Scheduler_Initialize();
  if (!sim::EnsureKeyPair(kServerId, SignAndStore)) {
    std::fprintf(stderr, "tolm-server: cannot make its own key pair\n");
    return 1;
  }
  if (!sim::ConnectRouter("127.0.0.1", port, kServerId)) return 1;
  if (Auth_Client_InitializeGlobal() != 0 || Auth_Client_AddKey(kServerId, 1, nullptr) != 0) return 1;
  if ((s_session = sim::ServeSession(kNetwork, "STRING(Tolm)", Handle)) == nullptr) return 1;
  bool ready = false;
  for (;;) {
    sim::Pass();
    ReadCommands();
    if (!ready && g_AuthClient->encryptedSession != nullptr) {
      ready = true;
      std::printf("ready\n");
    }
  }
}
