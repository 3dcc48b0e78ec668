#include "Libs/Auth/Auth_Client.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/DateTimeMS.h"
#include "Libs/File.h"
#include "Libs/MD5.h"
#include "Libs/Gate.h"
#include "Libs/Platform.h"
#include "Libs/Scheduler.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComSession.h"

uint8_t g_Auth_Client_ServerKeyFailures = 0;
uint32_t g_Auth_Client_ServerKeySkips = 0;

namespace {

constexpr const char* kTag = "Auth_Client";

// Reads both key files of the entry anew.
int LoadRecords(Auth_ClientKey* entry)
{
  entry->privateHashKnown = entry->publicHashKnown = 0;
  ComPrivateKey_DisposePtr(&entry->privateKey);
  ComPublicKey_DisposePtr(&entry->publicKey);
  if (ComPrivateKey_InitializePtr(entry->id.text, 0, &entry->privateKey) < 0) return -1;
  if (ComPublicKey_InitializePtr(entry->id.text, 0, &entry->publicKey) < 0) {
    ComPrivateKey_DisposePtr(&entry->privateKey);
    return -2;
  }
  return 0;
}

bool IsServerId(const uint8_t* bytes)
{
  uuid server;
  return uuid_Parse(&server, Auth_Client_CONFIG_SERVERID) == 0 && std::memcmp(bytes, server.bytes, 16) == 0;
}

// This device's id: the cloud client's device id.
bool OwnId(uuid* out)
{
  if (g_CloudClient == nullptr || g_CloudClient->deviceId.type != ComValue_Type_UUID) return false;
  uuid_Set(out, g_CloudClient->deviceId.data);
  return true;
}

// Loads the master public key record; its result (1 loaded) and the record.
int LoadMaster(ComPublicKey** master)
{
  uint8_t id[16];
  if (ComPublicKey_GetMasterUUID(id) != 0) return -1;
  char text[UUID_TEXT_LENGTH + 1];
  uuid_ToString(id, text);
  int rc = ComPublicKey_InitializePtr(text, 0, master);
  if (rc != 1 || ComPublicKey_GetKey(*master) == nullptr) {
    ComPublicKey_DisposePtr(master);
    return rc == 1 ? -1 : rc;
  }
  return 1;
}

// Signed by the master, not self-signed, and verifying with the master key.
enum class MasterCheck { Ok, Unsigned, NoMaster, Fails };
MasterCheck CheckMasterSigned(ComPublicKey* record, int* masterResult)
{
  if (!record->isSigned || record->isSelfSigned || std::memcmp(record->signerId.bytes, record->id.bytes, 16) == 0)
    return MasterCheck::Unsigned;
  ComPublicKey* master = nullptr;
  *masterResult = LoadMaster(&master);
  if (*masterResult != 1) return MasterCheck::NoMaster;
  uint8_t masterId[16];
  bool bySigner = ComPublicKey_GetMasterUUID(masterId) == 0 && std::memcmp(masterId, record->signerId.bytes, 16) == 0;
  int verified = bySigner ? ComPublicKey_Verify(record, ComPublicKey_GetKey(master)) : -6;
  ComPublicKey_DisposePtr(&master);
  return verified == 0 ? MasterCheck::Ok : MasterCheck::Fails;
}

std::vector<uint8_t> PublicDer(ComPublicKey* record)
{
  std::vector<uint8_t> der;
  ComKey* key = record != nullptr ? ComPublicKey_GetKey(record) : nullptr;
  if (key == nullptr) return der;
  der.resize(2048);
  size_t length = 0;
  if (ComKey_ToBytes(key, ComKey_Form_Public, der.data(), der.size(), &length) != 0) length = 0;
  der.resize(length);
  return der;
}

bool SameRsa(ComPublicKey* a, ComPublicKey* b)
{
  std::vector<uint8_t> x = PublicDer(a), y = PublicDer(b);
  return !x.empty() && x == y;
}

// A NUL-terminated text; a missing one goes as empty.
bool AddText(Buffer* body, const char* text) { return Buffer_AddString(body, text != nullptr ? text : "") == 0; }

bool IsOnline(const Auth_Client* c)
{
  return c->encryptedSession != nullptr && c->session != nullptr && c->session->session != nullptr &&
         c->session->session->encryptionState == wComSession_Crypt_HAS_CHILD;
}

int PubKeyCallback(void*, int event, ComMessage*, ComMessage* response, uint64_t)
{
  if (event == ComMessage_Event_TIMEOUT && g_AuthClient != nullptr) ++g_AuthClient->unansweredPubKey;
  if (event == ComMessage_Event_RESPONSE && response != nullptr) Auth_Client_HandleServerKey(&response->body);
  return ComMessage_EventResult_PASS;
}

int GetKeyCallback(void* user, int event, ComMessage*, ComMessage* response, uint64_t now)
{
  auto* entry = static_cast<Auth_ClientKey*>(user);
  if (event == ComMessage_Event_RESPONSE && response != nullptr)
    Auth_ClientKey_HandleReply(entry, &response->body, response->cryptography.AES_Decrypted);
  if (event == ComMessage_Event_REMOVED) {
    entry->lastRequest = now;
    entry->state = 0;
  }
  if (entry->client != nullptr) StateMachineWorker_ResumeTask(entry->client->task);
  return ComMessage_EventResult_PASS;
}

int NotificationCallback(void*, int event, ComMessage*, ComMessage* response, uint64_t)
{
  if (event == ComMessage_Event_RESPONSE && response != nullptr) {
    uint8_t version = 0;
    int8_t code = 0;
    if (Buffer_ReadUInt8(&response->body, &version) == 0 && Buffer_ReadInt8(&response->body, &code) == 0 && code != 0)
      VLOG(VLOG_LEVEL_ERR, kTag, "SendNotification: server returned error (code=%i)", code);
  } else if (event == ComMessage_Event_TIMEOUT) {
    VLOG(VLOG_LEVEL_WRN, kTag,
         "SendNotification: no server response (timeout) — message did not reach/complete at the server");
  } else if (event == ComMessage_Event_ERROR) {
    VLOG(VLOG_LEVEL_ERR, kTag, "SendNotification: transport error sending to server");
  }
  return ComMessage_EventResult_PASS;
}

struct MailJob {
  std::string to, subject, text;
  int attempts = 0;
};

// Mails waiting for their timer; freed with the client.
std::list<MailJob*> s_mailJobs;

void FreeJob(MailJob* job)
{
  s_mailJobs.remove(job);
  delete job;
}

void SendMailNow(Auth_Client* c, MailJob* job)
{
  ComMessage* m = nullptr;
  if (CloudClientSession_CreateMessage(c->session, ComMessage_Type_Request, "SendMail", -1, &m) != 0) return;
  Buffer_AddUInt8(&m->body, 1);
  AddText(&m->body, job->to.c_str());
  AddText(&m->body, job->subject.c_str());
  AddText(&m->body, job->text.c_str());
  if (CloudClientSession_SendMessage(c->session, m, Auth_Client_REQUEST_TIMEOUT, 1, nullptr, nullptr) != 0)
    wComSession_DestroyMessage(c->session->session, m);
}

void MailTimer(void* identity, uint64_t, uint64_t, uint64_t)
{
  auto* job = static_cast<MailJob*>(identity);
  Auth_Client* c = g_AuthClient;
  if (c != nullptr && c->session != nullptr && c->encryptedSession != nullptr) {
    SendMailNow(c, job);
    FreeJob(job);
    return;
  }
  if (c != nullptr && job->attempts < Auth_Client_MAIL_ATTEMPTS) {
    ++job->attempts;
    if (Scheduler_New(job, MailTimer, Auth_Client_MAIL_RETRY_MS, 0) != nullptr) return;
  }
  VLOG(VLOG_LEVEL_ERR, kTag, "SendMail: auth session not online after 60s, dropping mail to %s", job->to.c_str());
  FreeJob(job);
}

// Once the server confirms our key, the refused encryption request is made again at once
// (only after a first refusal: a repeated one waits its full time).
int SetPublicKeyCallback(void*, int event, ComMessage*, ComMessage*, uint64_t)
{
  Auth_Client* c = g_AuthClient;
  if (event != ComMessage_Event_CONFIRMED || c == nullptr || c->session == nullptr || c->session->session == nullptr)
    return ComMessage_EventResult_PASS;
  wComSession* s = c->session->session;
  if (s->refusals != 1) return ComMessage_EventResult_PASS;
  if (s->encryptionState == wComSession_Crypt_PLAIN)
    wComSession_Encrypt(s);
  else if (s->encryptionState == wComSession_Crypt_WANTED)
    s->nextEncryptAttempt = 0;
  return ComMessage_EventResult_PASS;
}

void SendPublicKey(Auth_Client* c)
{
  uuid own;
  if (!OwnId(&own)) return;
  VLOG(VLOG_LEVEL_WRN, kTag, "Remote auth server wants this device public key. (%s)", own.text);
  Auth_ClientKey* entry = nullptr;
  if (Auth_Client_AddKey(own.text, wComDevice_OWN_KEY_TAG, &entry) != 0 || entry == nullptr ||
      entry->publicKey == nullptr || ComPublicKey_GetKey(entry->publicKey) == nullptr) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Warning! Remote auth server wants this device public key, but we do not have it!");
    return;
  }
  if (c->session == nullptr) return;
  ComMessage* m = nullptr;
  if (CloudClientSession_CreateMessage(c->session, ComMessage_Type_Ack, "SetPublicKey", -1, &m) != 0) return;
  Buffer_AddUInt8(&m->body, 3);
  if (ComPublicKey_ToBuffer(entry->publicKey, &m->body, nullptr) != 0 ||
      CloudClientSession_SendMessage(c->session, m, Auth_Client_REQUEST_TIMEOUT, Auth_Client_SETPUBLICKEY_RETRIES,
                                     SetPublicKeyCallback, nullptr) != 0) {
    wComSession_DestroyMessage(c->session->session, m);
    return;
  }
  c->nextTick = SystemMonotonicMS(nullptr) + Auth_Client_REQUEST_TIMEOUT;
}

