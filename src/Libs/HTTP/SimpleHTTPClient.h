// SimpleHTTPClient: non-blocking HTTP/1.1 requests, one worker task per request.
//
// A start operation copies what it needs from a zero-filled SimpleHTTPClient_Config,
// builds the request and returns at once; the task "SimpleHTTPClient" advances the request
// one step per turn over a TCPClient ("http") or a TLSClient ("https") and ends it with
// the completion callback (status 0 success, 1 failure, 2 progress). The client frees
// itself on the turn after its final callback; callers must not keep the pointer. Once the
// worker is disposed no request starts: its task would never get a turn.
//
// While the request connects, sends or reads, a priority task gives it a further turn as
// soon as its socket is reported ready, and at once after a turn that left work needing no
// news from the socket (its time budget ran out, a piece was written, the step moved on), so
// a transfer does not wait for the task's place in the cycle; the check and the completion
// callbacks stay with the task.
//
// Bodies end by Content-Length, by chunked coding, or by the peer's orderly close; a
// time-out before that close is an error. A DOWNLOAD writes "<path>.part", checks it and
// renames it over the target only when everything succeeded; the old target is otherwise
// left untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "Libs/Buffer.h"
#include "Libs/yuarel.h"

struct StateMachineTask;
struct SimpleHTTPClient;

// Error codes (the error field when a request fails for its own reasons); a complete
// answer with a non-2xx status leaves the HTTP status code there instead.
enum {
  SIMPLEHTTP_ERROR_TIMEOUT = 1,
  SIMPLEHTTP_ERROR_CONNECTION = 2,
  SIMPLEHTTP_ERROR_WRITE = 3,
  SIMPLEHTTP_ERROR_READ = 4,
  SIMPLEHTTP_ERROR_MEMORY = 5,
  SIMPLEHTTP_ERROR_INVALID_CODE = 6,
  SIMPLEHTTP_ERROR_INVALID_HEADER = 7,
  SIMPLEHTTP_ERROR_INVALID_CONTENT_TYPE = 9,
  SIMPLEHTTP_ERROR_INVALID_JSON = 10,
  SIMPLEHTTP_ERROR_SAVE = 11,
  SIMPLEHTTP_ERROR_NO_LOCAL_FILE = 12,
  SIMPLEHTTP_ERROR_ABORTED = 13,
  SIMPLEHTTP_ERROR_TOO_LARGE = 14,  // a download passed its cap
};

// Completion statuses.
enum {
  SIMPLEHTTP_STATUS_SUCCESS = 0,
  SIMPLEHTTP_STATUS_FAILURE = 1,
  SIMPLEHTTP_STATUS_PROGRESS = 2,
};

// Authentication types.
enum {
  SIMPLEHTTP_AUTH_NONE = 0,
  SIMPLEHTTP_AUTH_BASIC = 1,
  SIMPLEHTTP_AUTH_DIGEST = 2,
  SIMPLEHTTP_AUTH_AUTO = 3,  // Digest when the challenge names it, else Basic
};

// Steps of a request.
enum {
  SIMPLEHTTP_STATE_START = 0,
  SIMPLEHTTP_STATE_PREPARE = 1,
  SIMPLEHTTP_STATE_CONNECT = 2,
  SIMPLEHTTP_STATE_CONNECTED = 3,
  SIMPLEHTTP_STATE_SEND = 4,
  SIMPLEHTTP_STATE_READ_HEADER = 5,
  SIMPLEHTTP_STATE_PARSE_HEADER = 6,
  SIMPLEHTTP_STATE_OPEN_FILE = 7,
  SIMPLEHTTP_STATE_BODY = 8,
  SIMPLEHTTP_STATE_CHUNKED = 9,
  SIMPLEHTTP_STATE_CHECK = 10,
  SIMPLEHTTP_STATE_SUCCESS = 11,
  SIMPLEHTTP_STATE_FAILURE = 12,
  SIMPLEHTTP_STATE_FINISHED = 13,
  SIMPLEHTTP_STATE_AUTHENTICATE = 14,
};

