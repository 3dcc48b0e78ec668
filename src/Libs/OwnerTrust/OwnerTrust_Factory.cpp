#include "Libs/OwnerTrust/OwnerTrust_Factory.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Attest.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/OwnerTrust/OwnerTrust_Passcode.h"
#include "Libs/VLog/VLog.h"
#include "Libs/uuid.h"
#include "Libs/wString.h"

namespace {

constexpr char kTag[] = "OwnerTrust";
// Room for the device's public key blob.
constexpr int kPublicKeyMax = 2048;
// A handshake answer: Y (65) and cB (32).
constexpr size_t kStepAnswerMax = 97;

uint8_t s_wiped = 0;
OwnerTrustPasscodeSession s_session{};

void Wipe(void* bytes, size_t size)
{
  if (bytes && size) explicit_bzero(bytes, size);
}

// A buffer that is wiped when it goes out of use.
template <size_t N>
struct Secret {
  std::array<uint8_t, N> bytes{};
  ~Secret() { Wipe(bytes.data(), bytes.size()); }
};

constexpr std::string_view kHelp =
    "commands:\n"
    "help | ?                   this list\n"
    "factory.pubkey             the device public key (base64 PublicKeyBlob)\n"
    "factory.root               the master key's uuid\n"
    "factory.cert <base64>      store the master-signed device certificate\n"
    "factory.verifier <base64>  write the commissioning verifier\n"
    "factory.pake.begin         begin a passcode handshake\n"
    "factory.pake.step <base64> one handshake step; the answer in base64\n"
    "factory.wipe               reset ownership and remove the commissioning verifier\n"
    "factory.audit              the hardware security state";

bool IsBase64Char(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }

// Strict standard base64 with padding: the decoded length, or -1 (bad text or more than
// capacity bytes).
int DecodeArgument(std::string_view text, uint8_t* out, size_t capacity)
{
  if (text.empty() || text.size() % 4 != 0) return -1;
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  if (!std::all_of(text.begin(), text.end() - long(padding), IsBase64Char)) return -1;
  const size_t decoded = text.size() / 4 * 3 - padding;
  if (decoded > capacity) return -1;
  const int n = base64_decode_s(text.data(), int(text.size()), out, int(capacity));
  return n == int(decoded) ? n : -1;
}

int Reply(char* reply, size_t capacity, int code, std::string_view text = {})
{
  if (reply && capacity > 0) {
    // Nothing of an earlier reply stays behind the new line.
    Wipe(reply, capacity);
    if (code != OwnerTrust_Factory_OK)
      snprintf(reply, capacity, "ERR %i", code);
    else if (text.empty())
      snprintf(reply, capacity, "OK");
    else
      snprintf(reply, capacity, "OK %.*s", int(text.size()), text.data());
  }
  return code;
}

// "OK <base64 of bytes>"; the text is wiped after the reply is written.
int ReplyBase64(char* reply, size_t capacity, const uint8_t* bytes, size_t count)
{
  std::string text(size_t(base64_length(int(count))) + 1, '\0');
  const int n = base64_encode_s(bytes, int(count), text.data(), int(text.size()));
  const int rc = n < 0 ? Reply(reply, capacity, OwnerTrust_Factory_FAILED)
                       : Reply(reply, capacity, OwnerTrust_Factory_OK, {text.data(), size_t(n)});
  Wipe(text.data(), text.size());
  return rc;
}

int PublicKey(char* reply, size_t capacity)
{
  std::array<uint8_t, kPublicKeyMax> blob{};
  size_t length = blob.size();
  if (OwnerTrust_Attest_GetDevicePublicKey(blob.data(), &length) != 0 || length == 0)
    return Reply(reply, capacity, OwnerTrust_Factory_FAILED);
  return ReplyBase64(reply, capacity, blob.data(), length);
}

int Root(char* reply, size_t capacity)
{
  uint8_t id[UUID_SIZE];
  char text[UUID_TEXT_LENGTH + 1];
  if (ComPublicKey_GetMasterUUID(id) != 0 || uuid_ToString(id, text) != 0)
    return Reply(reply, capacity, OwnerTrust_Factory_FAILED);
  return Reply(reply, capacity, OwnerTrust_Factory_OK, text);
}

int Cert(std::string_view argument, char* reply, size_t capacity)
{
  Secret<OwnerTrust_Factory_ARGUMENT_MAX> cert;
  const int length = DecodeArgument(argument, cert.bytes.data(), cert.bytes.size());
  if (length <= 0) return Reply(reply, capacity, OwnerTrust_Factory_BAD_ARGUMENT);
  if (OwnerTrust_Attest_StoreCert(cert.bytes.data(), length) != 0)
    return Reply(reply, capacity, OwnerTrust_Factory_FAILED);
  return Reply(reply, capacity, OwnerTrust_Factory_OK);
}

int Verifier(std::string_view argument, char* reply, size_t capacity)
{
  if (OwnerTrust_Passcode_IsProvisioned() == 1) {
    VLOG(VLOG_LEVEL_WRN, kTag,
         "factory.verifier: refused — this unit is already provisioned; wipe it (factory.wipe) before commissioning "
         "it again");
    return Reply(reply, capacity, OwnerTrust_Factory_REFUSED);
  }
  Secret<OwnerTrust_Factory_ARGUMENT_MAX> payload;
  const int length = DecodeArgument(argument, payload.bytes.data(), payload.bytes.size());
  const uint8_t* p = payload.bytes.data();
  const size_t saltLength = p[1];
  if (length < int(OwnerTrust_Factory_VERIFIER_MIN) || length > int(OwnerTrust_Factory_VERIFIER_MAX) ||
      saltLength < OwnerTrust_Passcode_SALT_MIN || saltLength > OwnerTrust_Passcode_SALT_MAX ||
      size_t(length) != OwnerTrust_Factory_VERIFIER_HEAD + saltLength)
    return Reply(reply, capacity, OwnerTrust_Factory_BAD_ARGUMENT);

  OwnerTrustPasscodeVerifier record{};
  record.version = 1;
  record.version2 = p[0];
  record.saltLength = uint8_t(saltLength);
  record.iterations = uint32_t(p[2]) | uint32_t(p[3]) << 8 | uint32_t(p[4]) << 16 | uint32_t(p[5]) << 24;
  memcpy(record.w0, p + 6, sizeof record.w0);
  memcpy(record.L, p + 6 + sizeof record.w0, sizeof record.L);
  memcpy(record.salt, p + OwnerTrust_Factory_VERIFIER_HEAD, saltLength);
  const int written = OwnerTrust_Passcode_WriteVerifier(&record);
  Wipe(&record, sizeof record);
  return Reply(reply, capacity, written == 0 ? OwnerTrust_Factory_OK : OwnerTrust_Factory_FAILED);
}

int PakeBegin(char* reply, size_t capacity)
{
  OwnerTrust_Passcode_EndSession(&s_session);
  if (OwnerTrust_Passcode_BeginSession(&s_session) != 0) {
    OwnerTrust_Passcode_EndSession(&s_session);
    return Reply(reply, capacity, OwnerTrust_Factory_FAILED);
  }
  return Reply(reply, capacity, OwnerTrust_Factory_OK);
}

int PakeStep(std::string_view argument, char* reply, size_t capacity)
{
  Secret<OwnerTrust_Factory_ARGUMENT_MAX> step;
  const int length = DecodeArgument(argument, step.bytes.data(), step.bytes.size());
  if (length <= 0) return Reply(reply, capacity, OwnerTrust_Factory_BAD_ARGUMENT);
  Secret<kStepAnswerMax> answer;
  size_t answerLength = 0;
  if (OwnerTrust_Passcode_Step(&s_session, step.bytes.data(), length, answer.bytes.data(), &answerLength) != 0) {
    OwnerTrust_Passcode_EndSession(&s_session);
    return Reply(reply, capacity, OwnerTrust_Factory_FAILED);
  }
  if (answerLength == 0) {
    OwnerTrust_Passcode_EndSession(&s_session);
    return Reply(reply, capacity, OwnerTrust_Factory_OK);
  }
  return ReplyBase64(reply, capacity, answer.bytes.data(), std::min(answerLength, answer.bytes.size()));
}

int FactoryWipe(char* reply, size_t capacity)
{
  const OwnerTrustModule* module = OwnerTrust_GetModule();
  const bool allowed =
      !OwnerTrust_IsOwned() || (module && module->resetAllowed && module->resetAllowed(module->user) != 0);
  if (!allowed) {
    VLOG(VLOG_LEVEL_WRN, kTag, "factory.wipe: refused — the device-type module's reset conditions are not met");
    return Reply(reply, capacity, OwnerTrust_Factory_REFUSED);
  }
  s_wiped = 1;
  if (const int rc = OwnerTrust_Reset(); rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "factory.wipe: OwnerTrust_Reset failed (%i)", rc);
    return Reply(reply, capacity, OwnerTrust_Factory_FAILED);
  }
  File_Remove(OwnerTrust_Passcode_PATH);
  File_Remove(OwnerTrust_Factory_VERIFIER_TMP);
  return Reply(reply, capacity, OwnerTrust_Factory_OK);
}