const char* OfflineReason(const Auth_Client* c)
{
  if (c->network == nullptr) return "no cloud network could be opened";
  if (c->session == nullptr) return "no session to the server could be opened";
  if (c->unansweredPubKey > 0) return "the server does not answer (its PubKey requests time out)";
  return "the session never became encrypted";
}

void OpenSession(Auth_Client* c)
{
  ComValue identity, remoteName;
  ComValue_Clear(&identity);
  ComValue_Clear(&remoteName);
  ComValue_Parse("STRING(Core)", &identity);
  const char* remoteText = "STRING(Auth)";
  int rc = ComValue_Parse(remoteText, &remoteName);
  if (rc < 0)
    VLOG(VLOG_LEVEL_ERR, kTag, "ComValue_QuickParse: Failed to parse string: \"%s\" error: %i", remoteText, rc);
  if (CloudClientNetwork_OpenSession(c->network, &identity, rc < 0 ? nullptr : &remoteName, &c->serverId,
                                     &c->session) != 0) {
    c->session = nullptr;
    return;
  }
  c->hook = EventHooks_Hook(&c->session->session->hooks, c, Auth_Client_SessionEvent);
  wComSession_Encrypt(c->session->session);
}

// The key-entry operations the stack below calls.
constexpr Auth_ClientKeySlots kKeySlots{Auth_Client_GetKey, Auth_Client_AddKey, Auth_Client_AddAndUnlockKey,
                                        Auth_Client_RequestServerKey};

}  // namespace