constexpr size_t SIMPLEHTTP_URL_SIZE = 1024;
constexpr size_t SIMPLEHTTP_PATH_SIZE = 1024;
constexpr int SIMPLEHTTP_MAX_HEADERS = 32;
constexpr size_t SIMPLEHTTP_CREDENTIAL_SIZE = 64;
constexpr uint64_t SIMPLEHTTP_DEFAULT_TIMEOUT_MS = 10000;
constexpr uint32_t SIMPLEHTTP_DEFAULT_IO_CHUNK = 10240;
constexpr uint32_t SIMPLEHTTP_HEADER_READ = 512;  // header block bytes per read; a turn reads until it would block
constexpr uint64_t SIMPLEHTTP_BODY_TURN_MS = 2;   // a body turn reads until the carrier is empty or this passed
constexpr uint32_t SIMPLEHTTP_MAX_HEADER_BLOCK = 16384;  // a longer header block fails the request
constexpr uint32_t SIMPLEHTTP_BUFFER_START = 32;
constexpr uint32_t SIMPLEHTTP_CHUNK_BUFFER_START = 256;
constexpr uint32_t SIMPLEHTTP_MAX_CHUNK_LINE = 1024;  // a longer chunk-size line is malformed
constexpr size_t SIMPLEHTTP_BASIC_SIZE = 400;
constexpr size_t SIMPLEHTTP_AUTH_SIZE = 700;
constexpr size_t SIMPLEHTTP_HEADER_NAME_SIZE = 64;
constexpr const char* SIMPLEHTTP_PART_SUFFIX = ".part";  // scratch file of a download

// Settings: the largest body collected in memory (a longer one fails with error 5) and the CA
// bundle for https, g_Settings.httpMaxBodyBytes and httpCABundle.

typedef void (*SimpleHTTPClient_CompletionCallback)(void* user, int status, SimpleHTTPClient* client);
// A piece of a 2xx body; >= 0 accepts it, < 0 fails the request with error 13.
typedef int (*SimpleHTTPClient_ReceiveCallback)(void* user, SimpleHTTPClient* client, const uint8_t* bytes,
                                                uint32_t count);
// Fills up to room bytes of the request body; the count, 0 not ready yet, < 0 fails with error 13.
typedef int (*SimpleHTTPClient_SendCallback)(void* user, SimpleHTTPClient* client, uint8_t* buffer, uint32_t room);

struct SimpleHTTPClient_Header {
  char* name;
  char* value;
};

struct SimpleHTTPClient_Config {
  char url[SIMPLEHTTP_URL_SIZE];
  void* user;
  SimpleHTTPClient_CompletionCallback callback;
  uint64_t timeout;  // ms of inactivity; 0 means 10000
  char filePath[SIMPLEHTTP_PATH_SIZE];
  uint8_t expectedMD5[16];                                  // all zero: no check
  SimpleHTTPClient_Header headers[SIMPLEHTTP_MAX_HEADERS];  // strdup_ texts; freed by the start operations
  int authType;                                             // SIMPLEHTTP_AUTH_*
  char username[SIMPLEHTTP_CREDENTIAL_SIZE];
  char password[SIMPLEHTTP_CREDENTIAL_SIZE];
  uint8_t quiet;
  SimpleHTTPClient_ReceiveCallback receiveCallback;
  SimpleHTTPClient_SendCallback sendCallback;
  uint32_t ioChunkSize;   // 0 means 10240
  uint32_t maxFileBytes;  // DOWNLOAD: a longer body fails with error 14; 0 no cap
};

// Carrier operations: connect, read, write, disconnect, dispose, the orderly-close test and
// the socket's descriptor (-1 while there is none).
struct SimpleHTTPClient_Carrier {
  int (*connect)(void* carrier);
  int (*read)(void* carrier, void* buffer, size_t size);
  int (*write)(void* carrier, const void* bytes, size_t length);
  int (*disconnect)(void* carrier);
  void (*dispose)(void** carrier);
  int (*peerClosed)(const void* carrier);
  int (*descriptor)(const void* carrier);
};

struct SimpleHTTPClient_ResponseHeader {
  const char* name;  // lower-cased, inside the response buffer
  const char* value;
};

