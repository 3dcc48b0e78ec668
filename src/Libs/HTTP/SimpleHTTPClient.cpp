#include "Libs/HTTP/SimpleHTTPClient.h"

#include "Libs/HTTP/SimpleHTTPAuth.h"
#include "Libs/HTTP/SimpleHTTPClientSteps.h"
#include "Libs/MD5.h"
#include "Libs/MD5File.h"
#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/TCP/TCPClient.h"
#include "Libs/TCP/TLSClient.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wString.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

static const char* const TAG = "SimpleHTTPClient";

// ---------------------------------------------------------------------------------------
// Error and status texts

struct CodeText {
  int code;
  const char* text;
};

static constexpr CodeText s_codeTexts[] = {
    {1, "Timeout"},
    {2, "Connection failed"},
    {3, "Write failed"},
    {4, "Read failed"},
    {5, "Out of memory"},
    {6, "Invalid code"},
    {7, "Invalid header"},
    {9, "Invalid content type"},
    {10, "Invalid JSON"},
    {11, "Failed on save"},
    {12, "Local file not exists"},
    {13, "Aborted"},
    {14, "Too large"},
    // HTTP status codes the client accepts.
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
constexpr int FIRST_HTTP_CODE_INDEX = 12;

int SimpleHTTPClient_HTTPStatusValidateCode(int code)
{
  const auto* begin = std::begin(s_codeTexts) + FIRST_HTTP_CODE_INDEX;
  return std::any_of(begin, std::end(s_codeTexts), [code](const CodeText& c) { return c.code == code; }) ? 1 : 0;
}

const char* SimpleHTTPClient_GetErrorString(const SimpleHTTPClient* client)
{
  if (client == nullptr) return "Unknown error";
  for (const auto& entry : s_codeTexts)
    if (entry.code == client->error) return entry.text;
  return "Unknown error";
}

int SimpleHTTPClient_GetCode(const SimpleHTTPClient* client) { return client ? client->statusCode : 0; }

const char* SimpleHTTPClient_GetHeader(const SimpleHTTPClient* client, const char* name)
{
  if (client == nullptr || name == nullptr) return nullptr;
  char lower[SIMPLEHTTP_HEADER_NAME_SIZE];
  size_t n = 0;
  for (; name[n] != '\0' && n < sizeof(lower) - 1; n++)
    lower[n] = char(std::tolower((unsigned char)name[n]));
  lower[n] = '\0';
  for (const auto& header : client->headers)
    if (header.name != nullptr && std::strcmp(header.name, lower) == 0) return header.value;
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Carriers

// The carrier slots of one client type: each casts the slot's user data back to the client.
template <typename Client, int (*Connect)(Client*), int (*Read)(Client*, void*, size_t),
          int (*Write)(Client*, const void*, size_t), int (*Disconnect)(Client*), void (*DisposePtr)(Client**),
          int (*PeerClosed)(const Client*)>
constexpr SimpleHTTPClient_Carrier Carrier_Ops()
{
  return {[](void* c) { return Connect(static_cast<Client*>(c)); },
          [](void* c, void* b, size_t n) { return Read(static_cast<Client*>(c), b, n); },
          [](void* c, const void* b, size_t n) { return Write(static_cast<Client*>(c), b, n); },
          [](void* c) { return Disconnect(static_cast<Client*>(c)); },
          [](void** c) { DisposePtr(reinterpret_cast<Client**>(c)); },
          [](const void* c) { return PeerClosed(static_cast<const Client*>(c)); },
          [](const void* c) {
            const Socket* socket = static_cast<const Client*>(c)->socket;
            return socket != nullptr ? socket->descriptor : -1;
          }};
}

constexpr SimpleHTTPClient_Carrier kTCPCarrier =
    Carrier_Ops<TCPClient, TCPClient_Connect, TCPClient_Read, TCPClient_Write, TCPClient_Disconnect,
                TCPClient_DisposePtr, TCPClient_PeerClosed>();
constexpr SimpleHTTPClient_Carrier kTLSCarrier =
    Carrier_Ops<TLSClient, TLSClient_Connect, TLSClient_Read, TLSClient_Write, TLSClient_Disconnect,
                TLSClient_DisposePtr, TLSClient_PeerClosed>();

static bool SimpleHTTPClient_IsHTTPS(const SimpleHTTPClient* client)
{
  return client->url.scheme != nullptr && std::strcmp(client->url.scheme, "https") == 0;
}

// Creates the carrier for the URL's scheme; 0, or the carrier's failure result.
static int SimpleHTTPClient_CreateCarrier(SimpleHTTPClient* client)
{
  const char* host = client->url.host ? client->url.host : "";
  auto port = uint16_t(client->url.port);
  if (SimpleHTTPClient_IsHTTPS(client)) {
    TLSClient* tls = nullptr;
    int r = TLSClient_InitializePtr(host, port, &tls);
    if (r != 0) return r;
    TLSClient_SetCABundle(tls, g_Settings.httpCABundle);
    client->carrier = tls;
    client->ops = kTLSCarrier;
  } else {
    TCPClient* tcp = nullptr;
    int r = TCPClient_InitializePtr(host, port, &tcp);
    if (r != 0) return r;
    client->carrier = tcp;
    client->ops = kTCPCarrier;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Set-up and freeing

// The URL as logs and task names show it: without credentials and without the query.
static std::string SimpleHTTPClient_LogURL(const char* url)
{
  std::string text = url ? url : "";
  size_t query = text.find('?');
  if (query != std::string::npos) text.erase(query);
  size_t scheme = text.find("://");
  size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  size_t slash = text.find('/', hostStart);
  size_t at = text.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at != std::string::npos && at >= hostStart) text.erase(hostStart, at + 1 - hostStart);
  return text;
}

// The requests not yet freed, newest first: the program's end frees them from here.
static SimpleHTTPClient* s_live = nullptr;

static void SimpleHTTPClient_Enlist(SimpleHTTPClient* client)
{
  client->nextLive = s_live;
  if (s_live != nullptr) s_live->previousLive = client;
  s_live = client;
}

static void SimpleHTTPClient_Delist(SimpleHTTPClient* client)
{
  if (client->previousLive != nullptr)
    client->previousLive->nextLive = client->nextLive;
  else
    s_live = client->nextLive;
  if (client->nextLive != nullptr) client->nextLive->previousLive = client->previousLive;
}

static void SimpleHTTPClient_Free(SimpleHTTPClient* client)
{
  SimpleHTTPClient_Delist(client);
  if (client->task != nullptr) StateMachineWorker_DeleteTask(client->task);
  if (client->readyTask != nullptr) StateMachineWorker_DeleteTask(client->readyTask);
  if (client->file != nullptr) std::fclose(client->file);
  if (client->partPath != nullptr) {
    // A download that did not complete leaves the target as it was.
    unlink(Platform_Path(client->partPath).c_str());
    std::free(client->partPath);
  }
  std::free(client->filePath);
  std::free(client->username);
  std::free(client->password);
  Buffer_Free(&client->request);
  Buffer_Free(&client->response);
  if (client->chunkBufferReady) Buffer_Free(&client->chunkBuffer);
  std::free(client->ioBuffer);
  if (client->carrier != nullptr && client->ops.dispose != nullptr) client->ops.dispose(&client->carrier);
  yuarel_dispose(&client->url);
  std::free(client->logURL);
  std::free(client);
}

static void SimpleHTTPClient_ReadyWork(StateMachineTask* task, uint64_t now);

static SimpleHTTPClient* SimpleHTTPClient_Create(const char* url)
{
  if (g_StateMachineWorker.disposed) return nullptr;  // no turn would ever come
  auto* client = static_cast<SimpleHTTPClient*>(std::calloc(1, sizeof(SimpleHTTPClient)));
  if (client == nullptr) {
    VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to allocate memory for client");
    return nullptr;
  }
  std::string logURL = SimpleHTTPClient_LogURL(url);
  client->logURL = strdup(logURL.c_str());
  int r = yuarel_init(&client->url, url);
  if (r != 0 || client->logURL == nullptr) {
    VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to initialize URL (%i): \"%s\"", r, logURL.c_str());
    yuarel_dispose(&client->url);
    std::free(client->logURL);
    std::free(client);
    return nullptr;
  }
  SimpleHTTPClient_Enlist(client);
  client->lastActivity = uint64_t(Platform_MonotonicMS());
  client->timeout = SIMPLEHTTP_DEFAULT_TIMEOUT_MS;
  r = SimpleHTTPClient_CreateCarrier(client);
  if (r != 0) {
    VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to initialize transport(%i): %s, port: %u", r,
         client->url.host ? client->url.host : "", unsigned(client->url.port));
    SimpleHTTPClient_Free(client);
    return nullptr;
  }
  if (Buffer_Allocate(&client->request, SIMPLEHTTP_BUFFER_START, 1) != 0 ||
      Buffer_Allocate(&client->response, SIMPLEHTTP_BUFFER_START, 1) != 0) {
    SimpleHTTPClient_Free(client);
    return nullptr;
  }
  client->state = SIMPLEHTTP_STATE_START;
  client->task = StateMachineWorker_CreateTask(client, SimpleHTTPClient_Work, TAG, client->logURL);
  client->readyTask = StateMachineWorker_CreatePrio(client, SimpleHTTPClient_ReadyWork);
  if (client->task == nullptr || client->readyTask == nullptr) {
    // Without a task the request would never end: refuse it now.
    SimpleHTTPClient_Free(client);
    return nullptr;
  }
  return client;
}

static void SimpleHTTPClient_FreeHeaders(SimpleHTTPClient_Config* config)
{
  for (auto& header : config->headers) {
    std::free(header.name);
    std::free(header.value);
    header.name = header.value = nullptr;
  }
}

static uint64_t SimpleHTTPClient_Timeout(uint64_t timeout)
{
  return timeout == 0 ? SIMPLEHTTP_DEFAULT_TIMEOUT_MS : timeout;
}

// "?query" when the URL has one.
static std::string SimpleHTTPClient_Target(const SimpleHTTPClient* client)
{
  std::string target = "/";
  if (client->url.path) target += client->url.path;
  if (client->url.query) {
    target += "?";
    target += client->url.query;
  }
  return target;
}

// Basic credentials over plain http travel readable by anyone on the way: say so, once per host.
static void SimpleHTTPClient_WarnPlainBasic(const SimpleHTTPClient* client)
{
  static std::string s_warned[16];
  static int s_count = 0;
  if (SimpleHTTPClient_IsHTTPS(client)) return;
  std::string host = client->url.host ? client->url.host : "";
  for (int i = 0; i < s_count; i++)
    if (s_warned[i] == host) return;
  if (s_count < int(std::size(s_warned))) s_warned[s_count++] = host;
  VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Basic credentials sent over plain http to %s", host.c_str());
}

// ---------------------------------------------------------------------------------------
// Start operations

// Creates the client of a start operation and copies the fields every kind takes; on
// failure logs the operation's line and frees the configuration's extra headers.
static SimpleHTTPClient* SimpleHTTPClient_StartFrom(SimpleHTTPClient_Config* config, const char* method)
{
  SimpleHTTPClient* client = SimpleHTTPClient_Create(config->url);
  if (client == nullptr) {
    VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to initiate %s request for URL: %s", method,
         SimpleHTTPClient_LogURL(config->url).c_str());
    SimpleHTTPClient_FreeHeaders(config);
    return nullptr;
  }
  client->timeout = SimpleHTTPClient_Timeout(config->timeout);
  client->quiet = config->quiet;
  client->callback = config->callback;
  client->user = config->user;
  return client;
}