int Auth_Client_InitializeGlobal()
{
  if (g_AuthClient != nullptr) return 0;
  Auth_Client* c = nullptr;
  int rc = Auth_Client_InitializePtr(&c);
  if (rc != 0) return rc;
  g_AuthClient = c;
  return 0;
}

int Auth_Client_InitializePtr(Auth_Client** out)
{
  auto* c = static_cast<Auth_Client*>(WAllocator_Calloc(sizeof(Auth_Client)));
  if (c == nullptr) return -1;
  int rc = Auth_Client_Initialize(c);
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Auth_Client_Initialize failed: %i — the auth client will be unavailable", rc);
    LinkedList_Dispose(&c->keys);
    WAllocator_Free(c);
    return -2;
  }
  *out = c;
  return 0;
}

int Auth_Client_Initialize(Auth_Client* c)
{
  Auth_ClientKeySlots_Install(&kKeySlots);
  std::memset(c, 0, sizeof(*c));
  LinkedList_Initialize(&c->keys);
  if (ComKey_CreateKeyStore() != 0) return -1;
  char text[64];
  std::snprintf(text, sizeof(text), "UUID(%s)", Auth_Client_CONFIG_SERVERID);
  if (ComValue_Parse(text, &c->serverId) < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Auth_Client: failed to parse CONFIG_SERVERID \"%s\" (must be a bare uuid)",
         Auth_Client_CONFIG_SERVERID);
    return -2;
  }
  std::snprintf(text, sizeof(text), "UUID(%s)", Auth_Client_CONFIG_NETWORK);
  if (ComValue_Parse(text, &c->networkId) < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Auth_Client: failed to parse CONFIG_NETWORK \"%s\" (must be a bare uuid)",
         Auth_Client_CONFIG_NETWORK);
    return -3;
  }
  c->task = StateMachineWorker_CreateTask(c, Auth_Client_Work, "Auth_Client", nullptr);
  return 0;
}

void Auth_Client_Dispose(Auth_Client* c)
{
  if (c == nullptr) return;
  c->disposing = 1;
  for (LinkedListNode* n = c->keys.first; n != nullptr; n = n->next)
    Auth_ClientKey_Dispose(static_cast<Auth_ClientKey*>(n->item));
  if (c->session != nullptr) {
    if (c->hook != nullptr) EventHooks_Unhook(&c->session->session->hooks, c->hook);
    c->hook = nullptr;
    CloudClientNetwork_CloseSession(c->network, c->session);
    c->session = nullptr;
  }
  c->encryptedSession = nullptr;
  if (c->network != nullptr) CloudClient_RemoveNetwork(nullptr, &c->network);
  if (c->task != nullptr) StateMachineWorker_DeleteTask(c->task);
  c->task = nullptr;
  for (MailJob* job : s_mailJobs) {
    Scheduler_Remove(job);
    delete job;
  }
  s_mailJobs.clear();
  while (c->keys.count > 0) {
    auto* entry = static_cast<Auth_ClientKey*>(LinkedList_RemoveFirst(&c->keys));
    Auth_ClientKey_DisposePtr(&entry);
  }
  LinkedList_Dispose(&c->keys);
}

void Auth_Client_DisposePtr(Auth_Client** c)
{
  if (c == nullptr || *c == nullptr) return;
  Auth_Client_Dispose(*c);
  if (g_AuthClient == *c) g_AuthClient = nullptr;
  WAllocator_Free(*c);
  *c = nullptr;
}