enum class Command { Help, Question, PubKey, Root, Cert, Verifier, PakeBegin, PakeStep, Wipe, Audit };

struct CommandEntry {
  std::string_view name;
  Command command;
  bool needsArgument;
};

// Tried in this order.
constexpr CommandEntry kCommands[] = {
    {"help", Command::Help, false},
    {"?", Command::Question, false},
    {"factory.pubkey", Command::PubKey, false},
    {"factory.root", Command::Root, false},
    {"factory.cert", Command::Cert, true},
    {"factory.verifier", Command::Verifier, true},
    {"factory.pake.begin", Command::PakeBegin, false},
    {"factory.pake.step", Command::PakeStep, true},
    {"factory.wipe", Command::Wipe, false},
    {"factory.audit", Command::Audit, false},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int Run(std::string_view line, char* reply, size_t capacity)
{
  for (const CommandEntry& entry : kCommands) {
    if (!line.starts_with(entry.name)) continue;
    std::string_view rest = line.substr(entry.name.size());
    if (!rest.empty() && !IsBlank(rest.front())) continue;
    while (!rest.empty() && IsBlank(rest.front()))
      rest.remove_prefix(1);
    if (entry.needsArgument && rest.empty()) return Reply(reply, capacity, OwnerTrust_Factory_NO_LINE);
    switch (entry.command) {
      case Command::Help:
      case Command::Question: return Reply(reply, capacity, OwnerTrust_Factory_OK, kHelp);
      case Command::PubKey: return PublicKey(reply, capacity);
      case Command::Root: return Root(reply, capacity);
      case Command::Cert: return Cert(rest, reply, capacity);
      case Command::Verifier: return Verifier(rest, reply, capacity);
      case Command::PakeBegin: return PakeBegin(reply, capacity);
      case Command::PakeStep: return PakeStep(rest, reply, capacity);
      case Command::Wipe: return FactoryWipe(reply, capacity);
      case Command::Audit: return Reply(reply, capacity, OwnerTrust_Factory_OK, OwnerTrust_Factory_AUDIT);
    }
  }
  return Reply(reply, capacity, OwnerTrust_Factory_UNKNOWN);
}

}  // namespace

int OwnerTrust_Factory_Execute(const char* line, char* reply, size_t capacity)
{
  if (!line) return Reply(reply, capacity, OwnerTrust_Factory_NO_LINE);
  const size_t length = strnlen(line, OwnerTrust_Factory_LINE_MAX + 1);
  if (length > OwnerTrust_Factory_LINE_MAX) return Reply(reply, capacity, OwnerTrust_Factory_NO_LINE);
  // The copy may hold a verifier or a handshake step: wiped after the command.
  std::array<char, OwnerTrust_Factory_LINE_MAX + 1> copy{};
  memcpy(copy.data(), line, length);
  std::string_view text(copy.data(), length);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  while (!text.empty() && IsBlank(text.front()))
    text.remove_prefix(1);
  const int rc = Run(text, reply, capacity);
  Wipe(copy.data(), copy.size());
  return rc;
}

void OwnerTrust_Factory_Initialize() { s_wiped = 0; }

int OwnerTrust_Factory_WipedThisBoot() { return s_wiped; }