// Appends "name: value" lines for the configuration's extra headers, in slot order.
static bool SimpleHTTPClient_AddHeaders(SimpleHTTPClient* client, const SimpleHTTPClient_Config* config)
{
  for (const auto& header : config->headers)
    if (header.name != nullptr &&
        Buffer_Addsprintf(&client->request, "%s: %s\r\n", header.name, header.value ? header.value : "") < 0)
      return false;
  return true;
}

int SimpleHTTPClient_GETEx(SimpleHTTPClient_Config* config, SimpleHTTPClient** out)
{
  SimpleHTTPClient* client = SimpleHTTPClient_StartFrom(config, "GET");
  if (client == nullptr) return -1;
  client->receiveCallback = config->receiveCallback;
  client->sendCallback = config->sendCallback;
  client->ioChunkSize = config->ioChunkSize;
  std::memcpy(client->expectedMD5, config->expectedMD5, 16);
  client->authType = config->authType;
  bool ok = true;
  if (config->authType != SIMPLEHTTP_AUTH_NONE && config->username[0] != '\0') {
    client->username = strndup(config->username, sizeof(config->username));
    client->password = strndup(config->password, sizeof(config->password));
    ok = client->username != nullptr && client->password != nullptr;
  }
  std::string target = SimpleHTTPClient_Target(client);
  ok = ok &&
       Buffer_Addsprintf(&client->request, "GET %s HTTP/1.1\r\nHost: %s\r\n", target.c_str(), client->url.host) >= 0;
  ok = ok && SimpleHTTPClient_AddHeaders(client, config);
  if (ok && config->authType == SIMPLEHTTP_AUTH_BASIC && client->username != nullptr) {
    char value[SIMPLEHTTP_BASIC_SIZE];
    ok = SimpleHTTPAuth_BuildBasic(client->username, client->password, value, sizeof(value)) == 0 &&
         Buffer_Addsprintf(&client->request, "Authorization: %s\r\n", value) >= 0;
    if (ok) SimpleHTTPClient_WarnPlainBasic(client);
  }
  ok = ok && Buffer_Addsprintf(&client->request, "\r\n") >= 0;
  SimpleHTTPClient_FreeHeaders(config);
  if (!ok) {
    VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to create request buffer for GET request");
    SimpleHTTPClient_Free(client);
    return -2;
  }
  if (out != nullptr) *out = client;
  return 0;
}