void Auth_Client_DisposeGlobal()
{
  Auth_Client* c = g_AuthClient;
  Auth_Client_DisposePtr(&c);
  g_AuthClient = nullptr;
}

void Auth_Client_Work(StateMachineTask* task, uint64_t now)
{
  Auth_Client* c = task != nullptr && task->owner != nullptr ? static_cast<Auth_Client*>(task->owner) : g_AuthClient;
  if (c == nullptr || c->disposing) return;
  if (now >= c->nextTick) {
    c->nextTick = now + Auth_Client_TICK_MS;
    if (c->network == nullptr && CloudClient_NewNetwork(nullptr, &c->networkId, &c->network) != 0) c->network = nullptr;
    if (c->network != nullptr && c->session == nullptr) OpenSession(c);
    // After a "SetPublicKey" round the session is plain again: ask once more.
    if (c->session != nullptr && c->session->session->encryptionState == wComSession_Crypt_PLAIN)
      wComSession_Encrypt(c->session->session);
  }
  if (IsOnline(c)) {
    c->offlineSince = 0;
    c->nextWarning = 0;
    c->warned = 0;
    c->unansweredPubKey = 0;
  } else {
    if (c->offlineSince == 0) {
      c->offlineSince = now;
      c->nextWarning = now + Auth_Client_FIRST_WARNING_MS;
    }
    if (now >= c->nextWarning) {
      c->nextWarning = now + Auth_Client_WARNING_PERIOD_MS;
      c->warned = 1;
      VLOG(VLOG_LEVEL_ERR, kTag,
           "No encrypted session to the auth server %s on network %s for %llu s: %s (%u unanswered PubKey "
           "requests). Keys this device does not hold cannot be fetched, so encryption to other services (tolm, "
           "...) will not start. Check Auth_Client_CONFIG_SERVERID and Auth_Client_CONFIG_NETWORK and that the "
           "server is reachable.",
           Auth_Client_CONFIG_SERVERID, Auth_Client_CONFIG_NETWORK,
           static_cast<unsigned long long>((now - c->offlineSince) / 1000), OfflineReason(c), c->unansweredPubKey);
    }
  }
  uint64_t due = std::max(c->nextTick, now + 1);
  if (!IsOnline(c)) due = std::min(due, std::max(c->nextWarning, now + 1));
  for (LinkedListNode* n = c->keys.first; n != nullptr; n = n->next) {
    auto* entry = static_cast<Auth_ClientKey*>(n->item);
    Auth_ClientKey_Work(entry, now);
    due = std::min(due, Auth_ClientKey_Due(entry, now));
  }
  // Session events, key requests and replies resume it.
  if (task != nullptr) StateMachineWorker_TellNextWork(task, due);
}

int Auth_Client_SessionEvent(EventHooks* hooks, int key, EventHook* hook, void* argument)
{
  auto* c = static_cast<Auth_Client*>(hook->userData);
  StateMachineWorker_ResumeTask(c->task);  // the state it watches changed
  switch (key) {
    case wComSession_Event_ENCRYPTED: c->encryptedSession = static_cast<wComSession*>(argument); break;
    case wComSession_Event_ENCRYPT_FAILED:
    case wComSession_Event_CHILD_EXPIRED: c->encryptedSession = nullptr; break;
    case wComSession_Event_DISPOSED:
      EventHooks_Unhook(hooks, hook);
      c->hook = nullptr;
      c->encryptedSession = nullptr;
      c->session = nullptr;
      break;
    case wComSession_Event_PUBKEY_WANTED: SendPublicKey(c); break;
    default: break;
  }
  return 0;
}

int Auth_Client_GetKey(const char* id, Auth_ClientKey** out)
{
  if (Auth_Client_InitializeGlobal() != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Auth client unavailable — cannot look up key \"%s\"", id != nullptr ? id : "(null)");
    return -1;
  }
  if (id == nullptr) return 1;
  for (LinkedListNode* n = g_AuthClient->keys.first; n != nullptr; n = n->next) {
    auto* entry = static_cast<Auth_ClientKey*>(n->item);
    if (strcasecmp(entry->id.text, id) == 0) {
      if (out != nullptr) *out = entry;
      return 0;
    }
  }
  return 1;
}

int Auth_Client_AddKey(const char* id, int tag, Auth_ClientKey** out)
{
  Auth_ClientKey* entry = nullptr;
  int found = Auth_Client_GetKey(id, &entry);
  if (found < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Auth client unavailable — cannot add key \"%s\"", id != nullptr ? id : "(null)");
    return -1;
  }
  if (found == 0) {
    LoadRecords(entry);
  } else {
    if (Auth_ClientKey_InitializePtr(g_AuthClient, id, tag, &entry) != 0) return -2;
    if (LinkedList_AddLast(&g_AuthClient->keys, entry) != 0) {
      Auth_ClientKey_DisposePtr(&entry);
      return -2;
    }
  }
  StateMachineWorker_ResumeTask(g_AuthClient->task);
  if (out != nullptr) *out = entry;
  return 0;
}