struct SimpleHTTPClient {
  yuarel url;
  void* carrier;
  SimpleHTTPClient_Carrier ops;
  int sendsBody;
  SimpleHTTPClient_CompletionCallback callback;
  void* user;
  uint64_t lastActivity;
  uint64_t timeout;
  uint8_t quiet;
  char* filePath;
  const char* protocolText;
  const char* reasonText;
  int error;
  int statusCode;
  int authType;
  char* username;
  char* password;
  uint8_t authRetried;
  int state;
  StateMachineTask* task;
  uint8_t expectedMD5[16];
  SimpleHTTPClient_ResponseHeader headers[SIMPLEHTTP_MAX_HEADERS];
  int firstPartLength;
  uint32_t bytesMoved;
  Buffer request;
  Buffer response;
  uint8_t chunked;
  int chunkStep;
  uint32_t chunkSize;
  uint32_t chunkDone;
  Buffer chunkBuffer;
  uint8_t chunkBufferReady;
  uint32_t contentLength;
  uint8_t hasContentLength;  // the answer named its length
  uint8_t untilClose;        // the body ends with the peer's orderly close
  FILE* file;
  char* partPath;  // the download's scratch file, while it exists
  SimpleHTTPClient_ReceiveCallback receiveCallback;
  SimpleHTTPClient_SendCallback sendCallback;
  uint32_t ioChunkSize;
  uint32_t maxFileBytes;
  uint8_t* ioBuffer;
  uint32_t ioBufferSize;
  uint32_t sendPieceLength;
  uint32_t sendPieceOffset;
  uint32_t bytesProduced;
  uint8_t aborted;
  StateMachineTask* readyTask;     // priority task: the turn on the socket's readiness
  uint8_t turnSpent;               // the last turn left work that needs no news from the socket
  uint8_t again;                   // the next readiness turn runs without waiting for the socket
  char* logURL;                    // the URL without credentials and query, for logs and the task name
  SimpleHTTPClient* previousLive;  // the list of requests not yet freed (SimpleHTTPClient_DisposeAll)
  SimpleHTTPClient* nextLive;
};

int SimpleHTTPClient_GET(SimpleHTTPClient_Config* config);
int SimpleHTTPClient_GETEx(SimpleHTTPClient_Config* config, SimpleHTTPClient** out);
int SimpleHTTPClient_DOWNLOAD(SimpleHTTPClient_Config* config);
// As DOWNLOAD, handing out the request so that its owner can abort it.
int SimpleHTTPClient_DOWNLOADEx(SimpleHTTPClient_Config* config, SimpleHTTPClient** out);
int SimpleHTTPClient_POST(SimpleHTTPClient_Config* config, const char* body, uint32_t length);
int SimpleHTTPClient_STREAM(SimpleHTTPClient_Config* config, const char* method, uint32_t length,
                            SimpleHTTPClient** out);
// timeoutHigh/timeoutLow: the 64-bit time-out in ms; 0 means 10000 as for the other requests.
int SimpleHTTPClient_PUT(const char* url, const char* filePath, uint32_t timeoutHigh, uint32_t timeoutLow,
                         SimpleHTTPClient_CompletionCallback callback, void* user);
// As PUT, handing out the request so that its owner can abort it.
int SimpleHTTPClient_PUTEx(const char* url, const char* filePath, uint64_t timeout,
                           SimpleHTTPClient_CompletionCallback callback, void* user, SimpleHTTPClient** out);

// Ends the request without any further callback; the task frees the client next turn.
void SimpleHTTPClient_Abort(SimpleHTTPClient* client);
// Ends every request not yet freed and frees its client at once, with no further callback:
// for the program's end, before the worker is disposed (it gives no task another turn). The
// requests are found in a list of their own, whatever the worker still holds of them.
void SimpleHTTPClient_DisposeAll();
int SimpleHTTPClient_GetCode(const SimpleHTTPClient* client);
const char* SimpleHTTPClient_GetErrorString(const SimpleHTTPClient* client);
// The first stored response header of that name (compared lower-cased), or NULL.
const char* SimpleHTTPClient_GetHeader(const SimpleHTTPClient* client, const char* name);
int SimpleHTTPClient_HTTPStatusValidateCode(int code);
// The task's work (one step per turn).
void SimpleHTTPClient_Work(StateMachineTask* task, uint64_t now);