int SimpleHTTPClient_GET(SimpleHTTPClient_Config* config) { return SimpleHTTPClient_GETEx(config, nullptr); }

int SimpleHTTPClient_DOWNLOAD(SimpleHTTPClient_Config* config) { return SimpleHTTPClient_DOWNLOADEx(config, nullptr); }

int SimpleHTTPClient_DOWNLOADEx(SimpleHTTPClient_Config* config, SimpleHTTPClient** out)
{
  SimpleHTTPClient* client = SimpleHTTPClient_StartFrom(config, "DOWNLOAD");
  if (client == nullptr) return -1;
  std::memcpy(client->expectedMD5, config->expectedMD5, 16);
  client->maxFileBytes = config->maxFileBytes;
  client->filePath = strndup(config->filePath, sizeof(config->filePath));
  std::string target = SimpleHTTPClient_Target(client);
  bool ok = client->filePath != nullptr && Buffer_Addsprintf(&client->request, "GET %s HTTP/1.1\r\nHost: %s\r\n\r\n",
                                                             target.c_str(), client->url.host) >= 0;
  SimpleHTTPClient_FreeHeaders(config);
  if (!ok) {
    VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to create request buffer for DOWNLOAD request");
    SimpleHTTPClient_Free(client);
    return -2;
  }
  if (out != nullptr) *out = client;
  return 0;
}

// Puts name and value into the first free header slot; false when none is free or no memory.
static bool SimpleHTTPClient_AddConfigHeader(SimpleHTTPClient_Config* config, const char* name, const char* value)
{
  for (auto& header : config->headers) {
    if (header.name != nullptr) continue;
    header.name = strdup(name);
    header.value = strdup(value);
    return header.name != nullptr && header.value != nullptr;
  }
  return false;
}