ComKey* Auth_Client_AddAndUnlockKey(const char* id, int tag)
{
  Auth_ClientKey* entry = nullptr;
  if (Auth_Client_AddKey(id, tag, &entry) != 0 || entry->privateKey == nullptr) return nullptr;
  return ComPrivateKey_SoftUnlock(entry->privateKey);
}

void Auth_Client_RemoveKey(const char* id)
{
  Auth_ClientKey* entry = nullptr;
  if (Auth_Client_GetKey(id, &entry) != 0 || entry == nullptr) return;
  LinkedList_Remove(&g_AuthClient->keys, entry);
  Auth_ClientKey_Delete(entry);
  Auth_ClientKey_DisposePtr(&entry);
}

int Auth_Client_RequestServerKey(wComSession* session)
{
  if (session == nullptr || session->remote.type != ComValue_Type_UUID || !IsServerId(session->remote.data)) return 1;
  if (g_Auth_Client_ServerKeySkips > 0) {
    --g_Auth_Client_ServerKeySkips;
    return 2;
  }
  ComMessage* m = nullptr;
  if (wComSession_CreateMessage(session, nullptr, ComMessage_Type_ServiceRequest, "PubKey", -1, &m) != 0) return -2;
  Buffer_AddUInt8(&m->body, 1);
  if (wComSession_SendMessage(session, m, Auth_Client_PUBKEY_TIMEOUT, 1, PubKeyCallback, nullptr) != 0) {
    wComSession_DestroyMessage(session, m);
    return -3;
  }
  return 0;
}

int Auth_Client_HandleServerKey(Buffer* body)
{
  uint8_t version = 0;
  int8_t code = 0;
  if (Buffer_ReadUInt8(body, &version) != 0 || version != 1) return -1;
  if (Buffer_ReadInt8(body, &code) != 0) return -1;
  if (code != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Auth server has no public key to offer (code=%i)", code);
    return -1;
  }
  ComPublicKey* record = nullptr;
  if (ComPublicKey_InitializePtr(nullptr, 0, &record) < 0) return -1;
  int rc = -1;
  int masterResult = 0;
  uuid expected;
  uuid_Parse(&expected, Auth_Client_CONFIG_SERVERID);
  if (ComPublicKey_FromBuffer(record, body) != 0) {
    rc = -1;
  } else if (std::memcmp(record->id.bytes, expected.bytes, 16) != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "Refusing server key: id is %s, expected %s", record->id.text, expected.text);
    rc = -2;
  } else {
    switch (CheckMasterSigned(record, &masterResult)) {
      case MasterCheck::Unsigned:
        VLOG(VLOG_LEVEL_WRN, kTag, "Refusing server key %s: not signed by the masterkey", record->id.text);
        rc = -4;
        break;
      case MasterCheck::NoMaster:
        VLOG(VLOG_LEVEL_ERR, kTag, "Master public key (%s) unavailable (result=%i) — refusing server key",
             ComPublicKey_GetMasterKeyPath(), masterResult);
        rc = -3;
        break;
      case MasterCheck::Fails:
        VLOG(VLOG_LEVEL_WRN, kTag, "Refusing server key %s: failed verification against the masterkey",
             record->id.text);
        rc = -5;
        break;
      case MasterCheck::Ok: {
        int saved = ComPublicKey_Save(record);
        if (saved == 0) {
          g_Auth_Client_ServerKeyFailures = 0;
          g_Auth_Client_ServerKeySkips = 0;
          rc = 0;
          Auth_ClientKey* entry = nullptr;
          if (g_AuthClient != nullptr && Auth_Client_GetKey(expected.text, &entry) == 0) LoadRecords(entry);
        } else {
          if (g_Auth_Client_ServerKeyFailures < Auth_Client_SERVER_KEY_FAILURES_MAX) ++g_Auth_Client_ServerKeyFailures;
          g_Auth_Client_ServerKeySkips =
              std::min<uint32_t>((1u << g_Auth_Client_ServerKeyFailures) - 1, Auth_Client_SERVER_KEY_SKIPS_MAX);
          VLOG(VLOG_LEVEL_ERR, kTag, "ComPublicKey_Save: %i (failure %u in a row, skipping the next %u requests)",
               saved, g_Auth_Client_ServerKeyFailures, g_Auth_Client_ServerKeySkips);
          rc = -6;
        }
        break;
      }
    }
  }
  ComPublicKey_DisposePtr(&record);
  return rc;
}

int Auth_Client_SendMail(Auth_Client* c, const char* to, const char* subject, const char* text)
{
  c = c != nullptr ? c : g_AuthClient;
  if (c == nullptr || c->network == nullptr) return -1;
  if (c->session == nullptr) return -2;
  auto* job = new (std::nothrow) MailJob;
  if (job == nullptr) return -3;
  try {
    job->to = to != nullptr ? to : "";
    job->subject = subject != nullptr ? subject : "";
    job->text = text != nullptr ? text : "";
  } catch (...) {
    delete job;
    return -4;
  }
  if (Scheduler_New(job, MailTimer, Auth_Client_MAIL_RETRY_MS, 0) == nullptr) {
    delete job;
    return -5;
  }
  s_mailJobs.push_back(job);
  return 0;
}

