#include "Libs/tolm/Client/tolmClient.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Libs/Buffer.h"
#include "Libs/EventHooks.h"
#include "Libs/File.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "Libs/wCom/Client/CloudClientNetwork.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/yuarel.h"

tolmClient* g_tolmClient = nullptr;

namespace {

constexpr const char* kTag = tolmClient_TAG;

char* CopyText(const char* text)
{
  const size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(WAllocator_Alloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

std::string Hex(const uint8_t* bytes, size_t count)
{
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

ComValue Parsed(const char* text)
{
  ComValue value;
  ComValue_Clear(&value);
  ComValue_Parse(text, &value);
  return value;
}

// The file's size: -1 when it cannot be opened.
int64_t LocalSize(const char* path)
{
  FILE* file = nullptr;
  if (File_Open(&file, path, "rb") != 0) return -1;
  const int32_t size = File_GetSize(file);
  File_Close(file);
  return size;
}

int IgnoreEvents(EventHooks*, int, EventHook*, void*) { return 0; }

int PrintRaw(void*, ComMessage* message, uint64_t)
{
  ComMessage_Print("tolmClient", message);
  return 0;
}

int DropJSON(void*, ComMessage*, json_t*, json_t**, uint64_t) { return 0; }

bool SessionEncrypted(const tolmClient* client)
{
  const CloudClientSession* session = client->session;
  return session && session->session && session->session->encryptedChild &&
         session->session->encryptedChild->encryptionState == wComSession_Crypt_ENCRYPTED;
}

tolmClientFile* NewFile(const char* localPath)
{
  auto* file = static_cast<tolmClientFile*>(WAllocator_Calloc(sizeof(tolmClientFile)));
  if (!file) return nullptr;
  file->client = g_tolmClient;
  file->localPath = CopyText(localPath);
  LinkedList_Initialize(&file->holders);
  file->receiveMaxBytes = g_Settings.tolmMaxFileBytes;
  if (!file->localPath) tolmClientFile_DisposePtr(&file);
  return file;
}

int Attach(tolmClientFile* file, tolmClientFile** holder)
{
  if (LinkedList_IndexOf(&file->holders, holder) < 0 && LinkedList_AddLast(&file->holders, holder) != 0) return -1;
  *holder = file;
  file->deadline = 0;
  return 0;
}

// The request "req" for the file: the next state (4 sent, 13 not).
int Request(tolmClientFile* file)
{
  FILE* local = nullptr;
  if (File_Open(&local, file->localPath, "r+b") != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "File_Open(\"%s\") failed! (%i)", file->localPath, -1);
    return tolmClientFile_FAILED_FOR_GOOD;
  }
  const int32_t size = File_GetSize(local);
  uint8_t digest[16];
  const int hashed = size < 0 ? -1 : File_Hash(local, nullptr, digest);
  File_Close(local);
  if (hashed != 0 || uint32_t(size) > g_Settings.tolmMaxFileBytes) return tolmClientFile_FAILED_FOR_GOOD;
  file->size = uint32_t(size);

  CloudClientSession* session = file->client->session;
  ComMessage* message = nullptr;
  if (CloudClientSession_CreateMessage(session, ComMessage_Type_Request, tolmClient_REQUEST_METHOD, -1, &message) != 0)
    return tolmClientFile_FAILED_FOR_GOOD;
  const bool written = Buffer_AddUInt8(&message->body, tolmClient_VERSION) == 0 &&
                       Buffer_AddUInt32(&message->body, file->size) == 0 &&
                       Buffer_AddUInt8(&message->body, tolmClient_HASH_MD5) == 0 &&
                       Buffer_AddBuffer(&message->body, digest, sizeof digest) == 0 &&
                       Buffer_AddString(&message->body, file->localPath) == 0;
  if (!written || CloudClientSession_SendMessage(session, message, tolmClient_REQUEST_TIMEOUT_MS,
                                                 tolmClient_REQUEST_TRIES, tolmClientFile_ReplyCallback, file) != 0) {
    wComSession_DestroyMessage(session->session, message);
    return tolmClientFile_FAILED_FOR_GOOD;
  }
  return tolmClientFile_WAIT_REPLY;
}

void OnHTTP(void* user, int status, SimpleHTTPClient* http)
{
  auto* file = static_cast<tolmClientFile*>(user);
  if (status == SIMPLEHTTP_STATUS_PROGRESS) {
    const uint32_t done = http->sendsBody ? http->bytesProduced : http->bytesMoved;
    if (http->contentLength != 0) file->progress = float(done) * 100.0f / float(http->contentLength);
    return;
  }
  file->http = nullptr;
  if (status == SIMPLEHTTP_STATUS_SUCCESS) {
    file->progress = 100.0f;
    file->httpError = 0;
    file->httpErrorText = nullptr;
    file->state = file->receive ? tolmClientFile_DOWNLOADED : tolmClientFile_UPLOADED;
  } else {
    // The holder that gives up on the file logs why, with what the file was for.
    file->httpError = http->error;
    file->httpErrorText = SimpleHTTPClient_GetErrorString(http);
    file->state = tolmClientFile_FAILED;
  }
}

// The PUT to the server's url with the write key: the next state (8 started, 11 not). The
// url's scheme, host and port are kept: plain http only where the server says so.
int StartUpload(tolmClientFile* file)
{
  yuarel url{};
  bool usable = file->url && yuarel_init(&url, file->url) == 0 && url.scheme && url.host &&
                (std::strcmp(url.scheme, "http") == 0 || std::strcmp(url.scheme, "https") == 0);
  std::string target;
  if (usable)
    target = std::string(url.scheme) + "://" + url.host + ":" + std::to_string(url.port) + "/" +
             (url.path ? url.path : "") + "?key=" + Hex(file->writeKey, sizeof file->writeKey);
  yuarel_dispose(&url);
  file->progress = 0;
  if (!usable || SimpleHTTPClient_PUTEx(target.c_str(), file->localPath, tolmClient_HTTP_TIMEOUT_MS, OnHTTP, file,
                                        &file->http) != 0) {
    file->http = nullptr;
    return tolmClientFile_FAILED;
  }
  return tolmClientFile_UPLOADING;
}

// The download of the url into the local path: the next state (16 started, 11 not).
int StartDownload(tolmClientFile* file)
{
  SimpleHTTPClient_Config config{};
  if (!file->url || std::strlen(file->url) > tolmClient_PATH_MAX || std::strlen(file->localPath) > tolmClient_PATH_MAX)
    return tolmClientFile_FAILED;
  std::snprintf(config.url, sizeof config.url, "%s", file->url);
  std::snprintf(config.filePath, sizeof config.filePath, "%s", file->localPath);
  config.timeout = tolmClient_HTTP_TIMEOUT_MS;
  config.callback = OnHTTP;
  config.user = file;
  config.maxFileBytes = file->receiveMaxBytes;
  config.quiet = 1;  // a failure is logged by the file's holder
  file->progress = 0;
  if (SimpleHTTPClient_DOWNLOADEx(&config, &file->http) != 0) {
    file->http = nullptr;
    return tolmClientFile_FAILED;
  }
  return tolmClientFile_DOWNLOADING;
}

}  // namespace

int tolmClient_Initialize()
{
  if (g_tolmClient) return 0;
  auto* client = static_cast<tolmClient*>(WAllocator_Calloc(sizeof(tolmClient)));
  if (!client) return -1;
  client->networkId = Parsed(tolmClient_NETWORK_ID);
  LinkedList_Initialize(&client->files);
  client->task = StateMachineWorker_CreateTask(client, tolmClient_Work, "tolmClient", "");
  if (!client->task) {
    WAllocator_Free(client);
    return -1;
  }
  g_tolmClient = client;
  tolmClient_Start();
  return 0;
}

int tolmClient_Start()
{
  tolmClient* client = g_tolmClient;
  if (!client) return -1;
  if (client->network) return 1;
  if (CloudClient_NewNetwork(nullptr, &client->networkId, &client->network) != 0) {
    client->network = nullptr;
    return -1;
  }
  if (client->session) return 0;
  const ComValue identity = Parsed(tolmClient_SESSION_IDENTITY), channel = Parsed(tolmClient_SESSION_CHANNEL),
                 server = Parsed(tolmClient_SERVER_ID);
  if (CloudClientNetwork_OpenSession(client->network, &identity, &channel, &server, &client->session) != 0 ||
      !client->session) {
    client->session = nullptr;
    return -1;
  }
  wComSession* session = client->session->session;
  client->hook = EventHooks_Hook(&session->hooks, client, IgnoreEvents);
  wComSession_Encrypt(session);
  session->user = client;
  session->binaryHandler = PrintRaw;
  session->jsonHandler = DropJSON;
  return 0;
}

void tolmClient_Stop()
{
  tolmClient* client = g_tolmClient;
  if (!client) return;
  if (client->session) {
    for (LinkedListNode* node = client->files.first; node; node = node->next)
      wComSession_RemoveCallbacks(client->session->session, node->item);
    if (client->hook) EventHooks_Unhook(&client->session->session->hooks, client->hook);
    CloudClientNetwork_CloseSession(client->network, client->session);
  }
  client->hook = nullptr;
  client->session = nullptr;
  if (client->network) CloudClient_RemoveNetwork(nullptr, &client->network);
  client->network = nullptr;
}

void tolmClient_Dispose()
{
  tolmClient* client = g_tolmClient;
  if (!client) return;
  StateMachineWorker_DeleteTask(client->task);
  tolmClient_Stop();
  while (auto* file = static_cast<tolmClientFile*>(LinkedList_RemoveFirst(&client->files)))
    tolmClientFile_DisposePtr(&file);
  LinkedList_Dispose(&client->files);
  ComValue_Clear(&client->networkId);
  g_tolmClient = nullptr;
  WAllocator_Free(client);
}

int tolmClient_GetFile(const char* localPath, tolmClientFile** out)
{
  if (!g_tolmClient || !localPath) return 1;
  for (LinkedListNode* node = g_tolmClient->files.first; node; node = node->next) {
    auto* file = static_cast<tolmClientFile*>(node->item);
    if (std::strcmp(file->localPath, localPath) == 0) {
      *out = file;
      return 0;
    }
  }
  return 1;
}

int tolmClient_QueueFile(tolmClientFile* file)
{
  LinkedList& files = file->client->files;
  if (LinkedList_IndexOf(&files, file) >= 0) return 0;
  if (files.count >= tolmClient_MAX_FILES) return -2;
  return LinkedList_AddLast(&files, file) == 0 ? 0 : -2;
}

void tolmClient_DequeueFile(tolmClientFile* file)
{
  if (file && file->client) LinkedList_Remove(&file->client->files, file);
}

int tolmClient_OpenFile(const char* localPath, tolmClientFile** holder)
{
  if (!localPath || !holder || tolmClient_Initialize() != 0) return -1;
  tolmClientFile* file = nullptr;
  if (tolmClient_GetFile(localPath, &file) == 0) return Attach(file, holder);
  const int64_t size = LocalSize(localPath);
  if (size > int64_t(g_Settings.tolmMaxFileBytes)) return -1;
  if (!(file = NewFile(localPath))) return -1;
  file->state = size < 0 ? tolmClientFile_MISSING : tolmClientFile_READY;
  file->size = size < 0 ? 0 : uint32_t(size);
  if (tolmClient_QueueFile(file) != 0 || Attach(file, holder) != 0) {
    tolmClient_DequeueFile(file);
    tolmClientFile_DisposePtr(&file);
    return -1;
  }
  file->state = tolmClientFile_REQUEST;
  return 0;
}

int tolmClient_OpenFileForReceive(const char* localPath, const char* url, tolmClientFile** holder)
{
  if (!localPath || !url || !holder) return -2;
  if (tolmClient_Initialize() != 0) return -1;
  tolmClientFile* file = nullptr;
  if (tolmClient_GetFile(localPath, &file) == 0) return Attach(file, holder);
  if (!(file = NewFile(localPath))) return -1;
  file->receive = 1;
  file->url = CopyText(url);
  file->state = tolmClientFile_START_DOWNLOAD;
  if (!file->url || tolmClient_QueueFile(file) != 0 || Attach(file, holder) != 0) {
    tolmClient_DequeueFile(file);
    tolmClientFile_DisposePtr(&file);
    return -1;
  }
  return 0;
}

void tolmClient_CloseFile(tolmClientFile** holder)
{
  if (!holder || !*holder) return;
  tolmClientFile* file = *holder;
  *holder = nullptr;
  if (LinkedList_Remove(&file->holders, holder) == nullptr || file->holders.count > 0) return;
  tolmClient_DequeueFile(file);
  tolmClientFile_DisposePtr(&file);
}

void tolmClient_Work(StateMachineTask* task, uint64_t now)
{
  auto* client = static_cast<tolmClient*>(task->owner);
  for (LinkedListNode* node = client->files.first; node;) {
    auto* file = static_cast<tolmClientFile*>(node->item);
    node = node->next;
    tolmClientFile_Work(file, now);
    if (file->state == tolmClientFile_EXPIRED) {
      tolmClient_DequeueFile(file);
      tolmClientFile_DisposePtr(&file);
    }
  }
}

void tolmClientFile_Work(tolmClientFile* file, uint64_t now)
{
  if (file->deadline == 0) file->deadline = now + tolmClient_EXPIRY_MS;
  if (file->retryTime != 0) {
    if (now < file->retryTime) return;
    file->retryTime = 0;
  }
  switch (file->state) {
    case tolmClientFile_MISSING:
      if (LocalSize(file->localPath) >= 0) file->state = tolmClientFile_REQUEST;
      break;
    case tolmClientFile_REQUEST:
      if (SessionEncrypted(file->client)) file->state = Request(file);
      break;
    case tolmClientFile_REQUEST_TIMEOUT:
      VLOG(VLOG_LEVEL_ERR, kTag, "tolmClient failed to send file! Timeout occured when requesting to send file!");
      file->state = tolmClientFile_REQUEST;
      break;
    case tolmClientFile_START_UPLOAD: file->state = StartUpload(file); break;
    case tolmClientFile_NOT_ENTERED: file->state = tolmClientFile_FAILED_FOR_GOOD; break;
    case tolmClientFile_PRESENT:
    case tolmClientFile_UPLOADED:
    case tolmClientFile_DOWNLOADED: file->state = tolmClientFile_DONE; break;
    case tolmClientFile_FAILED:
      file->retryTime = now + tolmClient_RETRY_MS;
      file->state = tolmClientFile_RETRY;
      break;
    case tolmClientFile_RETRY:
      file->state = file->receive ? tolmClientFile_START_DOWNLOAD : tolmClientFile_REQUEST;
      break;
    case tolmClientFile_START_DOWNLOAD: file->state = StartDownload(file); break;
    default: break;
  }
  if (file->holders.count > 0 || now < file->deadline) return;
  if (file->state == tolmClientFile_WAIT_REPLY || file->state == tolmClientFile_UPLOADING ||
      file->state == tolmClientFile_DOWNLOADING) {
    file->deadline = now + tolmClient_EXPIRY_MS;
    VLOG(VLOG_LEVEL_WRN, kTag, "Pushed tolmFile timeout 10 seconds forward!");
  } else {
    file->state = tolmClientFile_EXPIRED;
  }
}

const char* tolmClientFile_GetURL(const tolmClientFile* file, int which)
{
  static std::string s_url;
  s_url.clear();
  if (file && file->url && *file->url)
    s_url = std::string(file->url) + "?key=" + Hex(which == 1 ? file->writeKey : file->readKey, tolmClient_KEY_SIZE);
  return s_url.c_str();
}

int tolmClientFile_Receive(tolmClientFile* file)
{
  if (!file || !file->receive) return -1;
  if (file->state == tolmClientFile_START_DOWNLOAD || file->state == tolmClientFile_DOWNLOADING) return 1;
  file->state = tolmClientFile_START_DOWNLOAD;
  return 0;
}

int tolmClientFile_ReadReply(tolmClientFile* file, Buffer* body)
{
  uint8_t version = 0;
  int8_t code = 0;
  if (Buffer_ReadUInt8(body, &version) != 0 || version != tolmClient_VERSION || Buffer_ReadInt8(body, &code) != 0)
    return tolmClientFile_FAILED;
  if (code != tolmClient_REPLY_UPLOAD && code != tolmClient_REPLY_PRESENT) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to request a tolmTransfer! Server returned errorcode: %i", code);
    return tolmClientFile_FAILED;
  }
  char* url = nullptr;
  if (Buffer_ReadString(body, &url) != 0 || !url) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to read url from tolmServer response!");
    return tolmClientFile_FAILED;
  }
  uint8_t readKey[tolmClient_KEY_SIZE], writeKey[tolmClient_KEY_SIZE] = {};
  if (Buffer_ReadBuffer(body, readKey, sizeof readKey) != sizeof readKey) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to read readKey from tolmServer response!");
    return tolmClientFile_FAILED;
  }
  if (code == tolmClient_REPLY_UPLOAD && Buffer_ReadBuffer(body, writeKey, sizeof writeKey) != sizeof writeKey) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to read writeKey from tolmServer response!");
    return tolmClientFile_FAILED;
  }
  char* kept = CopyText(url);
  if (!kept) return tolmClientFile_FAILED;
  WAllocator_Free(file->url);
  file->url = kept;
  std::memcpy(file->readKey, readKey, sizeof readKey);
  std::memcpy(file->writeKey, writeKey, sizeof writeKey);
  return code == tolmClient_REPLY_UPLOAD ? tolmClientFile_START_UPLOAD : tolmClientFile_PRESENT;
}