int SimpleHTTPClient_POST(SimpleHTTPClient_Config* config, const char* body, uint32_t length)
{
  SimpleHTTPClient* client = SimpleHTTPClient_StartFrom(config, "POST");
  if (client == nullptr) return -1;
  std::memcpy(client->expectedMD5, config->expectedMD5, 16);
  client->contentLength = length;
  client->sendsBody = 1;
  std::string lengthText = std::to_string(length);
  bool ok = SimpleHTTPClient_AddConfigHeader(config, "Host", client->url.host) &&
            SimpleHTTPClient_AddConfigHeader(config, "Content-Length", lengthText.c_str());
  std::string target = SimpleHTTPClient_Target(client);
  if (ok) ok = Buffer_Addsprintf(&client->request, "POST %s HTTP/1.1\r\n", target.c_str()) >= 0;
  if (!ok) {
    VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to create request buffer for POST request");
    SimpleHTTPClient_FreeHeaders(config);
    SimpleHTTPClient_Free(client);
    return -2;
  }
  if (!SimpleHTTPClient_AddHeaders(client, config)) {
    VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to add header to request buffer for POST request");
    SimpleHTTPClient_FreeHeaders(config);
    SimpleHTTPClient_Free(client);
    return -2;
  }
  SimpleHTTPClient_FreeHeaders(config);
  int r = Buffer_Addsprintf(&client->request, "\r\n");
  if (r >= 0 && length > 0) r = Buffer_AddBuffer(&client->request, reinterpret_cast<const uint8_t*>(body), length);
  if (r < 0) {
    VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to add body to request buffer for POST request > %i", r);
    SimpleHTTPClient_Free(client);
    return -3;
  }
  return 0;
}

int SimpleHTTPClient_STREAM(SimpleHTTPClient_Config* config, const char* method, uint32_t length,
                            SimpleHTTPClient** out)
{
  if (length != 0 && config->sendCallback == nullptr) {
    SimpleHTTPClient_FreeHeaders(config);
    return -3;
  }
  SimpleHTTPClient* client = SimpleHTTPClient_StartFrom(config, method);
  if (client == nullptr) return -1;
  client->receiveCallback = config->receiveCallback;
  client->sendCallback = config->sendCallback;
  client->ioChunkSize = config->ioChunkSize;
  client->contentLength = length;
  client->sendsBody = 1;
  std::string target = SimpleHTTPClient_Target(client);
  bool ok = Buffer_Addsprintf(&client->request, "%s %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %u\r\n", method,
                              target.c_str(), client->url.host, unsigned(length)) >= 0;
  ok = ok && SimpleHTTPClient_AddHeaders(client, config);
  ok = ok && Buffer_Addsprintf(&client->request, "\r\n") >= 0;
  SimpleHTTPClient_FreeHeaders(config);
  if (!ok) {
    VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to create request buffer for %s request", method);
    SimpleHTTPClient_Free(client);
    return -2;
  }
  if (out != nullptr) *out = client;
  return 0;
}

int SimpleHTTPClient_PUT(const char* url, const char* filePath, uint32_t timeoutHigh, uint32_t timeoutLow,
                         SimpleHTTPClient_CompletionCallback callback, void* user)
{
  return SimpleHTTPClient_PUTEx(url, filePath, uint64_t(timeoutHigh) << 32 | timeoutLow, callback, user, nullptr);
}

int SimpleHTTPClient_PUTEx(const char* url, const char* filePath, uint64_t timeout,
                           SimpleHTTPClient_CompletionCallback callback, void* user, SimpleHTTPClient** out)
{
  SimpleHTTPClient* client = SimpleHTTPClient_Create(url);
  if (client == nullptr) {
    VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to initiate UPLOAD request for URL: %s",
         SimpleHTTPClient_LogURL(url).c_str());
    return -2;
  }
  client->timeout = SimpleHTTPClient_Timeout(timeout);
  client->callback = callback;
  client->user = user;
  client->sendsBody = 1;
  client->filePath = strdup(filePath ? filePath : "");
  if (client->filePath == nullptr) {
    VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to create request buffer for UPLOAD request");
    SimpleHTTPClient_Free(client);
    return -2;
  }
  client->file = std::fopen(Platform_Path(client->filePath).c_str(), "rb");
  long size = -1;
  if (client->file != nullptr && std::fseek(client->file, 0, SEEK_END) == 0) {
    size = std::ftell(client->file);
    std::rewind(client->file);
  }
  if (client->file == nullptr || size < 0 || uint64_t(size) > UINT32_MAX) {
    VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to open file (%i): %s", errno, client->filePath);
    if (client->file != nullptr) std::fclose(client->file);
    client->file = nullptr;
    client->error = SIMPLEHTTP_ERROR_READ;
    client->state = SIMPLEHTTP_STATE_FAILURE;
    if (out != nullptr) *out = client;
    return 0;
  }
  client->contentLength = uint32_t(size);
  std::string target = SimpleHTTPClient_Target(client);
  if (Buffer_Addsprintf(&client->request, "PUT %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %u\r\n\r\n", target.c_str(),
                        client->url.host, unsigned(size)) < 0) {
    VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to create request buffer for UPLOAD request");
    SimpleHTTPClient_Free(client);
    return -2;
  }
  if (out != nullptr) *out = client;
  return 0;
}

void SimpleHTTPClient_Abort(SimpleHTTPClient* client)
{
  if (client == nullptr) return;
  client->aborted = 1;
  client->callback = nullptr;
  client->receiveCallback = nullptr;
  client->sendCallback = nullptr;
  client->state = SIMPLEHTTP_STATE_FINISHED;
}

void SimpleHTTPClient_DisposeAll()
{
  while (SimpleHTTPClient* client = s_live) {
    SimpleHTTPClient_Abort(client);
    SimpleHTTPClient_Free(client);  // leaves the list; marks the task deleted, the worker frees its record
  }
}

// ---------------------------------------------------------------------------------------
// Steps

void SimpleHTTPClient_Fail(SimpleHTTPClient* client, int error)
{
  client->error = error;
  client->state = SIMPLEHTTP_STATE_FAILURE;
}