namespace {

int SendNotification(Auth_Client* c, uint8_t version, const uint8_t* recipient, const char* subject, const char* text,
                     const char* const* texts, int count)
{
  c = c != nullptr ? c : g_AuthClient;
  if (c == nullptr || c->network == nullptr) return -1;
  if (c->session == nullptr) return -2;
  ComMessage* m = nullptr;
  if (CloudClientSession_CreateMessage(c->session, ComMessage_Type_Request, "SendNotification", -1, &m) != 0) return -3;
  Buffer_AddUInt8(&m->body, version);
  static const uint8_t kNone[16] = {0};
  Buffer_AddBuffer(&m->body, recipient != nullptr ? recipient : kNone, 16);
  AddText(&m->body, subject);
  AddText(&m->body, text);
  if (version == 2) {
    int n = texts == nullptr || count < 0 ? 0 : std::min(count, Auth_Client_NOTIFICATION_TEXTS_MAX);
    Buffer_AddUInt8(&m->body, static_cast<uint8_t>(n));
    for (int i = 0; i < n; ++i)
      AddText(&m->body, texts[i]);
  }
  if (CloudClientSession_SendMessage(c->session, m, Auth_Client_REQUEST_TIMEOUT, 1, NotificationCallback, nullptr) !=
      0) {
    wComSession_DestroyMessage(c->session->session, m);
    return -4;
  }
  return 0;
}

}  // namespace

int Auth_Client_SendNotificationEx(Auth_Client* c, const uint8_t* recipient, const char* subject, const char* text,
                                   const char* const* texts, int count)
{
  return SendNotification(c, 2, recipient, subject, text, texts, count);
}

int Auth_Client_SendNotification(Auth_Client* c, const uint8_t* recipient, const char* subject, const char* text)
{
  return SendNotification(c, 1, recipient, subject, text, nullptr, 0);
}

int Auth_ClientKey_Initialize(Auth_ClientKey* entry, Auth_Client* client, const char* id, int tag)
{
  std::memset(entry, 0, sizeof(*entry));
  if (id == nullptr || uuid_Parse(&entry->id, id) != 0) return -1;
  entry->client = client;
  entry->tag = tag;
  entry->baseInterval = Auth_Client_KEY_BASE_INTERVAL;
  return LoadRecords(entry);
}

int Auth_ClientKey_InitializePtr(Auth_Client* client, const char* id, int tag, Auth_ClientKey** out)
{
  auto* entry = static_cast<Auth_ClientKey*>(WAllocator_Alloc(sizeof(Auth_ClientKey)));
  if (entry == nullptr) return -1;
  if (Auth_ClientKey_Initialize(entry, client, id, tag) != 0) {
    WAllocator_Free(entry);
    return -2;
  }
  *out = entry;
  return 0;
}

int Auth_ClientKey_BuildRequest(Auth_ClientKey* entry, Buffer* body)
{
  Buffer_AddUInt8(body, 2);
  Buffer_AddBuffer(body, entry->id.bytes, 16);
  bool hasPublic = entry->publicKey != nullptr && ComPublicKey_GetKey(entry->publicKey) != nullptr;
  bool hasPrivate = entry->privateKey != nullptr && ComPrivateKey_IsValid(entry->privateKey);
  uint8_t mode = hasPublic ? (hasPrivate ? 1 : 2) : 0;
  Buffer_AddUInt8(body, mode);
  if (mode == 0) return 0;
  Buffer_AddUInt8(body, entry->publicKey->isSigned ? 1 : 0);
  Buffer_AddUInt8(body, entry->publicKey->isSelfSigned ? 1 : 0);
  if (mode == 1) {
    if (!entry->privateHashKnown) {
      ComPrivateKey_GetHash(entry->privateKey, entry->privateHash);
      entry->privateHashKnown = 1;
    }
    Buffer_AddBuffer(body, entry->privateHash, 16);
  }
  return Buffer_AddBuffer(body, Auth_ClientKey_PublicHash(entry), 16);
}

const uint8_t* Auth_ClientKey_PublicHash(Auth_ClientKey* entry)
{
  if (!entry->publicHashKnown) {
    ComPublicKey_GetHash(entry->publicKey, entry->publicHash);
    entry->publicHashKnown = 1;
  }
  return entry->publicHash;
}

namespace {

// Between two requests for a key: its base interval, doubled for each failed save up to a cap.
uint64_t RequestInterval(const Auth_ClientKey* entry)
{
  const int shift = std::min<int>(entry->saveFailures, Auth_Client_KEY_MAX_SHIFT);
  const uint64_t interval = entry->baseInterval << shift;
  return entry->saveFailures > 0 && interval > Auth_Client_KEY_MAX_INTERVAL ? Auth_Client_KEY_MAX_INTERVAL : interval;
}

}  // namespace

