// tolmClient: moves files between the controller and the file-transfer server.
//
// Sending a file asks the server for a slot ("req" on the client's own cloud network, an
// encrypted session to the server's service id), uploads the file by HTTP PUT with the
// write key the server gave, and then hands out the file's URL with the read key.
// Receiving a file downloads a URL by HTTP GET into a local file. Each file is a
// tolmClientFile worked by the task "tolmClient"; users hold files through pointers of
// their own (holders) and close them when done. A file without holders expires ten seconds
// after its last turn outside a request or transfer. Messages are logged under the tag
// "tolmClientFile".
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"

struct CloudClientNetwork;
struct CloudClientSession;
struct EventHook;
struct SimpleHTTPClient;
struct StateMachineTask;

inline constexpr const char* tolmClient_TAG = "tolmClientFile";
inline constexpr const char* tolmClient_NETWORK_ID = "UUID(506e99e1-aea1-4ad0-bc63-3a938a01d1eb)";
inline constexpr const char* tolmClient_SERVER_ID = "UUID(53455256-0000-0000-0000-544f4c4d0a01)";
inline constexpr const char* tolmClient_SESSION_IDENTITY = "STRING(Core)";
inline constexpr const char* tolmClient_SESSION_CHANNEL = "STRING(Tolm)";
inline constexpr const char* tolmClient_REQUEST_METHOD = "req";
inline constexpr uint8_t tolmClient_VERSION = 1;
inline constexpr uint8_t tolmClient_HASH_MD5 = 1;
inline constexpr size_t tolmClient_KEY_SIZE = 16;
inline constexpr int tolmClient_MAX_FILES = 1000;
inline constexpr uint64_t tolmClient_EXPIRY_MS = 10000;
inline constexpr uint64_t tolmClient_RETRY_MS = 5000;
inline constexpr uint64_t tolmClient_REQUEST_TIMEOUT_MS = 4000;
inline constexpr int tolmClient_REQUEST_TRIES = 4;
inline constexpr uint64_t tolmClient_HTTP_TIMEOUT_MS = 10000;
inline constexpr size_t tolmClient_PATH_MAX = 1023;  // longest url and local path of a download

// Reply codes of "req".
enum {
  tolmClient_REPLY_UPLOAD = 0,   // upload the file
  tolmClient_REPLY_PRESENT = 1,  // the server has it already
};

// File states (apps see them as failure codes).
enum tolmClientFile_State : int {
  tolmClientFile_READY = 0,    // local file present, not yet requested
  tolmClientFile_MISSING = 1,  // local file missing
  tolmClientFile_REQUEST = 2,  // request the slot
  tolmClientFile_REQUEST_TIMEOUT = 3,
  tolmClientFile_WAIT_REPLY = 4,
  tolmClientFile_START_UPLOAD = 5,
  tolmClientFile_NOT_ENTERED = 6,
  tolmClientFile_PRESENT = 7,  // the server has the file already
  tolmClientFile_UPLOADING = 8,
  tolmClientFile_UPLOADED = 9,
  tolmClientFile_EXPIRED = 10,
  tolmClientFile_FAILED = 11,  // waits 5000 ms, then retries
  tolmClientFile_RETRY = 12,
  tolmClientFile_FAILED_FOR_GOOD = 13,
  tolmClientFile_DONE = 14,
  tolmClientFile_START_DOWNLOAD = 15,
  tolmClientFile_DOWNLOADING = 16,
  tolmClientFile_DOWNLOADED = 17,
};

struct tolmClient;

struct tolmClientFile {
  tolmClient* client;
  char* localPath;
  char* url;  // download: the URL to fetch; send: the URL the server gave
  uint8_t receive;
  uint32_t size;  // the local file's size when sending
  int state;      // tolmClientFile_State
  uint64_t deadline;
  uint64_t retryTime;
  uint8_t writeKey[tolmClient_KEY_SIZE];
  uint8_t readKey[tolmClient_KEY_SIZE];
  float progress;            // percent
  uint32_t receiveMaxBytes;  // a longer download fails (0: no cap)
  LinkedList holders;        // tolmClientFile** of the users that hold it
  SimpleHTTPClient* http;    // the request in flight
  // Why the last HTTP transfer failed: SimpleHTTPClient's error (from 100 up the HTTP status)
  // and its text (static), or 0 and none; a transfer that did not start leaves 0.
  int httpError;
  const char* httpErrorText;
};

struct tolmClient {
  ComValue networkId;
  StateMachineTask* task;
  CloudClientNetwork* network;
  CloudClientSession* session;
  EventHook* hook;
  LinkedList files;  // tolmClientFile, at most one per local path
};

// The client, or none before its first use.
extern tolmClient* g_tolmClient;

// Creates the client on first use (record, task, start): 0, or -1 when memory runs out.
int tolmClient_Initialize();
// 1 when the network exists already; otherwise opens the network and the encrypted session
// to the server: 0, or -1 on failure (no cloud client).
int tolmClient_Start();
// Unhooks the session, closes it and removes the network.
void tolmClient_Stop();
// Deletes the task, stops, disposes every file and the record.
void tolmClient_Dispose();

// A file to send (the queued one of that path, else a new one moved on to the request), held
// by *holder: 0, or -1 (no memory, more than 1000 queued, local file over the size cap).
int tolmClient_OpenFile(const char* localPath, tolmClientFile** holder);
// A file to download from url into the local path (the queued one of that path keeps its
// url), held by *holder: 0; -2 path or url missing; -1 not created.
int tolmClient_OpenFileForReceive(const char* localPath, const char* url, tolmClientFile** holder);
// Detaches and clears the holder; the last holder's close disposes the file.
void tolmClient_CloseFile(tolmClientFile** holder);
// 0 and the queued file of that path, 1 none.
int tolmClient_GetFile(const char* localPath, tolmClientFile** out);
// 0 (also when queued already), -2 when more than 1000 are queued.
int tolmClient_QueueFile(tolmClientFile* file);
void tolmClient_DequeueFile(tolmClientFile* file);
// The task's function: works every queued file and disposes the expired ones.
void tolmClient_Work(StateMachineTask* task, uint64_t now);

// One step of the file's state machine.
void tolmClientFile_Work(tolmClientFile* file, uint64_t now);
// "<url>?key=<hex>" with the read key (which != 1) or the write key (which == 1), in a
// shared buffer the next call overwrites; empty when the file has no url.
const char* tolmClientFile_GetURL(const tolmClientFile* file, int which);
// Restarts a receive file's download unless it is at 15 or 16: 0, 1 already running, -1 a
// send file.
int tolmClientFile_Receive(tolmClientFile* file);
// Reads the server's reply to "req" into the file: its next state (5, 7 or 11).
int tolmClientFile_ReadReply(tolmClientFile* file, Buffer* body);
// The reply handler of "req" (user: the file).
int tolmClientFile_ReplyCallback(void* user, int event, ComMessage* request, ComMessage* response, uint64_t now);
// Aborts its request, clears its holders and frees it.
void tolmClientFile_DisposePtr(tolmClientFile** file);