static void SimpleHTTPClient_Progress(SimpleHTTPClient* client)
{
  if (client->callback != nullptr) client->callback(client->user, SIMPLEHTTP_STATUS_PROGRESS, client);
}

static uint32_t SimpleHTTPClient_ChunkLimit(const SimpleHTTPClient* client)
{
  return client->ioChunkSize ? client->ioChunkSize : SIMPLEHTTP_DEFAULT_IO_CHUNK;
}

bool SimpleHTTPClient_EnsureIOBuffer(SimpleHTTPClient* client)
{
  if (client->ioBuffer != nullptr) return true;
  uint32_t size = SimpleHTTPClient_ChunkLimit(client);
  client->ioBuffer = static_cast<uint8_t*>(std::malloc(size));
  if (client->ioBuffer == nullptr) {
    SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_MEMORY);
    return false;
  }
  client->ioBufferSize = size;
  return true;
}

bool SimpleHTTPClient_Is2xx(const SimpleHTTPClient* client)
{
  return client->statusCode >= 200 && client->statusCode < 300;
}

bool SimpleHTTPClient_Delivers(const SimpleHTTPClient* client)
{
  return client->receiveCallback != nullptr && SimpleHTTPClient_Is2xx(client);
}

static void SimpleHTTPClient_Send(SimpleHTTPClient* client, uint64_t now)
{
  if (client->request.unread > 0) {
    int n = client->ops.write(client->carrier, client->request.readCursor, client->request.unread);
    if (n > 0) {
      Buffer_ForwardRead(&client->request, uint32_t(n));
      client->bytesMoved += uint32_t(n);
      client->lastActivity = now;
      client->turnSpent = client->request.unread == 0;  // written: the next step needs no readiness
      if (client->firstPartLength == 0 && client->contentLength != 0) SimpleHTTPClient_Progress(client);
    } else if (n < 0) {
      SimpleHTTPClient_Fail(client, client->bytesMoved > 0 ? SIMPLEHTTP_ERROR_WRITE : SIMPLEHTTP_ERROR_CONNECTION);
    }
    return;
  }
  if (client->firstPartLength > 0) {
    client->firstPartLength = 0;
    client->bytesMoved = 0;
  }
  if (client->sendCallback != nullptr) {
    if (!SimpleHTTPClient_EnsureIOBuffer(client)) return;
    if (client->sendPieceOffset < client->sendPieceLength) {
      int n = client->ops.write(client->carrier, client->ioBuffer + client->sendPieceOffset,
                                client->sendPieceLength - client->sendPieceOffset);
      if (n > 0) {
        client->sendPieceOffset += uint32_t(n);
        client->bytesMoved += uint32_t(n);
        client->lastActivity = now;
        client->turnSpent = client->sendPieceOffset == client->sendPieceLength;
        if (client->contentLength != 0) SimpleHTTPClient_Progress(client);
      } else if (n < 0) {
        SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_WRITE);
      }
      return;
    }
    if (client->bytesProduced >= client->contentLength) {
      client->state = SIMPLEHTTP_STATE_READ_HEADER;
      return;
    }
    uint32_t room = std::min(client->contentLength - client->bytesProduced, client->ioBufferSize);
    int n = client->sendCallback(client->user, client, client->ioBuffer, room);
    if (client->aborted) return;
    if (n < 0) {
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_ABORTED);
    } else if (n > 0) {
      client->sendPieceLength = std::min(uint32_t(n), room);
      client->sendPieceOffset = 0;
      client->bytesProduced += client->sendPieceLength;
      client->lastActivity = now;
      client->turnSpent = 1;
    }
    return;
  }
  if (client->file != nullptr && client->sendsBody) {
    if (!SimpleHTTPClient_EnsureIOBuffer(client)) return;
    size_t n = std::fread(client->ioBuffer, 1, client->ioBufferSize, client->file);
    if (n > 0) {
      Buffer_Reset(&client->request);
      if (Buffer_AddBuffer(&client->request, client->ioBuffer, uint32_t(n)) != 0)
        SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_MEMORY);
      client->turnSpent = 1;
    } else if (std::feof(client->file)) {
      std::fclose(client->file);
      client->file = nullptr;
      client->state = SIMPLEHTTP_STATE_READ_HEADER;
    } else {
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_WRITE);
    }
    return;
  }
  client->state = SIMPLEHTTP_STATE_READ_HEADER;
}

static bool SimpleHTTPClient_SyncFolder(const std::string& path)
{
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

static void SimpleHTTPClient_OpenFile(SimpleHTTPClient* client)
{
  std::string part = std::string(client->filePath) + SIMPLEHTTP_PART_SUFFIX;
  client->partPath = strdup(part.c_str());
  if (client->partPath != nullptr) client->file = std::fopen(Platform_Path(part).c_str(), "wb");
  if (client->file == nullptr) {
    VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to open file (%i): %s", errno, client->filePath);
    SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_SAVE);
    return;
  }
  client->state = client->chunked ? SIMPLEHTTP_STATE_CHUNKED : SIMPLEHTTP_STATE_BODY;
}