int tolmClientFile_ReplyCallback(void* user, int event, ComMessage*, ComMessage* response, uint64_t)
{
  auto* file = static_cast<tolmClientFile*>(user);
  // Late events of a request the file no longer waits for change nothing.
  if (file->state != tolmClientFile_WAIT_REPLY) return ComMessage_EventResult_PASS;
  switch (event) {
    case ComMessage_Event_TIMEOUT: file->state = tolmClientFile_REQUEST_TIMEOUT; return ComMessage_EventResult_PASS;
    case ComMessage_Event_ERROR: file->state = tolmClientFile_FAILED_FOR_GOOD; return ComMessage_EventResult_PASS;
    case ComMessage_Event_RESPONSE:
      if (!response) return ComMessage_EventResult_PASS;
      file->state = tolmClientFile_ReadReply(file, &response->body);
      return ComMessage_EventResult_FINISH;
    default: return ComMessage_EventResult_PASS;
  }
}

void tolmClientFile_DisposePtr(tolmClientFile** holder)
{
  if (!holder || !*holder) return;
  tolmClientFile* file = *holder;
  *holder = nullptr;
  if (file->http) SimpleHTTPClient_Abort(file->http);
  if (file->client && file->client->session) wComSession_RemoveCallbacks(file->client->session->session, file);
  // Users that still hold it see none.
  while (auto* place = static_cast<tolmClientFile**>(LinkedList_RemoveFirst(&file->holders)))
    *place = nullptr;
  LinkedList_Dispose(&file->holders);
  WAllocator_Free(file->localPath);
  WAllocator_Free(file->url);
  WAllocator_Free(file);
}