uint64_t Auth_ClientKey_Due(const Auth_ClientKey* entry, uint64_t now)
{
  const Auth_Client* c = entry->client;
  if (c == nullptr) return UINT64_MAX;
  if (entry->state == 1)
    return c->encryptedSession == nullptr ? now : entry->lastRequest + Auth_Client_KEY_REQUEST_WAIT;
  if (c->encryptedSession == nullptr) return UINT64_MAX;
  return entry->lastRequest == 0 ? now : entry->lastRequest + RequestInterval(entry);
}

void Auth_ClientKey_Work(Auth_ClientKey* entry, uint64_t now)
{
  Auth_Client* c = entry->client;
  if (c == nullptr) return;
  if (entry->state == 1) {
    if (c->encryptedSession == nullptr || now >= entry->lastRequest + Auth_Client_KEY_REQUEST_WAIT) entry->state = 0;
    return;
  }
  if (entry->lastRequest != 0 && now < entry->lastRequest + RequestInterval(entry)) return;
  if (c->encryptedSession == nullptr) return;
  entry->lastRequest = now;
  ComMessage* m = nullptr;
  if (wComSession_CreateMessage(c->encryptedSession, nullptr, ComMessage_Type_Request, "GetKey", -1, &m) != 0) return;
  Auth_ClientKey_BuildRequest(entry, &m->body);
  if (wComSession_SendMessage(c->encryptedSession, m, Auth_Client_REQUEST_TIMEOUT, Auth_Client_GETKEY_RETRIES,
                              GetKeyCallback, entry) != 0) {
    wComSession_DestroyMessage(c->encryptedSession, m);
    return;
  }
  entry->state = 1;
}

namespace {

// The own-key guard: a copy of this device's key must be master-signed and carry the RSA
// material of the key on disk. 0 it passes; -5 refused.
int CheckOwnKey(const Auth_ClientKey* entry, ComPublicKey* received, const uuid& own)
{
  int masterResult = 0;
  switch (CheckMasterSigned(received, &masterResult)) {
    case MasterCheck::Unsigned:
      VLOG(VLOG_LEVEL_WRN, kTag, "GetKey: refusing own key %s — not masterkey-signed", entry->id.text);
      return -5;
    case MasterCheck::NoMaster:
      VLOG(VLOG_LEVEL_ERR, kTag, "GetKey: master public key (%s) unavailable (%i) — refusing own key",
           ComPublicKey_GetMasterKeyPath(), masterResult);
      return -5;
    case MasterCheck::Fails:
      VLOG(VLOG_LEVEL_WRN, kTag, "GetKey: refusing own key %s — signature does not verify against the baked root",
           entry->id.text);
      return -5;
    case MasterCheck::Ok: break;
  }
  ComPublicKey* local = nullptr;
  const bool loaded = ComPublicKey_InitializePtr(own.text, 1, &local) == 1 && ComPublicKey_GetKey(local) != nullptr;
  const bool same = loaded && SameRsa(local, received);
  ComPublicKey_DisposePtr(&local);
  if (!loaded) {
    VLOG(VLOG_LEVEL_WRN, kTag, "GetKey: refusing own key %s — no local key to compare against", entry->id.text);
    return -5;
  }
  if (!same) {
    VLOG(VLOG_LEVEL_WRN, kTag,
         "GetKey: REFUSING own key %s — the RSA material differs from the key on disk (key substitution, or a "
         "stale server copy)",
         entry->id.text);
    return -5;
  }
  return 0;
}

// The guards a received record passes, in order, before it replaces the entry's: 0 it may
// be stored; 1 the same record is held; negative: refused (the first guard that failed).
int GuardReceived(Auth_ClientKey* entry, ComPublicKey* received, bool decrypted)
{
  if (std::memcmp(received->id.bytes, entry->id.bytes, 16) != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "GetKey: received public key id %s != requested %s — discarding", received->id.text,
         entry->id.text);
    return -2;
  }
  ComPublicKey* held = entry->publicKey;
  const bool heldValid = held != nullptr && ComPublicKey_GetKey(held) != nullptr;
  uint8_t receivedHash[16];
  if (heldValid && ComPublicKey_GetHash(received, receivedHash) == 0 &&
      std::memcmp(Auth_ClientKey_PublicHash(entry), receivedHash, 16) == 0)
    return 1;
  // A plaintext answer may come from any node that saw the request: unless the master signed
  // it, it may fill an empty entry but never replace a held key.
  if (int masterResult = 0; !decrypted && CheckMasterSigned(received, &masterResult) != MasterCheck::Ok) {
    if (heldValid) {
      VLOG(VLOG_LEVEL_WRN, kTag,
           "GetKey: refusing a plaintext copy of %s that is not masterkey-signed — a key is held (any node on the "
           "router can answer in the server's name)",
           entry->id.text);
      return -8;
    }
    VLOG(VLOG_LEVEL_INF, kTag, "GetKey: key %s arrived in plaintext without a master signature — stored on first use",
         entry->id.text);
  }
  uuid own;
  const bool haveOwn = OwnId(&own);
  if (heldValid && held->keyType == ComKey_KeyType_Share && held->version >= 3 && haveOwn &&
      std::memcmp(held->signerId.bytes, own.bytes, 16) == 0) {
    VLOG(VLOG_LEVEL_WRN, kTag,
         "GetKey: refusing to overwrite the device-signed Share cert %s with the auth server's copy", entry->id.text);
    return -3;
  }
  if (heldValid && !SameRsa(held, received) && Gate_LiveGrantRecipient(held) == 1) {
    VLOG(VLOG_LEVEL_WRN, kTag,
         "GetKey: refusing to overwrite the root-signed identity cert %s that authorizes a live share with a copy "
         "carrying a different key",
         entry->id.text);
    return -4;
  }
  if (haveOwn && std::memcmp(received->id.bytes, own.bytes, 16) == 0) {
    if (int rc = CheckOwnKey(entry, received, own); rc != 0) return rc;
  }
  if (IsServerId(entry->id.bytes)) {
    VLOG(VLOG_LEVEL_WRN, kTag, "GetKey: refusing to overwrite the pinned auth-server key %s via GetKey",
         entry->id.text);
    return -6;
  }
  return 0;
}

}  // namespace