// The status texts and the stored headers point into the response buffer, which the body
// grows: when the buffer moved, they move with it.
static void SimpleHTTPClient_Rebase(SimpleHTTPClient* client, uintptr_t oldStart, uint32_t oldCapacity)
{
  const auto newStart = reinterpret_cast<uintptr_t>(client->response.start);
  if (newStart == oldStart) return;
  auto rebase = [&](const char*& text) {
    const auto at = reinterpret_cast<uintptr_t>(text);
    if (text != nullptr && at >= oldStart && at < oldStart + oldCapacity)
      text = reinterpret_cast<const char*>(client->response.start) + (at - oldStart);
  };
  rebase(client->protocolText);
  rebase(client->reasonText);
  for (auto& header : client->headers) {
    rebase(header.name);
    rebase(header.value);
  }
}

// Stores body bytes in the download file or the response buffer; false when the request failed.
bool SimpleHTTPClient_Collect(SimpleHTTPClient* client, const uint8_t* bytes, uint32_t count)
{
  if (client->file != nullptr) {
    // A body without a length (chunked, or until the close) meets the cap here.
    if (client->maxFileBytes != 0 && client->bytesMoved + uint64_t(count) > client->maxFileBytes) {
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_TOO_LARGE);
      return false;
    }
    if (std::fwrite(bytes, 1, count, client->file) != count) {
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_SAVE);
      return false;
    }
  } else {
    Buffer& response = client->response;
    const auto oldStart = reinterpret_cast<uintptr_t>(response.start);
    const uint32_t oldCapacity = response.capacity;
    // Grow by doubling: a large body is not copied over and over in small steps.
    if (response.written + uint64_t(count) > response.capacity)
      Buffer_ExpandTo(&response, std::max(response.capacity * 2, response.written + count));
    const bool fits = client->bytesMoved + uint64_t(count) <= g_Settings.httpMaxBodyBytes &&
                      Buffer_AddBuffer(&response, bytes, count) == 0;
    SimpleHTTPClient_Rebase(client, oldStart, oldCapacity);
    if (!fits) {
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_MEMORY);
      return false;
    }
  }
  client->bytesMoved += count;
  return true;
}

void SimpleHTTPClient_BodyComplete(SimpleHTTPClient* client)
{
  if (client->file != nullptr) {
    bool ok = std::fflush(client->file) == 0 && fsync(fileno(client->file)) == 0;
    ok = std::fclose(client->file) == 0 && ok;
    client->file = nullptr;
    if (!ok) {
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_SAVE);
      return;
    }
  } else {
    uint8_t nul = 0;
    const auto oldStart = reinterpret_cast<uintptr_t>(client->response.start);
    const uint32_t oldCapacity = client->response.capacity;
    const int added = Buffer_AddBuffer(&client->response, &nul, 1);
    SimpleHTTPClient_Rebase(client, oldStart, oldCapacity);
    if (added != 0) {
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_MEMORY);
      return;
    }
  }
  if (SimpleHTTPClient_Is2xx(client)) {
    client->state = SIMPLEHTTP_STATE_CHECK;
  } else if (client->statusCode == 401 && !client->authRetried && client->authType != SIMPLEHTTP_AUTH_NONE &&
             client->username != nullptr) {
    client->state = SIMPLEHTTP_STATE_AUTHENTICATE;
  } else {
    client->error = client->statusCode;
    client->state = SIMPLEHTTP_STATE_FAILURE;
  }
}

// Hands a piece to the receive callback; false when the request ended.
bool SimpleHTTPClient_Deliver(SimpleHTTPClient* client, const uint8_t* bytes, uint32_t count, uint64_t now)
{
  int r = client->receiveCallback(client->user, client, bytes, count);
  if (client->aborted) return false;
  if (r < 0) {
    SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_ABORTED);
    return false;
  }
  client->bytesMoved += count;
  client->lastActivity = now;
  return true;
}

// A body turn reads until the carrier has nothing more or about SIMPLEHTTP_BODY_TURN_MS have
// passed, so a fast server is read in few turns while the worker is never held for long.
uint64_t SimpleHTTPClient_TurnEnd() { return uint64_t(Platform_MonotonicMS()) + SIMPLEHTTP_BODY_TURN_MS; }
bool SimpleHTTPClient_TurnLeft(SimpleHTTPClient* client, uint64_t until)
{
  if (uint64_t(Platform_MonotonicMS()) < until) return true;
  client->turnSpent = 1;
  return false;
}

static bool SimpleHTTPClient_BodyDone(const SimpleHTTPClient* client)
{
  return !client->untilClose && client->bytesMoved >= client->contentLength;
}

static void SimpleHTTPClient_Body(SimpleHTTPClient* client, uint64_t now)
{
  uint32_t limit = SimpleHTTPClient_ChunkLimit(client);
  if (SimpleHTTPClient_Delivers(client)) {
    if (client->response.unread > 0) {
      uint32_t n = std::min(client->response.unread, limit);
      if (SimpleHTTPClient_Deliver(client, client->response.readCursor, n, now)) {
        Buffer_ForwardRead(&client->response, n);
        client->turnSpent = 1;  // the rest needs no news from the socket
      }
      return;
    }
    if (!SimpleHTTPClient_BodyDone(client)) {
      if (!SimpleHTTPClient_EnsureIOBuffer(client)) return;
      const uint64_t until = SimpleHTTPClient_TurnEnd();
      uint32_t got = 0, want = 0;
      do {
        want = std::min(client->ioBufferSize, limit);
        if (!client->untilClose) want = std::min(want, client->contentLength - client->bytesMoved);
        got = 0;
        int n = 0;
        while (got < want && (n = client->ops.read(client->carrier, client->ioBuffer + got, want - got)) > 0)
          got += uint32_t(n);
        if (got > 0) {
          if (!SimpleHTTPClient_Deliver(client, client->ioBuffer, got, now)) return;
        } else if (client->untilClose && client->ops.peerClosed(client->carrier)) {
          client->state = SIMPLEHTTP_STATE_CHECK;
          return;
        } else if (n < 0) {
          SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_READ);
          return;
        }
      } while (got == want && !SimpleHTTPClient_BodyDone(client) && SimpleHTTPClient_TurnLeft(client, until));
    }
    if (SimpleHTTPClient_BodyDone(client)) client->state = SIMPLEHTTP_STATE_CHECK;
    return;
  }

  if (client->file == nullptr) {
    client->bytesMoved = client->response.unread;
    if (client->bytesMoved > g_Settings.httpMaxBodyBytes) {
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_MEMORY);
      return;
    }
  } else if (client->response.unread > 0) {
    if (!SimpleHTTPClient_EnsureIOBuffer(client)) return;
    uint32_t n = std::min(client->response.unread, client->ioBufferSize);
    if (SimpleHTTPClient_Collect(client, client->response.readCursor, n)) {
      Buffer_ForwardRead(&client->response, n);
      client->lastActivity = now;
      client->turnSpent = 1;  // the rest needs no news from the socket
    }
    return;
  }
  if (SimpleHTTPClient_BodyDone(client)) {
    SimpleHTTPClient_BodyComplete(client);
    return;
  }
  if (!SimpleHTTPClient_EnsureIOBuffer(client)) return;
  const uint64_t until = SimpleHTTPClient_TurnEnd();
  do {
    uint32_t want = client->ioBufferSize;
    if (!client->untilClose) want = std::min(want, client->contentLength - client->bytesMoved);
    int n = client->ops.read(client->carrier, client->ioBuffer, want);
    if (n > 0) {
      if (!SimpleHTTPClient_Collect(client, client->ioBuffer, uint32_t(n))) return;
      client->lastActivity = now;
      if (client->contentLength != 0) SimpleHTTPClient_Progress(client);
      if (client->aborted) return;
      continue;
    }
    if (client->untilClose && client->ops.peerClosed(client->carrier)) {
      // The peer's orderly close ends a body without length (TLS: its close notification).
      SimpleHTTPClient_BodyComplete(client);
    } else if (n < 0) {
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_READ);
    }
    return;
  } while (!SimpleHTTPClient_BodyDone(client) && SimpleHTTPClient_TurnLeft(client, until));
  // The whole body is here: completing it needs no news from the socket.
  if (SimpleHTTPClient_BodyDone(client)) client->turnSpent = 1;
}

static void SimpleHTTPClient_Check(SimpleHTTPClient* client)
{
  if (client->partPath != nullptr && SimpleHTTPClient_Is2xx(client)) {
    static const uint8_t zero[16] = {};
    std::string part = Platform_Path(client->partPath);
    if (std::memcmp(client->expectedMD5, zero, 16) != 0 &&
        MD5_ValidateFile(client->partPath, client->expectedMD5) != 1) {
      VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to validate file integrity for %s", client->filePath);
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_SAVE);
      return;
    }
    std::string target = Platform_Path(client->filePath);
    if (std::rename(part.c_str(), target.c_str()) != 0) {
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_SAVE);
      return;
    }
    std::free(client->partPath);
    client->partPath = nullptr;
    if (!SimpleHTTPClient_SyncFolder(target)) {
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_SAVE);
      return;
    }
  }
  client->state = SIMPLEHTTP_STATE_SUCCESS;
}

static void SimpleHTTPClient_Authenticate(SimpleHTTPClient* client, uint64_t now)
{
  std::string target = SimpleHTTPClient_Target(client);
  if (target.size() > SIMPLEHTTP_URL_SIZE - 1) target.resize(SIMPLEHTTP_URL_SIZE - 1);
  const char* challenge = SimpleHTTPClient_GetHeader(client, "www-authenticate");
  char value[SIMPLEHTTP_AUTH_SIZE];
  bool digest = challenge != nullptr &&
                (client->authType == SIMPLEHTTP_AUTH_DIGEST ||
                 (client->authType == SIMPLEHTTP_AUTH_AUTO &&
                  (std::strstr(challenge, "Digest") != nullptr || std::strstr(challenge, "digest") != nullptr)));
  int r = digest ? SimpleHTTPAuth_BuildDigest(client->username, client->password, "GET", target.c_str(), challenge, 1,
                                              value, sizeof(value))
                 : SimpleHTTPAuth_BuildBasic(client->username, client->password, value, sizeof(value));
  if (r != 0) {
    VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Failed to build auth header (%i)", r);
    SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_INVALID_HEADER);
    return;
  }
  if (!digest) SimpleHTTPClient_WarnPlainBasic(client);

  client->ops.dispose(&client->carrier);
  if (SimpleHTTPClient_CreateCarrier(client) != 0) {
    SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_CONNECTION);
    return;
  }
  Buffer_Reset(&client->request);
  Buffer_Reset(&client->response);
  if (client->chunkBufferReady) Buffer_Free(&client->chunkBuffer);
  client->chunkBufferReady = 0;
  std::memset(client->headers, 0, sizeof(client->headers));
  client->contentLength = 0;
  client->hasContentLength = 0;
  client->untilClose = 0;
  client->bytesMoved = 0;
  client->firstPartLength = 0;
  client->chunked = 0;
  client->protocolText = nullptr;
  client->reasonText = nullptr;
  client->authRetried = 1;
  if (Buffer_Addsprintf(&client->request, "GET %s HTTP/1.1\r\nHost: %s\r\nAuthorization: %s\r\n\r\n", target.c_str(),
                        client->url.host, value) < 0) {
    SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_MEMORY);
    return;
  }
  client->lastActivity = now;
  client->state = SIMPLEHTTP_STATE_PREPARE;
}