int Auth_ClientKey_HandleReply(Auth_ClientKey* entry, Buffer* body, uint8_t decrypted)
{
  uint8_t version = 0;
  int8_t code = 0;
  if (Buffer_ReadUInt8(body, &version) != 0) return -1;
  if (version != 1 && version != 2) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Received unknown response version! > %u", version);
    return -1;
  }
  if (Buffer_ReadInt8(body, &code) != 0 || code != 0) return -1;
  // The private blob is read past and dropped: the device never takes a private key.
  uint8_t hasPrivate = 1, hasPublic = 1;
  if (version == 2 && Buffer_ReadUInt8(body, &hasPrivate) != 0) return -1;
  if (hasPrivate == 1) {
    ComPrivateKey* dropped = nullptr;
    if (ComPrivateKey_InitializePtr(nullptr, 0, &dropped) < 0) return -1;
    int rc = ComPrivateKey_FromBuffer(dropped, body);
    ComPrivateKey_DisposePtr(&dropped);
    if (rc != 0) return -1;
  }
  if (version == 2 && (Buffer_ReadUInt8(body, &hasPublic) != 0 || hasPublic != 1)) return -1;
  ComPublicKey* received = nullptr;
  if (ComPublicKey_InitializePtr(nullptr, 0, &received) < 0) return -1;
  int rc = ComPublicKey_FromBuffer(received, body) != 0 ? -1 : GuardReceived(entry, received, decrypted != 0);
  if (rc == 0) {
    int saved = ComPublicKey_Save(received);
    if (saved == 0) {
      entry->saveFailures = 0;
      entry->publicHashKnown = 0;
      ComPublicKey_DisposePtr(&entry->publicKey);
      if (ComPublicKey_InitializePtr(entry->id.text, 0, &entry->publicKey) < 0) entry->publicKey = nullptr;
    } else {
      if (entry->saveFailures < 255) ++entry->saveFailures;
      VLOG(VLOG_LEVEL_WRN, kTag, "ComPublicKey_Save: %i (failure %u in a row for %s)", saved, entry->saveFailures,
           entry->id.text);
      rc = -7;
    }
  }
  ComPublicKey_DisposePtr(&received);
  return rc;
}

int Auth_ClientKey_Delete(Auth_ClientKey* entry)
{
  std::string publicPath = ComPublicKey_GetPath(entry->id.text);
  std::string privatePath = ComPrivateKey_GetPath(entry->id.text);
  bool publicGone = File_Remove(publicPath.c_str()) == 0 || access(Platform_Path(publicPath).c_str(), F_OK) != 0;
  bool privateGone = File_Remove(privatePath.c_str()) == 0 || access(Platform_Path(privatePath).c_str(), F_OK) != 0;
  if (!privateGone) return -2;
  return publicGone ? 0 : -1;
}

void Auth_ClientKey_Dispose(Auth_ClientKey* entry)
{
  Auth_Client* c = entry->client;
  if (c != nullptr) {
    wComSession* s = c->session != nullptr ? c->session->session : c->encryptedSession;
    if (s != nullptr) wComSession_RemoveCallbacks(s, entry);
    if (c->encryptedSession != nullptr) wComSession_RemoveCallbacks(c->encryptedSession, entry);
  }
  ComPrivateKey_DisposePtr(&entry->privateKey);
  ComPublicKey_DisposePtr(&entry->publicKey);
  uuid_Clear(&entry->id);
}

void Auth_ClientKey_DisposePtr(Auth_ClientKey** entry)
{
  if (entry == nullptr || *entry == nullptr) return;
  Auth_ClientKey_Dispose(*entry);
  WAllocator_Free(*entry);
  *entry = nullptr;
}