// The steps that move bytes on the socket (connecting, sending, the header block and the
// body): a readiness turn runs them; the check and the callbacks stay with the task's turn.
static bool SimpleHTTPClient_OnSocket(int state)
{
  return state >= SIMPLEHTTP_STATE_CONNECT && state <= SIMPLEHTTP_STATE_CHUNKED;
}

static void SimpleHTTPClient_RunStep(SimpleHTTPClient* client, uint64_t now);

// One step of the request (never the finished one, which frees the client). A step on the
// socket that left work needing no news from it, or moved to the next such step, asks for
// another turn at once rather than at the socket's next readiness.
static void SimpleHTTPClient_Step(SimpleHTTPClient* client, uint64_t now)
{
  const int before = client->state;
  client->turnSpent = 0;
  SimpleHTTPClient_RunStep(client, now);
  if (!client->aborted && SimpleHTTPClient_OnSocket(client->state) && (client->turnSpent || client->state != before)) {
    client->again = 1;
    StateMachineWorker_WakeAt(now);
  }
}

// The readiness turn has no timed work of its own (the time-out is the task's): it tells the
// worker none, and runs on the socket's readiness, on every pass and when a step asks again.
static void SimpleHTTPClient_ReadyWork(StateMachineTask* task, uint64_t now)
{
  StateMachineWorker_SuspendTask(task, 0);
  auto* client = static_cast<SimpleHTTPClient*>(task->owner);
  if (client == nullptr || client->aborted || !SimpleHTTPClient_OnSocket(client->state)) return;
  const int descriptor =
      client->carrier != nullptr && client->ops.descriptor != nullptr ? client->ops.descriptor(client->carrier) : -1;
  if (!client->again && (descriptor < 0 || !Platform_DescriptorReady(descriptor))) return;
  client->again = 0;
  SimpleHTTPClient_Step(client, now);
}

void SimpleHTTPClient_Work(StateMachineTask* task, uint64_t now)
{
  auto* client = static_cast<SimpleHTTPClient*>(task->owner);
  if (client == nullptr) return;
  if (client->aborted || client->state == SIMPLEHTTP_STATE_FINISHED) {
    SimpleHTTPClient_Free(client);
    return;
  }
  SimpleHTTPClient_Step(client, now);
}

static void SimpleHTTPClient_RunStep(SimpleHTTPClient* client, uint64_t now)
{
  if (client->state != SIMPLEHTTP_STATE_FAILURE && client->state != SIMPLEHTTP_STATE_FINISHED &&
      now >= client->lastActivity + client->timeout)
    SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_TIMEOUT);

  switch (client->state) {
    case SIMPLEHTTP_STATE_START: client->state = SIMPLEHTTP_STATE_PREPARE; break;
    case SIMPLEHTTP_STATE_PREPARE:
      client->firstPartLength = int(client->request.unread);
      client->state = SIMPLEHTTP_STATE_CONNECT;
      break;
    case SIMPLEHTTP_STATE_CONNECT: {
      int r = client->ops.connect(client->carrier);
      if (r == CARRIER_CONNECT_READY)
        client->state = SIMPLEHTTP_STATE_CONNECTED;
      else if (r == CARRIER_CONNECT_FAILED)
        SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_CONNECTION);
      break;
    }
    case SIMPLEHTTP_STATE_CONNECTED: client->state = SIMPLEHTTP_STATE_SEND; break;
    case SIMPLEHTTP_STATE_SEND: SimpleHTTPClient_Send(client, now); break;
    case SIMPLEHTTP_STATE_READ_HEADER: SimpleHTTPClient_ReadHeader(client, now); break;
    case SIMPLEHTTP_STATE_PARSE_HEADER: SimpleHTTPClient_ParseHeader(client); break;
    case SIMPLEHTTP_STATE_OPEN_FILE: SimpleHTTPClient_OpenFile(client); break;
    case SIMPLEHTTP_STATE_BODY: SimpleHTTPClient_Body(client, now); break;
    case SIMPLEHTTP_STATE_CHUNKED: SimpleHTTPClient_Chunked(client, now); break;
    case SIMPLEHTTP_STATE_CHECK: SimpleHTTPClient_Check(client); break;
    case SIMPLEHTTP_STATE_SUCCESS:
      if (client->callback != nullptr) client->callback(client->user, SIMPLEHTTP_STATUS_SUCCESS, client);
      client->state = SIMPLEHTTP_STATE_FINISHED;
      break;
    case SIMPLEHTTP_STATE_FAILURE:
      if (!client->quiet)
        VLOG(VLOG_LEVEL_WRN, TAG, "SimpleHTTPClient: Error occurred: %i (%s)", client->error,
             SimpleHTTPClient_GetErrorString(client));
      if (client->callback != nullptr) client->callback(client->user, SIMPLEHTTP_STATUS_FAILURE, client);
      client->state = SIMPLEHTTP_STATE_FINISHED;
      break;
    case SIMPLEHTTP_STATE_AUTHENTICATE: SimpleHTTPClient_Authenticate(client, now); break;
    case SIMPLEHTTP_STATE_FINISHED: break;  // aborted: freed on the task's turn
    default: SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_READ); break;
  }
}
